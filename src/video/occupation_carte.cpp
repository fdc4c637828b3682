/*
 * A background thread waits on a Cadence, takes a reading from a Compteurs, folds its samples into
 * one Occupation and publishes that under a mutex, from where dernier copies it out. The folding
 * parses each instance name into process, adapter and engine, adds up the processes that share an
 * engine, then keeps the highest figure per kind of engine. The mutex guards the latest record and
 * the stop flag, and is free during a collection. A failed opening is published once and ends the
 * thread; a failed reading leads on to the next one.
 */
#include "video/occupation_carte.h"

#include <chrono>

namespace mesures_video {

namespace {

// Reads "literal" at p; advances past it.
bool lireTexte(const char16_t*& p, const char* litteral) {
  // The 0 that ends the text differs from any character of the literal, so a short text stops
  // here. p moves only on a full match.
  const char16_t* q = p;
  for (; *litteral; ++litteral, ++q)
    if (*q != static_cast<char16_t>(static_cast<unsigned char>(*litteral))) return false;
  p = q;
  return true;
}

// At least one digit of base 10 or 16; the value must fit in 32 bits.
bool lireNombre(const char16_t*& p, unsigned base, std::uint32_t& valeur) {
  std::uint64_t v = 0;
  const char16_t* q = p;
  for (;; ++q) {
    unsigned chiffre;
    const char16_t c = *q;
    if (c >= u'0' && c <= u'9') chiffre = static_cast<unsigned>(c - u'0');
    else if (base == 16 && c >= u'a' && c <= u'f') chiffre = static_cast<unsigned>(c - u'a' + 10);
    else if (base == 16 && c >= u'A' && c <= u'F') chiffre = static_cast<unsigned>(c - u'A' + 10);
    else break;
    v = v * base + chiffre;
    // Checked after each digit, so v stays below 2^36 and cannot wrap: 4294967295 passes,
    // 4294967296 fails. On failure p and valeur keep their values.
    if (v > 0xFFFFFFFFu) return false;
  }
  if (q == p) return false;
  valeur = static_cast<std::uint32_t>(v);
  p = q;
  return true;
}

// p is a copy, so a failed comparison leaves the caller's position in place for the next
// candidate.
bool egal(const char16_t* p, const char* texte) {
  return lireTexte(p, texte) && *p == 0;
}

// Sums for one engine, keyed by the first four fields. type is that of the first instance seen for
// it.
struct Moteur {
  std::uint32_t luidHaut, luidBas, physique, moteur;
  int type;
  double total, propre;
};

}  // namespace

// The chain of tests stops at the first part that does not fit, with s partly filled, so s counts
// only after true. "pid_12_luid_0x0_0xA1_phys_0_eng_3_engtype_Copy" gives pid 12, luidBas 161,
// moteur 3 and type 3. An unknown kind gives type 4, not a failure.
bool lireNomInstance(const char16_t* nom, NomInstance& s) {
  if (!nom) return false;
  const char16_t* p = nom;
  if (!lireTexte(p, "pid_") || !lireNombre(p, 10, s.pid) || !lireTexte(p, "_luid_0x") ||
      !lireNombre(p, 16, s.luidHaut) || !lireTexte(p, "_0x") || !lireNombre(p, 16, s.luidBas) ||
      !lireTexte(p, "_phys_") || !lireNombre(p, 10, s.physique) || !lireTexte(p, "_eng_") ||
      !lireNombre(p, 10, s.moteur) || !lireTexte(p, "_engtype_"))
    return false;
  s.type = egal(p, "3D") ? 0 : egal(p, "VideoEncode") ? 1 : egal(p, "VideoProcessing") ? 2
         : egal(p, "Copy") ? 3 : 4;
  return true;
}

// Sums per engine first, then takes the two maxima per kind separately: with engines at 80 (own
// part 5) and 60 (own part 20) of one kind, pourcent is 80 and pourMilleProcessus 200. No sample
// at all gives a valid record of zeros.
Occupation agreger(const Echantillon* echantillons, std::size_t nombre, std::uint32_t pid) {
  Occupation o;
  o.valide = true;
  std::vector<Moteur> moteurs;
  for (std::size_t i = 0; i < nombre; ++i) {
    NomInstance n;
    if (!lireNomInstance(echantillons[i].nom, n)) {
      o.ignorees += 1;
      continue;
    }
    o.instances += 1;
    Moteur* m = nullptr;
    // m points into the vector and a later push_back may move the elements, so the search runs
    // anew for each sample.
    for (auto it = moteurs.rbegin(); it != moteurs.rend(); ++it) {
      if (it->luidHaut == n.luidHaut && it->luidBas == n.luidBas && it->physique == n.physique &&
          it->moteur == n.moteur) {
        m = &*it;
        break;
      }
    }
    if (!m) {
      moteurs.push_back(Moteur{n.luidHaut, n.luidBas, n.physique, n.moteur, n.type, 0, 0});
      m = &moteurs.back();
    }
    // Negative values and NaN count as 0.
    const double v = echantillons[i].valeur > 0 ? echantillons[i].valeur : 0;
    m->total += v;
    if (n.pid == pid) m->propre += v;
  }
  for (const Moteur& m : moteurs) {
    // Clamped before the cast, which keeps a huge or infinite sum out of the integer conversion. A
    // total of 70.3 gives 70, and an own part of 30.1 gives 301.
    const std::int32_t entier = m.total > 100 ? 100 : static_cast<std::int32_t>(m.total + 0.5);
    const std::int32_t propre = m.propre > 100 ? 1000 : static_cast<std::int32_t>(m.propre * 10 + 0.5);
    const auto k = static_cast<std::size_t>(m.type);
    if (entier > o.pourcent[k]) o.pourcent[k] = entier;
    if (propre > o.pourMilleProcessus[k]) o.pourMilleProcessus[k] = propre;
  }
  return o;
}

}  // namespace mesures_video

namespace occupation_carte {

namespace {

class CadenceCinqSecondes final : public Cadence {
 public:
  bool attendre(std::unique_lock<std::mutex>& verrou, std::condition_variable& reveil,
                const bool& arreter) override {
    using namespace std::chrono;
    // The steady clock decides when the wait is over. The wall clock deadline is worked out again
    // on each pass from what remains, so an early wake-up just leads to another wait.
    const auto finStable = steady_clock::now() + seconds(5);
    for (;;) {
      if (arreter) return false;
      const auto reste = std::max(finStable - steady_clock::now(), steady_clock::duration::zero());
      const auto finMur = system_clock::now() + duration_cast<system_clock::duration>(reste);
      if (reste == steady_clock::duration::zero() && system_clock::now() >= finMur) return true;
      reveil.wait_until(verrou, finMur);
    }
  }
};

std::uint64_t microsecondes() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

std::unique_ptr<Cadence> cadenceCinqSecondes() { return std::make_unique<CadenceCinqSecondes>(); }

Releveur::Releveur() : Releveur(compteursSysteme(), cadenceCinqSecondes(), pidDuProcessus()) {}

Releveur::Releveur(std::unique_ptr<Compteurs> compteurs, std::unique_ptr<Cadence> cadence,
                   std::uint32_t pid)
    : compteurs_(std::move(compteurs)), cadence_(std::move(cadence)), pid_(pid) {
  // Started last, once the members that tourner uses are built.
  fil_ = std::thread([this] { tourner(); });
}

Releveur::~Releveur() {
  {
    // Set under the mutex: otherwise the flag could change between the thread's test and its
    // sleep, the notification would be lost and join would last until the deadline.
    std::lock_guard<std::mutex> g(verrou_);
    arreter_ = true;
  }
  reveil_.notify_all();
  if (fil_.joinable()) fil_.join();
}

mesures_video::Occupation Releveur::dernier() const {
  std::lock_guard<std::mutex> g(verrou_);
  return derniere_;
}

void Releveur::publier(const mesures_video::Occupation& o) {
  std::lock_guard<std::mutex> g(verrou_);
  derniere_ = o;
}

void Releveur::tourner() {
  mesures_video::Occupation echec;
  if (!compteurs_) return;
  const std::int32_t s = compteurs_->ouvrir();
  if (s != 0) {
    echec.statut = s;
    publier(echec);
    compteurs_->fermer();
    return;
  }
  std::vector<mesures_video::Echantillon> echantillons;
  for (;;) {
    {
      // The lock ends with this block, so collecting and folding run without it.
      std::unique_lock<std::mutex> verrou(verrou_);
      if (!cadence_->attendre(verrou, reveil_, arreter_)) break;
    }
    const std::uint64_t debut = microsecondes();
    std::uint32_t ecartees = 0;
    std::int32_t statut = compteurs_->collecter();
    if (statut == 0) statut = compteurs_->lire(echantillons, ecartees);
    mesures_video::Occupation o;
    if (statut != 0) {
      // A failed reading replaces the last good record: valide stays false and the status tells
      // why.
      o.statut = statut;
    } else {
      // The names point into the counters' buffer, so they are folded before the next lire.
      o = mesures_video::agreger(echantillons.data(), echantillons.size(), pid_);
      o.ignorees += ecartees;
    }
    o.dureeUs = microsecondes() - debut;
    publier(o);
  }
  compteurs_->fermer();
}

}  // namespace occupation_carte
