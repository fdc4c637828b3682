// Linux stand-in of the desktop duplication calls (capture_dxgi_appels.h),
// answered from the process-wide script of capture_script_linux.h; the
// capture's sequencing above them is the product's own (capture_dxgi.cpp).
// Frames are real CPU BGRA images, queued by the script or taken from a
// desktop that composes on its own thread (composition_linux.h); a frame
// given back is poisoned so that a reader that kept it fails loudly.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/journal_agent.h"
#include "video/capture_dxgi.h"
#include "video/capture_dxgi_appels.h"
#include "video/capture_script_linux.h"
#include "video/composition_linux.h"
#include "video/texture_linux.h"

namespace video {

// Answers the capture's calls from one process-wide state behind a mutex, which the capture_script
// functions fill in and the video::appels functions read. A capture copies a scripted adapter,
// opens an output on it and duplicates that output, then alternates acquerir and rendre. acquerir
// either paints a queued frame into the output's desktop image and copies that into a pooled
// texture, or hands on a texture of the attached composition without copying. Both ways leave the
// frame's regions in Duplication::courante, where lireDeplaces and lireSales find them. Calls into
// a composition are made with the state's mutex released.
struct Contexte {};

// The opened output: which adapter it belongs to and the desktop image it
// shows, which outlives reopenings of the duplication.
struct Sortie {
  Adaptateur adaptateur;
  affichage::DescriptionSortie description;
  Texture bureau;
};

// One duplication: its frame textures. A given-back texture waits in
// quarantine (still poisoned) for a few acquisitions before it is reused, so
// that a stale reader is caught even after the next frame came.
struct Duplication {
  Sortie* sortie = nullptr;      // not owned: the capture's output outlives it
  // Replaced when a frame with a texture is delivered; a timeout or a failed acquisition leaves
  // the previous content in place.
  capture_script::Trame courante;  // the held frame's script, for its metadata
  // The composition this duplication watches (none: queued frames only) and
  // the texture of it held, which goes back to it.
  std::shared_ptr<capture_script::Compositeur> composition;
  Texture* composee = nullptr;
  capture_script::Compositeur::Remise remise;  // its storage serves every frame
  // Owns the pool. libres and quarantaine hold raw pointers into it, which stay valid as the
  // vector grows because each texture is its own allocation.
  std::vector<std::unique_ptr<Texture>> textures;
  std::vector<Texture*> libres;
  std::deque<Texture*> quarantaine;
  // Reuses the oldest texture beyond the quarantine, or else allocates. With one frame held at a
  // time, the first three acquisitions allocate; by the fourth, three textures are in quarantine,
  // 3 > 2 frees the first one, and the pool stays at three.
  Texture* prendre() {
    while (quarantaine.size() > kQuarantaine) {
      libres.push_back(quarantaine.front());
      quarantaine.pop_front();
    }
    if (!libres.empty()) {
      Texture* t = libres.back();
      libres.pop_back();
      return t;
    }
    textures.push_back(std::make_unique<Texture>());
    return textures.back().get();
  }
  static constexpr std::size_t kQuarantaine = 2;
};

}  // namespace video

namespace capture_script {
namespace {

// Largest width or height in pixels that dupliquer and creerTextureComposee accept; exactly 16384
// still passes.
constexpr std::int32_t kTailleMax = 16384;

// The whole script. Every field is accessed under m, except during construction; arrivee is
// signalled when ajouter queues a frame.
struct Etat {
  std::mutex m;
  std::condition_variable arrivee;
  std::vector<video::Adaptateur> adaptateurs;
  video::Rationnel rafraichissement;
  const port::Horloge* horloge = nullptr;
  std::int64_t frequence = 0;
  bool multifil = true;
  Curseur curseur;
  std::deque<Trame> file;
  // Planned failures keyed by attempt number, counting from 1 since the last reset: echecsInit
  // against compteurs.inits, echecsDuplication against essaisDuplication. Entries are not erased
  // when they are used; the counters moving on is what retires them.
  std::map<int, std::int32_t> echecsInit, echecsDuplication;
  // Counts refused attempts too, unlike compteurs.ouvertures, which counts the duplications that
  // opened.
  int essaisDuplication = 0;
  // One-shot: the next rendre returns it and sets it back to 0.
  std::int32_t echecRendu = 0;
  Compteurs compteurs;
  // Replaced by a new object on reset; poser works on its own shared reference, so a reset during
  // that call does not free the state under it.
  std::shared_ptr<priorite_gpu::EtatProcessus> classe;
  std::shared_ptr<Compositeur> composition;

  Etat() { remettre(); }
  // Puts back the default script: one adapter with one attached 1920x1080 output at 60 Hz.
  // composition is left alone, so reinitialiser has to stop it first.
  void remettre() {
    video::Adaptateur a;
    a.affichage.descriptionLue = true;
    a.affichage.luid = 0x10000abcdull;
    a.affichage.sorties.push_back({true, video::Rect{0, 0, 1920, 1080}});
    adaptateurs.assign(1, a);
    rafraichissement = video::Rationnel{60, 1};
    horloge = nullptr;
    frequence = 10000000;
    multifil = true;
    curseur = Curseur{};
    file.clear();
    echecsInit.clear();
    echecsDuplication.clear();
    essaisDuplication = 0;
    echecRendu = 0;
    // Captures still alive across a reset will decrement this count when they are destroyed;
    // zeroing it with the others would drive it negative.
    const int vivantes = compteurs.capturesVivantes;
    compteurs = Compteurs{};
    compteurs.capturesVivantes = vivantes;
    classe = std::make_shared<priorite_gpu::EtatProcessus>();
  }
};

Etat& etat() {
  // Built on first use, which makes it usable from other static initialisers, and the language
  // guarantees a single construction even with several threads.
  static Etat e;
  return e;
}

// The display list follows the script; called with the script's lock held.
void publierBureau(const Etat& e) {
  std::vector<affichage::DescriptionAdaptateur> d;
  // Rebuilds the full list each time, in adapter order, so that an adapterIndex taken from the
  // display list matches the index trouverAdaptateur uses.
  for (const video::Adaptateur& a : e.adaptateurs) d.push_back(a.affichage);
  affichage::detail::poserAdaptateurs(std::move(d));
}

}  // namespace

void reinitialiser() {
  // Comes before the lock because arreterComposition takes the same non-recursive mutex; calling
  // it below would deadlock.
  arreterComposition();
  std::lock_guard<std::mutex> g(etat().m);
  etat().remettre();
  publierBureau(etat());
}
void adaptateurs(std::vector<video::Adaptateur> liste) {
  std::lock_guard<std::mutex> g(etat().m);
  etat().adaptateurs = std::move(liste);
  publierBureau(etat());
}
// Replaces the whole adapter list with one adapter and one attached output at the origin. It takes
// no lock itself because adaptateurs does.
void ecranUnique(std::int32_t largeur, std::int32_t hauteur, std::uint64_t luid) {
  video::Adaptateur a;
  a.affichage.descriptionLue = true;
  a.affichage.luid = luid;
  a.affichage.sorties.push_back({true, video::Rect{0, 0, largeur, hauteur}});
  adaptateurs({a});
}
void rafraichissement(video::Rationnel r) {
  std::lock_guard<std::mutex> g(etat().m);
  etat().rafraichissement = r;
}
// Keeps the pointer, not a copy: the clock must stay alive until it is replaced or the script is
// reset. Null goes back to the system clock.
void horloge(const port::Horloge* h) {
  std::lock_guard<std::mutex> g(etat().m);
  etat().horloge = h;
}
// With 0 or less, the capture reads a frequency of 0 and the times computed from the clock are 0;
// a time scripted in the frame itself still goes through unchanged.
void frequenceQpc(std::int64_t f) {
  std::lock_guard<std::mutex> g(etat().m);
  etat().frequence = f;
}
void multifil(bool disponible) {
  std::lock_guard<std::mutex> g(etat().m);
  etat().multifil = disponible;
}
void curseur(const Curseur& c) {
  std::lock_guard<std::mutex> g(etat().m);
  etat().curseur = c;
}
void ajouter(Trame t) {
  std::shared_ptr<Compositeur> c;
  {
    std::lock_guard<std::mutex> g(etat().m);
    etat().file.push_back(std::move(t));
    // Taken under the same lock as the push and called after it is released; the shared reference
    // keeps the composition alive if another thread stops it in between.
    c = etat().composition;
  }
  // Wakes an acquisition waiting on the queue itself. One waiting inside the composition does not
  // listen to this condition, hence the separate interrompre.
  etat().arrivee.notify_all();
  // An acquisition waiting on the composition takes the queued frame first.
  if (c) c->interrompre();
}
std::size_t enAttente() {
  std::lock_guard<std::mutex> g(etat().m);
  return etat().file.size();
}
// n is the init's number since the last reset, starting at 1. An init whose adapter was not found
// uses up a number too.
void echecInit(int n, std::int32_t code) {
  std::lock_guard<std::mutex> g(etat().m);
  etat().echecsInit[n] = code;
}
// Applies to one rendre, the next; a second call before then overwrites the first, and 0 cancels
// it.
void echecRendu(std::int32_t code) {
  std::lock_guard<std::mutex> g(etat().m);
  etat().echecRendu = code;
}
void echecDuplication(int n, std::int32_t code) {
  std::lock_guard<std::mutex> g(etat().m);
  etat().echecsDuplication[n] = code;
}
Compteurs compteurs() {
  std::lock_guard<std::mutex> g(etat().m);
  return etat().compteurs;
}
std::vector<video::Adaptateur> adaptateursScriptes() {
  std::lock_guard<std::mutex> g(etat().m);
  return etat().adaptateurs;
}

void composer(Composition c) {
  arreterComposition();
  // A composition without a scene just stops the current one.
  if (!c.scene) return;
  auto nouvelle = std::make_shared<Compositeur>(std::move(c));
  std::shared_ptr<Compositeur> ancienne;
  {
    std::lock_guard<std::mutex> g(etat().m);
    // Normally yields null, since the previous composition was stopped above; it is not null when
    // another thread installed one in between, and that one must be stopped too.
    ancienne = std::exchange(etat().composition, std::move(nouvelle));
  }
  if (ancienne) ancienne->arreter();
}

void arreterComposition() {
  std::shared_ptr<Compositeur> c;
  {
    std::lock_guard<std::mutex> g(etat().m);
    c = std::move(etat().composition);
    etat().composition.reset();
  }
  // Joined without the script's lock: the composing thread never takes it.
  if (c) c->arreter();
}

bool presenter() {
  std::shared_ptr<Compositeur> c;
  {
    std::lock_guard<std::mutex> g(etat().m);
    c = etat().composition;
  }
  return c && c->presenter();
}

BilanComposition bilanComposition() {
  std::shared_ptr<Compositeur> c;
  {
    std::lock_guard<std::mutex> g(etat().m);
    c = etat().composition;
  }
  return c ? c->bilan() : BilanComposition{};
}

namespace {

// The kernel thunks as the scripted adapter answers them.
class NoyauScripte final : public priorite_gpu::Noyau {
 public:
  // Holds a reference, so the adapter must outlive this object.
  explicit NoyauScripte(const video::Adaptateur& a) : a_(a) {}
  bool fonctionsAdaptateur() override { return a_.thunks; }
  std::int32_t ouvrirParLuid(std::uint64_t, std::uint32_t& adaptateur) override {
    adaptateur = 1;
    return a_.statutOuverture;
  }
  std::int32_t typeAdaptateur(std::uint32_t, std::uint32_t& type) override {
    type = a_.typeNoyau;
    return a_.statutRequete;
  }
  void fermer(std::uint32_t) override {}
  // Counts every attempt but records the class only when the scripted status is a success. It
  // takes the script's lock, so it must not be reached with that lock held.
  std::int32_t poserClasse(std::int32_t classe) override {
    std::lock_guard<std::mutex> g(etat().m);
    ++etat().compteurs.classesPosees;
    if (a_.statutClasse >= 0) etat().compteurs.derniereClasse = classe;
    return a_.statutClasse;
  }

 private:
  const video::Adaptateur& a_;
};

// Writes BGRA: blue follows the column, green the row and red the frame number, each cut to 8
// bits. Column 300 gives blue 44; consecutive frames differ in red, which repeats after 256
// frames.
void peindreParDefaut(video::Texture& t) {
  for (std::int32_t y = 0; y < t.hauteur; ++y) {
    std::uint8_t* ligne = t.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(t.pas);
    for (std::int32_t x = 0; x < t.largeur; ++x) {
      ligne[4 * x + 0] = static_cast<std::uint8_t>(x);
      ligne[4 * x + 1] = static_cast<std::uint8_t>(y);
      ligne[4 * x + 2] = static_cast<std::uint8_t>(t.numero);
      ligne[4 * x + 3] = 0xFF;
    }
  }
}

// Copies the overlapping part of two images (CopyResource needs equal sizes on
// Windows; here a mismatch simply copies less).
void copierImage(const video::Texture& source, video::Texture& cible) {
  const std::int32_t l = std::min(source.largeur, cible.largeur);
  const std::int32_t h = std::min(source.hauteur, cible.hauteur);
  // Row by row, because the two images may have different strides.
  for (std::int32_t y = 0; y < h; ++y)
    std::memcpy(cible.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(cible.pas),
                source.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(source.pas),
                static_cast<std::size_t>(l) * 4);
}

// DXGI's metadata read over a scripted list: a buffer too small answers
// "more data" with the bytes needed.
template <class T>
std::int32_t lireScripte(const std::vector<T>& source, Metadonnees comportement, Metadonnees echecPrevu,
                         T* donnees, std::uint32_t octets, std::uint32_t* requis) {
  if (comportement == echecPrevu) return video::hr::kEFail;
  // Asks for one entry more than whatever buffer is offered, so the single retry in lireRegions
  // fails as well and the frame falls back to one full-screen rectangle.
  const bool toujoursPlus = comportement == Metadonnees::toujoursTropPetit;
  const std::uint32_t besoin = static_cast<std::uint32_t>(source.size() * sizeof(T));
  if (toujoursPlus) {
    *requis = octets + static_cast<std::uint32_t>(sizeof(T));
    return video::hr::kMoreData;
  }
  *requis = besoin;
  if (octets < besoin) return video::hr::kMoreData;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!source.empty()) std::memcpy(donnees, source.data(), besoin);
  return video::hr::kOk;
}

}  // namespace
}  // namespace capture_script

namespace priorite_gpu {

Statut poser(video::Adaptateur* adaptateur, video::Appareil* appareil) {
  std::shared_ptr<EtatProcessus> classe;
  {
    std::lock_guard<std::mutex> g(capture_script::etat().m);
    // Only the reference is copied under the lock; the lock has to be released before poserAvec,
    // because NoyauScripte::poserClasse takes it again.
    classe = capture_script::etat().classe;
  }
  // Gives the scripted kernel something to refer to when there is no adapter. It is declared
  // before noyau so that it outlives it; poserAvec is still told of the missing adapter by a null
  // description.
  video::Adaptateur vide;
  capture_script::NoyauScripte noyau(adaptateur ? *adaptateur : vide);
  DescriptionAdaptateur d;
  std::int32_t hrDescription = 0;
  if (adaptateur) {
    d.vendeur = adaptateur->vendeur;
    d.peripherique = adaptateur->peripherique;
    d.drapeaux = adaptateur->drapeaux;
    d.luid = adaptateur->affichage.luid;
    if (!adaptateur->affichage.descriptionLue) hrDescription = video::hr::kEFail;
  }
  return poserAvec(adaptateur ? &d : nullptr, hrDescription, noyau, *classe, [&]() -> std::int32_t {
    if (!appareil) return kEPointer;
    const std::int32_t r = adaptateur ? adaptateur->statutFil : 0;
    // The device records the priority only when the scripted status is a success, so a refused
    // request leaves its earlier value.
    if (r >= 0) appareil->prioriteFil = kPrioriteFilMax;
    return r;
  });
}

}  // namespace priorite_gpu

using capture_script::etat;

namespace video::appels {

void captureCreee() {
  std::lock_guard<std::mutex> g(etat().m);
  ++etat().compteurs.capturesVivantes;
}

void captureDetruite() {
  std::lock_guard<std::mutex> g(etat().m);
  --etat().compteurs.capturesVivantes;
}

std::int32_t trouverAdaptateur(const DisplayInfo& ecran, Adaptateur** adaptateur,
                               std::uint64_t* luid) {
  std::lock_guard<std::mutex> g(etat().m);
  // Counted before the index is checked, so that failed lookups take an init number as well;
  // creerAppareil looks up its planned failure with this count.
  ++etat().compteurs.inits;
  if (ecran.adapterIndex >= etat().adaptateurs.size()) return hr::kNotFound;
  // A copy owned by the caller: later changes to the script do not reach an adapter already
  // opened.
  auto* a = new Adaptateur(etat().adaptateurs[ecran.adapterIndex]);
  *luid = a->affichage.descriptionLue ? a->affichage.luid : 0;
  *adaptateur = a;
  return hr::kOk;
}

void libererAdaptateur(Adaptateur* adaptateur) { delete adaptateur; }

// A planned failure returns before anything is allocated and leaves both output pointers
// untouched. On success the caller owns the device and the context.
std::int32_t creerAppareil(Adaptateur* adaptateur, Appareil** appareil, Contexte** contexte) {
  {
    std::lock_guard<std::mutex> g(etat().m);
    // The failure planned for this init (counted by trouverAdaptateur).
    if (auto it = etat().echecsInit.find(etat().compteurs.inits); it != etat().echecsInit.end())
      return it->second;
  }
  *appareil = new Appareil{adaptateur->affichage.descriptionLue ? adaptateur->affichage.luid : 0, false, 0};
  *contexte = new Contexte{};
  return hr::kOk;
}

bool protegerMultifil(Appareil* appareil) {
  std::lock_guard<std::mutex> g(etat().m);
  appareil->multifilProtege = etat().multifil;
  return appareil->multifilProtege;
}

// The output keeps its own copies of the adapter and description, so the adapter can be released
// afterwards. Its desktop image starts empty and gets its size with the first queued frame.
std::int32_t ouvrirSortie(Adaptateur* adaptateur, std::uint32_t index, Sortie** sortie) {
  if (index >= adaptateur->affichage.sorties.size()) return hr::kNotFound;
  *sortie = new Sortie{*adaptateur, adaptateur->affichage.sorties[index], {}};
  return hr::kOk;
}

std::int64_t frequenceQpc() {
  std::lock_guard<std::mutex> g(etat().m);
  return etat().frequence > 0 ? etat().frequence : 0;
}

std::int32_t dupliquer(Sortie* sortie, Appareil*, Duplication** duplication,
                       Rationnel* rafraichissement) {
  std::int32_t echec = 0;
  Rationnel r;
  {
    std::lock_guard<std::mutex> g(etat().m);
    // Every call takes a number, including those that then fail, so a failure planned for attempt
    // 2 hits the first reopening after a successful open.
    const int n = ++etat().essaisDuplication;
    if (auto it = etat().echecsDuplication.find(n); it != etat().echecsDuplication.end()) echec = it->second;
    r = etat().rafraichissement;
  }
  const Rect& c = sortie->description.coordonnees;
  // Widened before subtracting: a scripted rectangle running from a very negative left to a large
  // right would overflow 32 bits and could slip past the size test.
  const std::int64_t l = std::int64_t{c.right} - c.left;
  const std::int64_t h = std::int64_t{c.bottom} - c.top;
  // A detached output or one of no sensible size cannot be duplicated.
  if (echec == 0 && (!sortie->description.attachee || l < 1 || h < 1 || l > capture_script::kTailleMax ||
                     h > capture_script::kTailleMax))
    echec = hr::kUnsupported;
  if (echec != 0) return echec;
  auto* d = new Duplication{};
  d->sortie = sortie;
  {
    std::lock_guard<std::mutex> g(etat().m);
    ++etat().compteurs.ouvertures;
    // Chosen once, here: a composition started later is not seen until the duplication is
    // reopened.
    d->composition = etat().composition;
  }
  if (d->composition) {
    // The refresh period the duplication reports paces the composition.
    const std::int64_t periode = r.Numerator > 0 && r.Denominator > 0
                                     ? std::int64_t{r.Denominator} * 1000000 / r.Numerator
                                     : 16667;
    // The period is held between 1 ms and 1 s: a 2000 Hz rate gives 500 µs and is raised to 1000.
    d->composition->ouvrir(static_cast<std::int32_t>(l), static_cast<std::int32_t>(h),
                           std::chrono::microseconds(std::clamp<std::int64_t>(periode, 1000, 1000000)));
  }
  *duplication = d;
  *rafraichissement = r;
  return hr::kOk;
}

std::int32_t rendre(Duplication* duplication, Texture* trame) {
  // A composed texture goes back to its composition, which owns it; putting it in the quarantine
  // would let prendre hand it out as a pool texture.
  if (trame != nullptr && trame == duplication->composee) {
    duplication->composition->rendre(trame);
    duplication->composee = nullptr;
  } else if (trame) {
    // Marked, overwritten and queued at the back, so that prendre takes the textures back in the
    // order they were returned.
    trame->empoisonnee = true;
    std::fill(trame->pixels.begin(), trame->pixels.end(), std::uint8_t{0xDD});
    duplication->quarantaine.push_back(trame);
  }
  std::lock_guard<std::mutex> g(etat().m);
  // Counted, and the texture already taken back, even when a scripted failure is returned. A frame
  // that came without a texture counts here too.
  ++etat().compteurs.rendues;
  const std::int32_t echec = etat().echecRendu;
  etat().echecRendu = 0;
  return echec;
}

namespace {

// The presentation time on the script's clock, in performance-counter ticks
// (never 0, which would mean "no new image"); with the script's lock held.
std::int64_t ticksDe(port::Instant presentation) {
  const std::int64_t f = etat().frequence;
  if (f <= 0) return 0;
  const port::Horloge& h = etat().horloge ? *etat().horloge : port::horlogeSysteme();
  // The composition stamps frames with the system clock, while the script's clock may have another
  // origin, so only the age is carried over. Presented 3 ms ago with the script at 10 s gives
  // 9.997 s, or 99,970,000 ticks at 10,000,000 per second.
  const auto age = port::horlogeSysteme().maintenant() - presentation;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      (h.maintenant() - age).time_since_epoch()).count();
  // The product needs 128 bits: at 10,000,000 ticks per second, nanoseconds times frequency
  // exceeds 64 signed bits after about 922 seconds.
  return std::max<std::int64_t>(static_cast<std::int64_t>(static_cast<__int128>(ns) * f / 1000000000), 1);
}

// Hands a composed image over as the duplication does: no copy, the
// updates and rectangles piled up since the previous frame.
Acquisition remettreComposee(Duplication* duplication, bool premiere) {
  Acquisition a;
  capture_script::Compositeur::Remise& r = duplication->remise;
  {
    std::lock_guard<std::mutex> g(etat().m);
    // Composed and queued frames share one numbering, so numbers keep rising when the two are
    // mixed. The lock also covers ticksDe, which reads the clock and the frequency.
    r.texture->numero = static_cast<std::uint64_t>(++etat().compteurs.acquises);
    a.presentation = ticksDe(r.presentation);
  }
  // Ownership of the hold moves from remise to composee, the pointer that rendre and liberer use
  // to return the texture.
  Texture* tex = std::exchange(r.texture, nullptr);
  duplication->composee = tex;
  capture_script::Trame& t = duplication->courante;
  t.genre = capture_script::Genre::image;
  t.pointeurSeul = false;
  t.accumulees = r.accumulees;
  t.deplaces.clear();
  // Swapping rather than copying hands the previous frame's storage back to remise for the next
  // one, avoiding an allocation per frame.
  t.sales.swap(r.sales);
  if (premiere) t.sales.assign(1, Rect{0, 0, tex->largeur, tex->hauteur});
  t.metadonnees = capture_script::Metadonnees::exactes;
  // courante is reused from frame to frame and may still carry the time and painter of a queued
  // frame.
  t.tempsQpc.reset();
  t.peindre = nullptr;
  a.obtenue = true;
  a.trame = tex;
  a.largeur = tex->largeur;
  a.hauteur = tex->hauteur;
  a.accumulees = t.accumulees;
  a.octetsMetadonnees = static_cast<std::uint32_t>(t.sales.size() * sizeof(Rect));
  return a;
}

Acquisition acquerirScriptee(Duplication* duplication, std::uint32_t timeoutMs, bool premiere);

}  // namespace

Acquisition acquerir(Duplication* duplication, std::uint32_t timeoutMs, bool premiere) {
  using Prise = capture_script::Compositeur::Prise;
  for (;;) {
    std::uint64_t interruptions = 0;
    // Read before the queue is examined: a frame queued after that check is followed by an
    // interruption this count predates, so prendre can tell and return instead of sleeping through
    // it.
    if (duplication->composition) interruptions = duplication->composition->interruptions();
    // Without a composition the queue is the only source, and acquerirScriptee does the waiting
    // itself, even on an empty queue.
    bool scriptee = true;
    if (duplication->composition) {
      std::lock_guard<std::mutex> g(etat().m);
      scriptee = !etat().file.empty();
    }
    if (scriptee) return acquerirScriptee(duplication, timeoutMs, premiere);
    switch (duplication->composition->prendre(std::chrono::milliseconds(timeoutMs), interruptions,
                                              duplication->remise)) {
      // Goes round the for loop again, where the queue is now checked with a fresh interruption
      // count.
      case Prise::interrompue: continue;  // a frame was queued meanwhile
      case Prise::image: return remettreComposee(duplication, premiere);
      case Prise::attente: break;
    }
    Acquisition a;
    a.code = hr::kWaitTimeout;
    return a;
  }
}

namespace {

Acquisition acquerirScriptee(Duplication* duplication, std::uint32_t timeoutMs, bool premiere) {
  Acquisition a;
  capture_script::Trame t;
  std::int64_t maintenantQpc = 0;
  int numero = 0;
  {
    std::unique_lock<std::mutex> g(etat().m);
    // A timeout of 0 polls without waiting. The predicate covers spurious wakeups and a frame
    // queued just before the wait.
    if (etat().file.empty() && timeoutMs > 0)
      etat().arrivee.wait_for(g, std::chrono::milliseconds(timeoutMs), [] { return !etat().file.empty(); });
    if (etat().file.empty()) {
      a.code = hr::kWaitTimeout;
      return a;
    }
    t = std::move(etat().file.front());
    etat().file.pop_front();
    const port::Horloge& h = etat().horloge ? *etat().horloge : port::horlogeSysteme();
    const auto depuis = h.maintenant().time_since_epoch();
    const std::int64_t f = etat().frequence;
    if (f > 0) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(depuis).count();
      maintenantQpc = static_cast<std::int64_t>(static_cast<__int128>(ns) * f / 1000000000);
    }
    // Scripted timeouts, losses and errors do not use up a frame number.
    if (t.genre == capture_script::Genre::image || t.genre == capture_script::Genre::sansTexture)
      numero = ++etat().compteurs.acquises;
  }

  switch (t.genre) {
    case capture_script::Genre::attente: a.code = hr::kWaitTimeout; return a;
    case capture_script::Genre::accesPerdu: a.code = hr::kAccessLost; return a;
    // A scripted code that is not a failure is replaced by kEFail, so that this kind of entry
    // reads as an error.
    case capture_script::Genre::erreur: a.code = t.code < 0 ? t.code : hr::kEFail; return a;
    case capture_script::Genre::sansTexture:
      // The frame counts as handed out although it has no texture, so it still has to be given
      // back, with a null texture.
      a.obtenue = true;
      a.code = hr::kEPointer;
      return a;
    case capture_script::Genre::image: break;
  }
  a.obtenue = true;

  // The image lives in the output, not in the duplication, so a reopened duplication still shows
  // what was last painted.
  Texture& bureau = duplication->sortie->bureau;
  const Rect& ecran = duplication->sortie->description.coordonnees;
  if (bureau.largeur != ecran.right - ecran.left || bureau.hauteur != ecran.bottom - ecran.top)
    dimensionner(bureau, ecran.right - ecran.left, ecran.bottom - ecran.top);
  // A freshly opened duplication delivers the whole screen as a new image.
  if (premiere) {
    // The script's regions are overridden as well as the pointer-only flag; otherwise the first
    // frame could announce only part of the screen.
    t.pointeurSeul = false;
    t.deplaces.clear();
    t.sales.assign(1, Rect{0, 0, bureau.largeur, bureau.hauteur});
    t.metadonnees = capture_script::Metadonnees::exactes;
  }
  // A pointer-only frame paints nothing, so the copy below delivers the desktop as it last was.
  if (!t.pointeurSeul) {
    // Set before painting because the default pattern takes its red channel from this number.
    bureau.numero = static_cast<std::uint64_t>(numero);
    if (t.peindre)
      t.peindre(bureau);
    else
      capture_script::peindreParDefaut(bureau);
  }
  // May return a recycled texture still filled with the poison value. Once its size matches the
  // desktop's, the copy overwrites all its visible pixels, so clearing the flag here is
  // consistent.
  Texture* tex = duplication->prendre();
  if (tex->largeur != bureau.largeur || tex->hauteur != bureau.hauteur)
    dimensionner(*tex, bureau.largeur, bureau.hauteur);
  tex->empoisonnee = false;
  capture_script::copierImage(bureau, *tex);
  tex->numero = static_cast<std::uint64_t>(numero);

  using capture_script::Metadonnees;
  a.trame = tex;
  a.largeur = tex->largeur;
  a.hauteur = tex->hauteur;
  a.accumulees = t.accumulees;
  // The 0 of a pointer-only frame is what marks it as carrying no new image, and it wins over a
  // scripted time.
  a.presentation = t.pointeurSeul ? 0 : (t.tempsQpc ? *t.tempsQpc : maintenantQpc);
  const std::uint32_t total = static_cast<std::uint32_t>(t.deplaces.size() * sizeof(RectDeplace) +
                                                         t.sales.size() * sizeof(Rect));
  std::uint32_t annoncee = total;
  // Announces at least one byte even without regions, because assemblerRegions skips the reads
  // when the size is 0 and the scripted failure would not be exercised.
  if (t.metadonnees != Metadonnees::exactes && annoncee == 0) annoncee = 1;
  // Forces the retry: for three dirty rectangles, an announced 1 gives lireRegions a one-entry
  // buffer, the read answers kMoreData with the bytes of three, and the second read, with room for
  // four, succeeds and is cut to three.
  if (t.metadonnees == Metadonnees::tailleSousEstimee) annoncee = 1;
  a.octetsMetadonnees = annoncee;
  // Moved last, since the fields above are read from t; from here the metadata reads serve this
  // frame.
  duplication->courante = std::move(t);
  return a;
}

}  // namespace

std::int32_t lireDeplaces(Duplication* duplication, RectDeplace* donnees, std::uint32_t octets,
                          std::uint32_t* requis) {
  const capture_script::Trame& t = duplication->courante;
  return capture_script::lireScripte(t.deplaces, t.metadonnees, capture_script::Metadonnees::echecDeplaces,
                                     donnees, octets, requis);
}

std::int32_t lireSales(Duplication* duplication, Rect* donnees, std::uint32_t octets,
                       std::uint32_t* requis) {
  const capture_script::Trame& t = duplication->courante;
  return capture_script::lireScripte(t.sales, t.metadonnees, capture_script::Metadonnees::echecSales,
                                     donnees, octets, requis);
}

Texture* creerTextureComposee(Appareil*, std::int32_t largeur, std::int32_t hauteur) {
  // Null is the failure the capture expects from this call; otherwise the caller owns the texture
  // and releases it with libererTexture.
  if (largeur > capture_script::kTailleMax || hauteur > capture_script::kTailleMax) return nullptr;
  auto* t = new Texture{};
  dimensionner(*t, largeur, hauteur);
  return t;
}

void copier(Contexte*, Texture* cible, Texture* source) {
  capture_script::copierImage(*source, *cible);
  // The frame number travels with the pixels, so a composed copy can still be matched to its
  // source frame.
  cible->numero = source->numero;
}

Curseur lireCurseur() {
  capture_script::Curseur c;
  {
    std::lock_guard<std::mutex> g(etat().m);
    c = etat().curseur;
  }
  // forme stays null: dessinerCurseur ignores the cursor it is given and draws a fixed square.
  Curseur r;
  r.visible = c.visible;
  r.ecran = c.ecran;
  r.pointChaud = c.pointChaud;
  return r;
}

// The stand-in's cursor image: an opaque square.
void dessinerCurseur(Texture* cible, const Curseur&, Point p) {
  // Clips the square to the texture. At x = -10 drawing starts at column 0 and the first ten
  // columns are lost; when the square lies wholly outside, the start reaches or passes the end and
  // the loops draw nothing.
  const std::int32_t x0 = std::max(p.x, 0), y0 = std::max(p.y, 0);
  const std::int32_t x1 = std::min(p.x + capture_script::kCoteCurseur, cible->largeur);
  const std::int32_t y1 = std::min(p.y + capture_script::kCoteCurseur, cible->hauteur);
  const std::uint32_t argb = capture_script::kCouleurCurseur;
  for (std::int32_t y = y0; y < y1; ++y) {
    std::uint8_t* px = cible->pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(cible->pas);
    for (std::int32_t x = x0; x < x1; ++x) {
      // Lowest byte first, which turns the packed ARGB value into the B, G, R, A order of the
      // pixels.
      px[4 * x + 0] = static_cast<std::uint8_t>(argb);
      px[4 * x + 1] = static_cast<std::uint8_t>(argb >> 8);
      px[4 * x + 2] = static_cast<std::uint8_t>(argb >> 16);
      px[4 * x + 3] = static_cast<std::uint8_t>(argb >> 24);
    }
  }
}

void liberer(Appareil*& p) {
  delete p;
  p = nullptr;
}
void liberer(Contexte*& p) {
  delete p;
  p = nullptr;
}
void liberer(Sortie*& p) {
  delete p;
  p = nullptr;
}
void liberer(Duplication*& p) {
  if (p != nullptr && p->composition) {
    // A composed frame still held goes back before the composition is closed. The composition is
    // shared with the script, so it is closed here rather than destroyed.
    p->composition->rendre(p->composee);
    p->composition->fermer();
  }
  // Destroys the pool too: pointers to its textures, including a frame not yet given back, are
  // invalid from here on.
  delete p;
  p = nullptr;
}
// A frame texture belongs to its duplication's pool.
void libererTrame(Texture*& p) { p = nullptr; }
// For textures from creerTextureComposee, which the caller owns outright; a pooled frame passed
// here would be deleted twice.
void libererTexture(Texture*& p) {
  delete p;
  p = nullptr;
}

}  // namespace video::appels
