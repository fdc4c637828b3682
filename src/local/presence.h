// The agent's icon in the notification area of the signed-in user's
// session: its image and tooltip say whether the phone is controlling the
// PC, its menu and a click open the desktop app, and agent-tasks can have
// it show a short announcement. One thread of its own owns the window; the
// functions below only post to it and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "local/textes.h"

namespace presence {

// Starts the icon's thread, once per process.
void demarrer();
void priseEnMain(bool enCours);
void textesChanges();
// Replaces any announcement not yet shown; the caller validated the text.
void annoncer(const std::u16string& texte);
// Removes the icon when its window exists (shutdown; not the icon thread).
void retirer();
// Starts a program as the user of the agent's Windows session: through the
// session's user token when this process is LocalSystem, directly otherwise
// (an ordinary agent already runs as that user).
bool lancerSousLaPersonne(const std::u16string& application, const std::u16string& ligneDeCommande,
                          const std::u16string& dossier, std::uint32_t drapeaux);

// What "Ouvrir" asks first: that the scheduled task of agent-tasks runs
// (agent::demanderLeServiceDesTaches, waited for at most 15 s); the entry
// point wires it. Unwired, the desktop app is launched without asking.
void brancherServiceDesTaches(std::function<bool()> demande);

inline constexpr std::size_t kInfobulleMax = 127;  // UTF-16 units the shell shows

// The tooltip: `infobulle`, then a line feed and `prise_en_main` while
// control runs, cut to 127 units (126 when that would split a surrogate pair).
std::u16string infobulle(const textes::Textes& t, bool priseEnMain);
std::u16string couper(std::u16string texte, std::size_t max);

namespace detail {
// Linux stand-in only: what reached the would-be shell, in order
// ("ajouter <tooltip>", "modifier <tooltip>", "annonce <text>", "retirer",
// "lancer <command line>").
std::vector<std::string> appels();
}  // namespace detail

}  // namespace presence
