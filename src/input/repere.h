// The foreground-window judgement: how the PC's foreground window sits on the
// screen the phone is shown, and the reason flag of the pointer report.
//
// The free functions keep no state and may run on any thread; a Suivi
// belongs to one session's command thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/pointeur.h"
#include "session/ecran_pointeur.h"

namespace repere {

// A window rectangle in screen pixels, right and bottom exclusive.
struct Cadre {
  std::int32_t gauche = 0, haut = 0, droite = 0, bas = 0;
  friend bool operator==(const Cadre&, const Cadre&) = default;
};

// The foreground window; all zero when there is none (but `fil` when only
// its frame could not be read).
struct PremierPlan {
  std::uint8_t present = 0;
  std::uint8_t propre = 0;    // the agent's own process
  std::uint8_t coquille = 0;  // a shell window class
  std::uint8_t titre = 0;     // both WS_CAPTION bits
  std::uint8_t agrandie = 0;  // WS_MAXIMIZE
  Cadre cadre;
  Cadre client;  // zero when it could not be read
  std::uint32_t fil = 0;
  friend bool operator==(const PremierPlan&, const PremierPlan&) = default;
};

inline constexpr std::uint32_t kStyleTitre = 0x00C00000;  // WS_CAPTION
inline constexpr std::uint32_t kStyleAgrandie = 0x01000000;  // WS_MAXIMIZE
inline constexpr int kTolerancePx = 4;
inline constexpr std::size_t kClasseMax = 64;  // characters, NUL included

enum Verdict : std::uint8_t {
  kPleinEcran = 0,
  kSansFenetre = 1,
  kDeLAgent = 2,
  kBureau = 3,
  kBarreDeTitre = 4,
  kAgrandie = 5,
  kAutreEcran = 6,
  kPartielle = 7,
  kEcranInconnu = 8,
};

enum Raison : std::uint8_t {
  kAucune = 0,
  kTenue = 1,
  kCacheEnPleinEcran = 2,
  kImmobile = 3,
};

PremierPlan decrire(std::uint32_t pid, std::uint32_t pidPropre, const wchar_t* classe,
                    std::uint32_t style, const Cadre& cadre);
bool estCoquille(const wchar_t* classe);
std::optional<pointeur::Ecran> ecranNomme(const std::vector<pointeur::Ecran>& ecrans,
                                          std::int32_t id);
bool couvre(const Cadre& r, const pointeur::Ecran& e);
std::uint8_t verdict(const PremierPlan& plan, const std::vector<pointeur::Ecran>& ecrans,
                     std::int32_t idAffiche);
// The judgement against one screen; 7 where verdict answers 6.
std::uint8_t juger(const PremierPlan& plan, const pointeur::Ecran& ecran);
bool pleinEcran(const PremierPlan& plan, const pointeur::Ecran& ecran);

struct Comptes {
  std::uint64_t tenues = 0;
  std::uint64_t formesNulles = 0;
  std::uint64_t immobiles = 0;
  std::uint64_t pleinsEcrans = 0;
  std::array<std::uint64_t, 9> dureesMs{};
  std::uint64_t deplacementsSansOrdre = 0;
};

struct Suivi {
  std::uint8_t connu = 0;
  std::int32_t ecranSous = 0;
  std::int32_t x = 0, y = 0;
  std::uint8_t numerote = 0;
  std::uint16_t numero = 0;
  std::int64_t changementMs = 0;
  std::uint8_t verdictConnu = 0;
  std::int64_t instantMs = 0;
  std::uint8_t verdict = 0;
  std::uint8_t raison = 0;
  std::uint8_t pleinEcran = 0;
  Comptes comptes;

  Raison decider(const PremierPlan& plan, const std::vector<pointeur::Ecran>& ecrans,
                 const pointeur::Mesure& mesure, std::int64_t maintenantMs);
  // The reason for a full-screen flag the caller gives: pointer tracking
  // only, no verdict, totals or transition counters.
  Raison decision(bool plein, const pointeur::Mesure& mesure, std::int64_t maintenantMs);

 private:
  void suivrePointeur(const pointeur::Mesure& m, bool plein, std::int64_t maintenant);
  Raison raisonDe(bool plein, const pointeur::Mesure& m, std::int64_t maintenant,
                  bool compterTransitions);
};

// The pointer-report record (the body of message kind 18).
struct SurLeFil {
  std::uint8_t numerote = 0;
  std::uint16_t dernierNumero = 0;
  std::uint8_t raisonPresente = 0;
  std::uint8_t tenue = 0;
  std::uint8_t boutonsRelaches = 0;
  std::uint8_t touchesRelachees = 0;
  std::uint8_t aReference = 0;
  std::uint16_t dernierApplique = 0;
  std::uint8_t ecranCourant = 0;
  std::uint8_t ecranSous = 0;  // 255: on no screen
  std::uint16_t x = 0, y = 0;
  std::uint16_t largeur = 0, hauteur = 0;
  friend bool operator==(const SurLeFil&, const SurLeFil&) = default;
};
inline constexpr std::size_t kCorpsRapportPointeur = 15;
SurLeFil surLeFil(const pointeur::Mesure& m, Raison raison, bool clavierRelache);
// The 15-byte body of kind 18 from the record.
std::array<std::uint8_t, kCorpsRapportPointeur> corpsRapport(const SurLeFil& r);

std::string secondes(std::uint64_t ms);
std::string ligne(const Comptes& c);

// --- reading the foreground window ----------------------------------------

// The window calls of the judgement, one per Windows call.
class Systeme {
 public:
  virtual ~Systeme() = default;
  using Fenetre = std::uintptr_t;  // 0: none
  virtual Fenetre premierPlan() = 0;
  // GetWindowThreadProcessId: the thread id (0 on failure) and the process id.
  virtual std::uint32_t filEtProcessus(Fenetre f, std::uint32_t& pid) = 0;
  virtual bool cadreEtendu(Fenetre f, Cadre& c) = 0;  // DWM extended frame
  virtual bool rectangle(Fenetre f, Cadre& c) = 0;    // GetWindowRect
  // The class name, NUL-terminated, into kClasseMax characters.
  virtual bool classe(Fenetre f, wchar_t* nom) = 0;
  virtual std::uint32_t style(Fenetre f) = 0;
  // GetClientRect, then ClientToScreen of both corners; false when any fails.
  virtual bool client(Fenetre f, Cadre& c) = 0;
  virtual std::uint32_t processusCourant() = 0;
};

// False when a step failed; the record holds what was read so far (a
// window whose frame cannot be read is not present, but keeps its thread).
bool lirePremierPlan(PremierPlan& plan, Systeme& systeme);
bool lirePremierPlan(PremierPlan& plan);

// The target's window calls (Windows, or the Linux stand-in's scripted
// foreground).
Systeme& systeme();

}  // namespace repere
