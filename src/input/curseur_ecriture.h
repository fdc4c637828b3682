// Where the PC's text caret is, for the phone (command kind 23).
//
// One reader thread per process asks the system, in a fixed order, for the
// caret or its closest substitute: the GUI thread's caret, the accessibility
// (MSAA) caret object, the UI Automation caret range, the UI Automation
// selection, and last the focused element's rectangle. A watchdog thread
// cancels accessibility calls into another application that hang. Both
// threads start with the first request and live until the process ends;
// sessions copy the last reading under a short lock and decide what to send.
//
// The system sits behind curseur_ecriture::Plateforme (one reading's origins,
// COM, cancellation, sleeping), so the threads and rules run in tests over a
// scripted platform; the Windows one is curseur_ecriture_windows.cpp.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "session/ecran_pointeur.h"

namespace curseur_ecriture {

inline constexpr std::int64_t kReposApresMs = 2000;   // no request this long: idle
inline constexpr std::int64_t kPauseReposMs = 200;
inline constexpr std::int64_t kPauseLectureMs = 50;
inline constexpr std::int64_t kAppelBloqueMs = 300;   // watched call cancelled after
inline constexpr std::int64_t kPasGardeMs = 30;
inline constexpr std::int64_t kAgeMaxMs = 1000;       // older readings show as absent
inline constexpr std::int64_t kRepetitionMs = 500;
inline constexpr std::int64_t kAucunAppel = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kDemandeInitiale = -1'000'000'000;
inline constexpr double kLimite = 1'000'000'000.0;
inline constexpr std::size_t kTailleMessage = 23;     // kind 23 plaintext
inline constexpr std::size_t kTailleCorps = 10;

struct Rectangle {
  std::int32_t x = 0, y = 0, largeur = 0, hauteur = 0;
  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

// A UI Automation bounding rectangle: usable when all four are finite and
// the height is at least 1.
struct Mesure {
  double gauche = 0, haut = 0, largeur = 0, hauteur = 0;
  bool utilisable() const;
};

enum Source : std::uint8_t {
  kAucune = 0,
  kWin32 = 1,
  kMsaa = 2,
  kUia = 3,
  kUiaSelection = 4,
  kFocus = 5,
};

// Which range pointDInsertion measures: the caret range (its width is kept)
// or the first selected range (width forced to 0).
enum Origine : std::uint8_t { kPlageCurseur = 0, kPremiereSelection = 1 };

struct Lecture {
  std::uint8_t valide = 0;
  Source source = kAucune;
  Rectangle rectangle;
  std::int64_t instantMs = 0;
};

struct Comptes {
  std::uint64_t win32 = 0, msaa = 0, uia = 0, uiaSelection = 0, focus = 0, aucune = 0;
  std::uint64_t refusPointDInsertion = 0, win32Cache = 0, focusElargi = 0, msaaAnnules = 0;
  friend bool operator==(const Comptes&, const Comptes&) = default;
};

// A UI Automation text range, as far as pointDInsertion needs one.
class Plage {
 public:
  virtual ~Plage() = default;
  // GetBoundingRectangles as flat numbers (left, top, width, height, ...);
  // false when the call fails or does not give a one-dimensional array.
  virtual bool rectangles(std::vector<double>& nombres) = 0;
  virtual std::unique_ptr<Plage> cloner() = 0;
  // MoveEndpointByUnit by characters; `deplace` gets what was moved.
  virtual bool deplacerFin(int unites, int& deplace) = 0;
  virtual bool deplacerDebut(int unites, int& deplace) = 0;
};

// The insertion point of a range: its first rectangle, or the edge of a
// neighbouring character when the range is empty. Rounded (halves away from
// zero) and limited to ±1e9.
bool pointDInsertion(Plage& plage, Origine origine, Rectangle& rectangle);

// The focused UI Automation element.
class Element {
 public:
  virtual ~Element() = default;
  // Text pattern 2's caret range: false when the element has no such
  // pattern, the request failed or gave no range.
  virtual bool plageCurseur(std::unique_ptr<Plage>& plage, bool& active) = 0;
  // Text pattern's first selected range: false when there is none.
  virtual bool premiereSelection(std::unique_ptr<Plage>& plage) = 0;
  // CurrentBoundingRectangle (left, top, right, bottom).
  virtual bool rectangle(std::int32_t& gauche, std::int32_t& haut, std::int32_t& droite,
                         std::int32_t& bas) = 0;
};

// What the reader thread needs of the system. Reader thread only, except
// annuler (the watchdog).
class Plateforme {
 public:
  virtual ~Plateforme() = default;
  virtual std::int64_t maintenantMs() = 0;
  // False ends the thread (tests only: on the system the threads never end).
  virtual bool dormir(std::int64_t ms) = 0;
  virtual bool initialiserCom() = 0;  // CoInitializeEx(MTA)
  virtual void libererCom() = 0;
  virtual bool activerAnnulation() = 0;  // CoEnableCallCancellation
  virtual std::uint32_t filCourant() = 0;
  virtual bool annuler(std::uint32_t fil) = 0;  // CoCancelCall(fil, 0)
  // Follows the input desktop (the desktop-name rule).
  virtual void suivreBureau() = 0;
  virtual bool creerAutomation() = 0;
  // Origin 1: GetGUIThreadInfo's caret; `cache` when a caret window is
  // given but the caret does not blink.
  virtual bool caretWin32(Rectangle& r, bool& cache) = 0;
  // Origin 2: the accessible caret object. Each call into the other
  // application is watched: its start (platform ms) is stored in
  // `appelDepuisMs` before it and kAucunAppel after it.
  virtual bool caretMsaa(Rectangle& r, std::atomic<std::int64_t>& appelDepuisMs) = 0;
  virtual std::unique_ptr<Element> elementFocalise() = 0;
};

// The locator state: one per process in production (etat()), one per test.
struct Etat {
  std::mutex mutex;
  Lecture lecture;
  Comptes comptes;
  std::atomic<std::int64_t> derniereDemandeMs{kDemandeInitiale};
  std::once_flag demarrage;
  std::atomic<std::int64_t> appelDepuisMs{kAucunAppel};
  std::atomic<std::uint32_t> filLecteur{0};
  // Reader thread only: the previous origin-5 rectangle.
  std::optional<Rectangle> dernierFocus;
};

Etat& etat();

void demander(long long nowMs);
Lecture derniere();
Comptes comptes();

// --- the rules, apart from the threads ---

bool auRepos(std::int64_t maintenantMs, std::int64_t derniereDemandeMs);

struct Releve {
  Source source = kAucune;
  Rectangle rectangle;
  bool refusPointDInsertion = false;
  bool win32Cache = false;
};
// One reading, origins tried in order; the MSAA calls are watched through
// `appelDepuisMs`.
Releve lire(Plateforme& p, bool msaa, bool automation, std::atomic<std::int64_t>& appelDepuisMs);
// Stores a reading and counts it (under the state's mutex).
void enregistrer(Etat& e, const Releve& r, std::int64_t maintenantMs);

// One watchdog step: true when the watched call ran 300 ms and this step
// took it over (compare-and-exchange with now), so it is cancelled.
bool garde(std::atomic<std::int64_t>& appelDepuisMs, std::int64_t maintenantMs);

// The thread bodies over a platform and a state.
void filLecture(Etat& e, Plateforme& p);
void filGarde(Etat& e, Plateforme& p);
// The process's platform.
Plateforme& plateforme();
// Steady-clock milliseconds, the clock of the sessions' `now`.
std::int64_t horlogeMs();

// --- the caret message, decided on the command thread ---

struct Corps {
  std::uint8_t present = 0;
  std::uint8_t ecran = 0;
  std::uint16_t x = 0, y = 0, largeur = 0, hauteur = 0;
  friend bool operator==(const Corps&, const Corps&) = default;
};

// Where the reading puts the caret on the session's screens; absent (all
// zero) when it does not count.
Corps placer(const Lecture& l, std::int64_t maintenantMs, std::span<const pointeur::Ecran> ecrans);
std::array<std::uint8_t, kTailleCorps> octets(const Corps& c);
std::size_t ecrireMessage(std::span<std::uint8_t> sortie, std::uint64_t session,
                          std::uint32_t sequence, const Corps& c);

// The session's sending memory.
class Envoi {
 public:
  // Whether `c` is to be sent now.
  bool aEnvoyer(const Corps& c, std::int64_t maintenantMs) const;
  // The message was sealed and sent.
  void envoye(const Corps& c, std::int64_t maintenantMs);
  std::uint64_t messages() const { return messages_; }
  std::uint64_t presents() const { return presents_; }

 private:
  bool dejaEnvoye_ = false;
  Corps dernier_;
  std::int64_t dernierMs_ = 0;
  std::uint64_t messages_ = 0;
  std::uint64_t presents_ = 0;
};

}  // namespace curseur_ecriture
