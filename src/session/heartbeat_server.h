// The relay command handler: "probe", "session" and "fin_session", each a
// flat JSON object in and one JSON reply (ending with a line feed) out. No
// exception leaves it; a failure becomes {"ok":false}.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/displays.h"
#include "session/session.h"

inline constexpr char kVersionAgent[] = "3.312.0";
inline constexpr int kProtocole = 5;
inline constexpr int kProtocoleMin = 5;

class HeartbeatServer {
 public:
  // What the handler needs of the rest of the agent. The first three have
  // no stand-in: while one is missing, "session" is refused before any
  // session is touched.
  struct Services {
    // enumerateDisplays.
    std::function<std::vector<DisplayInfo>()> listerAffichages;
    // agent::codeChaine(agent::meilleureChaineDisponible(luid)).
    std::function<std::string(std::uint64_t luid)> codeMeilleureChaine;
    // The fingerprint of the PC's identity (agent::Identity::empreinte,
    // which never hands out the secret); may throw when no identity can be had.
    std::function<std::string()> empreinteIdentite;
    // Told the holder's `ouvertes` right after a session was started here,
    // so the clipboard record can note the opening (the local API provides
    // it: presse_papier::noterOuvertureMaintenant). Empty: nothing noted.
    std::function<void(std::uint32_t numeroDeSession)> noterOuverture;
    // Handed to every session built here.
    session::Entourage entourage;
  };

  HeartbeatServer(SessionHolder* detenteur, const session::EtatAlimentation* alimentation,
                  Services services);

  // Directory thread only, one command at a time.
  std::string traiter(const std::string& commande);

  SessionHolder* const detenteur;
  const session::EtatAlimentation* const alimentation;

 private:
  std::string ouvrirSession(const std::string& commande);
  std::string finSession(const std::string& commande);

  Services services_;
};

// [{"id":I,"width":W,"height":H,"primary":P},...]
std::string displaysJson(const std::vector<DisplayInfo>& affichages);

// A session id as the relay writes it, hexadecimal read the way the usual
// string-to-unsigned conversion reads it: leading white space, an optional
// sign (a '-' negates modulo 2^64), an optional 0x before a digit, then
// digits up to the first other character. False when no digit can be read or
// the value does not fit in 64 bits.
bool lireIdSession(const std::string& texte, std::uint64_t& id);
