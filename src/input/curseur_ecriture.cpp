/*
 * Keeps the last known caret position up to date in the background and turns it into messages for
 * the phone. demander stamps the request time and, on its first call, starts filLecture, which
 * runs lire then enregistrer while requests keep coming; filGarde runs beside it and watches the
 * start time they share. A session copies the reading with derniere, maps it with placer, asks
 * Envoi::aEnvoyer and writes it with ecrireMessage. Envoi::envoye must follow a real send, because
 * the next decision compares against it.
 */
#include "input/curseur_ecriture.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "session/messages_commande.h"

namespace curseur_ecriture {

namespace {

std::int32_t arrondi(double v) {
  // std::round rounds halves away from zero.
  const double r = std::round(v);
  // Clamping comes before the cast because converting a double beyond the int32 range is
  // undefined: 3e9 becomes 1000000000. NaN would pass both tests, so measures go through
  // utilisable first.
  if (r > kLimite) return static_cast<std::int32_t>(kLimite);
  if (r < -kLimite) return static_cast<std::int32_t>(-kLimite);
  return static_cast<std::int32_t>(r);
}

std::int32_t borne32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

bool premierRectangle(Plage& plage, Mesure& m) {
  std::vector<double> n;
  // An empty range can give no rectangle at all; this failure is what sends pointDInsertion to
  // voisin.
  if (!plage.rectangles(n) || n.size() < 4) return false;
  m = {n[0], n[1], n[2], n[3]};
  return m.utilisable();
}

// The caret next to a character: the left edge of the next one, else the
// right edge of the previous one.
bool voisin(Plage& plage, Mesure& m, double& x) {
  if (auto clone = plage.cloner()) {
    int deplace = 0;
    // At the end of the text the move reports 0, not 1, and the previous character is tried
    // instead.
    if (clone->deplacerFin(1, deplace) && deplace == 1 && premierRectangle(*clone, m)) {
      x = m.gauche;
      return true;
    }
  }
  // A fresh clone, since the first one's end may have moved. A previous character at left 100,
  // width 8, puts the caret at 108.
  if (auto clone = plage.cloner()) {
    int deplace = 0;
    if (clone->deplacerDebut(-1, deplace) && deplace == -1 && premierRectangle(*clone, m)) {
      x = m.gauche + m.largeur;
      return true;
    }
  }
  return false;
}

}  // namespace

bool Mesure::utilisable() const {
  return std::isfinite(gauche) && std::isfinite(haut) && std::isfinite(largeur) &&
         std::isfinite(hauteur) && hauteur >= 1;
}

bool pointDInsertion(Plage& plage, Origine origine, Rectangle& rectangle) {
  Mesure m;
  if (premierRectangle(plage, m)) {
    // A selection's rectangle covers selected text, so its width says nothing about the caret.
    const double largeur = (origine == kPremiereSelection || m.largeur < 0) ? 0 : m.largeur;
    rectangle = {arrondi(m.gauche), arrondi(m.haut), arrondi(largeur), arrondi(m.hauteur)};
    return true;
  }
  double x = 0;
  if (!voisin(plage, m, x)) return false;
  rectangle = {arrondi(x), arrondi(m.haut), 0, arrondi(m.hauteur)};
  return true;
}

bool auRepos(std::int64_t maintenantMs, std::int64_t derniereDemandeMs) {
  return maintenantMs - derniereDemandeMs > kReposApresMs;
}

Releve lire(Plateforme& p, bool msaa, bool automation, std::atomic<std::int64_t>& appelDepuisMs) {
  Releve r;
  bool cache = false;
  if (p.caretWin32(r.rectangle, cache)) {
    r.win32Cache = cache;
    r.source = kWin32;
    return r;
  }
  r.win32Cache = cache;
  if (msaa && p.caretMsaa(r.rectangle, appelDepuisMs)) {
    r.source = kMsaa;
    return r;
  }
  if (!automation) return r;
  std::unique_ptr<Element> element = p.elementFocalise();
  if (!element) return r;
  std::unique_ptr<Plage> plage;
  bool active = false;
  bool versRectangle = false;
  if (element->plageCurseur(plage, active) && plage) {
    if (active && pointDInsertion(*plage, kPlageCurseur, r.rectangle)) {
      r.source = kUia;
      return r;
    }
    // Once the element offers a caret range, the selection is skipped even if that range is
    // inactive or cannot be measured; only the element's rectangle is left.
    r.refusPointDInsertion = true;
    versRectangle = true;
  }
  if (!versRectangle) {
    plage.reset();
    if (element->premiereSelection(plage) && plage &&
        pointDInsertion(*plage, kPremiereSelection, r.rectangle)) {
      r.source = kUiaSelection;
      return r;
    }
  }
  std::int32_t g = 0, h = 0, d = 0, b = 0;
  if (element->rectangle(g, h, d, b)) {
    // Edges become sizes in 64 bits: from -2000000000 to 2000000000 is 4000000000, which int32
    // cannot hold and borne32 limits to 2147483647.
    r.rectangle = {g, h, borne32(static_cast<std::int64_t>(d) - g),
                   borne32(static_cast<std::int64_t>(b) - h)};
    r.source = kFocus;
    return r;
  }
  // An origin that failed may already have written here, as caretWin32 can.
  r.rectangle = {};
  return r;
}

void enregistrer(Etat& e, const Releve& r, std::int64_t maintenantMs) {
  std::lock_guard<std::mutex> l(e.mutex);
  // Set even when no origin answered; kAucune as the source is what marks the caret absent.
  e.lecture.valide = 1;
  e.lecture.source = r.source;
  e.lecture.rectangle = r.rectangle;
  e.lecture.instantMs = maintenantMs;
  Comptes& c = e.comptes;
  switch (r.source) {
    case kWin32: ++c.win32; break;
    case kMsaa: ++c.msaa; break;
    case kUia: ++c.uia; break;
    case kUiaSelection: ++c.uiaSelection; break;
    case kFocus: ++c.focus; break;
    default: ++c.aucune; break;
  }
  if (r.refusPointDInsertion) ++c.refusPointDInsertion;
  if (r.win32Cache) ++c.win32Cache;
  if (r.source == kFocus) {
    const Rectangle& n = r.rectangle;
    // Counts an element that kept its corner and height but changed width between two consecutive
    // focus readings, such as 200 x 30 then 260 x 30.
    if (e.dernierFocus && e.dernierFocus->x == n.x && e.dernierFocus->y == n.y &&
        e.dernierFocus->hauteur == n.hauteur && e.dernierFocus->largeur != n.largeur)
      ++c.focusElargi;
    e.dernierFocus = n;
  } else {
    e.dernierFocus.reset();
  }
}

bool garde(std::atomic<std::int64_t>& appelDepuisMs, std::int64_t maintenantMs) {
  std::int64_t debut = appelDepuisMs.load();
  // With a start of 1000, 1299 is too early and 1300 cancels. The exchange fails if the reader has
  // meanwhile ended that call or begun another, so a newer call is not cancelled for an older
  // one's delay.
  if (debut == kAucunAppel || maintenantMs - debut < kAppelBloqueMs) return false;
  // Only one cancel per 300 ms of the same call: the start moves to now.
  return appelDepuisMs.compare_exchange_strong(debut, maintenantMs);
}

void filGarde(Etat& e, Plateforme& p) {
  const bool com = p.initialiserCom();
  while (p.dormir(kPasGardeMs)) {
    if (!garde(e.appelDepuisMs, p.maintenantMs())) continue;
    if (p.annuler(e.filLecteur.load())) {
      std::lock_guard<std::mutex> l(e.mutex);
      ++e.comptes.msaaAnnules;
    }
  }
  if (com) p.libererCom();
}

void filLecture(Etat& e, Plateforme& p) {
  const bool com = p.initialiserCom();
  bool msaa = false;
  std::thread garde;
  if (com && p.activerAnnulation()) {
    // Stored before the watchdog starts, because filGarde aims its cancellation at this id.
    e.filLecteur = p.filCourant();
    try {
      garde = std::thread([&e, &p] { filGarde(e, p); });
      msaa = true;
    } catch (const std::exception&) {
      // Without the watchdog, the accessible caret could hang the reader.
    }
  }
  bool premier = true;
  bool automation = false;
  for (;;) {
    if (auRepos(p.maintenantMs(), e.derniereDemandeMs.load())) {
      if (!p.dormir(kPauseReposMs)) break;
      continue;
    }
    p.suivreBureau();
    if (premier) {
      premier = false;
      // Tried once, after the desktop is followed; a failure leaves UI Automation off for the
      // thread's whole life.
      automation = com && p.creerAutomation();
    }
    const Releve r = lire(p, msaa, automation, e.appelDepuisMs);
    // The clock is read again so that a slow reading is dated from its end.
    enregistrer(e, r, p.maintenantMs());
    if (!p.dormir(kPauseLectureMs)) break;
  }
  // Only a test's platform ends the loop; the watchdog ends with it.
  if (garde.joinable()) garde.join();
  if (com) p.libererCom();
}

std::int64_t horlogeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Etat& etat() {
  // Never destroyed, so the detached threads cannot outlive it at process exit.
  static Etat* e = new Etat;
  return *e;
}

void demander(long long nowMs) {
  Etat& e = etat();
  // Stored before the thread starts; otherwise its first check would find kDemandeInitiale and go
  // idle.
  e.derniereDemandeMs.exchange(nowMs);
  std::call_once(e.demarrage, [&e] {
    try {
      std::thread([&e] { filLecture(e, plateforme()); }).detach();
    } catch (const std::exception&) {
      // No reader: every reading stays absent.
    }
  });
}

Lecture derniere() {
  Etat& e = etat();
  std::lock_guard<std::mutex> l(e.mutex);
  return e.lecture;
}

Comptes comptes() {
  Etat& e = etat();
  std::lock_guard<std::mutex> l(e.mutex);
  return e.comptes;
}

Corps placer(const Lecture& l, std::int64_t maintenantMs, std::span<const pointeur::Ecran> ecrans) {
  if (!l.valide || l.source == kAucune || maintenantMs - l.instantMs > kAgeMaxMs) return {};
  const Rectangle& r = l.rectangle;
  const std::int64_t px = r.x;
  // The caret's middle picks the screen, so one slightly over the top edge still counts.
  const std::int64_t py = static_cast<std::int64_t>(r.y) + r.hauteur / 2;
  const pointeur::Ecran* ecran = nullptr;
  for (const pointeur::Ecran& e : ecrans) {
    if (px >= e.x && px < static_cast<std::int64_t>(e.x) + e.largeur && py >= e.y &&
        py < static_cast<std::int64_t>(e.y) + e.hauteur) {
      ecran = &e;
      break;
    }
  }
  if (!ecran) return {};
  if (l.source == kFocus) {
    // A focused element stands in for the caret only if it is about the size of a text field: on
    // 1920 x 1080, at most 108 high and 960 wide.
    if (r.largeur <= 0 || r.hauteur <= 0 || 10LL * r.hauteur > ecran->hauteur ||
        2LL * r.largeur > ecran->largeur)
      return {};
  } else if (r.largeur < 0 || r.hauteur <= 0) {
    return {};
  }
  if (ecran->id < 0 || ecran->id > 255 || ecran->largeur > 65535 || ecran->hauteur > 65535)
    return {};
  const std::int64_t dx = px - ecran->x;
  const std::int64_t dy = static_cast<std::int64_t>(r.y) - ecran->y;
  // Clips to the screen. At y -4 with height 20 on a screen starting at 0, the top becomes 0, the
  // bottom 16 and the height 16.
  const std::int64_t haut = dy > 0 ? dy : 0;
  const std::int64_t droite = std::min<std::int64_t>(dx + r.largeur, ecran->largeur);
  const std::int64_t bas = std::min<std::int64_t>(dy + r.hauteur, ecran->hauteur);
  Corps c;
  c.present = 1;
  c.ecran = static_cast<std::uint8_t>(ecran->id);
  c.x = static_cast<std::uint16_t>(dx);
  c.y = static_cast<std::uint16_t>(haut);
  c.largeur = static_cast<std::uint16_t>(droite - dx);
  c.hauteur = static_cast<std::uint16_t>(bas - haut);
  return c;
}

std::array<std::uint8_t, kTailleCorps> octets(const Corps& c) {
  std::array<std::uint8_t, kTailleCorps> o{};
  if (!c.present) return o;
  o[0] = 1;
  o[1] = c.ecran;
  const std::uint16_t v[4] = {c.x, c.y, c.largeur, c.hauteur};
  for (int i = 0; i < 4; ++i) {
    // Low byte first: 300 is written as 44, 1.
    o[2 + 2 * i] = static_cast<std::uint8_t>(v[i]);
    o[3 + 2 * i] = static_cast<std::uint8_t>(v[i] >> 8);
  }
  return o;
}

std::size_t ecrireMessage(std::span<std::uint8_t> sortie, std::uint64_t session,
                          std::uint32_t sequence, const Corps& c) {
  if (sortie.size() < kTailleMessage) return 0;
  if (!commande::ecrireEntete(sortie, {session, sequence, commande::nature::kCurseurTexte})) return 0;
  const auto o = octets(c);
  std::copy(o.begin(), o.end(), sortie.begin() + commande::kTailleEntete);
  return kTailleMessage;
}

bool Envoi::aEnvoyer(const Corps& c, std::int64_t maintenantMs) const {
  // An absence is sent once, and only after a caret was shown.
  if (!c.present) return dejaEnvoye_ && dernier_.present;
  if (!dejaEnvoye_ || !dernier_.present) return true;
  // An unchanged caret is repeated every 500 ms.
  return !(c == dernier_) || maintenantMs - dernierMs_ >= kRepetitionMs;
}

void Envoi::envoye(const Corps& c, std::int64_t maintenantMs) {
  dejaEnvoye_ = true;
  dernier_ = c.present ? c : Corps{};
  dernierMs_ = maintenantMs;
  ++messages_;
  if (c.present) ++presents_;
}

}  // namespace curseur_ecriture
