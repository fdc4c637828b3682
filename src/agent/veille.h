// Standby on request: lock the Windows session and turn the screens off. While
// a remote session with its phone present runs, the screen-off waits for that
// session's end and happens only if the end comes soon enough; the lock is
// immediate.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace veille {

inline constexpr int kAttentesDuVerrou = 30;
inline constexpr int kPasDuVerrouMs = 100;
// A pending screen-off is carried out when the session ends at most this long
// after the request.
inline constexpr std::int64_t kFenetreEnAttenteMs = 29999;
inline constexpr unsigned kDelaiExtinctionMs = 1000;

// What the decisions need of the system.
class Plateforme {
 public:
  virtual ~Plateforme() = default;
  // The process's Windows session is locked now.
  virtual bool sessionVerrouillee() = 0;
  virtual void demanderLeVerrou() = 0;
  virtual void attendreMs(int ms) = 0;
  // A monotonic clock, in milliseconds.
  virtual std::int64_t maintenantMs() = 0;
  // Asynchronous; a screen-off already under way absorbs a second one.
  virtual void eteindreLEcran() = 0;
  // One log line with the text.
  virtual void noter(const char* texte) = 0;
};

// The standby decisions over a platform. Thread-safe; the platform is called
// outside the internal mutex.
class Veille {
 public:
  explicit Veille(Plateforme& plateforme) : plateforme_(plateforme) {}
  Veille(const Veille&) = delete;
  Veille& operator=(const Veille&) = delete;

  // Locks the session and turns the screens off, or holds the screen-off back
  // while sessionEnCours() says a session runs with its phone present. True
  // when the lock was seen (within about 3 s, the caller blocked meanwhile).
  // An empty callable throws std::invalid_argument and does nothing.
  bool demander(const std::function<bool()>& sessionEnCours);
  // A remote session starts: a pending screen-off is dropped.
  void ouverture();
  // A remote session ended: a pending screen-off is carried out, or dropped
  // when its window ran out. Returns at once.
  void finDeSession();

 private:
  Plateforme& plateforme_;
  std::mutex mutex_;
  bool enAttente_ = false;
  std::int64_t demandeMs_ = 0;
};

// The process's platform (Windows, or the Linux stand-in) and the process's
// standby state over it, built on first use.
Plateforme& plateforme();
Veille& laVeille();

// The entry points of the local API and the streaming session.
bool demander(const std::function<bool()>& sessionEnCours);
void ouverture();
void finDeSession();

}  // namespace veille
