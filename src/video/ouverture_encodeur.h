// Which encoder chain a session uses, and its opening: the chains in order of
// preference (nvenc, materiel, logiciel) in two frame-rate classes, a ladder
// of heights when a height is refused, and refusals and absences remembered
// with holds that double (60 s, up to 600 s): per session in
// `ouverture::Memoire`, per process in `ouverture::Absences` for chains absent
// on an adapter.
//
// Everything here runs on its caller's thread. The process-wide table is
// guarded by its own mutex, held only to copy, look up and update it, never
// while an encoder opens or while `rythme` runs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "video/encodeur.h"
#include "agent/poignees.h"

namespace ouverture {

inline constexpr std::int32_t kSansBorne = 100000;       // lines: no bound
inline constexpr std::int32_t kRefuseeAuPlancher = -1;   // refused even at the floor
inline constexpr std::int64_t kPremiereRetenueMs = 60000;
inline constexpr std::int64_t kRetenueMaxMs = 600000;
inline constexpr int kRefusGardes = 24;
inline constexpr int kEntreesAbsences = 8;

struct Ecran {
  std::int32_t largeur = 0;
  std::int32_t hauteur = 0;
};

// The height the session wants for each chain, indexed chain - 1.
struct Voulues {
  std::array<std::int32_t, 3> lignes{};
};

struct Rythme {
  std::int32_t imagesParSeconde = 0;
  std::int32_t kbps = 0;
  friend bool operator==(const Rythme&, const Rythme&) = default;
};

// An opening belongs to plusDeTrente exactly when its frame rate is above 30.
enum class Classe : std::uint8_t { trenteAuPlus = 0, plusDeTrente = 1 };
const char* texteClasse(Classe classe);  // "30 im/s ou moins", "plus de 30 im/s"

struct Retenue {
  std::int32_t lignes = kSansBorne;  // the highest height the memory allows
  bool refusee = false;              // refused even at the chain's lowest height
  friend bool operator==(const Retenue&, const Retenue&) = default;
};

// What the memory holds for one chain in one class. Active while
// duree > 0 and now < jusqua; inactive records read as kSansBorne.
struct Borne {
  std::int32_t lignes = kSansBorne;  // highest height known to open, or -1
  std::int64_t jusqua = 0;           // steady-clock ms
  std::int64_t duree = 0;            // current hold in ms, 0 = none yet
  friend bool operator==(const Borne&, const Borne&) = default;
};

// Owned by the session, kept across its reopenings. Bounds in the order
// (nvenc, 0), (nvenc, 1), (materiel, 0), (materiel, 1), (logiciel, 0),
// (logiciel, 1).
struct Memoire {
  std::uint64_t luid = 0;
  std::array<Borne, 6> bornes{};
  std::array<bool, 3> absente{};
  friend bool operator==(const Memoire&, const Memoire&) = default;
};

struct Refus {
  std::int32_t chaine = 0;
  std::int32_t lignes = 0;
  Classe classe = Classe::trenteAuPlus;
  friend bool operator==(const Refus&, const Refus&) = default;
};

struct Resultat {
  std::int32_t chaine = 0;  // 0 when nothing opened
  std::int32_t largeur = 0;
  std::int32_t hauteur = 0;
  Classe classe = Classe::trenteAuPlus;
  Rythme rythme;
  Retenue retenue;
  std::int32_t essais = 0;
  std::array<Refus, kRefusGardes> refus{};
  std::int32_t nombreRefus = 0;
  std::array<bool, 3> absentes{};       // found absent during this call
  std::array<bool, 3> absentesAvant{};  // held absent by an earlier session, not tried
  bool refusOublies = false;            // the memory was reset for a new adapter
};

struct Absence {
  bool occupee = false;
  std::uint64_t luid = 0;
  std::int32_t chaine = 0;
  std::int64_t jusqua = 0;
  std::int64_t duree = 0;
  friend bool operator==(const Absence&, const Absence&) = default;
};

// Chains absent per adapter, for later sessions. Entries never move; one is
// cleared only when its chain opens again on that adapter, or reused.
struct Absences {
  std::mutex verrou;
  std::array<Absence, kEntreesAbsences> entrees{};
};
Absences& absencesDuProcessus();

// The hold rule of a refusal or an absence being set at `maintenant`.
void appliquerRetenue(std::int64_t& jusqua, std::int64_t& duree, std::int64_t maintenant);

// The width that goes with `lignes` on a screen of this shape: proportional,
// rounded to the nearest multiple of 16 below (a height of 0 counts as 1).
std::int32_t largeurPour(std::int32_t lignes, Ecran ecran);

// One opening of one chain at one size, as the chain choice asks it.
struct Essai {
  video::Appareil* appareil = nullptr;
  Ecran ecran;
  std::int32_t largeur = 0;
  std::int32_t lignes = 0;
  std::int32_t imagesParSeconde = 0;
  std::int32_t kbps = 0;
  std::uint8_t formats = 0;
  std::shared_ptr<agent::ConvertisseurNv12> convertisseur;
};

// What opening needs of the rest of the agent, injected so that the policy
// runs over scripted openers in tests.
struct Ouvreurs {
  // Chain present on the PC, indexed chain - 1.
  std::array<bool, 3> presentes{};
  std::function<agent::ChaineEncodage()> chaineImposee;
  // The PCI ids of the device's adapter, 0 and 0 when unknown.
  std::function<void(video::Appareil*, std::uint32_t& vendeur, std::uint32_t& peripherique)>
      adaptateur;
  // NVENC in one format: an encoder, or null with the opening status.
  std::function<std::unique_ptr<agent::EncodeurVideo>(const Essai&, bool hevc,
                                                      std::int32_t& statut)>
      nvenc;
  // A Media Foundation transform: an encoder, or null when refused.
  std::function<std::unique_ptr<agent::EncodeurVideo>(const Essai&, bool materiel)>
      mediaFoundation;
};

// The production table: presence computed once per process (and logged),
// NVENC and, where built, the Media Foundation chains.
const Ouvreurs& ouvreursDuProcessus();

using RythmeDe = std::function<Rythme(agent::ChaineEncodage, Retenue)>;

// The NVENC opening statuses that mean "no NVENC on this adapter".
bool nvencAbsentSelon(std::int32_t statut);

// The chain a setting names: "nvenc", "materiel", "logiciel" exactly; aucune
// for anything else.
agent::ChaineEncodage chaineNommee(std::string_view reglage);

// The last value of key `chaine` in an encodage.conf text (empty when none or
// when cancelled by an empty value).
std::string reglageDeFichier(std::string_view texte);

// The imposed chain from an environment value (already trimmed, empty when
// unset or blank) and a reader of encodage.conf (nothing when it cannot be
// read). An environment value that is set decides alone.
agent::ChaineEncodage chaineImposeeDepuis(const std::string& environnement,
                                          const std::function<std::optional<std::string>()>& fichier);

agent::ChaineEncodage meilleureChaineDisponibleAvec(const Ouvreurs& ouvreurs, Absences& table,
                                                    std::uint64_t luid, std::int64_t maintenant);

std::unique_ptr<agent::EncodeurVideo> ouvrirEncodeurAvec(
    const Ouvreurs& ouvreurs, Absences& table, video::Appareil* appareil, std::uint64_t luid,
    Ecran ecran, Voulues voulues, const RythmeDe& rythme, std::uint8_t formats, Memoire& memoire,
    std::int64_t maintenant, Resultat& resultat,
    std::shared_ptr<agent::ConvertisseurNv12> convertisseur);

}  // namespace ouverture

namespace agent {

// ORVANE_ENCODAGE, else key `chaine` of encodage.conf (beside relay.conf, read
// only when the data folder is to be trusted); read afresh at every call.
ChaineEncodage chaineImposee();

// The first chain (nvenc, materiel, logiciel; only the imposed one when one
// is) present on the PC and not held absent for this adapter. Opens nothing.
ChaineEncodage meilleureChaineDisponible(std::uint64_t luid);

// The text the relay's "session" reply carries for this adapter.
std::string codeMeilleureChaine(std::uint64_t luid);

// Opens an encoder for a session; null when no chain opens (the session
// retries later). `maintenant` is steady-clock milliseconds.
std::unique_ptr<EncodeurVideo> ouvrirEncodeur(
    video::Appareil* appareil, std::uint64_t luid, ouverture::Ecran ecran,
    ouverture::Voulues voulues, const ouverture::RythmeDe& rythme, std::uint8_t formats,
    ouverture::Memoire& memoire, std::int64_t maintenant, ouverture::Resultat& resultat,
    std::shared_ptr<ConvertisseurNv12> convertisseur);

}  // namespace agent
