#include "local/presence_icone.h"

#include <mutex>
#include <utility>

#include "local/presence.h"
#include "local/textes.h"

namespace presence {

namespace {

// Never destroyed: the detached icon thread and the threads that announce
// may still use them while the process runs its static destructors.
struct Remise {
  std::mutex verrou;
  std::u16string texte;
};
Remise& remise() {
  static Remise* r = new Remise;
  return *r;
}

struct Observation {
  std::mutex verrou;
  detail::Vu vu;
};
Observation& observation() {
  static Observation* o = new Observation;
  return *o;
}

template <class F>
void noter(F&& f) {
  Observation& o = observation();
  std::lock_guard<std::mutex> l(o.verrou);
  f(o.vu);
}

}  // namespace

void remettreAnnonce(const std::u16string& texte) {
  Remise& r = remise();
  std::lock_guard<std::mutex> l(r.verrou);
  r.texte = texte;
}

std::u16string prendreAnnonceRemise() {
  Remise& r = remise();
  std::lock_guard<std::mutex> l(r.verrou);
  std::u16string t = std::move(r.texte);
  r.texte.clear();
  return t;
}

bool Icone::demarrer(bool priseEnMain) {
  priseMontree_ = priseEnMain;
  std::u16string t = prendreAnnonceRemise();
  if (!t.empty()) {
    annonce_ = std::move(t);
    annonceEnAttente_ = true;
  }
  ajouter();
  return ajoutee_;
}

void Icone::ajouter() {
  const std::u16string bulle = infobulle(textes::copie(), priseMontree_);
  ajoutee_ = coquille_->ajouter(priseMontree_, bulle);
  // A shell that refuses the add may still hold the icon ("TaskbarCreated"
  // without a restart, an icon left from before): taking an update means it
  // is there, and now as it should be.
  if (!ajoutee_) ajoutee_ = coquille_->modifier(priseMontree_, bulle);
  noter([&](detail::Vu& v) {
    ++v.ajouts;
    v.ajoutee = ajoutee_;
    if (ajoutee_) {
      v.priseMontree = priseMontree_;
      v.infobulle = bulle;
    }
  });
  if (ajoutee_ && annonceEnAttente_) montrerAnnonce();
}

void Icone::montrerAnnonce() {
  if (!annonceEnAttente_) return;
  annonceEnAttente_ = false;
  const std::u16string texte = std::move(annonce_);
  annonce_.clear();
  if (texte.empty()) return;
  const std::u16string bulle = infobulle(textes::copie(), priseMontree_);
  if (coquille_->annoncer(priseMontree_, bulle, texte))
    noter([&](detail::Vu& v) {
      ++v.annonces;
      v.annonce = texte;
    });
}

void Icone::barreRecreee() { ajouter(); }

void Icone::ticDeRepos() {
  if (!ajoutee_) ajouter();
}

void Icone::priseEnMain(bool voulu) {
  if (voulu == priseMontree_) return;
  priseMontree_ = voulu;
  if (ajoutee_) textesChanges();
}

void Icone::textesChanges() {
  if (!ajoutee_) return;
  const std::u16string bulle = infobulle(textes::copie(), priseMontree_);
  if (coquille_->modifier(priseMontree_, bulle))
    noter([&](detail::Vu& v) {
      v.priseMontree = priseMontree_;
      v.infobulle = bulle;
    });
}

void Icone::annonceRemise() {
  std::u16string t = prendreAnnonceRemise();
  if (t.empty()) return;
  annonce_ = std::move(t);
  annonceEnAttente_ = true;
  if (ajoutee_) montrerAnnonce();
}

namespace detail {
Vu vu() {
  Observation& o = observation();
  std::lock_guard<std::mutex> l(o.verrou);
  return o.vu;
}
}  // namespace detail

}  // namespace presence
