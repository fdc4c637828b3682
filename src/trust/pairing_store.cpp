#include "trust/pairing_store.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "agent/journal_agent.h"
#include "port/hex.h"
#include "trust/fingerprint.h"
#include "trust/identity.h"
#include "trust/identity_fichiers.h"
#include "port/primitives.h"

namespace agent {

struct PairingStore::Bloc {
  mutable std::mutex mutex;
  mutable std::vector<PairedDevice> liste;
  // The file existed but could not be read; `liste` is then empty.
  mutable bool illisible = false;
  mutable unsigned long erreur = 0;
  HorlogeMurale horloge;
};

namespace {

// About 50,000 phones; a larger file is not ours and is not read whole.
constexpr std::size_t kTailleMaxFichier = 4 * 1024 * 1024;

std::optional<std::wstring> devices_path() {
  try {
    const std::wstring identite = Identity::storage_path();
    const auto fin = identite.rfind(fichiers::separateur());
    if (fin == std::wstring::npos) return std::nullopt;
    return identite.substr(0, fin + 1) + L"paired-devices.txt";
  } catch (...) {
    return std::nullopt;
  }
}

// strtoll's reading, without its locale: leading white space, a sign, the
// digits; the rest is ignored. Nothing when there is no number or it does
// not fit.
std::optional<std::int64_t> entier(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negatif = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negatif = s[i++] == '-';
  const std::size_t debut = i;
  // Accumulated as a negative number so that INT64_MIN fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int d = s[i] - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (i == debut) return std::nullopt;
  if (!negatif) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<PairedDevice> lireLigne(const std::string& ligne) {
  const auto tab1 = ligne.find('\t');
  if (tab1 == std::string::npos || tab1 + 1 == ligne.size()) return std::nullopt;
  const std::string hex = ligne.substr(0, tab1);
  // The file is written in lower case; anything else is not ours.
  for (char c : hex)
    if (c >= 'A' && c <= 'F') return std::nullopt;
  auto lue = port::lireHex(hex);
  if (!lue) return std::nullopt;
  std::vector<std::uint8_t> cle = std::move(*lue);
  if (!pairing::is_plausible_public_key(cle)) return std::nullopt;
  const auto tab2 = ligne.find('\t', tab1 + 1);
  PairedDevice d;
  d.public_key = std::move(cle);
  d.paired_at = entier(ligne.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos
                                                                          : tab2 - tab1 - 1))
                    .value_or(0);
  if (tab2 != std::string::npos) d.label = ligne.substr(tab2 + 1);
  return d;
}

std::vector<PairedDevice> analyser(const std::vector<std::uint8_t>& octets) {
  std::vector<PairedDevice> liste;
  std::size_t debut = 0;
  while (debut < octets.size()) {
    const auto* p = octets.data() + debut;
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(p, '\n', octets.size() - debut));
    std::size_t fin = nl ? static_cast<std::size_t>(nl - octets.data()) : octets.size();
    debut = fin + 1;
    std::size_t n = static_cast<std::size_t>(octets.data() + fin - p);
    if (n > 0 && p[n - 1] == '\r') --n;
    if (n == 0) continue;
    if (auto d = lireLigne(std::string(reinterpret_cast<const char*>(p), n)))
      liste.push_back(std::move(*d));
  }
  return liste;
}

// Nothing when the file exists but cannot be read (or its path cannot be
// named); `erreur` then holds the system's code.
std::optional<std::vector<PairedDevice>> lireAvecEtat(unsigned long& erreur) {
  erreur = 0;
  const auto chemin = devices_path();
  if (!chemin) return std::nullopt;
  const auto lu = fichiers::lire(*chemin, kTailleMaxFichier);
  switch (lu.etat) {
    case fichiers::Lecture::Absent:
      return std::vector<PairedDevice>{};
    case fichiers::Lecture::Lu:
      return analyser(lu.octets);
    case fichiers::Lecture::Echec:
      break;
  }
  erreur = lu.erreur;
  return std::nullopt;
}

bool clesEgales(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  return a.size() == b.size() && crypto::egaux(a.data(), b.data(), a.size());
}

std::int64_t horlogeSysteme() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PairingStore::PairingStore(std::unique_ptr<Bloc> bloc) : bloc_(std::move(bloc)) {}
PairingStore::~PairingStore() = default;
PairingStore::PairingStore(PairingStore&&) noexcept = default;
PairingStore& PairingStore::operator=(PairingStore&&) noexcept = default;

PairingStore PairingStore::load() { return load(horlogeSysteme); }

PairingStore PairingStore::load(HorlogeMurale horloge) {
  auto bloc = std::make_unique<Bloc>();
  bloc->horloge = horloge ? std::move(horloge) : HorlogeMurale(horlogeSysteme);
  if (auto liste = lireAvecEtat(bloc->erreur)) {
    bloc->liste = std::move(*liste);
  } else {
    bloc->illisible = true;
    agentLog("appairage: paired-devices.txt illisible (%lu) — aucun changement ne sera "
             "enregistre tant qu'il le restera",
             bloc->erreur);
  }
  return PairingStore(std::move(bloc));
}

std::vector<PairedDevice> PairingStore::lireFichier() {
  unsigned long erreur = 0;
  return lireAvecEtat(erreur).value_or(std::vector<PairedDevice>{});
}

void PairingStore::relire_locked() const {
  if (!bloc_->illisible) return;
  if (auto liste = lireAvecEtat(bloc_->erreur)) {
    bloc_->liste = std::move(*liste);
    bloc_->illisible = false;
    agentLog("appairage: paired-devices.txt lisible a nouveau (%zu telephone(s))",
             bloc_->liste.size());
  }
}

bool PairingStore::is_paired(const std::vector<std::uint8_t>& key) const {
  std::lock_guard<std::mutex> verrou(bloc_->mutex);
  relire_locked();
  for (const auto& d : bloc_->liste)
    if (clesEgales(d.public_key, key)) return true;
  return false;
}

std::vector<PairedDevice> PairingStore::devices() const {
  std::lock_guard<std::mutex> verrou(bloc_->mutex);
  relire_locked();
  return bloc_->liste;
}

bool PairingStore::epingler(const std::vector<std::uint8_t>& key, const std::string& label) {
  // A low-order key would be written, then refused at the next load: the
  // phone would seem paired and never be able to open a session.
  if (key.size() != 32 || !crypto::cle_publique_utilisable(key.data())) return false;
  // A line break in a label would let it write a phone of its own choosing
  // into the file.
  if (label.find_first_of("\r\n") != std::string::npos) return false;
  std::lock_guard<std::mutex> verrou(bloc_->mutex);
  relire_locked();
  if (bloc_->illisible) {
    agentLog("appairage: telephone non epingle, paired-devices.txt illisible (%lu)",
             bloc_->erreur);
    return false;
  }
  // The pin stands only once it is saved: a phone told "pairing failed"
  // must not be able to open sessions until the next start.
  std::vector<PairedDevice> avant = bloc_->liste;
  pin_locked(key, label);
  if (persist_locked()) return true;
  bloc_->liste = std::move(avant);
  return false;
}

void PairingStore::pin_locked(const std::vector<std::uint8_t>& key, const std::string& label) {
  const std::int64_t maintenant = bloc_->horloge();
  for (auto& d : bloc_->liste) {
    if (clesEgales(d.public_key, key)) {
      d.label = label;
      d.paired_at = maintenant;
      return;
    }
  }
  bloc_->liste.push_back(PairedDevice{key, label, maintenant});
}

bool PairingStore::revoke(const std::string& fingerprint) {
  return revoquer(fingerprint) != Revocation::aucunTelephone;
}

PairingStore::Revocation PairingStore::revoquer(const std::string& fingerprint) {
  std::lock_guard<std::mutex> verrou(bloc_->mutex);
  relire_locked();
  auto& liste = bloc_->liste;
  const auto avant = liste.size();
  // Every entry of that phone goes: a duplicate left behind would keep it paired.
  std::erase_if(liste, [&](const PairedDevice& d) {
    return d.public_key.size() == 32 && pairing::fingerprint(d.public_key) == fingerprint;
  });
  if (liste.size() == avant) return Revocation::aucunTelephone;
  // Unlike a pin, a removal stands in memory when it cannot be saved: the
  // phone is refused at once, and the caller reports that it comes back.
  return persist_locked() ? Revocation::retire : Revocation::retireNonEnregistre;
}

bool PairingStore::persist_locked() const {
  const auto chemin = devices_path();
  if (!chemin) {
    agentLog("appairage: dossier de paired-devices.txt introuvable — changement non enregistre");
    return false;
  }
  std::string texte;
  for (const auto& d : bloc_->liste) {
    texte += port::ecrireHex(d.public_key.data(), d.public_key.size());
    texte += '\t';
    texte += std::to_string(d.paired_at);
    texte += '\t';
    texte += d.label;
    texte += "\r\n";
  }
  const char* etape = nullptr;
  switch (fichiers::ecrireEtRemplacer(*chemin, reinterpret_cast<const std::uint8_t*>(texte.data()),
                                      texte.size())) {
    case fichiers::Ecriture::Fait:
      return true;
    case fichiers::Ecriture::OuvertureImpossible:
      etape = "ouverture";
      fichiers::supprimer(*chemin + L".tmp");
      break;
    case fichiers::Ecriture::EcritureIncomplete:
      etape = "ecriture";
      fichiers::supprimer(*chemin + L".tmp");
      break;
    case fichiers::Ecriture::RemplacementImpossible:
      etape = "remplacement";
      break;
  }
  agentLog("appairage: enregistrement de paired-devices.txt impossible (%s) — le changement "
           "sera perdu au prochain demarrage",
           etape);
  return false;
}

std::vector<std::string> PairingStore::empreintesDuFichier() {
  std::vector<std::string> empreintes;
  for (const auto& d : lireFichier()) empreintes.push_back(pairing::fingerprint(d.public_key));
  return empreintes;
}

bool PairingStore::effacerFichier() {
  const auto chemin = devices_path();
  if (!chemin) return false;
  const bool fichier = fichiers::supprimer(*chemin);
  const bool tmp = fichiers::supprimer(*chemin + L".tmp");
  return fichier && tmp;
}

PairingStore& pairingStore() {
  static PairingStore store = PairingStore::load();
  return store;
}

}  // namespace agent
