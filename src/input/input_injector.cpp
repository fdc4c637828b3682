/*
 * Carries out the pointer model's orders as mouse inputs and answers its questions about the
 * cursor. Every system call goes through poste_, while modifier keys go through the planner and
 * are injected with the keyboard port. Buttons pressed by bouton are remembered in tenus_, which
 * decides when modifiers may be released and what releaseHeldButtons must lift. Click and double
 * click sleep on the calling thread.
 */
#include "input/input_injector.h"

namespace souris {

// Doubling both sides keeps the half pixel in whole numbers: on 1920 pixels from 0, pixel 0 gives
// 1 * 65536 / 3840 = 17 and pixel 1919 gives 65518. The product needs 64 bits, as it passes the
// 32-bit limit from an offset of 16384. taille must not be 0; poser checks this before calling.
std::int32_t normalise(std::int32_t p, std::int32_t origine, std::int32_t taille) {
  const std::int64_t n = ((static_cast<std::int64_t>(p) - origine) * 2 + 1) * 65536 /
                         (static_cast<std::int64_t>(taille) * 2);
  if (n < 0) return 0;
  if (n > 65535) return 65535;
  return static_cast<std::int32_t>(n);
}

// The division rounds down, so 41 also gives 10 and the result never falls below 10; a usual 500
// ms gives 125.
std::uint32_t pauseDoubleClic(std::uint32_t t) { return t <= 40 ? 10 : t / 4; }

}  // namespace souris

namespace {

// Ties a button's down and up flags to its bit in tenus_, so that pressing, releasing and the
// forced release agree on them.
struct DrapeauxBouton {
  std::uint32_t bas, haut;
  std::uint8_t bit;
};

// Any number other than 1 and 2 acts as left.
DrapeauxBouton drapeauxDe(std::uint8_t bouton) {
  switch (bouton) {
    case 1: return {souris::kDroitBas, souris::kDroitHaut, 2};
    case 2: return {souris::kMilieuBas, souris::kMilieuHaut, 4};
    default: return {souris::kGaucheBas, souris::kGaucheHaut, 1};
  }
}

}  // namespace

InputInjector::InputInjector(clavier::Planificateur& planificateur, Poste& poste,
                             clavierWindows::Systeme& clavier, repere::Systeme& fenetres)
    : planificateur_(planificateur), poste_(poste), clavier_(clavier), fenetres_(fenetres) {
  // Indexed by shape code, 1 to 13; slot 0 stays 0. A cursor that fails to load also leaves 0,
  // which etatCurseur skips.
  for (const auto& f : forme_curseur::kIdc) curseurs_[f.code] = poste_.chargerCurseur(f.idc);
}

void InputInjector::injecter(const clavier::Sortie& s) { clavierWindows::injecter(s, clavier_); }

bool InputInjector::position(std::int32_t& x, std::int32_t& y) {
  // Read into locals so that a failed call leaves the caller's x and y as they were.
  std::int32_t nx = 0, ny = 0;
  if (!poste_.lirePosition(nx, ny)) return false;
  x = nx;
  y = ny;
  return true;
}

bool InputInjector::poser(std::int32_t x, std::int32_t y) {
  const int vx = poste_.metrique(souris::kXVirtuel), vy = poste_.metrique(souris::kYVirtuel);
  const int cx = poste_.metrique(souris::kCxVirtuel), cy = poste_.metrique(souris::kCyVirtuel);
  // Guards the division in normalise. With no usable desktop size the absolute input is skipped,
  // but the cursor is still set below, and only that call decides the result.
  if (cx > 0 && cy > 0) {
    poste_.envoyerSouris(souris::Entree{souris::kDeplacer | souris::kBureauVirtuel | souris::kAbsolu,
                                        souris::normalise(x, vx, cx), souris::normalise(y, vy, cy),
                                        0});
  }
  // The absolute input lands on the pixel's centre; SetCursorPos makes the
  // position exact whatever Windows rounded.
  return poste_.poserCurseur(x, y);
}

// Sends a relative move, to which Windows applies the user's pointer speed and acceleration,
// unlike poser; an empty move sends nothing.
void InputInjector::deplacer(std::int32_t dx, std::int32_t dy) {
  if (dx == 0 && dy == 0) return;
  poste_.envoyerSouris(souris::Entree{souris::kDeplacer, dx, dy, 0});
}

void InputInjector::envoyerBouton(std::uint8_t bouton, bool bas) {
  const DrapeauxBouton d = drapeauxDe(bouton);
  poste_.envoyerSouris(souris::Entree{bas ? d.bas : d.haut, 0, 0, 0});
}

void InputInjector::bouton(std::uint8_t bouton, bool bas, std::uint8_t modificateurs) {
  const DrapeauxBouton d = drapeauxDe(bouton);
  if (bas) {
    clavier::Sortie s;
    // Modifiers go down before the button, so that the application sees the press with them
    // already held.
    planificateur_.presserModificateurs(modificateurs, s);
    injecter(s);
    tenus_ = static_cast<std::uint8_t>(tenus_ | d.bit);
    envoyerBouton(bouton, true);
    return;
  }
  envoyerBouton(bouton, false);
  tenus_ = static_cast<std::uint8_t>(tenus_ & ~d.bit);
  // Modifiers are kept until the last button is up. With left and right held, tenus_ is 3:
  // releasing right leaves 1 and keeps them, then releasing left gives 0 and releases all four
  // bits of the mask.
  if (tenus_ == 0) {
    clavier::Sortie s;
    planificateur_.relacherModificateurs(0x0F, s);
    injecter(s);
  }
}

void InputInjector::clic(std::uint8_t bouton, std::uint8_t modificateurs) {
  clavier::Sortie avant;
  // The mask returned here, not the requested one, is what gets released at the end. tenus_ is not
  // touched, since the button is up again before the method returns.
  const std::uint8_t presses = planificateur_.presserModificateurs(modificateurs, avant);
  injecter(avant);
  envoyerBouton(bouton, true);
  poste_.dormir(static_cast<std::uint32_t>(clavier::kTenueMinMs));
  envoyerBouton(bouton, false);
  clavier::Sortie apres;
  planificateur_.relacherModificateurs(presses, apres);
  injecter(apres);
}

void InputInjector::doubleClic(std::uint8_t bouton, std::uint8_t modificateurs) {
  // Fixed once per process: the double-click time of the first double click.
  static const std::uint32_t pause = souris::pauseDoubleClic(poste_.tempsDoubleClic());
  this->clic(bouton, modificateurs);
  poste_.dormir(pause);
  this->clic(bouton, modificateurs);
}

// Returns 0 without touching etat when the cursor cannot be read. A visible cursor whose handle
// matches none of the loaded ones, such as an application's own, also gives 0 but sets
// formeInconnue, which tells it from a hidden one.
std::uint8_t InputInjector::etatCurseur(pointeur::EtatCurseur& etat) {
  std::uint32_t drapeaux = 0;
  std::uintptr_t curseur = 0;
  if (!poste_.infoCurseur(drapeaux, curseur)) return 0;
  etat.montre = (drapeaux & souris::kCurseurMontre) != 0 ? 1 : 0;
  etat.supprime = (drapeaux & souris::kCurseurSupprime) != 0;
  etat.sansImage = curseur == 0;
  etat.forme = 0;
  etat.formeInconnue = false;
  if (etat.montre && curseur != 0) {
    etat.formeInconnue = true;
    for (std::size_t code = 1; code < curseurs_.size(); ++code) {
      if (curseurs_[code] != 0 && curseurs_[code] == curseur) {
        etat.forme = static_cast<std::uint8_t>(code);
        etat.formeInconnue = false;
        break;
      }
    }
  }
  return etat.forme;
}

// Compares the clip rectangle with the whole virtual desktop, since Windows reports that full area
// when nothing confines the cursor. On a desktop 3840 wide from 0, a clip ending at 1920 counts as
// confined. An unreadable clip or desktop size gives false.
bool InputInjector::confine() {
  repere::Cadre c;
  if (!poste_.zoneConfinement(c)) return false;
  const std::int64_t vx = poste_.metrique(souris::kXVirtuel), vy = poste_.metrique(souris::kYVirtuel);
  const std::int64_t cx = poste_.metrique(souris::kCxVirtuel), cy = poste_.metrique(souris::kCyVirtuel);
  if (cx <= 0 || cy <= 0) return false;
  return c.gauche > vx || c.haut > vy || c.droite < vx + cx || c.bas < vy + cy;
}

void InputInjector::releveCurseurCache(pointeur::ReleveCache& r, const pointeur::Ecran& ecran) {
  const std::int64_t debut = poste_.maintenantUs();
  // Reset first, so that a field whose call fails below keeps its default instead of a value from
  // an earlier reading. dureeUs then covers all the calls made here.
  r = pointeur::ReleveCache{};
  r.sourisPresente = poste_.metrique(souris::kSourisPresente) != 0 ? 1 : 0;
  r.sourisVues = poste_.sourisVues();
  std::uint32_t drapeaux = 0;
  std::uintptr_t curseur = 0;
  if (poste_.infoCurseur(drapeaux, curseur)) {
    r.drapeaux = drapeaux;
    r.image = curseur != 0 ? 1 : 0;
  }
  repere::PremierPlan plan;
  repere::lirePremierPlan(plan, fenetres_);
  r.pleinEcran = repere::pleinEcran(plan, ecran) ? 1 : 0;
  std::int64_t v = 0;
  if (poste_.etatNotification(v)) r.notification = v;
  if (poste_.masqueALaFrappe(v)) r.masqueALaFrappe = v;
  r.dureeUs = poste_.maintenantUs() - debut;
}

std::int64_t InputInjector::maintenantMs() { return poste_.maintenantUs() / 1000; }

pointeur::ReglageDoubleClic InputInjector::reglageDuDoubleClic() {
  pointeur::ReglageDoubleClic r;
  // Only usable answers replace the defaults of ReglageDoubleClic; a zero from the system leaves
  // them in place.
  if (const std::uint32_t t = poste_.tempsDoubleClic(); t != 0) r.tempsMs = t;
  if (const int cx = poste_.metrique(souris::kCxDoubleClic); cx > 0) r.largeur = cx;
  if (const int cy = poste_.metrique(souris::kCyDoubleClic); cy > 0) r.hauteur = cy;
  return r;
}

// Each axis needs its own input. Negative steps travel as two's complement in the unsigned field:
// -1 becomes -120, sent as 0xFFFFFF88.
void InputInjector::scroll(std::int16_t horizontal, std::int16_t vertical) {
  if (vertical != 0)
    poste_.envoyerSouris(souris::Entree{
        souris::kMolette, 0, 0, static_cast<std::uint32_t>(vertical * souris::kCranMolette)});
  if (horizontal != 0)
    poste_.envoyerSouris(souris::Entree{
        souris::kMoletteH, 0, 0, static_cast<std::uint32_t>(horizontal * souris::kCranMolette)});
}

// With tenus_ at 5, up inputs go out for left and middle. The mask is then cleared, so a second
// call sends nothing.
void InputInjector::releaseHeldButtons() {
  if (tenus_ == 0) return;
  for (std::uint8_t b : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}})
    if ((tenus_ & drapeauxDe(b).bit) != 0) envoyerBouton(b, false);
  tenus_ = 0;
}
