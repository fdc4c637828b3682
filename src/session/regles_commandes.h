// The command thread's decisions, kept apart from its socket: which phone
// messages are new, which a paused phone may still send, and when each
// periodic message is due. Every rule is told the time; none reads a clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace commandes {

// Sequence numbers of the phone's messages already applied. A message that
// arrives by both paths (relay and direct) must act once; the set is pruned
// to a sliding floor so it stays small.
class Doublons {
 public:
  static constexpr std::size_t kTailleMax = 512;
  static constexpr std::uint32_t kRecul = 256;

  // True (and remembered) the first time `n` is seen above the floor.
  bool admettre(std::uint32_t n);
  std::uint32_t plancher() const { return plancher_; }
  std::size_t taille() const { return vus_.size(); }

 private:
  std::unordered_set<std::uint32_t> vus_;
  // Only ever rises: a late, lower number that triggers the prune must not
  // lower it, or numbers pruned earlier would be admitted a second time.
  std::uint32_t plancher_ = 0;
};

// What a paused phone's message is, for the 5-second line, when it is held
// back; `passe` when it is handled during a pause (or no pause holds).
enum class Retenue : std::uint8_t { passe, touches, fenetre, manette, autre };
Retenue retenue(std::uint8_t nature, bool pause);

// A periodic task: due when at least `periode` has passed since it last ran.
// Times in nanoseconds.
class Cadence {
 public:
  Cadence(std::int64_t periodeNs, std::int64_t dernierNs) : periode_(periodeNs), dernier_(dernierNs) {}
  bool due(std::int64_t maintenantNs) const { return maintenantNs - dernier_ >= periode_; }
  void passer(std::int64_t maintenantNs) { dernier_ = maintenantNs; }
  // due() then passer() when it was.
  bool tenter(std::int64_t maintenantNs) {
    if (!due(maintenantNs)) return false;
    dernier_ = maintenantNs;
    return true;
  }

 private:
  std::int64_t periode_;
  std::int64_t dernier_;
};

inline constexpr std::int64_t kNsParMs = 1'000'000;

// The STUN window (2 s) and the punching window (6 s), both from the bind,
// each round every 250 ms; the first round of each fires at the bind.
class Fenetres {
 public:
  static constexpr std::int64_t kStunNs = 2000 * kNsParMs;
  static constexpr std::int64_t kPercementNs = 6000 * kNsParMs;
  static constexpr std::int64_t kTourNs = 250 * kNsParMs;

  explicit Fenetres(std::int64_t debutNs)
      : debut_(debutNs), stun_(kTourNs, debutNs - kTourNs), percement_(kTourNs, debutNs - kTourNs) {}
  // A STUN request is due now (the caller still checks that it has no
  // reflexive candidate yet and that STUN is active).
  bool stunDu(std::int64_t maintenantNs, bool stunActif);
  bool percementDu(std::int64_t maintenantNs, bool arme);
  // Armed and still inside the punching window (no cadence): the time when
  // the phone's own checks are expected and answered.
  bool percementOuvert(std::int64_t maintenantNs, bool arme) const {
    return arme && maintenantNs - debut_ <= kPercementNs;
  }

 private:
  std::int64_t debut_;
  Cadence stun_;
  Cadence percement_;
};

// What the loop does with a STUN message. The port is open to anyone and a
// transaction id travels in clear, so: a Binding Request is answered only
// while the session is armed and punching (otherwise the PC would reflect
// for whoever asks); a Binding success is read only while STUN is active,
// for the session's transaction, and only when it comes from the relay's
// STUN address (otherwise anyone could choose the PC's reflexive address).
enum class SuiteStun : std::uint8_t { ignorer, repondre, lireAdresse };
struct MessageStun {
  bool requete = false;  // a Binding Request
  bool succes = false;   // a Binding Success Response
  bool notreTransaction = false;
  bool depuisLeServeur = false;  // from the relay's STUN address and port
};
SuiteStun suiteStun(const MessageStun& m, bool percementOuvert, bool stunActif);

// Kind 7: the copy through the relay of a status sent straight to a phone
// that has been silent on that path for more than 2999 ms.
bool copieParLeRelais(bool destinationEstLeRelais, std::int64_t dernierSigneMs,
                      std::int64_t maintenantMs);

// Kind 28, the cursor shape: the first at once, then at most every 16 ms
// when the shape changed or the last one is older than 500 ms.
class EnvoiForme {
 public:
  bool aEnvoyer(std::uint8_t forme, std::int64_t maintenantMs) const;
  void envoye(std::uint8_t forme, std::int64_t maintenantMs);

 private:
  bool deja_ = false;
  std::uint8_t forme_ = 0;
  std::int64_t dernierMs_ = 0;
};

// Kind 18, the pointer report: the first, a forced one, a changed body, or
// every 500 ms.
class EnvoiPointeur {
 public:
  using Corps = std::array<std::uint8_t, 15>;
  bool aEnvoyer(const Corps& corps, bool force, std::int64_t maintenantMs) const;
  void envoye(const Corps& corps, std::int64_t maintenantMs);

 private:
  bool deja_ = false;
  Corps corps_{};
  std::int64_t dernierMs_ = 0;
};

// Kind 27, the letters at the W, A, S, D places: the first, a change, or
// every 2 s (read at most every 250 ms by the caller's cadence).
class EnvoiLettres {
 public:
  using Lettres = std::array<std::uint8_t, 4>;
  bool aEnvoyer(const Lettres& l, std::int64_t maintenantMs) const;
  void envoye(const Lettres& l, std::int64_t maintenantMs);
  std::uint64_t envoyes() const { return envoyes_; }

 private:
  bool deja_ = false;
  Lettres lettres_{};
  std::int64_t dernierMs_ = 0;
  std::uint64_t envoyes_ = 0;
};

// The counters of the command thread's 5-second line.
struct LigneCommandes {
  std::array<std::uint64_t, 10> natures{};  // accepted pointer orders by nature
  std::uint64_t fenetresRefusees = 0;
  std::uint64_t recusDeuxFois = 0;
  std::uint64_t jamaisRecus = 0;
  bool touchesInjectees = false;
  std::uint64_t retenusPointeur = 0;
  bool touchesRetenues = false;
  std::uint64_t retenusManette = 0;
  std::uint64_t retenusAutres = 0;

  bool vide() const;
  // The line's text, at most 767 characters.
  std::string texte() const;
};

// Counts logged on the 1st, then every `pas`-th occurrence (1, 1+pas, ...).
inline bool aDire(std::uint64_t compte, std::uint64_t pas) {
  return compte != 0 && (compte - 1) % pas == 0;
}

}  // namespace commandes
