// The session's command loop, one turn at a time: StreamSession::cmdLoop
// drives it on the command thread (bind with a retry every second, turns
// while the session is active, the end); tests drive it themselves over a
// stand-in socket and a manual clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "session/messages_commande.h"
#include "session/regles_commandes.h"
#include "session/session.h"
#include "trust/secure_channel.h"

namespace session {

class EntreeDistante;
class ManettesDistantes;
class CurseurTexte;

// How long one turn waits for a datagram.
inline constexpr int kDelaiReceptionMs = 16;

class BoucleCommandes {
 public:
  // Everything counted about the phone's datagrams; the loop's own thread
  // writes it, tests read it between turns.
  struct Compteurs {
    std::uint64_t acceptes = 0;        // opened by the channel
    std::uint64_t refuses = 0;         // did not open while armed
    std::uint64_t enClair = 0;         // plaintext datagrams of this session, unarmed
    std::uint64_t tropLongs = 0;       // longer than the 305-byte buffer
    std::uint64_t autreSession = 0;    // opened, but another session id (or no header)
    std::uint64_t doublons = 0;        // already applied, or below the floor
    std::uint64_t retenus = 0;         // dropped by the pause filter, of them:
    std::uint64_t retenusPointeur = 0;
    std::uint64_t retenusManette = 0;
    std::uint64_t retenusAutres = 0;
    bool touchesRetenues = false;
    std::uint64_t rapportsRefuses = 0;
    std::uint64_t capacitesRefusees = 0;
    std::uint64_t reparationsRefusees = 0;
    std::uint64_t fenetresRefusees = 0;
    std::uint64_t stunRepondus = 0;
    std::uint64_t stunIgnores = 0;  // Binding Requests outside the punching
    std::uint64_t nacks = 0;           // handed to the video sender
    std::uint64_t echecsReception = 0; // receives that failed at once
  };

  BoucleCommandes(StreamSession& s, const Entourage& e, port::Horloge& h);
  ~BoucleCommandes();
  BoucleCommandes(const BoucleCommandes&) = delete;
  BoucleCommandes& operator=(const BoucleCommandes&) = delete;

  // One bind attempt; false: the caller waits 1 s and tries again. On
  // success the socket is the session's and the loop is ready to turn.
  bool ouvrir();
  // One turn: periodic work, then at most one received datagram. False when
  // the receive failed at once (said once per session): the caller waits
  // kDelaiReceptionMs before the next turn, as a quiet socket would have.
  bool tour();
  // The end of the loop: releases everything held, logs the session's lines.
  void finir();

  const Compteurs& compteurs() const { return c_; }
  std::uint32_t plancher() const { return doublons_.plancher(); }
  bool arme() const { return canal_.armed(); }

  // The turn's handling of one received datagram (source in host order).
  void traiter(std::uint8_t* d, std::size_t n, bool tronque, const AdresseIpv4& source);

 private:
  std::int64_t nowNs() const;
  std::int64_t nowMs() const { return nowNs() / commandes::kNsParMs; }
  // Seals the plaintext written at offset 17 of tampon_ (n bytes) for the
  // route of `vers` and sends it; false when nothing left.
  bool sceller(std::size_t n, const AdresseIpv4& vers);
  AdresseIpv4 destination() const;
  void statut();
  void pointeurEtCurseur(bool force);
  void caret();
  void lettres();
  void detail();
  void manettes();
  void stunEtPercement();
  void stunRecu(std::span<const std::uint8_t> d, const AdresseIpv4& source);
  void message(std::span<const std::uint8_t> clair, const AdresseIpv4& source);
  void rapport(std::span<const std::uint8_t> clair);
  void reparation(std::span<const std::uint8_t> clair);
  bool tirer(std::uint8_t* sortie, std::size_t n);
  // A refused report, capability or repair request: counted, and said on the
  // 1st, 51st, 101st...
  void refus(std::uint64_t& compte, const char* quoi, std::size_t longueur);
  void cinqSecondes(bool force);

  StreamSession& s_;
  const Entourage& e_;
  port::Horloge& h_;
  PriseCommandes* prise_ = nullptr;  // the session's, alive until its stop
  std::uint32_t essais_ = 0;
  secure::Channel canal_;
  std::uint32_t generationCles_ = 0;
  std::uint64_t idAttendu_ = 0;
  std::uint64_t generationEcrans_ = 0;
  commandes::Doublons doublons_;
  commande::CompteursSequence sequences_;
  bool pauseLocale_ = false;
  EntreeDistante* entree_ = nullptr;
  ManettesDistantes* manettes_ = nullptr;
  std::unique_ptr<CurseurTexte> curseur_;

  stun::Transaction transaction_{};
  bool stunActif_ = false;
  std::int64_t debutNs_ = 0;
  commandes::Fenetres fenetres_{0};
  commandes::Cadence cadenceStatut_{1000 * commandes::kNsParMs, 0};
  bool statutDeja_ = false;
  commandes::Cadence cadencePointeur_{16 * commandes::kNsParMs, 0};
  commandes::Cadence cadenceLettres_{250 * commandes::kNsParMs, 0};
  commandes::EnvoiForme forme_;
  commandes::EnvoiPointeur pointeur_;
  commandes::EnvoiLettres lettres_;
  commandes::Cadence cadenceLigne_{5000 * commandes::kNsParMs, 0};
  commandes::LigneCommandes ligne_;


  Compteurs c_;
  bool premierAccepte_ = false;
  bool premierRefus_ = false;
  bool clairDit_ = false;
  bool echecReceptionDit_ = false;

  // A received or outgoing datagram; one more byte than the largest phone
  // datagram so that a longer one shows.
  std::array<std::uint8_t, commande::kDatagrammeMax + 1> recu_{};
  std::array<std::uint8_t, 256> tampon_{};  // the plaintext of a message being built
  std::array<std::uint8_t, commande::kDatagrammeMax> envoi_{};
};

}  // namespace session
