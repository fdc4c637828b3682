/*
 * Decodes pointer messages and plays them against the Systeme interface. lireFenetrePointeur
 * validates a whole window first; jouer then drops numbers already passed, asks attendre about
 * gesture timing, moves the cursor, sends the button action and only then commits the number and
 * the running totals. An order told to wait therefore leaves that state untouched and can be
 * played later. Screen selections draw on the same number sequence. For relative motion,
 * tenueParLApplication chooses between a placement and a raw move, and its findings feed the
 * hidden-cursor episodes.
 */
#include "input/pointeur.h"

#include <algorithm>
#include <cstdio>

#include "port/octets_le.h"
#include "session/messages_commande.h"

namespace pointeur {

namespace {

// Clamps to 0..taille-1. The lower bound comes last so that an empty screen still yields 0: with
// taille 0, v becomes -1, then 0.
std::int32_t borner(std::int64_t v, std::int32_t taille) {
  if (v >= taille) v = static_cast<std::int64_t>(taille) - 1;
  if (v < 0) v = 0;
  return static_cast<std::int32_t>(v);
}

// Right and bottom edges are exclusive, so two adjacent screens never claim the same pixel. The
// sums are 64-bit so that a far-off origin plus a size cannot overflow.
bool contient(const Ecran& e, std::int32_t x, std::int32_t y) {
  return x >= e.x && static_cast<std::int64_t>(x) < static_cast<std::int64_t>(e.x) + e.largeur &&
         y >= e.y && static_cast<std::int64_t>(y) < static_cast<std::int64_t>(e.y) + e.hauteur;
}

// Differences of the phone's running totals wrap through 32 bits by design.
std::int32_t ecart(std::int32_t a, std::int32_t b) {
  // Unsigned subtraction keeps the wrap well defined: going from 2147483647 to -2147483648 gives a
  // step of 1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

using port::lit16le;
std::int32_t lit32s(const std::uint8_t* p) { return static_cast<std::int32_t>(port::lit32le(p)); }

// Gestures that end with the button up: clicks, double clicks and releases. Presses (4 and 6) are
// left out, so a press does not restart the delay imposed on the next move.
bool estGeste(std::uint8_t n) {
  return n == 2 || n == 3 || n == 5 || n == 7 || n == 8 || n == 9;
}
// Natures 1 to 5 take their position from x and y; 0 and 6 to 9 move by the running totals.
bool estAbsolu(std::uint8_t n) { return n >= 1 && n <= 5; }

}  // namespace

const char* raisonDuRefus(std::uint8_t lecture) {
  switch (lecture) {
    case kLue: return "lue";
    case kLongueur: return "longueur";
    case kCompte: return "compte";
    case kNonCroissants: return "numeros non croissants";
    case kNatureInconnue: return "nature inconnue";
    default: return "inconnue";
  }
}

// The body is one count byte followed by 18 bytes per order, so two orders take exactly 37 bytes.
// On a refusal the first entries of `ordres` may already be overwritten; `compte` stays 0 to say
// that none may be used.
Lecture lireFenetrePointeur(const std::uint8_t* corps, std::size_t longueur,
                            Ordre (&ordres)[kOrdresMax], int& compte) {
  compte = 0;
  if (longueur == 0 || corps == nullptr) return kLongueur;
  const int n = corps[0];
  // Bounding the count here keeps the loop inside the array of kOrdresMax orders.
  if (n < 1 || n > kOrdresMax) return kCompte;
  if (longueur != 1 + kTailleOrdre * static_cast<std::size_t>(n)) return kLongueur;
  for (int i = 0; i < n; ++i) {
    const std::uint8_t* p = corps + 1 + kTailleOrdre * static_cast<std::size_t>(i);
    Ordre o;
    o.numero = lit16le(p);
    o.nature = p[2];
    o.ecran = p[3];
    o.x = lit16le(p + 4);
    o.y = lit16le(p + 6);
    o.bouton = p[8];
    o.modificateurs = p[9];
    o.cumulX = lit32s(p + 10);
    o.cumulY = lit32s(p + 14);
    if (o.nature > 9) return kNatureInconnue;
    // The comparison is serial, so 65535 followed by 0 is in order, while a repeated number
    // refuses the whole window.
    if (i > 0 && !plusRecent(o.numero, ordres[i - 1].numero)) return kNonCroissants;
    ordres[i] = o;
  }
  compte = n;
  return kLue;
}

// The kind is at byte 12, the screen at 13 and the number at 14 and 15, little-endian. Longer
// messages are accepted up to kClairMax and their extra bytes ignored.
std::optional<ChoixEcran> lireChoixEcran(std::span<const std::uint8_t> clair) {
  if (clair.size() < 16 || clair.size() > commande::kClairMax ||
      clair[12] != commande::nature::kChoixEcran)
    return std::nullopt;
  return ChoixEcran{clair[13], lit16le(clair.data() + 14)};
}

// The two signed amounts sit at bytes 13 and 15; the remaining bytes of the required 21 are not
// read here.
std::optional<Molette> lireMolette(std::span<const std::uint8_t> clair) {
  if (clair.size() < 21 || clair.size() > commande::kClairMax ||
      clair[12] != commande::nature::kMolette)
    return std::nullopt;
  return Molette{static_cast<std::int16_t>(lit16le(clair.data() + 13)),
                 static_cast<std::int16_t>(lit16le(clair.data() + 15))};
}

void reporter(std::int32_t x, std::int32_t y, const Ecran& de, const Ecran& vers, std::int32_t& rx,
              std::int32_t& ry) {
  // Coordinates are relative to each screen's corner. An empty destination gives 0,0 and an empty
  // source gives the destination's centre, which also avoids a division by zero.
  if (vers.largeur < 1 || vers.hauteur < 1) {
    rx = 0;
    ry = 0;
    return;
  }
  if (de.largeur < 1 || de.hauteur < 1) {
    rx = vers.largeur / 2;
    ry = vers.hauteur / 2;
    return;
  }
  // Scales the centre of the pixel rather than its left edge, hence 2x+1 over twice the width: x
  // 960 on a width of 1920 goes to 1921 * 1280 / 3840 = 640 on a width of 1280.
  const std::int64_t nx = (2 * static_cast<std::int64_t>(x) + 1) * vers.largeur /
                          (2 * static_cast<std::int64_t>(de.largeur));
  const std::int64_t ny = (2 * static_cast<std::int64_t>(y) + 1) * vers.hauteur /
                          (2 * static_cast<std::int64_t>(de.hauteur));
  rx = borner(nx, vers.largeur);
  ry = borner(ny, vers.hauteur);
}

// --- Episodes --------------------------------------------------------------

void Episodes::noter(const Constat& c, bool tenu, Systeme& systeme, const Ecran& ecran) {
  const std::int64_t maintenant = systeme.maintenantMs();
  // The move that finds the cursor visible is not counted, and the duration stops at the last
  // hidden move, not at the reappearance.
  if (!c.cache) {
    if (ouvert_) clore(kReaffiche);
    return;
  }
  if (!ouvert_) {
    ouvert_ = true;
    debut_ = dernier_ = maintenant;
    episode_ = Episode{};
    releve_ = ReleveCache{};
    // Decided at opening, because the snapshot describes that moment and is skipped for episodes
    // that will not be told.
    dit_ = dits_ < kEpisodesDits;
    if (dit_) systeme.releveCurseurCache(releve_, ecran);
  }
  dernier_ = maintenant;
  ++episode_.deplacements;
  if (tenu) ++episode_.enSouris;
  if (c.confine) ++episode_.confines;
  if (c.epingle) ++episode_.epingles;
  // A long hiding is cut into several episodes: this one closes, and the next hidden move opens
  // another with its own counters.
  if (maintenant - debut_ > kDureeMaxMs) clore(kUneMinute);
}

// Does nothing when no episode is open, so finir may be called at any time. Untold episodes are
// only counted and produce no line.
void Episodes::clore(FinEpisode fin) {
  if (!ouvert_) return;
  ouvert_ = false;
  episode_.dureeMs = static_cast<std::uint64_t>(std::max<std::int64_t>(dernier_ - debut_, 0));
  episode_.fin = fin;
  if (!dit_) {
    ++nonDits_;
    return;
  }
  ++dits_;
  char texteFin[64];
  switch (fin) {
    // Every counted move was either sent as raw motion or made into a placement, so the difference
    // is the number of placements: 12 moves with 5 raw give 7.
    case kReaffiche:
      std::snprintf(texteFin, sizeof texteFin, "reaffiche apres %llu pose(s)",
                    static_cast<unsigned long long>(episode_.deplacements - episode_.enSouris));
      break;
    case kFinDeSession:
      std::snprintf(texteFin, sizeof texteFin, "fin de session, jamais reaffiche");
      break;
    default:
      std::snprintf(texteFin, sizeof texteFin, "une minute ecoulee, l'episode continue");
      break;
  }
  char ligne[1024];
  std::snprintf(ligne, sizeof ligne,
                "pointeur: curseur cache %lld ms, %llu deplacement(s) relatif(s) dont %llu en "
                "souris ; retenu %llu, ramene %llu ; fin : %s ; poste : souris %lld (%lld "
                "vue(s)), drapeaux %lld, image %lld, plein ecran %lld, notification %lld, masque "
                "a la frappe %lld ; releve %lld us",
                static_cast<long long>(episode_.dureeMs),
                static_cast<unsigned long long>(episode_.deplacements),
                static_cast<unsigned long long>(episode_.enSouris),
                static_cast<unsigned long long>(episode_.confines),
                static_cast<unsigned long long>(episode_.epingles), texteFin,
                static_cast<long long>(releve_.sourisPresente),
                static_cast<long long>(releve_.sourisVues),
                static_cast<long long>(releve_.drapeaux), static_cast<long long>(releve_.image),
                static_cast<long long>(releve_.pleinEcran),
                static_cast<long long>(releve_.notification),
                static_cast<long long>(releve_.masqueALaFrappe),
                static_cast<long long>(releve_.dureeUs));
  lignes_.emplace_back(ligne);
}

void Episodes::finir() { clore(kFinDeSession); }

// The swap leaves the list empty, so a line is handed over once. An episode still open is not
// included until clore runs.
std::vector<std::string> Episodes::prendre() {
  std::vector<std::string> l;
  l.swap(lignes_);
  return l;
}

// --- Releve ----------------------------------------------------------------

void Releve::arrive(std::uint16_t numero) {
  ++recus_;
  // Bit k of fenetre_ records whether number plusHaut_ - k has arrived; bit 0 stands for plusHaut_
  // itself. The first number only sets the starting point and reveals no gap.
  if (!demarre_) {
    demarre_ = true;
    plusHaut_ = numero;
    fenetre_.reset();
    fenetre_.set(0);
    return;
  }
  if (numero == plusHaut_) {
    ++deuxFois_;
    return;
  }
  if (!plusRecent(numero, plusHaut_)) {
    // With plusHaut_ 10, number 7 tests bit 3: set means a repeat, clear means a late arrival.
    // Beyond 1023 back the window has no memory, so the number counts as late. A late arrival does
    // not reduce jamais_, which counts numbers missing when a newer one came.
    const std::uint16_t k = static_cast<std::uint16_t>(plusHaut_ - numero);
    if (k < fenetre_.size() && fenetre_.test(k)) {
      ++deuxFois_;
    } else {
      if (k < fenetre_.size()) fenetre_.set(k);
      ++apres_;
    }
    return;
  }
  // Shifting by d keeps the bits aligned with the new highest number. From 10 to 14, d is 4 and
  // the three numbers 11 to 13 count as missing.
  const std::uint16_t d = static_cast<std::uint16_t>(numero - plusHaut_);
  if (d >= fenetre_.size())
    fenetre_.reset();
  else
    fenetre_ <<= d;
  fenetre_.set(0);
  plusHaut_ = numero;
  // Gaps seen during a pause, or at the first newer number after it, are not counted as losses.
  if (!pause_ && !repris_) {
    jamais_ += static_cast<std::uint64_t>(d - 1);
    suite_ = std::max<std::uint64_t>(suite_, static_cast<std::uint64_t>(d - 1));
  }
  repris_ = false;
}

void Releve::lectureSeule(bool oui) {
  // Only a real change from paused to running excuses the next gap; repeating false does not.
  if (pause_ && !oui) repris_ = true;
  pause_ = oui;
}

// Returns the growth since the previous call and leaves the total intact for ligne().
std::uint64_t Releve::prendreRecusDeuxFois() {
  const std::uint64_t d = deuxFois_ - deuxFoisPris_;
  deuxFoisPris_ = deuxFois_;
  return d;
}

std::uint64_t Releve::prendreJamaisRecus() {
  const std::uint64_t d = jamais_ - jamaisPris_;
  jamaisPris_ = jamais_;
  return d;
}

std::string Releve::ligne() const {
  char t[512];
  std::snprintf(t, sizeof t,
                "pointeur: %llu ordre(s) recu(s), %llu applique(s) ; %llu recu(s) une seconde "
                "fois, %llu arrive(s) apres un plus recent ; %llu numero(s) jamais recu(s) avant "
                "un plus recent, au plus %llu d'affilee",
                static_cast<unsigned long long>(recus_), static_cast<unsigned long long>(appliques_),
                static_cast<unsigned long long>(deuxFois_), static_cast<unsigned long long>(apres_),
                static_cast<unsigned long long>(jamais_), static_cast<unsigned long long>(suite_));
  return t;
}

// --- Pointeur --------------------------------------------------------------

Pointeur::Pointeur(Systeme& systeme, std::vector<Ecran> ecrans)
    : systeme_(systeme), ecrans_(std::move(ecrans)) {}

Pointeur::~Pointeur() = default;

void Pointeur::ecranInitial(std::int32_t id) {
  if (ecranDe(id) != nullptr) courant_ = id;
}

// The pointer refers into ecrans_ and dies when the list is replaced, which is why callers that go
// on to act copy the screen.
const Ecran* Pointeur::ecranDe(std::int32_t id) const {
  for (const auto& e : ecrans_)
    if (e.id == id) return &e;
  return nullptr;
}

// Where screens overlap, the first in the list wins.
const Ecran* Pointeur::ecranSous(std::int32_t x, std::int32_t y) const {
  for (const auto& e : ecrans_)
    if (contient(e, x, y)) return &e;
  return nullptr;
}

// Resuming also rebases, so motion accumulated by the phone during the pause does not become a
// jump.
void Pointeur::pause(bool oui) {
  releve_.lectureSeule(oui);
  if (!oui) rebase_ = true;
}

// Remembers the requested spot: a hidden cursor later found elsewhere is taken as a sign that an
// application moved it.
void Pointeur::placer(std::int32_t x, std::int32_t y) {
  systeme_.poser(x, y);
  place_ = true;
  placeX_ = x;
  placeY_ = y;
}

// An ignored order does not stop the window, but a waiting one must: playing a later number first
// would make the waiting order look old, and it would be dropped.
void Pointeur::appliquerFenetre(const Ordre* ordres, int compte) {
  for (int i = 0; i < compte; ++i)
    if (jouer(ordres[i]) == 2) return;  // the phone repeats the rest in its next windows
}

std::uint8_t Pointeur::jouer(const Ordre& o) {
  releve_.arrive(o.numero);
  if (numerote_ && !plusRecent(o.numero, dernier_)) return 1;
  const Ecran* courantP = ecranDe(courant_);
  if (courantP == nullptr) return 1;
  if (o.nature > 9) return 1;
  // The button is checked only for natures that use it; plain moves may carry any value there.
  if (o.nature >= 2 && o.bouton > 2) return 1;
  const Ecran courant = *courantP;
  const Ecran* cibleP = ecranDe(o.ecran);
  // An unknown target falls back to the current screen. Naming another screen in an absolute order
  // does not change courant_.
  const Ecran cible = cibleP != nullptr ? *cibleP : courant;

  // Differences of totals make up for lost orders: with refX_ at 100, a total of 130 gives 30
  // however many orders went missing between. After a rebase the step is 0 and the new total
  // becomes the reference below.
  const std::int32_t dx = rebase_ ? 0 : ecart(o.cumulX, refX_);
  const std::int32_t dy = rebase_ ? 0 : ecart(o.cumulY, refY_);
  // Must precede any action, since a waiting order is played again from the start.
  if (attendre(o, cible, dx, dy)) return 2;

  if (estAbsolu(o.nature)) {
    placer(borner(o.x, cible.largeur) + cible.x, borner(o.y, cible.hauteur) + cible.y);
  } else {
    deplacerDe(courant, dx, dy);
  }
  switch (o.nature) {
    case kAbsoluClic: case kRelatifClic:
      systeme_.clic(o.bouton, o.modificateurs);
      break;
    case kAbsoluDoubleClic: case kRelatifDoubleClic:
      systeme_.doubleClic(o.bouton, o.modificateurs);
      break;
    case kAbsoluBas: case kRelatifBas:
      systeme_.bouton(o.bouton, true, o.modificateurs);
      break;
    case kAbsoluHaut: case kRelatifHaut:
      systeme_.bouton(o.bouton, false, o.modificateurs);
      break;
    default:
      break;
  }
  // Called after the action, so the delay runs from the gesture itself and the click position is
  // read where the click landed.
  noterGeste(o.nature);
  numerote_ = true;
  dernier_ = o.numero;
  releve_.applique();
  if (o.nature == kAbsoluBas || o.nature == kRelatifBas) boutonsRelaches_ = false;
  dernierApplique_ = o.numero;
  refX_ = o.cumulX;
  refY_ = o.cumulY;
  rebase_ = false;
  aReference_ = true;
  return 0;
}

bool Pointeur::attendre(const Ordre& o, const Ecran& cible, std::int32_t dx, std::int32_t dy) {
  // Without an earlier gesture or click there is nothing to keep apart, so the clock is not even
  // read.
  if (!gesteVu_ && !clic_) return false;
  const std::int64_t maintenant = systeme_.maintenantMs();
  const bool absolu = estAbsolu(o.nature);
  const bool mouvement = dx != 0 || dy != 0;
  // A 40 ms gap after each release, so the application sees it before the
  // next move; a game holding the cursor is not made to wait.
  if ((absolu || (mouvement && !tenue_)) && gesteVu_ &&
      maintenant - tGeste_ < kEcartGesteMs)
    return true;
  const bool clicOuDouble = o.nature == kAbsoluClic || o.nature == kAbsoluDoubleClic ||
                            o.nature == kRelatifClic || o.nature == kRelatifDoubleClic;
  // Only a click or double click that follows a remembered click can merge with it; presses are
  // not held back, nor is anything while an application holds the cursor.
  if (!clic_ || tenue_ || !clicOuDouble) return false;
  const ReglageDoubleClic r = systeme_.reglageDuDoubleClic();
  if (maintenant - tClic_ >= r.tempsMs) return false;
  std::int64_t px, py;
  if (absolu) {
    px = static_cast<std::int64_t>(borner(o.x, cible.largeur)) + cible.x;
    py = static_cast<std::int64_t>(borner(o.y, cible.hauteur)) + cible.y;
  } else {
    std::int32_t x = 0, y = 0;
    // Without a readable position the distance is unknown, and the order is let through.
    if (!systeme_.position(x, y)) return false;
    px = static_cast<std::int64_t>(x) + dx;
    py = static_cast<std::int64_t>(y) + dy;
  }
  // The system's size is a full width centred on the first click: with a width of 4, clicks 2
  // pixels apart must wait for the time to run out, 3 pixels apart need not.
  const std::int64_t ex = px > clicX_ ? px - clicX_ : clicX_ - px;
  const std::int64_t ey = py > clicY_ ? py - clicY_ : clicY_ - py;
  // Two separate clicks must not merge into a double click.
  return 2 * ex <= r.largeur && 2 * ey <= r.hauteur;
}

void Pointeur::noterGeste(std::uint8_t nature) {
  // A plain move keeps the remembered click, so click, move, click is still checked for merging.
  // Presses, releases and double clicks forget it at the end.
  if (nature == kRelatif || nature == kAbsolu) return;
  const std::int64_t maintenant = systeme_.maintenantMs();
  if (estGeste(nature)) {
    gesteVu_ = true;
    tGeste_ = maintenant;
  }
  if (nature == kAbsoluClic || nature == kRelatifClic) {
    std::int32_t x = 0, y = 0;
    clic_ = systeme_.position(x, y);
    if (clic_) {
      tClic_ = maintenant;
      clicX_ = x;
      clicY_ = y;
    }
    return;
  }
  clic_ = false;
}

void Pointeur::deplacerDe(const Ecran& courant, std::int32_t dx, std::int32_t dy) {
  if (dx == 0 && dy == 0) return;
  std::int32_t x = 0, y = 0;
  const bool connue = systeme_.position(x, y);
  if (connue) {
    Constat c;
    const bool tenu = tenueParLApplication(x, y, c);
    episodes_.noter(c, tenu, systeme_, courant);
    if (tenu) {
      systeme_.deplacer(dx, dy);
      // Once raw motion is sent, the last placement no longer predicts where the cursor should be.
      place_ = false;
      return;
    }
  }
  // The starting point is the centre of the current screen unless the cursor is found there, or on
  // another screen from which its place is carried over in proportion.
  std::int32_t sx = courant.largeur / 2, sy = courant.hauteur / 2;
  if (connue) {
    if (contient(courant, x, y)) {
      sx = x - courant.x;
      sy = y - courant.y;
    } else if (const Ecran* autre = ecranSous(x, y)) {
      reporter(x - autre->x, y - autre->y, *autre, courant, sx, sy);
    }
  }
  placer(borner(static_cast<std::int64_t>(sx) + dx, courant.largeur) + courant.x,
         borner(static_cast<std::int64_t>(sy) + dy, courant.hauteur) + courant.y);
}

bool Pointeur::tenueParLApplication(std::int32_t x, std::int32_t y, Constat& c) {
  EtatCurseur e;
  systeme_.etatCurseur(e);
  // Filled before the early exit, so an episode also counts moves where the cursor is hidden but
  // not held.
  c.cache = e.montre == 0 || e.sansImage;
  if ((e.montre != 0 && !e.sansImage) || e.supprime) {
    tenue_ = false;
    return false;
  }
  const bool confine = systeme_.confine();
  c.confine = confine;
  // A hold persists while the cursor is at the spot where it was first seen or is confined.
  // Otherwise seven misses in a row are tolerated, and the eighth ends it.
  if (tenue_) {
    if (x == vuX_ && y == vuY_) {
      c.epingle = true;
      rates_ = 0;
      return true;
    }
    if (confine) {
      rates_ = 0;
      return true;
    }
    if (++rates_ <= kRatesMax) return true;
    tenue_ = false;
    return false;
  }
  // A new hold starts when the cursor is confined, or is not where the last placement put it, as
  // when a game recentres it.
  const bool eloigne = place_ && (x != placeX_ || y != placeY_);
  tenue_ = confine || eloigne;
  c.epingle = eloigne;
  vuX_ = x;
  vuY_ = y;
  rates_ = 0;
  return tenue_;
}

// Uses up the number but leaves the motion reference alone, since a selection carries no running
// totals.
void Pointeur::adopter(std::int32_t id, std::uint16_t numero) {
  courant_ = id;
  numerote_ = true;
  dernier_ = numero;
  releve_.applique();
}

bool Pointeur::selectionnerEcran(std::int32_t id, std::uint16_t numero, bool peutBouger) {
  releve_.arrive(numero);
  if (numerote_ && !plusRecent(numero, dernier_)) return false;
  const Ecran* choisiP = ecranDe(id);
  if (choisiP == nullptr) return false;
  const Ecran choisi = *choisiP;
  if (id == courant_) {
    adopter(id, numero);
    return true;
  }
  std::int32_t x = 0, y = 0;
  // When moving is not allowed or the position is unreadable, the selection still succeeds and the
  // cursor stays where it is.
  if (peutBouger && systeme_.position(x, y)) {
    const Ecran* sous = ecranSous(x, y);
    if (sous != nullptr && sous->id == id) {
      adopter(id, numero);
      return true;
    }
    std::int32_t rx = choisi.largeur / 2, ry = choisi.hauteur / 2;
    if (sous != nullptr) reporter(x - sous->x, y - sous->y, *sous, choisi, rx, ry);
    // Refused before adopter, so the number is not used up and the same selection can be retried
    // after the delay.
    if (gesteVu_ && systeme_.maintenantMs() - tGeste_ < kEcartGesteMs) return false;
    adopter(id, numero);
    placer(borner(rx, choisi.largeur) + choisi.x, borner(ry, choisi.hauteur) + choisi.y);
    return true;
  }
  adopter(id, numero);
  return true;
}

bool Pointeur::mesurer(Mesure& m) {
  std::int32_t x = 0, y = 0;
  if (!systeme_.position(x, y)) return false;
  EtatCurseur e;
  systeme_.etatCurseur(e);
  // Measuring can end a hold once the cursor is visible again, but never starts one.
  if ((e.montre != 0 && !e.sansImage) || e.supprime) tenue_ = false;
  m = Mesure{};
  m.numerote = numerote_;
  m.dernierNumero = dernier_;
  m.aReference = aReference_;
  m.dernierApplique = dernierApplique_;
  m.ecranCourant = static_cast<std::uint32_t>(courant_);
  if (const Ecran* s = ecranSous(x, y)) {
    m.ecranSous = s->id;
    m.x = x - s->x;
    m.y = y - s->y;
  } else {
    m.ecranSous = -1;
  }
  // This size belongs to the selected screen, while x and y are relative to the screen under the
  // cursor; the two can differ.
  if (const Ecran* c = ecranDe(courant_)) {
    m.largeur = static_cast<std::uint32_t>(c->largeur);
    m.hauteur = static_cast<std::uint32_t>(c->hauteur);
  }
  m.boutonsRelaches = boutonsRelaches_;
  m.tenue = tenue_;
  m.montreSansImage = e.montre != 0 && e.sansImage;
  m.supprime = e.supprime;
  m.forme = e.forme;
  m.formeInconnue = e.formeInconnue;
  return true;
}

}  // namespace pointeur
