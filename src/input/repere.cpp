/*
 * Judges how the foreground window sits on a screen and combines that with pointer measurements to
 * give the reason carried by the pointer report. lirePremierPlan fills a PremierPlan through a
 * Systeme, and verdict or juger classify it by the same ordered steps. Suivi::decider takes that
 * verdict, updates the pointer tracking, then picks a Raison; its state lasts between calls, so
 * each result depends on the earlier ones. surLeFil and corpsRapport then turn the measurement and
 * the reason into the report bytes.
 */
#include "input/repere.h"

#include <algorithm>
#include <cwchar>

namespace repere {

namespace {

const wchar_t* const kCoquille[] = {L"Progman", L"WorkerW", L"Shell_TrayWnd",
                                    L"Shell_SecondaryTrayWnd"};

// An empty screen must be ruled out before couvre: a 0x0 screen at the origin would count as
// covered by a window that merely contains that point.
bool aUneTaille(const pointeur::Ecran& e) { return e.largeur > 0 && e.hauteur > 0; }

// Indexed by Verdict value in step with Comptes::dureesMs, so a new or reordered verdict must
// change the enum, this table and that array together.
const char* const kLibelles[9] = {"plein ecran",
                                  "sans fenetre",
                                  "de l'agent",
                                  "bureau ou barre des taches",
                                  "barre de titre",
                                  "agrandie",
                                  "plein ecran d'un autre ecran",
                                  "partielle",
                                  "ecran inconnu"};

}  // namespace

bool estCoquille(const wchar_t* classe) {
  if (classe == nullptr) return false;
  for (const wchar_t* c : kCoquille)
    if (std::wcscmp(c, classe) == 0) return true;
  return false;
}

PremierPlan decrire(std::uint32_t pid, std::uint32_t pidPropre, const wchar_t* classe,
                    std::uint32_t style, const Cadre& cadre) {
  PremierPlan p;
  p.present = 1;
  p.propre = pid == pidPropre ? 1 : 0;
  p.coquille = estCoquille(classe) ? 1 : 0;
  // WS_CAPTION is two bits, and a window with a plain border has just one of them, hence the
  // comparison with the whole mask.
  p.titre = (style & kStyleTitre) == kStyleTitre ? 1 : 0;
  p.agrandie = (style & kStyleAgrandie) != 0 ? 1 : 0;
  p.cadre = cadre;
  return p;
}

std::optional<pointeur::Ecran> ecranNomme(const std::vector<pointeur::Ecran>& ecrans,
                                          std::int32_t id) {
  for (const auto& e : ecrans)
    if (e.id == id) return e;
  return std::nullopt;
}

bool couvre(const Cadre& r, const pointeur::Ecran& e) {
  // The 64-bit copies keep x + width from overflowing. On a 1920x1080 screen at (0,0), a frame
  // from x = 3 to 1917 covers the width (3 <= 4, 1917 >= 1916), while a right edge at 1915 does
  // not. A frame larger than the screen also covers it.
  const std::int64_t x = e.x, y = e.y;
  return r.gauche <= x + kTolerancePx && r.haut <= y + kTolerancePx &&
         r.droite >= x + e.largeur - kTolerancePx && r.bas >= y + e.hauteur - kTolerancePx;
}

namespace {

// Steps common to verdict and juger; -1 when the geometry of an uncaptioned,
// unmaximised window that does not cover the screen decides.
int jugement(const PremierPlan& plan, const pointeur::Ecran& ecran) {
  // The order of the tests decides. The first three need no geometry, so they answer even for a
  // screen without a size; the desktop must be caught before couvre, since it can fill the screen.
  if (!plan.present) return kSansFenetre;
  if (plan.propre) return kDeLAgent;
  if (plan.coquille) return kBureau;
  if (!aUneTaille(ecran)) return kEcranInconnu;
  // Captioned and maximised windows are judged by their client area, because the frame includes
  // the title bar. With a client area starting 31 pixels down, a captioned window gets
  // kBarreDeTitre even if its frame fills the screen.
  if (plan.titre) return couvre(plan.client, ecran) ? kPleinEcran : kBarreDeTitre;
  if (plan.agrandie) return couvre(plan.client, ecran) ? kPleinEcran : kAgrandie;
  if (couvre(plan.cadre, ecran)) return kPleinEcran;
  return -1;
}

}  // namespace

std::uint8_t verdict(const PremierPlan& plan, const std::vector<pointeur::Ecran>& ecrans,
                     std::int32_t idAffiche) {
  const auto ecran = ecranNomme(ecrans, idAffiche);
  if (!ecran) return kEcranInconnu;
  const int j = jugement(plan, *ecran);
  if (j >= 0) return static_cast<std::uint8_t>(j);
  // Reached just for an uncaptioned, unmaximised window that does not cover the shown screen. With
  // screens at x = 0 and x = 1920 and the first one shown, a borderless window filling the second
  // gives kAutreEcran.
  for (const auto& autre : ecrans) {
    if (autre.id == idAffiche || !aUneTaille(autre)) continue;
    if (couvre(plan.cadre, autre)) return kAutreEcran;
  }
  return kPartielle;
}

std::uint8_t juger(const PremierPlan& plan, const pointeur::Ecran& ecran) {
  const int j = jugement(plan, ecran);
  return static_cast<std::uint8_t>(j >= 0 ? j : int{kPartielle});
}

bool pleinEcran(const PremierPlan& plan, const pointeur::Ecran& ecran) {
  return juger(plan, ecran) == kPleinEcran;
}

// --- Suivi -----------------------------------------------------------------

void Suivi::suivrePointeur(const pointeur::Mesure& m, bool plein, std::int64_t maintenant) {
  const std::uint8_t num = m.numerote ? 1 : 0;
  const bool memeEcran = connu && ecranSous == m.ecranSous;
  const bool memePosition = x == m.x && y == m.y;
  const bool memeOrdre = numerote == num && numero == m.dernierNumero;
  // Returning before changementMs is touched is what lets the immobility time grow; a new order
  // number alone, without movement, restarts it.
  if (memeEcran && memePosition && memeOrdre) return;
  // On the first measurement connu is 0, so memeEcran is false and no move is counted.
  if (memeEcran && !memePosition && plein && memeOrdre) ++comptes.deplacementsSansOrdre;
  ecranSous = m.ecranSous;
  x = m.x;
  y = m.y;
  numerote = num;
  numero = m.dernierNumero;
  connu = 1;
  changementMs = maintenant;
}

Raison Suivi::raisonDe(bool plein, const pointeur::Mesure& m, std::int64_t maintenant,
                       bool compterTransitions) {
  Raison r = kAucune;
  if (m.tenue) {
    // Counters rise only when leaving kAucune, so they count hidden periods: passing from
    // kImmobile to kTenue adds nothing.
    if (raison == kAucune) ++comptes.tenues;
    r = kTenue;
  } else if (!plein) {
    raison = kAucune;
    pleinEcran = 0;
    return kAucune;
  } else if (m.montreSansImage && !m.supprime) {
    if (raison == kAucune) ++comptes.formesNulles;
    r = kCacheEnPleinEcran;
  } else if (maintenant - changementMs >= 5000) {
    if (raison == kAucune) ++comptes.immobiles;
    r = kImmobile;
  }
  // Only a held pointer gets here without full screen. Clearing pleinEcran makes the next
  // full-screen call count as a new entry.
  if (!plein) {
    raison = kTenue;
    pleinEcran = 0;
    return kTenue;
  }
  if (compterTransitions && pleinEcran == 0) ++comptes.pleinsEcrans;
  raison = r;
  pleinEcran = 1;
  return r;
}

Raison Suivi::decider(const PremierPlan& plan, const std::vector<pointeur::Ecran>& ecrans,
                      const pointeur::Mesure& mesure, std::int64_t maintenantMs) {
  const std::uint8_t v =
      repere::verdict(plan, ecrans, static_cast<std::int32_t>(mesure.ecranCourant));
  if (verdictConnu) {
    // The time since the last call goes to the previous verdict, so this must run before verdict
    // is overwritten. The step is clamped: a 5000 ms gap adds 1000, and a clock going backwards
    // adds 0.
    const std::int64_t pas = std::min<std::int64_t>(std::max<std::int64_t>(maintenantMs - instantMs, 0), 1000);
    comptes.dureesMs[verdict] += static_cast<std::uint64_t>(pas);
  }
  verdictConnu = 1;
  instantMs = maintenantMs;
  verdict = v;
  const bool plein = v == kPleinEcran;
  // Must precede raisonDe, which measures immobility from the changementMs set here.
  suivrePointeur(mesure, plein, maintenantMs);
  return raisonDe(plein, mesure, maintenantMs, true);
}

Raison Suivi::decision(bool plein, const pointeur::Mesure& mesure, std::int64_t maintenantMs) {
  suivrePointeur(mesure, plein, maintenantMs);
  // Without a verdict there are no transition counters either.
  const Comptes avant = comptes;
  const Raison r = raisonDe(plein, mesure, maintenantMs, false);
  // Undoes the counts made by raisonDe, while raison and pleinEcran keep their new values for the
  // next call.
  comptes = avant;
  return r;
}

SurLeFil surLeFil(const pointeur::Mesure& m, Raison raison, bool clavierRelache) {
  SurLeFil r;
  r.numerote = m.numerote ? 1 : 0;
  r.dernierNumero = m.dernierNumero;
  r.raisonPresente = raison != kAucune ? 1 : 0;
  r.tenue = m.tenue ? 1 : 0;
  r.boutonsRelaches = m.boutonsRelaches ? 1 : 0;
  r.touchesRelachees = clavierRelache ? 1 : 0;
  r.aReference = m.aReference ? 1 : 0;
  r.dernierApplique = m.dernierApplique;
  r.ecranCourant = static_cast<std::uint8_t>(m.ecranCourant);
  r.ecranSous = m.ecranSous < 0 ? 255 : static_cast<std::uint8_t>(m.ecranSous);
  // Keeps the low 16 bits, so -1 travels as 65535.
  r.x = static_cast<std::uint16_t>(m.x);
  r.y = static_cast<std::uint16_t>(m.y);
  r.largeur = static_cast<std::uint16_t>(m.largeur);
  r.hauteur = static_cast<std::uint16_t>(m.hauteur);
  return r;
}

std::array<std::uint8_t, kCorpsRapportPointeur> corpsRapport(const SurLeFil& r) {
  std::array<std::uint8_t, kCorpsRapportPointeur> b{};
  // Low byte first: 0x1234 is stored as 34 then 12.
  auto ecrire16 = [&b](std::size_t o, std::uint16_t v) {
    b[o] = static_cast<std::uint8_t>(v);
    b[o + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  ecrire16(0, r.dernierNumero);
  // Bit 1 stays 0. A numbered, held pointer with a reason and no other flag gives 1 + 4 + 8 = 13.
  b[2] = static_cast<std::uint8_t>((r.numerote & 1) | ((r.raisonPresente & 1) << 2) |
                                   ((r.tenue & 1) << 3) | ((r.boutonsRelaches & 1) << 4) |
                                   ((r.touchesRelachees & 1) << 5) | ((r.aReference & 1) << 6));
  b[3] = r.ecranCourant;
  b[4] = r.ecranSous;
  ecrire16(5, r.x);
  ecrire16(7, r.y);
  ecrire16(9, r.largeur);
  ecrire16(11, r.hauteur);
  ecrire16(13, r.dernierApplique);
  return b;
}

std::string secondes(std::uint64_t ms) {
  // Tenths are cut, not rounded: 12990 ms gives "12,9 s".
  return std::to_string(ms / 1000) + "," + std::to_string((ms % 1000) / 100) + " s";
}

std::string ligne(const Comptes& c) {
  std::string t = "repere: cache " + std::to_string(c.tenues + c.formesNulles + c.immobiles) +
                  " fois (tenue " + std::to_string(c.tenues) + ", forme nulle " +
                  std::to_string(c.formesNulles) + ", immobile " + std::to_string(c.immobiles) +
                  ") ; plein ecran vu " + std::to_string(c.pleinsEcrans) +
                  " fois ; premier plan de l'ecran affiche : ";
  for (std::size_t i = 0; i < c.dureesMs.size(); ++i) {
    if (i > 0) t += ", ";
    t += kLibelles[i];
    t += " ";
    t += secondes(c.dureesMs[i]);
  }
  t += " ; deplacements sans ordre en plein ecran " + std::to_string(c.deplacementsSansOrdre);
  return t;
}

// --- reading ---------------------------------------------------------------

bool lirePremierPlan(PremierPlan& plan, Systeme& s) {
  plan = PremierPlan{};
  const Systeme::Fenetre f = s.premierPlan();
  if (f == 0) return false;
  std::uint32_t pid = 0;
  const std::uint32_t fil = s.filEtProcessus(f, pid);
  Cadre cadre;
  // The window rectangle is asked for only when the DWM frame fails.
  if (!s.cadreEtendu(f, cadre) && !s.rectangle(f, cadre)) {
    // The window is not judged without its frame, but its thread is known:
    // the keyboard still types with that thread's layout.
    plan.fil = fil;
    return false;
  }
  wchar_t nom[kClasseMax] = {};
  // A failed read leaves an empty name, which matches no shell class; the forced final NUL keeps
  // wcscmp inside the buffer.
  if (!s.classe(f, nom)) nom[0] = 0;
  nom[kClasseMax - 1] = 0;
  plan = decrire(pid, s.processusCourant(), nom, s.style(f), cadre);
  // decrire returns a fresh record with fil at 0, so the thread is set after it.
  plan.fil = fil;
  Cadre client;
  // Here the plan stays present with a zero client, although the result is false.
  if (!s.client(f, client)) return false;
  plan.client = client;
  return true;
}

bool lirePremierPlan(PremierPlan& plan) { return lirePremierPlan(plan, systeme()); }

}  // namespace repere
