// Shared test support: temporary folders, environment overrides, child
// processes of the test binary itself, a manual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "port/horloge.h"

namespace test {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class DossierTemporaire {
 public:
  DossierTemporaire();
  ~DossierTemporaire();
  DossierTemporaire(const DossierTemporaire&) = delete;
  DossierTemporaire& operator=(const DossierTemporaire&) = delete;
  const std::filesystem::path& chemin() const { return chemin_; }
  std::filesystem::path operator/(const std::string& nom) const { return chemin_ / nom; }

 private:
  std::filesystem::path chemin_;
};

// Sets (or with nullopt removes) a variable of the process environment, as
// the system's own calls see it, and puts the old value back on destruction.
class VariableEnvironnement {
 public:
  VariableEnvironnement(std::string nom, std::optional<std::string> valeur);
  ~VariableEnvironnement();
  VariableEnvironnement(const VariableEnvironnement&) = delete;
  VariableEnvironnement& operator=(const VariableEnvironnement&) = delete;

 private:
  std::string nom_;
  std::optional<std::string> ancienne_;
};
std::optional<std::string> lireEnvironnement(const std::string& nom);
void ecrireEnvironnement(const std::string& nom, const std::optional<std::string>& valeur);

// Child processes run this same test binary with "--orvane-enfant=<nom>" and
// then the given arguments; the function registered under that name runs
// instead of the tests and its result is the exit code.
using CorpsEnfant = std::function<int(const std::vector<std::string>& args)>;
bool enregistrerEnfant(const std::string& nom, CorpsEnfant corps);

// Another program to run in place of this binary. Under wine a host path
// ("/...") is reached through the Z: drive.
struct Programme {
  std::string chemin;
};

class Enfant {
 public:
  Enfant(const std::string& nom, const std::vector<std::string>& args,
         const std::vector<std::pair<std::string, std::string>>& environnement = {});
  Enfant(const Programme& programme, const std::vector<std::string>& args,
         const std::vector<std::pair<std::string, std::string>>& environnement = {});
  ~Enfant();
  Enfant(const Enfant&) = delete;
  Enfant& operator=(const Enfant&) = delete;
  bool lance() const { return lance_; }
  // Waits for the end; the exit code, or -1 when it could not be started.
  int attendre();
  // Whether it ended within `ms`; its code is then what attendre gives.
  bool finiAvant(int ms);

 private:
  void lancer(const std::string& exe, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& environnement);
  bool lance_ = false;
  bool fini_ = false;
  int code_ = -1;
  void* etat_ = nullptr;  // per-target process handle
};

// Runs by the test main before gtest: returns the exit code when the process
// was started as a child, nothing otherwise.
std::optional<int> executerSiEnfant(int argc, char** argv);

// A clock that moves only when told; threads under test may read it while
// the test moves it.
class HorlogeManuelle final : public port::Horloge {
 public:
  port::Instant maintenant() const override { return port::Instant(port::Duree(t_.load())); }
  void avancer(port::Duree d) { t_ += d.count(); }
  template <class Rep, class Period>
  void avancer(std::chrono::duration<Rep, Period> d) {
    avancer(std::chrono::duration_cast<port::Duree>(d));
  }

 private:
  std::atomic<port::Duree::rep> t_{
      std::chrono::duration_cast<port::Duree>(std::chrono::hours(1000)).count()};
};

// Reads a whole file as bytes; empty when it cannot be read.
std::string lireFichier(const std::filesystem::path& p);
void ecrireFichier(const std::filesystem::path& p, const std::string& contenu);

// The first whole line of `tampon` without its line feed, taken out of it;
// nothing while no line feed has come.
inline std::optional<std::string> prendreLigne(std::string& tampon) {
  const auto fin = tampon.find('\n');
  if (fin == std::string::npos) return std::nullopt;
  std::string ligne = tampon.substr(0, fin);
  tampon.erase(0, fin + 1);
  return ligne;
}

}  // namespace test

#define ORVANE_CONCAT2(a, b) a##b
#define ORVANE_CONCAT(a, b) ORVANE_CONCAT2(a, b)
// ORVANE_ENFANT(nom) { ... return code; } defines a child-process body.
#define ORVANE_ENFANT(nom)                                                               \
  static int ORVANE_CONCAT(enfant_, nom)(const std::vector<std::string>& args);          \
  static const bool ORVANE_CONCAT(enfant_enregistre_, nom) =                              \
      ::test::enregistrerEnfant(#nom, ORVANE_CONCAT(enfant_, nom));                       \
  static int ORVANE_CONCAT(enfant_, nom)([[maybe_unused]] const std::vector<std::string>& args)
