/*
 * Composes a scripted desktop image by image and hands the latest one to whoever captures. An
 * image is painted ahead by preparer, published at its refresh by presenterPreparee, taken by
 * prendre and returned by rendre; its texture is then overwritten, held in quarantine and finally
 * reused. One mutex guards the shared state, but painting and overwriting run with it released, so
 * the state must be checked again afterwards. Nothing is composed until ouvrir has been called. In
 * manual mode presenter runs the same steps on the calling thread.
 */
#include "video/composition_linux.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "video/cpu_fil_linux.h"

namespace capture_script {

Compositeur::Compositeur(Composition reglages) : r_(std::move(reglages)) {
  if (r_.scene && !r_.manuelle) fil_ = std::thread([this] { tourner(); });
}

Compositeur::~Compositeur() { arreter(); }

// The flag changes under the lock so that the thread cannot miss it between testing its condition
// and falling asleep. A repeated call finds nothing to join, which lets the destructor follow an
// explicit stop.
void Compositeur::arreter() {
  {
    std::lock_guard<std::mutex> g(m_);
    arret_ = true;
  }
  reveilComposition_.notify_all();
  if (fil_.joinable()) fil_.join();
}

// The latest opening sets size and period for all. Reopening at the same size does not ask for a
// full repaint.
void Compositeur::ouvrir(std::int32_t largeur, std::int32_t hauteur, std::chrono::microseconds periode) {
  {
    std::lock_guard<std::mutex> g(m_);
    ++ouvertes_;
    if (largeur != largeur_ || hauteur != hauteur_) {
      largeur_ = largeur;
      hauteur_ = hauteur;
      tailleChangee_ = true;
    }
    periode_ = periode;
  }
  reveilComposition_.notify_all();
}

void Compositeur::fermer() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (ouvertes_ > 0) --ouvertes_;
  }
  reveilComposition_.notify_all();
}

// The caller passes the interruption count it read earlier. A count, unlike a flag, also reveals
// an interruption that came before this call: with 3 passed and 4 current, it returns at once,
// even if an image is ready.
Compositeur::Prise Compositeur::prendre(std::chrono::milliseconds attente, std::uint64_t depuis,
                                        Remise& r) {
  std::unique_lock<std::mutex> l(m_);
  const auto pret = [&] { return presentee_ != nullptr || interruptions_ != depuis; };
  if (!pret()) nouvelleImage_.wait_for(l, attente, pret);
  if (interruptions_ != depuis) return Prise::interrompue;
  if (presentee_ == nullptr) return Prise::attente;
  r.texture = presentee_;
  presentee_ = nullptr;
  r.accumulees = accumulees_;
  // Rectangles and update count restart together, so each delivery describes just what changed
  // since the previous one. The swap brings in the caller's old vector, hence the clear.
  r.sales.swap(sales_);
  sales_.clear();
  accumulees_ = 0;
  r.presentation = presentation_;
  return Prise::image;
}

std::uint64_t Compositeur::interruptions() const {
  std::lock_guard<std::mutex> g(m_);
  return interruptions_;
}

void Compositeur::interrompre() {
  {
    std::lock_guard<std::mutex> g(m_);
    ++interruptions_;
  }
  nouvelleImage_.notify_all();
}

// Only marks and queues the texture; the costly overwriting is left to the composing side.
void Compositeur::rendre(video::Texture* t) {
  if (t == nullptr) return;
  {
    std::lock_guard<std::mutex> g(m_);
    t->empoisonnee = true;
    aEmpoisonner_.push_back(t);
  }
  reveilComposition_.notify_all();
}

// True means a step was made, not that an update appeared: a still image only advances the number.
bool Compositeur::presenter() {
  std::unique_lock<std::mutex> l(m_);
  if (!r_.manuelle || !r_.scene || ouvertes_ == 0) return false;
  empoisonner(l);
  if (prete_ && tailleChangee_) abandonnerPreparee();
  if (!prete_) preparer(l);
  presenterPreparee(std::chrono::steady_clock::now());
  return true;
}

BilanComposition Compositeur::bilan() const {
  std::lock_guard<std::mutex> g(m_);
  BilanComposition b;
  b.images = suivante_;
  b.presentees = presentees_;
  for (const auto& t : textures_) b.octets += t->pixels.capacity();
  b.cpuUs = cpuUs_;
  return b;
}

void Compositeur::tourner() {
  std::unique_lock<std::mutex> l(m_);
  auto prochain = std::chrono::steady_clock::now();
  while (!arret_) {
    empoisonner(l);
    // The lock was released while overwriting, so a stop may have been requested meanwhile.
    if (arret_) break;
    if (ouvertes_ == 0) {
      // Nobody watches: no wake-up until a duplication opens.
      abandonnerPreparee();
      reveilComposition_.wait(l, [&] { return arret_ || ouvertes_ > 0 || !aEmpoisonner_.empty(); });
      // Restarts the schedule from now, as the old deadline lies in the past after a long sleep.
      prochain = std::chrono::steady_clock::now();
      continue;
    }
    if (prete_ && tailleChangee_) abandonnerPreparee();
    if (!prete_) {
      // Painted ahead of its refresh, so that it is presented on time.
      preparer(l);
      continue;
    }
    // True means something other than the clock needs handling, so the loop starts over; false
    // means the refresh time has come.
    if (reveilComposition_.wait_until(l, prochain, [&] {
          return arret_ || ouvertes_ == 0 || !aEmpoisonner_.empty() || tailleChangee_;
        }))
      continue;
    // Stamped with the planned time rather than the actual one, which keeps the intervals even
    // despite late wake-ups.
    presenterPreparee(prochain);
    cpuUs_ = video::cpuDuFilUs();
    prochain += periode_;
    // A refresh missed by more than a period is missed, as a display's is.
    const auto maintenant = std::chrono::steady_clock::now();
    // With a 16 ms period and the next refresh due at 116, a clock at 130 keeps 116 and catches
    // up, while one at 140 is past 132 and restarts from 140.
    if (prochain + periode_ < maintenant) prochain = maintenant;
  }
  abandonnerPreparee();
}

void Compositeur::empoisonner(std::unique_lock<std::mutex>& l) {
  while (!aEmpoisonner_.empty()) {
    video::Texture* t = aEmpoisonner_.back();
    aEmpoisonner_.pop_back();
    // Given back: nobody may read it any more, so the pixels are written
    // without the lock (a stale reader races here, and shows).
    l.unlock();
    std::fill(t->pixels.begin(), t->pixels.end(), std::uint8_t{0xDD});
    l.lock();
    t->image = video::Texture::kSansImage;
    quarantaine_.push_back(t);
  }
}

video::Texture* Compositeur::texturePourPeindre() {
  // The oldest leave first, and the last kQuarantaine returned stay unused, so a late read meets
  // the overwritten pixels and not a new image.
  while (quarantaine_.size() > kQuarantaine) {
    libres_.push_back(quarantaine_.front());
    quarantaine_.pop_front();
  }
  // The freshest image of the right size needs the least painting.
  const auto valeur = [&](const video::Texture* c) -> std::uint64_t {
    if (c->largeur != largeur_ || c->hauteur != hauteur_ || c->image == video::Texture::kSansImage)
      return 0;
    // Adding 1 ranks image 0 above a texture with nothing reusable, which scores 0. Such a texture
    // is still chosen, and resized if needed, before a new one is allocated.
    return c->image + 1;
  };
  video::Texture* t = nullptr;
  auto choisie = libres_.end();
  for (auto it = libres_.begin(); it != libres_.end(); ++it)
    if (choisie == libres_.end() || valeur(*it) > valeur(*choisie)) choisie = it;
  if (choisie != libres_.end()) {
    t = *choisie;
    libres_.erase(choisie);
  } else {
    textures_.push_back(std::make_unique<video::Texture>());
    t = textures_.back().get();
  }
  if (t->largeur != largeur_ || t->hauteur != hauteur_) {
    video::dimensionner(*t, largeur_, hauteur_);
    t->image = video::Texture::kSansImage;
  }
  return t;
}

void Compositeur::preparer(std::unique_lock<std::mutex>& l) {
  const std::uint64_t n = suivante_;
  const bool entiere = tailleChangee_ || n == 0;
  // Cleared before the lock is released: a size change during painting sets it again, and the
  // outdated image is then dropped.
  tailleChangee_ = false;
  salesPreparee_.clear();
  if (!entiere) r_.scene->changements(n, largeur_, hauteur_, salesPreparee_);
  // Ready with no prepared texture stands for a still image, for which presenterPreparee only
  // moves the number on.
  prete_ = true;
  prepareeEntiere_ = entiere;
  if (!entiere && salesPreparee_.empty()) return;  // a still image: nothing to present
  video::Texture* t = texturePourPeindre();
  preparee_ = t;
  l.unlock();
  // An abandoned preparation can leave a texture already showing n; it is not older than n, so it
  // is painted in full.
  if (t->image != video::Texture::kSansImage && t->image < n)
    r_.scene->avancer(*t, t->image, n);
  else
    r_.scene->peindre(*t, n);
  t->image = n;
  t->empoisonnee = false;
  if (r_.temoin) r_.temoin(*t, n);
  l.lock();
}

void Compositeur::presenterPreparee(port::Instant quand) {
  if (!prete_) return;
  prete_ = false;
  ++suivante_;
  if (preparee_ == nullptr) return;
  // An image never taken is simply replaced: the duplication keeps the latest.
  if (presentee_ != nullptr) libres_.push_back(presentee_);
  presentee_ = preparee_;
  preparee_ = nullptr;
  if (accumulees_ < std::numeric_limits<std::uint32_t>::max()) ++accumulees_;
  const video::Rect ecran{0, 0, largeur_, hauteur_};
  const bool dejaEntier = sales_.size() == 1 && sales_[0] == ecran;
  // Once reduced to the whole screen, the list stays so until it is taken, as further rectangles
  // would add nothing.
  if (prepareeEntiere_ || dejaEntier || sales_.size() + salesPreparee_.size() > kSalesMax)
    sales_.assign(1, ecran);
  else
    sales_.insert(sales_.end(), salesPreparee_.begin(), salesPreparee_.end());
  presentation_ = quand;
  ++presentees_;
  nouvelleImage_.notify_all();
}

// The image number does not advance, so the same image is prepared again later.
void Compositeur::abandonnerPreparee() {
  if (preparee_ != nullptr) libres_.push_back(preparee_);
  preparee_ = nullptr;
  prete_ = false;
}

}  // namespace capture_script
