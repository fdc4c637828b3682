// A session's side of the text caret: when to ask the process-wide reader,
// what to send, and the end-of-session line.
#pragma once

#include <functional>
#include <memory>

#include "input/curseur_ecriture.h"
#include "session/curseur_texte.h"

namespace entree {

// Where the session reads the locator; the process's by default.
struct SourceCurseur {
  std::function<void(long long)> demander = curseur_ecriture::demander;
  std::function<curseur_ecriture::Lecture()> derniere = curseur_ecriture::derniere;
  std::function<curseur_ecriture::Comptes()> comptes = curseur_ecriture::comptes;
};

inline constexpr std::int64_t kIntervalleDemandeMs = 50;

std::unique_ptr<session::CurseurTexte> creerCurseurTexte(SourceCurseur source = {});

}  // namespace entree
