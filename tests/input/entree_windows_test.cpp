// The Windows adapters themselves, run under wine: the no-foreground path of
// the keyboard and the pointer, the metrics and cursor calls, and SendInput
// answering whatever this Windows answers.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "agent/bureau_entree.h"
#include "input/clavier_windows.h"
#include "input/entree_session.h"
#include "input/repere.h"

namespace {

// Passes every call to user32 and keeps SendInput's answers.
class Espion final : public clavierWindows::Systeme {
 public:
  clavierWindows::Disposition disposition(std::uint32_t fil) override {
    return vrai.disposition(fil);
  }
  std::uint32_t mapVirtualKey(std::uint32_t c, std::uint32_t t,
                              clavierWindows::Disposition d) override {
    return vrai.mapVirtualKey(c, t, d);
  }
  std::int16_t vkKeyScan(std::uint16_t u, clavierWindows::Disposition d) override {
    return vrai.vkKeyScan(u, d);
  }
  std::int16_t etatTouche(int vk) override { return vrai.etatTouche(vk); }
  // Each answer is stored in call order and returned unchanged, so the injecting code sees a
  // refusal just as it would without the spy.
  std::uint32_t envoyer(const clavier::Entree& e) override {
    const std::uint32_t r = vrai.envoyer(e);
    reponses.push_back(r);
    return r;
  }
  clavierWindows::Systeme& vrai = clavierWindows::systeme();
  std::vector<std::uint32_t> reponses;
};

// The real window calls, with GetForegroundWindow answering none (wine
// always has a foreground window of its own).
class SansPremierPlan final : public repere::Systeme {
 public:
  // Zero is the handle value for no window. The other calls still reach the real system.
  Fenetre premierPlan() override { return 0; }
  std::uint32_t filEtProcessus(Fenetre f, std::uint32_t& pid) override {
    return vrai.filEtProcessus(f, pid);
  }
  bool cadreEtendu(Fenetre f, repere::Cadre& c) override { return vrai.cadreEtendu(f, c); }
  bool rectangle(Fenetre f, repere::Cadre& c) override { return vrai.rectangle(f, c); }
  bool classe(Fenetre f, wchar_t* nom) override { return vrai.classe(f, nom); }
  std::uint32_t style(Fenetre f) override { return vrai.style(f); }
  bool client(Fenetre f, repere::Cadre& c) override { return vrai.client(f, c); }
  std::uint32_t processusCourant() override { return vrai.processusCourant(); }
  repere::Systeme& vrai = repere::systeme();
};

TEST(EntreeWindows, NoForegroundPath) {
  SansPremierPlan sans;
  const clavierWindows::Devant d = clavierWindows::lireDevant(clavierWindows::systeme(), sans);
  EXPECT_EQ(d.plan, repere::PremierPlan{});
  EXPECT_EQ(d.disposition, 0u);
  EXPECT_FALSE(clavierWindows::reponse('a', d).dispositionConnue);
  entree::EntreeSession e(InputInjector::posteSysteme(), clavierWindows::systeme(), sans);
  const int cx = GetSystemMetrics(SM_CXVIRTUALSCREEN), cy = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  pointeur::ReleveCache r;
  e.injecteur.releveCurseurCache(r, {1, 0, 0, cx, cy});
  EXPECT_EQ(r.pleinEcran, 0);
  EXPECT_EQ(repere::verdict(d.plan, {{1, 0, 0, cx, cy}}, 1), repere::kSansFenetre);
}

TEST(EntreeWindows, ForegroundReadMatchesUser32) {
  repere::PremierPlan p;
  // A value that neither outcome may leave behind: a failed read must reset the whole structure,
  // and a successful one must write 1.
  p.present = 7;
  const bool lu = repere::lirePremierPlan(p);
  if (GetForegroundWindow() == nullptr) {
    EXPECT_FALSE(lu);
    EXPECT_EQ(p, repere::PremierPlan{});
  } else {
    EXPECT_EQ(p.present, 1);
    EXPECT_NE(p.fil, 0u);
  }
  wchar_t classe[64] = {};
  if (HWND f = GetForegroundWindow()) GetClassNameW(f, classe, 64);
  std::printf("premier plan: lu %d, present %d, fil %u, coquille %d, classe '%ls', cadre %d,%d,%d,%d\n",
              lu, p.present, static_cast<unsigned>(p.fil), p.coquille, classe,
              static_cast<int>(p.cadre.gauche), static_cast<int>(p.cadre.haut),
              static_cast<int>(p.cadre.droite), static_cast<int>(p.cadre.bas));
}

TEST(EntreeWindows, KeyboardLayoutCallsWithoutForeground) {
  clavierWindows::Devant d;  // no foreground window: the thread's own layout
  // Code 151 names a place on the keyboard, so its scan code is fixed at 0x11, while the virtual
  // key depends on the layout in use.
  const clavier::Code place = clavierWindows::code(151, d);
  EXPECT_EQ(place.balayage, 0x11);
  EXPECT_NE(place.vk, 0);  // whatever letter this layout has at the W place
  // The right control key shares scan code 0x1D with the left one, and only the extended flag
  // tells them apart.
  EXPECT_EQ(clavierWindows::code(0xA3, d), (clavier::Code{0xA3, 0x1D, 1}));
  const clavier::Code gauche = clavierWindows::code(0xA2, d);
  EXPECT_EQ(gauche.balayage, 0x1D);
  EXPECT_EQ(gauche.etendu, 0);
  // The character is still found through the thread's own layout, but since the foreground layout
  // is unknown the result must not be typed by key.
  const clavier::Reponse r = clavierWindows::reponse('a', d);
  EXPECT_FALSE(r.dispositionConnue);
  EXPECT_TRUE(r.trouve);
  EXPECT_NE(r.balayage, 0);
  EXPECT_FALSE(r.morte);
  EXPECT_FALSE(clavier::frappe('a', r, false).parTouche);  // unknown layout: Unicode
  const auto lettres = clavierWindows::lettresDesPlaces(d);
  // The letters follow the W, A, S, D places. Only the last two are checked, since QWERTY and
  // AZERTY differ at the first two.
  EXPECT_EQ(lettres[2], 'S');
  EXPECT_EQ(lettres[3], 'D');
  const clavierWindows::Devant lu = clavierWindows::lireDevant();
  // With no foreground thread there is no layout to ask for, so the handle must be 0.
  if (lu.plan.fil == 0) {
    EXPECT_EQ(lu.disposition, 0u);
  }
}

TEST(EntreeWindows, InjectionFollowsWhatSendInputAnswers) {
  std::thread([] {
    agent::suivreBureauEntree();
    Espion espion;
    clavier::Sortie s;
    // Two events for one key, then two that carry U+20AC, the euro sign, with an empty key code,
    // so both ways of typing are sent.
    s.evenements.push_back({{0x41, 0x1E, 0}, 1, 0, 0});
    s.evenements.push_back({{0x41, 0x1E, 0}, 0, 0, 0});
    s.evenements.push_back({{}, 1, 1, 0x20AC});
    s.evenements.push_back({{}, 0, 1, 0x20AC});
    clavierWindows::injecter(s, espion);
    // A failed ASSERT leaves only this lambda, which is enough to protect the indexed reads
    // further down.
    ASSERT_EQ(espion.reponses.size(), 4u);  // one call per event, even after a refusal
    // SendInput returns how many events it inserted. With one event per call, anything other than
    // 1 is a refusal.
    bool refus = false;
    for (auto r : espion.reponses) refus = refus || r != 1;
    EXPECT_EQ(clavierWindows::refusDuFil(), refus);
    std::printf("SendInput clavier: %u %u %u %u, bureau '%s' ordinaire %d\n",
                static_cast<unsigned>(espion.reponses[0]), static_cast<unsigned>(espion.reponses[1]),
                static_cast<unsigned>(espion.reponses[2]), static_cast<unsigned>(espion.reponses[3]),
                agent::bureauCourant(), clavierWindows::surLeBureauOrdinaire());
    EXPECT_EQ(clavierWindows::surLeBureauOrdinaire(),
              std::string(agent::bureauCourant()) == "Default");
  }).join();
}

TEST(EntreeWindows, PointerCallsOnUser32) {
  entree::EntreeSession e;  // the real injector and model
  const int cx = GetSystemMetrics(SM_CXVIRTUALSCREEN), cy = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // The virtual desktop's origin is negative when a monitor lies left of or above the primary one,
  // so positions are taken from vx and vy rather than from 0.
  const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  std::printf("ecran virtuel %d,%d %dx%d\n", vx, vy, cx, cy);
  e.ecrans({{1, vx, vy, cx, cy}});
  e.ecranInitial(1);
  // Windows may refuse the move or the read, so the coordinates are compared only when both
  // succeeded.
  const bool pose = e.injecteur.poser(vx + 10, vy + 12);
  std::int32_t x = -1, y = -1;
  const bool lu = e.injecteur.position(x, y);
  POINT p{};
  EXPECT_EQ(lu, GetCursorPos(&p) != 0);
  if (pose && lu) {
    EXPECT_EQ(x, vx + 10);
    EXPECT_EQ(y, vy + 12);
  }
  pointeur::EtatCurseur etat;
  const std::uint8_t forme = e.injecteur.etatCurseur(etat);
  EXPECT_LE(forme, 13);
  EXPECT_EQ(forme, etat.forme);
  CURSORINFO ci{};
  ci.cbSize = sizeof ci;
  // LoadCursorW with a null instance returns the shared system cursor, so comparing handles is
  // enough to recognise the arrow. A hidden cursor is left out, as its shape may be reported
  // differently.
  if (GetCursorInfo(&ci) && ci.hCursor == LoadCursorW(nullptr, IDC_ARROW) &&
      (ci.flags & CURSOR_SHOWING)) {
    EXPECT_EQ(forme, 1);
  }
  EXPECT_FALSE(e.injecteur.confine());  // nobody clipped the cursor
  const pointeur::ReglageDoubleClic d = e.injecteur.reglageDuDoubleClic();
  // A system answer of 0 is replaced by 500 ms.
  EXPECT_EQ(d.tempsMs, static_cast<std::int64_t>(GetDoubleClickTime() ? GetDoubleClickTime() : 500));
  EXPECT_GT(d.largeur, 0);
  pointeur::ReleveCache r;
  e.injecteur.releveCurseurCache(r, {1, vx, vy, cx, cy});
  EXPECT_EQ(r.sourisPresente, GetSystemMetrics(SM_MOUSEPRESENT) != 0 ? 1 : 0);
  EXPECT_GE(r.dureeUs, 0);
  std::printf("releve: souris %lld (%lld vues), drapeaux %lld, image %lld, plein ecran %lld, "
              "notification %lld, masque %lld, %lld us\n",
              static_cast<long long>(r.sourisPresente), static_cast<long long>(r.sourisVues),
              static_cast<long long>(r.drapeaux), static_cast<long long>(r.image),
              static_cast<long long>(r.pleinEcran), static_cast<long long>(r.notification),
              static_cast<long long>(r.masqueALaFrappe), static_cast<long long>(r.dureeUs));
  // Buttons, wheel and relative motion go through SendInput; the held mask
  // follows the orders whatever Windows answered.
  e.injecteur.bouton(0, true, 2);
  // Button 0 is bit 0 of the mask, hence 1 while it is held.
  EXPECT_EQ(e.injecteur.boutonsTenus(), 1);
  e.injecteur.bouton(0, false, 0);
  EXPECT_EQ(e.injecteur.boutonsTenus(), 0);
  EXPECT_EQ(e.planificateur.modificateursPropres(), 0);
  e.injecteur.scroll(1, -1);
  e.injecteur.deplacer(3, 4);
  // A relative order through the model, on a desktop without a foreground.
  pointeur::Ordre o;
  // The first order of this session, with a running total of 5 to the right; jouer must return 0
  // even if Windows ignores the motion.
  o.numero = 1;
  o.nature = pointeur::kRelatif;
  o.ecran = 1;
  o.cumulX = 5;
  EXPECT_EQ(e.pointeur.jouer(o), 0);
  pointeur::Mesure m;
  // A measurement needs the cursor position, so it is expected to succeed or fail as the earlier
  // position read did.
  EXPECT_EQ(e.pointeur.mesurer(m), lu);
}

}  // namespace
