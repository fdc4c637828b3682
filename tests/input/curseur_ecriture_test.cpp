/*
 * Exercises the text-caret chain with scripted data: ranges over a line of characters give a
 * rectangle, a reading becomes a message body placed on a screen, and the sending rules decide
 * when that body goes out. The reader and watchdog loops run against a scripted platform whose
 * clock moves only when a loop sleeps, so the number of sleeps allowed fixes both the elapsed time
 * and the end of the loop. One variant blocks inside the accessible call and needs both threads to
 * make progress. The last test instead uses the process-wide reader with the machine's own clock.
 */
#include "input/curseur_ecriture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "session/messages_commande.h"

namespace {

using namespace curseur_ecriture;

// A text range over a line of characters of the given rectangles; the range
// covers [debut, fin) characters.
struct Ligne {
  // One rectangle per character, in reading order. Range bounds are indexes into this vector, and
  // a bound equal to its size is the position after the last character.
  std::vector<Mesure> caracteres;
};

// The line is borrowed, so it must outlive the range and its clones. Both moves clamp against the
// opposite bound, which keeps 0 <= debut_ <= fin_ <= size as long as the constructor was given
// such bounds.
class PlageScriptee final : public Plage {
 public:
  PlageScriptee(const Ligne* ligne, int debut, int fin) : l_(ligne), debut_(debut), fin_(fin) {}
  // Gives four numbers per character in one flat list: left, top, width, height. An empty range
  // succeeds with an empty list, which is what forces the code under test to look at a
  // neighbouring character. When forme is set it goes out as it stands, whatever the bounds, so
  // malformed lists can be scripted.
  bool rectangles(std::vector<double>& n) override {
    n.clear();
    if (forme) {
      n = *forme;
      return true;
    }
    for (int i = debut_; i < fin_; ++i) {
      const Mesure& m = l_->caracteres[i];
      n.insert(n.end(), {m.gauche, m.haut, m.largeur, m.hauteur});
    }
    return true;
  }
  // The copy has its own bounds, so moving it leaves the original range in place. It does not take
  // forme along.
  std::unique_ptr<Plage> cloner() override { return std::make_unique<PlageScriptee>(l_, debut_, fin_); }
  // d receives the distance really moved, not the one asked for: from [1,1) a step of 1 gives
  // [1,2) and d = 1, but from [3,3) on three characters it gives d = 0. The call returns true in
  // both cases, so only d tells that the text has ended.
  bool deplacerFin(int u, int& d) override {
    const int n = static_cast<int>(l_->caracteres.size());
    const int f = std::clamp(fin_ + u, debut_, n);
    d = f - fin_;
    fin_ = f;
    return true;
  }
  // From [3,3) a step of -1 gives [2,3) and d = -1, which uncovers the last character.
  bool deplacerDebut(int u, int& d) override {
    const int g = std::clamp(debut_ + u, 0, fin_);
    d = g - debut_;
    debut_ = g;
    return true;
  }
  std::optional<std::vector<double>> forme;

 private:
  const Ligne* l_;
  int debut_, fin_;
};

Ligne mot() {
  // Three characters 8 px wide at x = 100, 108, 116, top 200, 18 high.
  return {{{100, 200, 8, 18}, {108, 200, 8, 18}, {116, 200, 8, 18}}};
}

TEST(CurseurEcriture, InsertionPointOfRangesAndTheirNeighbours) {
  const Ligne l = mot();
  Rectangle r;
  PlageScriptee milieu(&l, 1, 1);  // empty, before the second character
  ASSERT_TRUE(pointDInsertion(milieu, kPlageCurseur, r));
  EXPECT_EQ(r, (Rectangle{108, 200, 0, 18}));
  // No character follows, so the point is the right edge of the one before: 116 + 8 = 124, with
  // width 0.
  PlageScriptee fin(&l, 3, 3);  // at the end of the text
  ASSERT_TRUE(pointDInsertion(fin, kPlageCurseur, r));
  EXPECT_EQ(r, (Rectangle{124, 200, 0, 18}));
  // The same range answers differently by mode: as a selection it shrinks to its left edge with
  // width 0, as a caret range it keeps the first character's width of 8. The second call also
  // relies on the first one having left the range unmoved.
  PlageScriptee selection(&l, 0, 2);
  ASSERT_TRUE(pointDInsertion(selection, kPremiereSelection, r));
  EXPECT_EQ(r, (Rectangle{100, 200, 0, 18}));
  ASSERT_TRUE(pointDInsertion(selection, kPlageCurseur, r));
  EXPECT_EQ(r, (Rectangle{100, 200, 8, 18}));
  // With no character on either side there is nothing to measure, and the call fails.
  const Ligne vide;
  PlageScriptee rien(&vide, 0, 0);
  EXPECT_FALSE(pointDInsertion(rien, kPlageCurseur, r));

  // Halves round away from zero (10.5 to 11, -10.5 to -11), positions are held within plus or
  // minus 1,000,000,000 and a negative width becomes 0. A height of 0.5 is refused while 1 passes,
  // and so are infinite or NaN values and a list with fewer than four numbers.
  struct Cas {
    std::vector<double> forme;
    bool ok;
    Rectangle attendu;
  } cas[] = {
      {{10.5, -10.5, 2.49, 17.5}, true, {11, -11, 2, 18}},
      {{1e12, -1e12, -3, 1}, true, {1'000'000'000, -1'000'000'000, 0, 1}},
      {{1, 2, 3, 0.5}, false, {}},
      {{1, std::numeric_limits<double>::infinity(), 3, 4}, false, {}},
      {{1, std::numeric_limits<double>::quiet_NaN(), 3, 4}, false, {}},
      {{1, 2, 3}, false, {}},
  };
  for (const Cas& c : cas) {
    PlageScriptee p(&vide, 0, 0);
    p.forme = c.forme;
    EXPECT_EQ(pointDInsertion(p, kPlageCurseur, r), c.ok) << c.forme[0];
    // On failure only the return value counts; r may still hold the previous case's rectangle.
    if (c.ok) {
      EXPECT_EQ(r, c.attendu);
    }
  }
}

// The leading 1 marks the reading as valid. The default time equals the current time used by most
// cases, so their age is zero.
Lecture lecture(Source s, Rectangle r, std::int64_t t = 1000) { return {1, s, r, t}; }

// A body holds presence, screen id, position relative to that screen, then width and height; a
// body of zeros means no caret. On the second screen x = 2000 becomes 2000 - 1920 = 80.
TEST(CurseurEcriture, CaretMessageDecisionTable) {
  const std::vector<pointeur::Ecran> ecrans = {{0, 0, 0, 1920, 1080}, {7, 1920, 0, 1280, 1024}};
  // The rectangle's middle picks the screen, then the rectangle is cut to it. At y = 1070 with
  // height 18 the middle is 1079, still inside 1080, and 10 pixels of height remain; at 1075 the
  // middle is 1084 and nothing is sent. A caret may have zero width, but a focus rectangle may
  // not, and one that is too tall or too wide is dropped as well.
  struct Cas {
    const char* nom;
    Lecture l;
    std::int64_t maintenant;
    Corps attendu;
  } cas[] = {
      {"blinking caret", lecture(kWin32, {100, 200, 2, 18}), 1000, {1, 0, 100, 200, 2, 18}},
      {"second screen", lecture(kUia, {2000, 10, 0, 20}), 1000, {1, 7, 80, 10, 0, 20}},
      {"older than 1000 ms", lecture(kWin32, {100, 200, 2, 18}), 2001, {}},
      {"exactly 1000 ms", lecture(kWin32, {100, 200, 2, 18}), 2000, {1, 0, 100, 200, 2, 18}},
      {"no origin", lecture(kAucune, {100, 200, 2, 18}), 1000, {}},
      {"never read", {0, kWin32, {100, 200, 2, 18}, 1000}, 1000, {}},
      {"lower third below the bottom", lecture(kWin32, {10, 1070, 2, 18}), 1000,
       {1, 0, 10, 1070, 2, 10}},
      {"middle below every screen", lecture(kWin32, {10, 1075, 2, 18}), 1000, {}},
      {"top above the screen", lecture(kMsaa, {10, -4, 2, 18}), 1000, {1, 0, 10, 0, 2, 14}},
      {"width cut at the right edge", lecture(kUiaSelection, {1900, 5, 50, 18}), 1000,
       {1, 0, 1900, 5, 20, 18}},
      {"no height", lecture(kWin32, {10, 10, 2, 0}), 1000, {}},
      {"negative width", lecture(kWin32, {10, 10, -1, 10}), 1000, {}},
      {"focus 300x120 is not a caret", lecture(kFocus, {10, 10, 300, 120}), 1000, {}},
      {"focus 300x30", lecture(kFocus, {10, 10, 300, 30}), 1000, {1, 0, 10, 10, 300, 30}},
      {"focus 1000x30 is not a caret", lecture(kFocus, {10, 10, 1000, 30}), 1000, {}},
      {"focus without width", lecture(kFocus, {10, 10, 0, 30}), 1000, {}},
      {"limits", lecture(kUia, {1'000'000'000, -1'000'000'000, 0, 18}), 1000, {}},
  };
  for (const Cas& c : cas) EXPECT_EQ(placer(c.l, c.maintenant, ecrans), c.attendu) << c.nom;

  // The body has one byte for the screen id and two for each coordinate. An id of 300 would wrap
  // to 44, so these screens give the absent body even though the caret itself sits at small
  // coordinates.
  const std::vector<pointeur::Ecran> grands = {{300, 0, 0, 100, 100}, {1, 100, 0, 70000, 100}};
  EXPECT_EQ(placer(lecture(kWin32, {10, 10, 1, 10}), 1000, grands), Corps{});   // id 300
  EXPECT_EQ(placer(lecture(kWin32, {110, 10, 1, 10}), 1000, grands), Corps{});  // 70000 wide

  // 13 header bytes plus 10 body bytes. After the two single bytes come four 16-bit values, low
  // byte first, so 200 is written as 200, 0.
  std::uint8_t clair[23];
  ASSERT_EQ(ecrireMessage(clair, 0xabc, 5, {1, 3, 100, 200, 2, 18}), 23u);
  EXPECT_EQ(commande::lireEntete(clair)->nature, commande::nature::kCurseurTexte);
  EXPECT_EQ(std::vector<std::uint8_t>(clair + 13, clair + 23),
            (std::vector<std::uint8_t>{1, 3, 100, 0, 200, 0, 2, 0, 18, 0}));
  // An absent body is written as zeros whatever its other fields still hold, so stale coordinates
  // do not go out.
  EXPECT_EQ(octets(Corps{0, 3, 1, 2, 3, 4}), (std::array<std::uint8_t, 10>{}));
  EXPECT_EQ(commande::longueurEmise(commande::nature::kCurseurTexte), kTailleMessage);
}

// aEnvoyer only answers; envoye records the body and its time. The caller must call envoye once
// the message has really gone out, because change detection, the 500 ms repeat and the counters
// all start from that record.
TEST(CurseurEcriture, SendingRules) {
  Envoi e;
  const Corps absent{};
  const Corps a{1, 0, 100, 200, 2, 18};
  Corps b = a;
  b.x = 101;
  EXPECT_FALSE(e.aEnvoyer(absent, 0));  // never as the first message
  ASSERT_TRUE(e.aEnvoyer(a, 0));
  EXPECT_TRUE(e.aEnvoyer(a, 10));  // not sealed: nothing was recorded
  e.envoye(a, 10);
  // The record was made at 10, so 509 is 499 ms later and 510 is the first moment for a repeat.
  EXPECT_FALSE(e.aEnvoyer(a, 509));
  EXPECT_TRUE(e.aEnvoyer(a, 510));  // repeated every 500 ms
  EXPECT_TRUE(e.aEnvoyer(b, 20));   // moved
  Corps autreEcran = a;
  autreEcran.ecran = 1;
  EXPECT_TRUE(e.aEnvoyer(autreEcran, 20));
  ASSERT_TRUE(e.aEnvoyer(absent, 30));
  e.envoye(absent, 30);
  EXPECT_FALSE(e.aEnvoyer(absent, 40));  // exactly once
  EXPECT_FALSE(e.aEnvoyer(absent, 4000));
  EXPECT_TRUE(e.aEnvoyer(a, 41));  // after an absent one
  // Only the two envoye calls count, one present body and one absent, however often aEnvoyer said
  // yes.
  EXPECT_EQ(e.messages(), 2u);
  EXPECT_EQ(e.presents(), 1u);
}

// The origins as a test scripts them; time moves only in dormir.
class PlateformeScriptee : public Plateforme {
 public:
  std::int64_t maintenantMs() override { return t; }
  // Records the pause, moves the clock, then returns false on sleep number passes. With passes = 3
  // the third sleep is still recorded and is the one that ends the loop.
  bool dormir(std::int64_t ms) override {
    std::lock_guard<std::mutex> l(m);
    sommeils.push_back(ms);
    t += ms;
    return static_cast<int>(sommeils.size()) < passes;
  }
  bool initialiserCom() override {
    ++comInitialises;
    return com;
  }
  void libererCom() override { ++comLiberes; }
  bool activerAnnulation() override { return annulation; }
  std::uint32_t filCourant() override { return 77; }
  // Keeps the target thread with the scripted time, so a test can check both who was cancelled and
  // when.
  bool annuler(std::uint32_t fil) override {
    std::lock_guard<std::mutex> l(m);
    annulations.push_back({fil, t});
    cv.notify_all();
    return true;
  }
  void suivreBureau() override { ++bureaux; }
  bool creerAutomation() override {
    ++automations;
    return automation;
  }
  // The hidden flag is set before the early return, so it reaches the caller even when no caret is
  // found.
  bool caretWin32(Rectangle& r, bool& cache) override {
    cache = win32Cache;
    if (!win32) return false;
    r = *win32;
    return true;
  }
  // Counts the call and leaves the start time alone, so this version never looks stuck to a
  // watchdog.
  bool caretMsaa(Rectangle&, std::atomic<std::int64_t>&) override {
    ++appelsMsaa;
    return false;
  }
  // Defined further down, because it creates an ElementScripte and that class needs this one
  // complete first.
  std::unique_ptr<Element> elementFocalise() override;

  std::mutex m;
  std::condition_variable cv;
  std::atomic<std::int64_t> t{0};
  int passes = 1000;
  std::vector<std::int64_t> sommeils;
  std::vector<std::pair<std::uint32_t, std::int64_t>> annulations;
  bool com = true, annulation = false, automation = true, win32Cache = false;
  int comInitialises = 0, comLiberes = 0, bureaux = 0, automations = 0, appelsMsaa = 0;
  std::optional<Rectangle> win32;
  // The focused element's script.
  Ligne ligne = mot();
  // A false value makes the matching element method fail, except actif: the caret range is then
  // still returned, but reported as inactive.
  bool avecMotif2 = true, actif = true, avecSelection = true, avecRectangle = true;
  int curseur = 1;
  Rectangle focus{10, 20, 300, 30};
};

// Reads the platform's fields at each call, so a test can change the script between two readings.
// The platform must outlive it.
class ElementScripte final : public Element {
 public:
  explicit ElementScripte(PlateformeScriptee& p) : p_(p) {}
  bool plageCurseur(std::unique_ptr<Plage>& plage, bool& active) override {
    if (!p_.avecMotif2) return false;
    plage = std::make_unique<PlageScriptee>(&p_.ligne, p_.curseur, p_.curseur);
    active = p_.actif;
    return true;
  }
  bool premiereSelection(std::unique_ptr<Plage>& plage) override {
    if (!p_.avecSelection) return false;
    plage = std::make_unique<PlageScriptee>(&p_.ligne, 0, 2);
    return true;
  }
  // Gives edges rather than sizes: the default focus {10, 20, 300, 30} comes out as 10, 20, 310,
  // 50.
  bool rectangle(std::int32_t& g, std::int32_t& h, std::int32_t& d, std::int32_t& b) override {
    if (!p_.avecRectangle) return false;
    g = p_.focus.x;
    h = p_.focus.y;
    d = p_.focus.x + p_.focus.largeur;
    b = p_.focus.y + p_.focus.hauteur;
    return true;
  }

 private:
  PlateformeScriptee& p_;
};

std::unique_ptr<Element> PlateformeScriptee::elementFocalise() {
  return std::make_unique<ElementScripte>(*this);
}

TEST(CurseurEcriture, OriginsAreTriedInOrder) {
  std::atomic<std::int64_t> appel{kAucunAppel};
  PlateformeScriptee p;
  p.win32 = Rectangle{1, 2, 3, 4};
  Releve r = lire(p, true, true, appel);
  // The Windows caret ends the search at once, which the zero MSAA count confirms.
  EXPECT_EQ(r.source, kWin32);
  EXPECT_EQ(p.appelsMsaa, 0);

  p.win32.reset();
  p.win32Cache = true;
  r = lire(p, true, true, appel);
  EXPECT_EQ(r.source, kUia);
  EXPECT_TRUE(r.win32Cache);
  EXPECT_EQ(r.rectangle, (Rectangle{108, 200, 0, 18}));
  EXPECT_EQ(p.appelsMsaa, 1);

  p.actif = false;  // an inactive caret range goes straight to the rectangle
  // The selection is skipped although it is still available, and the refusal is noted in the
  // reading.
  r = lire(p, false, true, appel);
  EXPECT_EQ(r.source, kFocus);
  EXPECT_TRUE(r.refusPointDInsertion);
  EXPECT_EQ(r.rectangle, p.focus);

  // Here the caret range is missing rather than inactive, and that does let the selection be
  // tried.
  p.avecMotif2 = false;
  r = lire(p, false, true, appel);
  EXPECT_EQ(r.source, kUiaSelection);
  EXPECT_EQ(r.rectangle, (Rectangle{100, 200, 0, 18}));

  p.avecSelection = false;
  // Left and right edges are both the smallest 32-bit value. The reading still reports the focus;
  // refusing a focus without width is left to placer.
  p.focus = {std::numeric_limits<std::int32_t>::min(), 0, 0, 10};
  p.avecRectangle = true;
  r = lire(p, false, true, appel);
  EXPECT_EQ(r.source, kFocus);
  p.avecRectangle = false;
  EXPECT_EQ(lire(p, false, true, appel).source, kAucune);
  EXPECT_EQ(lire(p, false, false, appel).source, kAucune);
}

// A widening needs two focus readings in a row at the same place: 30 to 40 counts, 40 to 40 does
// not, and the Windows caret in between keeps 40 to 50 from counting. The two trailing flags of a
// reading are the refused insertion point and the hidden Windows caret.
TEST(CurseurEcriture, ReadingsAreCountedAndAWidenedFocusNoticed) {
  Etat e;
  enregistrer(e, {kFocus, {1, 2, 30, 4}}, 10);
  enregistrer(e, {kFocus, {1, 2, 40, 4}}, 20);  // same place, wider
  enregistrer(e, {kFocus, {1, 2, 40, 4}}, 30);
  enregistrer(e, {kWin32, {1, 2, 3, 4}, false, true}, 40);
  enregistrer(e, {kFocus, {1, 2, 50, 4}}, 50);  // the previous one was forgotten
  enregistrer(e, {kAucune, {}, true, false}, 60);
  Comptes attendu;
  attendu.win32 = 1;
  attendu.focus = 4;
  attendu.aucune = 1;
  attendu.refusPointDInsertion = 1;
  attendu.win32Cache = 1;
  attendu.focusElargi = 1;
  EXPECT_EQ(e.comptes, attendu);
  EXPECT_EQ(e.lecture.instantMs, 60);
  // Finding nothing still replaces the last reading. valide says that a reading took place, while
  // the source says whether it found a caret.
  EXPECT_EQ(e.lecture.source, kAucune);
  EXPECT_EQ(e.lecture.valide, 1);
}

TEST(CurseurEcriture, ReaderGoesIdleTwoSecondsAfterTheLastRequest) {
  EXPECT_FALSE(auRepos(2000, 0));
  EXPECT_TRUE(auRepos(2001, 0));
  EXPECT_TRUE(auRepos(0, kDemandeInitiale));

  Etat e;
  PlateformeScriptee p;
  p.win32 = Rectangle{5, 6, 1, 10};
  // The request stays at 0 and exactly 2000 ms still counts as active, so 41 passes read before
  // the clock goes beyond it. The last three only take the longer pause, without reading or
  // following the desktop.
  p.passes = 44;
  e.derniereDemandeMs = 0;
  filLecture(e, p);  // no call cancellation: no watchdog thread
  ASSERT_EQ(p.sommeils.size(), 44u);
  for (int i = 0; i < 41; ++i) EXPECT_EQ(p.sommeils[i], kPauseLectureMs) << i;
  for (int i = 41; i < 44; ++i) EXPECT_EQ(p.sommeils[i], kPauseReposMs) << i;
  EXPECT_EQ(e.comptes.win32, 41u);
  EXPECT_EQ(p.automations, 1);  // on the first pass only
  EXPECT_EQ(p.bureaux, 41);
  EXPECT_EQ(p.appelsMsaa, 0);   // MSAA only with the watchdog
  EXPECT_EQ(p.comInitialises, 1);
  EXPECT_EQ(p.comLiberes, 1);
}

// A failed COM start must not be paired with a release. No Windows caret is scripted, so each of
// the three passes counts as having found nothing.
TEST(CurseurEcriture, WithoutComOnlyTheWindowsCaretIsTried) {
  Etat e;
  PlateformeScriptee p;
  p.com = false;
  p.annulation = true;
  p.passes = 3;
  e.derniereDemandeMs = 0;
  filLecture(e, p);
  EXPECT_EQ(p.automations, 0);
  EXPECT_EQ(p.comLiberes, 0);
  EXPECT_EQ(e.comptes.aucune, 3u);
}

// A cancellation moves the recorded start to the current time, so the next one comes 300 ms later
// rather than at the following step: 1300, then 1600.
TEST(CurseurEcriture, WatchdogCancelsAStuckCallEvery300Ms) {
  std::atomic<std::int64_t> appel{kAucunAppel};
  EXPECT_FALSE(garde(appel, 1000));
  appel = 1000;
  EXPECT_FALSE(garde(appel, 1299));
  EXPECT_TRUE(garde(appel, 1300));
  EXPECT_EQ(appel.load(), 1300);
  EXPECT_FALSE(garde(appel, 1599));
  EXPECT_TRUE(garde(appel, 1600));

  Etat e;
  // No reader runs in this part, so the thread id and the call's start time are filled in by hand.
  e.filLecteur = 77;
  e.appelDepuisMs = 0;  // a call stuck since 0
  PlateformeScriptee p;
  p.passes = 21;  // up to 630 ms in steps of 30
  filGarde(e, p);
  ASSERT_EQ(p.annulations.size(), 2u);
  EXPECT_EQ(p.annulations[0], (std::pair<std::uint32_t, std::int64_t>{77, 300}));
  EXPECT_EQ(p.annulations[1], (std::pair<std::uint32_t, std::int64_t>{77, 600}));
  EXPECT_EQ(e.comptes.msaaAnnules, 2u);
  EXPECT_EQ(p.comInitialises, 1);
  EXPECT_EQ(p.comLiberes, 1);
}

// A hung application: the accessible call returns only when cancelled.
class PlateformeBloquee final : public PlateformeScriptee {
 public:
  // The length of the pause tells the two threads apart. The reader's first pause sets fin and
  // wakes the watchdog, so both loops end after a single reading.
  bool dormir(std::int64_t ms) override {
    std::unique_lock<std::mutex> l(m);
    if (ms == kPasGardeMs) {
      // The watchdog's steps move time, and only while the reader is stuck.
      cv.wait(l, [&] { return enAppel || fin; });
      t += ms;
      return !fin;
    }
    sommeils.push_back(ms);
    fin = true;
    cv.notify_all();
    return false;
  }
  // The start time is stored before enAppel is raised, under the same mutex, so by the time the
  // clock can move the watchdog already has a call to measure. The start is 0, hence a
  // cancellation at 300 ms at the earliest.
  bool caretMsaa(Rectangle&, std::atomic<std::int64_t>& appelDepuisMs) override {
    std::unique_lock<std::mutex> l(m);
    appelDepuisMs = t.load();
    enAppel = true;
    cv.notify_all();
    cv.wait(l, [&] { return !annulations.empty(); });
    enAppel = false;
    appelDepuisMs = kAucunAppel;
    return false;
  }
  // Clears enAppel here rather than leaving it to the reader. Otherwise the watchdog could step
  // through another 300 ms before the reader wakes and cancel twice, where the test expects
  // exactly one cancellation.
  bool annuler(std::uint32_t fil) override {
    std::lock_guard<std::mutex> l(m);
    annulations.push_back({fil, t});
    enAppel = false;
    cv.notify_all();
    return true;
  }
  bool enAppel = false;
  bool fin = false;
};

TEST(CurseurEcriture, TheReaderAndItsWatchdogOverAHungApplication) {
  Etat e;
  PlateformeBloquee p;
  p.annulation = true;
  p.automation = false;
  e.derniereDemandeMs = 0;
  std::thread lecteur([&] { filLecture(e, p); });
  lecteur.join();
  ASSERT_EQ(p.annulations.size(), 1u);
  EXPECT_EQ(p.annulations[0].first, 77u);
  EXPECT_GE(p.annulations[0].second, 300);
  EXPECT_EQ(e.comptes.msaaAnnules, 1u);
  EXPECT_EQ(e.comptes.aucune, 1u);
  EXPECT_EQ(p.comInitialises, 2);  // reader and watchdog
  // Checked right after the join, so the reader has to wait for its watchdog to finish before it
  // returns.
  EXPECT_EQ(p.comLiberes, 2);
}

// Asking twice must not start two readers. The requests at 0 and 1 may be long past on the steady
// clock, so the loop renews them with the current time to keep the reader from resting, and gives
// up after 5 seconds.
TEST(CurseurEcriture, TheProcessReaderStartsOnceAndReads) {
  demander(0);
  demander(1);
  const auto debut = std::chrono::steady_clock::now();
  while (!derniere().valide && std::chrono::steady_clock::now() - debut < std::chrono::seconds(5)) {
    demander(std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(derniere().valide, 1);
  EXPECT_GE(comptes().aucune + comptes().win32 + comptes().uia + comptes().focus, 1u);
}

}  // namespace
