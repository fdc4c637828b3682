#include "trust/identity.h"

#include <mutex>
#include <stdexcept>

#include "trust/fingerprint.h"
#include "trust/identity_fichiers.h"
#include "port/primitives.h"
#include "agent/protection.h"

namespace agent {

// The one derivation of the public key: the pair keeps it for handshakes.
Identity depuisSecret(std::vector<std::uint8_t> secret) {
  Identity id;
  id.paire_.emplace(secret);
  id.secret = std::move(secret);
  id.public_key = id.paire_->publique();
  return id;
}

namespace {

// A DPAPI blob of 32 bytes is a few hundred bytes; anything far larger is not
// ours and is not read into memory.
constexpr std::size_t kTailleMaxFichier = 64 * 1024;
constexpr char16_t kDescription[] = u"Orvane agent identity";
constexpr char kIllisible[] =
    "CryptUnprotectData a echoue : fichier d'identite corrompu, ou produit sous un autre "
    "compte Windows";

std::mutex& verrouIdentite() {
  static std::mutex m;
  return m;
}

// The public key once known, with the file it came from and that file's
// bytes (the folder can be moved, by tests at least, and the file made anew
// by another process); guarded by verrouIdentite().
struct CleConnue {
  std::wstring chemin;
  std::vector<std::uint8_t> fichier;
  std::vector<std::uint8_t> cle;
};
CleConnue& clePubliqueConnue() {
  static CleConnue c;
  return c;
}

std::wstring temporaire(const std::wstring& chemin) { return chemin + L".tmp"; }


// The secret from a non-empty file, or an exception with the message the
// callers know.
std::vector<std::uint8_t> deprotegerFichier(const std::vector<std::uint8_t>& octets) {
  std::vector<std::uint8_t> clair;
  if (!protection::deproteger(octets.data(), octets.size(), clair))
    throw std::runtime_error(kIllisible);
  if (clair.size() != 32) {
    crypto::wipe(clair.data(), clair.size());
    throw std::runtime_error("identite stockee illisible : taille inattendue");
  }
  return clair;
}

fichiers::ResultatLecture lireIdentite(const std::wstring& chemin) {
  return fichiers::lire(chemin, kTailleMaxFichier);
}

Identity creer(const std::wstring& chemin) {
  std::vector<std::uint8_t> secret(32);
  crypto::x25519_generate_secret(secret.data());
  Identity id = depuisSecret(std::move(secret));

  std::vector<std::uint8_t> blob;
  if (!protection::proteger(id.secret.data(), id.secret.size(), kDescription, blob))
    throw std::runtime_error("CryptProtectData a echoue");

  switch (fichiers::ecrireEtRemplacer(chemin, blob.data(), blob.size())) {
    case fichiers::Ecriture::Fait:
      return id;
    case fichiers::Ecriture::OuvertureImpossible:
      throw std::runtime_error("ecriture de l'identite impossible");
    case fichiers::Ecriture::EcritureIncomplete:
      // Left behind: the next creation truncates it.
      throw std::runtime_error("ecriture de l'identite incomplete");
    case fichiers::Ecriture::RemplacementImpossible:
      fichiers::supprimer(temporaire(chemin));
      throw std::runtime_error("remplacement du fichier d'identite impossible");
  }
  throw std::logic_error("issue d'ecriture inconnue");
}

Identity chargerOuCreer(const std::wstring& chemin, const fichiers::ResultatLecture& lu) {
  switch (lu.etat) {
    case fichiers::Lecture::Lu:
      if (!lu.octets.empty()) return depuisSecret(deprotegerFichier(lu.octets));
      return creer(chemin);
    case fichiers::Lecture::Absent:
      return creer(chemin);
    case fichiers::Lecture::Echec:
      break;
  }
  // Locked, unreadable or oversized: whatever it is, it may be the PC's key.
  throw std::runtime_error("lecture du fichier d'identite impossible (" +
                           std::to_string(lu.erreur) + ")");
}

}  // namespace

Identity& Identity::operator=(Identity&& autre) noexcept {
  if (this != &autre) {
    crypto::wipe(secret.data(), secret.size());
    secret = std::move(autre.secret);
    public_key = std::move(autre.public_key);
    paire_ = std::move(autre.paire_);
    autre.paire_.reset();
  }
  return *this;
}

Identity::~Identity() { crypto::wipe(secret.data(), secret.size()); }

std::wstring Identity::dossier() { return fichiers::dossierOrvane(); }

std::wstring Identity::storage_path() {
  const std::wstring d = dossier();
  fichiers::creerDossier(d);
  return d + fichiers::separateur() + L"agent-identity.bin";
}

Identity Identity::load_or_create() {
  std::lock_guard<std::mutex> verrou(verrouIdentite());
  const std::wstring chemin = storage_path();
  return chargerOuCreer(chemin, lireIdentite(chemin));
}

std::vector<std::uint8_t> Identity::clePublique() {
  std::lock_guard<std::mutex> verrou(verrouIdentite());
  CleConnue& connue = clePubliqueConnue();
  const std::wstring chemin = storage_path();
  // Reading the few hundred stored bytes is cheap; decrypting them is what
  // is saved while they stay the same.
  const auto lu = lireIdentite(chemin);
  const bool memeFichier = !connue.cle.empty() && connue.chemin == chemin;
  if (memeFichier && lu.etat == fichiers::Lecture::Lu && connue.fichier == lu.octets)
    return connue.cle;
  // A file locked for a moment has not changed for all that.
  if (memeFichier && lu.etat == fichiers::Lecture::Echec) return connue.cle;
  connue = {};
  const Identity id = chargerOuCreer(chemin, lu);
  if (lu.etat == fichiers::Lecture::Lu && !lu.octets.empty())
    connue = CleConnue{chemin, lu.octets, id.public_key};
  // A key just created is read back from its file by the next call.
  return id.public_key;
}

std::string Identity::empreinte() { return pairing::fingerprint(clePublique()); }

std::optional<Identity> Identity::charger() {
  try {
    std::lock_guard<std::mutex> verrou(verrouIdentite());
    const auto lu = lireIdentite(storage_path());
    if (lu.etat != fichiers::Lecture::Lu || lu.octets.empty()) return std::nullopt;
    return depuisSecret(deprotegerFichier(lu.octets));
  } catch (...) {
    return std::nullopt;
  }
}

bool Identity::effacer() {
  try {
    std::lock_guard<std::mutex> verrou(verrouIdentite());
    clePubliqueConnue().cle.clear();
    const std::wstring chemin = dossier() + fichiers::separateur() + L"agent-identity.bin";
    const bool fichier = fichiers::supprimer(chemin);
    const bool tmp = fichiers::supprimer(temporaire(chemin));
    return fichier && tmp;
  } catch (...) {
    return false;
  }
}

std::string Identity::fingerprint() const { return pairing::fingerprint(public_key); }

noise::PaireStatique Identity::paireStatique() const {
  if (paire_ && secret.size() == 32 && paire_->secret().size() == 32 &&
      crypto::egaux(secret.data(), paire_->secret().data(), secret.size()))
    return *paire_;
  return noise::PaireStatique(secret);
}

}  // namespace agent
