/*
 * Gives tests scoped resources and child processes. Temporary folders and environment overrides
 * undo themselves on destruction. Child bodies are registered by name, and executerSiEnfant looks
 * one up when the binary is started again with that name.
 */
#include "support.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace test {

namespace {
std::map<std::string, CorpsEnfant>& enfants() {
  // A local static, because registrations run during the static initialisation of other source
  // files and the map must exist by the first one.
  static std::map<std::string, CorpsEnfant> m;
  return m;
}
}  // namespace

DossierTemporaire::DossierTemporaire() {
  static std::atomic<unsigned> compteur{0};
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int essai = 0; essai < 100; ++essai) {
    std::ostringstream nom;
    nom << "orvane-test-" << std::hex << rd() << '-' << compteur.fetch_add(1);
    auto p = base / nom.str();
    std::error_code ec;
    // create_directory returns false for a name already taken, so another is tried; the counter
    // sets names apart within one process.
    if (std::filesystem::create_directory(p, ec)) {
      chemin_ = p;
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

DossierTemporaire::~DossierTemporaire() {
  std::error_code ec;
  std::filesystem::remove_all(chemin_, ec);
}

// nom_ is declared before ancienne_, so it is already set when the old value is read, and only
// then is the new one written.
VariableEnvironnement::VariableEnvironnement(std::string nom, std::optional<std::string> valeur)
    : nom_(std::move(nom)), ancienne_(lireEnvironnement(nom_)) {
  ecrireEnvironnement(nom_, valeur);
}

VariableEnvironnement::~VariableEnvironnement() { ecrireEnvironnement(nom_, ancienne_); }

bool enregistrerEnfant(const std::string& nom, CorpsEnfant corps) {
  enfants()[nom] = std::move(corps);
  return true;
}

std::optional<int> executerSiEnfant(int argc, char** argv) {
  static const char kDrapeau[] = "--orvane-enfant=";
  // sizeof counts the closing null, hence the - 1: 16 characters are compared, and
  // "--orvane-enfant=abc" leaves "abc" as the name.
  if (argc < 2 || std::strncmp(argv[1], kDrapeau, sizeof kDrapeau - 1) != 0) return std::nullopt;
  const std::string nom = argv[1] + sizeof kDrapeau - 1;
  auto it = enfants().find(nom);
  if (it == enfants().end()) return 97;
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second(args);
}

std::string lireFichier(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void ecrireFichier(const std::filesystem::path& p, const std::string& contenu) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(contenu.data(), static_cast<std::streamsize>(contenu.size()));
}

}  // namespace test
