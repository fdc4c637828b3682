// When the video loop asks its encoder for a key picture, how the order is
// followed up, and what the process remembers about chains that ignore it.
//
// Everything here runs on one session's video thread, except
// `constatsDesChaines`, which every session of the process shares under its
// mutex. Time is always given by the caller (ms, or µs where named so) on
// the steady clock, so the rules run in tests on a stepped clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "video/encodeur.h"
#include "agent/poignees.h"

enum class RaisonImageCle : std::uint8_t {
  sansDemande = 0,
  ecranRedemande = 1,
  telephoneNonConfirme = 2,
  raffinement = 3,
  nouvelEncodeur = 4,
  nouvelleDefinition = 5,
  nouvelleCadence = 6,
  clesRenouvelees = 7,
  imageTropGrosse = 8,
  raffinementNonPris = 9,
  imagePerdue = 10,
};
inline constexpr std::size_t kRaisonsImageCle = 11;

namespace images_cles {

// Whether a repair key image left at half the bitrate (the reason text of
// reasons 8 and 10 says which).
enum class Allegement : std::uint8_t { allegee = 0, refusee = 1, borneeParLePlafond = 2 };

// A static text; "?" for a value outside the table.
const char* texteRaison(std::uint8_t raison, Allegement allegement = Allegement::allegee);
// Heavy reasons are never held back and replace a pending light one.
bool raisonLourde(RaisonImageCle r);

}  // namespace images_cles

namespace seau_jetons {

// How one key image left through the sender's token bucket.
struct Bilan {
  bool reponseALOrdre = false;
  std::uint32_t datagrammes = 0;
  std::uint64_t octets = 0;
  std::uint32_t abandonnes = 0;
  std::int64_t etalementUs = 0;
  std::int64_t debit = 0;  // bytes per second
  friend bool operator==(const Bilan&, const Bilan&) = default;
};

}  // namespace seau_jetons

namespace images_cles {

// Chain in the low 32 bits, format in the high 32 bits.
inline std::uint64_t chaineEtFormat(agent::ChaineEncodage c, agent::FormatVideo f) {
  return static_cast<std::uint32_t>(c) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(f)) << 32);
}
const char* texteChaine(std::uint64_t chaineFormat);
const char* texteFormat(std::uint64_t chaineFormat);

enum class EtatOrdre : std::uint8_t { repos = 0, ordonne = 1, porte = 2, reouverture = 3 };
enum class VerdictOrdre : std::uint8_t { rien = 0, ignore = 1, honore = 2 };

// The key-frame order and its follow-up.
template <class B>
struct Suivi {
  EtatOrdre etat = EtatOrdre::repos;
  bool nouvelEncodeur = false;
  bool copie = false;
  std::array<B, 4> bilans{};
  std::int32_t nombreBilans = 0;
  struct Derniere {
    bool vue = false;
    bool cle = false;
    bool remise = false;
  } derniere;
  std::int32_t ordinairesDeSuite = 0;
  bool marqueRaffinement = false;
  std::uint64_t luid = 0;
  std::uint64_t chaineFormat = 0;
  bool ignoreOrdre = false;
  VerdictOrdre verdict = VerdictOrdre::rien;
  std::uint64_t luidSansCle = 0;
  std::uint64_t chaineFormatSansCle = 0;
  bool ouvertureSansCle = false;
  std::uint32_t clesEnTrop = 0;
  std::uint32_t ordresOrdinaires = 0;
  std::uint32_t reouvertures = 0;
  std::uint32_t nonVues = 0;  // orders carried, then the encoder reopened unanswered
};

struct EntreeMemoire {
  bool utilisee = false;
  std::uint64_t luid = 0;
  std::uint64_t chaineFormat = 0;
  std::int64_t jusquA = 0;   // ms
  std::int64_t maintien = 0; // ms
  friend bool operator==(const EntreeMemoire&, const EntreeMemoire&) = default;
};
struct Memoire {
  std::array<EntreeMemoire, 16> entrees{};
};

inline constexpr std::int64_t kMaintienInitialMs = 60000;
inline constexpr std::int64_t kMaintienMaxMs = 600000;

// Records a new finding of the order record into `m` and consumes the
// verdict; the hold of a new or renewed finding, else 0.
template <class B>
std::int64_t retenir(Suivi<B>& s, Memoire& m, std::int64_t maintenantMs);

// Remaining ms of the finding about (luid, chaineFormat) when still held, else 0.
std::int64_t restantRetenu(const Memoire& m, std::uint64_t luid, std::uint64_t chaineFormat,
                     std::int64_t maintenantMs);

struct Constats {
  std::mutex mutex;
  Memoire memoire;
};
// The process-wide memory of chains that ignore the key-frame order.
Constats& constatsDesChaines();

// --- Records of one video loop ---------------------------------------------

struct Demandes {
  std::int64_t fenetre = 500;  // ms
  bool fenetreActive = false;
  std::int64_t debutFenetre = 0;
  bool enAttente = false;
  RaisonImageCle raison = RaisonImageCle::sansDemande;
  std::array<std::uint32_t, kRaisonsImageCle> acceptees{};
  std::array<std::uint32_t, kRaisonsImageCle> retenues{};
  std::uint32_t servies = 0;
  std::uint32_t raffinementsRetires = 0;
};

enum class GenreReprise : std::uint8_t { invalidation = 0, referenceLongue = 1, imageCle = 2 };
const char* texteDecision(GenreReprise g);

struct Reparation {
  bool valide = false;
  std::uint32_t derniereRemise = 0;
  struct {
    bool valide = false;
    std::uint32_t image = 0;
    std::int64_t quandMs = 0;
    std::int64_t debit = 0;
  } cle;
  struct {
    bool valide = false;
    std::uint32_t image = 0;
    std::uint32_t marque = 0;
    std::int64_t quandMs = 0;
  } reprise;
  std::uint32_t referenceLongue = 0;
  struct Anneau {
    std::uint32_t image = 0;
    std::uint64_t horodatage = 0;
  };
  std::array<Anneau, 64> anneau{};
  bool demandee = false;
  std::uint32_t premierePerdue = 0;
  std::uint32_t derniereBonne = 0;
  bool enCours = false;
  GenreReprise genre = GenreReprise::invalidation;
  std::uint32_t marque = 0;
  std::uint32_t derniereCleNonRemise = 0;
  std::uint32_t clesNonRemises = 0;
  // Counters, printed by the statistics line.
  std::uint32_t rapports = 0;
  std::uint32_t inconnus = 0;
  std::uint32_t dejaCouverts = 0;
  std::array<std::uint32_t, 3> decisions{};  // by genre
  std::array<std::uint32_t, 3> reparees{};   // answered, by genre
  std::uint32_t parUneAutre = 0;
  std::uint32_t nonTenues = 0;              // repairs that ended unheld or were abandoned
};

// Opened at the first report of a loss, closed with its line when an image answers it.
struct RapportReparation {
  bool ouvert = false;
  std::int64_t avisUs = 0;
  std::int64_t decisionUs = -1;
  const char* decision = nullptr;
  std::int64_t captureUs = 0;
  std::int64_t encodeurUs = 0;
};

struct Zone {
  video::Rect agrandie;
  video::Rect boite;
  std::uint64_t sequence = 0;  // 0: free
  bool partiel = false;
  bool entier = false;
};

enum class ClasseTrame : std::uint8_t { pointeur = 0, clignotement = 1, changement = 2 };

struct Raffinements {
  std::int64_t immobiliteMs = 400;
  std::int32_t marge = 2;
  std::int32_t coteMax = 128;
  std::int64_t aireMax = 9216;
  std::array<Zone, 4> zones{};
  std::uint64_t sequence = 0;
  bool immobileEnCours = false;
  std::int64_t immobileDepuis = 0;
  struct Empreinte {
    std::uint64_t valeur = 0;
    std::int64_t quandMs = 0;
    bool valide = false;
  };
  std::array<Empreinte, 4> empreintes{};
  std::uint64_t empreinteEnCours = 0;
  bool empreinteEnCoursValide = false;
  bool retenueEnCours = false;
  std::int64_t retenueDebut = 0;
  std::int64_t retenueFin = 0;
  std::uint32_t faits = 0;
  std::uint32_t evites = 0;
  std::uint32_t illisibles = 0;
  std::int64_t lectureMaxUs = 0;
  std::array<std::uint32_t, 3> trames{};  // by ClasseTrame
};
inline constexpr std::int64_t kValiditeEmpreinteMs = 5000;

struct TelephoneNonConfirme {
  bool demande = false;
  std::int64_t demandeMs = 0;
  bool derniere = false;
  std::uint32_t image = 0;
  std::int64_t quandMs = 0;  // of the last key image handed over unconfirmed
  std::int32_t cles = 0;  // at most 4
  // Since when the phone has not confirmed: the first key image handed over
  // unconfirmed, -1 once confirmed (a later key image does not restart it).
  std::int64_t depuisMs = -1;
};

// What the policy reads from the rest of the loop (sender, rate control).
class Environnement {
 public:
  virtual ~Environnement() = default;
  // The sender refused an image as too big and no key image went out since.
  virtual bool fluxRompu() = 0;
  // The sender's key-frame start cap, bytes per second (0 or less: none).
  virtual std::int64_t plafondDepart() = 0;
  // The rate controller's current bitrate, kbit/s.
  virtual std::int32_t debitKbps() = 0;
  // When a fragment of `image` was last resent, ms on the policy's clock;
  // negative when never.
  virtual std::int64_t dernierRenvoiMs(std::uint32_t image) = 0;
  // A key image that left at `debit` bytes/s did not arrive: the new start cap.
  virtual std::int64_t cleNonRemise(std::int64_t debit) = 0;
};

using Journal = std::function<void(const std::string& ligne)>;

// The loop's whole key-frame policy. `encodeur` may change at each opening;
// it is null while no encoder is open.
class Politique {
 public:
  Politique(Environnement& env, Journal journal);

  void encodeur(agent::EncodeurVideo* e) { encodeur_ = e; }
  agent::EncodeurVideo* encodeur() const { return encodeur_; }

  // The confirmation wait the loop derives from the round-trip time.
  static std::int64_t attenteConfirmation(std::uint32_t rttMs);
  // The repair wait: rtt + max(rtt, 50) ms, 150 ms when rtt is 0.
  static std::int64_t attenteReparation(std::uint32_t rttMs);

  // A key-frame request; true when accepted.
  bool demander(RaisonImageCle r, std::int64_t maintenantMs);
  // True while a served key image's window still runs.
  bool fenetreEnCours(std::int64_t maintenantMs);

  // An encoder was opened (the new encoder is already set) for `cause`
  // (4, 5, 6 or 8); a pending request is carried over to it. The encoder's
  // first picture is the key picture: nothing is ordered.
  void ouverture(std::uint64_t luid, RaisonImageCle cause, std::int64_t maintenantMs);

  // The follow-up after a submission (or an empty slot, with false, false).
  // The caller runs its per-image cap lines first.
  void suivre(bool soumis, bool copie, std::int64_t maintenantMs);

  // Reason 2, at each iteration while the phone has not confirmed the encoder.
  void telephoneNonConfirme(std::int64_t maintenantMs, std::uint32_t rttMs);
  // The phone confirmed the encoder.
  void telephoneConfirme();

  // Halves the bitrate before a submission while a repair key frame is
  // pending; `plafondBloque` is the cap follow-up's held (or held-before) state.
  void alleger(int fps, int kbps, bool plafondBloque);
  // After a lightened submission, the bitrate comes back.
  void restaurerApresAllegement(int fps, int kbps);

  // The phone's lost-image report (first lost << 32 | last good).
  void pertes(std::uint64_t rapport, std::int64_t avisUs, std::uint32_t rttMs,
              std::int64_t maintenantMs, std::int64_t maintenantUs);
  // Chooses the repair while one is requested and none under way.
  void choisirReparation(std::int64_t maintenantMs, std::int64_t maintenantUs);

  // The change class of one captured frame; drives the still timer.
  ClasseTrame classer(const video::Rect* rects, std::size_t n, bool pointeurSeul,
                      std::int64_t maintenantMs);

  // Refinement preconditions of the loop (everything but the prepared image
  // and the fingerprint): true when a refinement may be tried now.
  bool raffinementPossible(bool telephoneConfirme, bool pcPeine, std::int64_t maintenantMs) const;
  // Reads the prepared image's fingerprint; false when the refinement stops
  // here (same screen already refined: a hold starts).
  bool empreinteARaffiner(const agent::Empreinte& e, std::int64_t dureeUs,
                          std::int64_t maintenantMs);
  // A refused refinement bitrate.
  void raffinementRefuse(std::int64_t maintenantMs);

  // The records, read by the statistics and filled by the output callback.
  Demandes demandes;
  Suivi<seau_jetons::Bilan> suivi;
  Reparation reparation;
  RapportReparation rapport;
  Raffinements raffinements;
  TelephoneNonConfirme telephone;
  Allegement allegement = Allegement::borneeParLePlafond;
  bool allegementEnCours = false;
  bool reouvrir = false;  // the loop reopens the encoder
  std::int32_t veilleDebit = 0;  // images still watched after an accepted bitrate change
  std::uint32_t reconfigurationsRefusees = 0;
  std::int64_t attenteReparationMs = 150;
  bool retenuALOuverture = false;  // the previous opening found the chain held

  void journaliser(const char* fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

 private:
  void ordonner(RaisonImageCle r);
  void demanderReouverture();
  void oublierEmpreintes();

  Environnement& env_;
  Journal journal_;
  agent::EncodeurVideo* encodeur_ = nullptr;
};

// The refinement of a still screen at 2.5 x the bitrate. The callables:
// debit() -> bool sets kbps x 5 / 2; demande() -> bool requests reason 3;
// creneau() records the slot in the pacer; soumettre() -> bool keeps the cap
// and submits the prepared image again; restaurer() -> bool sets kbps back;
// suivre(bool soumis) runs the follow-up with copy = true.
struct Raffinement {
  enum class Issue : std::uint8_t { fenetre, debitRefuse, retenu, soumis, nonSoumis };
  Issue issue = Issue::fenetre;
};

Raffinement raffiner(Politique& p, std::int64_t maintenantMs,
                     const std::function<bool()>& debit,
                     const std::function<bool()>& demande, const std::function<void()>& creneau,
                     const std::function<bool()>& soumettre,
                     const std::function<bool()>& restaurer,
                     const std::function<void(bool soumis)>& suivre);

// --- Template body -----------------------------------------------------------

template <class B>
std::int64_t retenir(Suivi<B>& s, Memoire& m, std::int64_t maintenantMs) {
  const VerdictOrdre v = s.verdict;
  s.verdict = VerdictOrdre::rien;
  EntreeMemoire* trouvee = nullptr;
  for (auto& e : m.entrees) {
    if (e.utilisee && e.luid == s.luid && e.chaineFormat == s.chaineFormat) {
      trouvee = &e;
      break;
    }
  }
  if (v == VerdictOrdre::honore) {
    if (trouvee && trouvee->jusquA <= maintenantMs) *trouvee = EntreeMemoire{};
    return 0;
  }
  if (v != VerdictOrdre::ignore) return 0;
  if (trouvee) {
    if (trouvee->maintien == 0) {
      trouvee->maintien = kMaintienInitialMs;
    } else if (trouvee->jusquA <= maintenantMs) {
      trouvee->maintien = trouvee->maintien > kMaintienMaxMs / 2 ? kMaintienMaxMs
                                                                 : trouvee->maintien * 2;
    }
    trouvee->jusquA = maintenantMs + trouvee->maintien;
    return trouvee->maintien;
  }
  EntreeMemoire* place = nullptr;
  for (auto& e : m.entrees) {
    if (!e.utilisee) {
      place = &e;
      break;
    }
  }
  if (!place) {
    place = &m.entrees[0];
    for (auto& e : m.entrees)
      if (e.jusquA < place->jusquA) place = &e;
  }
  *place = EntreeMemoire{true, s.luid, s.chaineFormat, maintenantMs + kMaintienInitialMs,
                         kMaintienInitialMs};
  return kMaintienInitialMs;
}

}  // namespace images_cles
