// What the session's command thread asks of the text caret locator (kind
// 23), in the order of its loop. The input subsystem implements it
// (entree::creerCurseurTexte); the session never includes input headers.
// Command thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "session/ecran_pointeur.h"

namespace session {

class CurseurTexte {
 public:
  virtual ~CurseurTexte() = default;
  // The command loop starts: the counters' first copy is taken.
  virtual void demarrer(std::uint64_t session) = 0;
  // Every turn: asks for a reading at most every 50 ms; true, with the
  // 10-byte body, when a caret message is due now.
  virtual bool tour(std::int64_t maintenantMs, std::span<const pointeur::Ecran> ecrans,
                    std::array<std::uint8_t, 10>& corps) = 0;
  // The message `tour` asked for was sealed and sent.
  virtual void envoye(std::int64_t maintenantMs) = 0;
  // The command loop ends: logs the session's caret line.
  virtual void terminer() = 0;
};

}  // namespace session
