// Whether the clipboard changed since the current session began, without
// ever reading its contents: the record keeps the clipboard's sequence number
// as it stood when the last session was opened.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class SessionHolder;

namespace presse_papier {

struct OuvertureDeSession {
  mutable std::mutex verrou;  // guards the three fields below
  bool ouverte = false;              // a session was opened since the process started
  std::uint32_t numeroDeSession = 0;  // the holder's `ouvertes` right after that start
  std::uint32_t sequence = 0;         // clipboard sequence number at that opening
};

// The process-wide record, built at first use.
OuvertureDeSession& ouvertureDuProcessus();

// The writer: called by the relay command handler after the holder started
// the new session.
void noterOuverture(OuvertureDeSession& o, std::uint32_t numeroDeSession, std::uint32_t sequence);

// noterOuverture on the process record with the sequence number now: what
// the relay command handler is given as HeartbeatServer::Services::noterOuverture.
void noterOuvertureMaintenant(std::uint32_t numeroDeSession);

// The clipboard's sequence number now (GetClipboardSequenceNumber on Windows;
// on Linux a settable stand-in, see presse_papier_linux.cpp).
std::uint32_t sequenceActuelle();

// {"ok":true,"en_session":true,"ouverture":S,"courant":Q} or
// {"ok":true,"en_session":false,"courant":Q}, then a line feed.
std::string reponse(const OuvertureDeSession& o, bool priseEnMain, std::uint32_t sessionsOuvertes,
                    std::uint32_t courant);

// The local API operation "presse_papier_session". `detenteur` may be null.
std::string operation(const SessionHolder* detenteur);

namespace detail {
// Defined by the Linux stand-in only (tests that use it are *_linux_test):
// what sequenceActuelle() answers from now on.
void poserSequence(std::uint32_t valeur);
}  // namespace detail

}  // namespace presse_papier
