// The caret locator on a real display: the Win32 path finds the caret of a
// wine edit control, in screen pixels, where the control itself puts it, and
// a whole reading takes it before any other origin.
//
// Wine 8 lacks the accessibility paths: WM_GETOBJECT(OBJID_CARET) on its
// edit control yields no caret object (caretMsaa false), and the UI
// Automation client object cannot be created (CoCreateInstance of
// CUIAutomation fails, so neither the caret range, the selection nor the
// focused element's rectangle can be read). The test prints what each
// origin gave, so a wine that gains them shows it in the log.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "bureau_x11.h"
#include "input/curseur_ecriture.h"

namespace {

using curseur_ecriture::kAucunAppel;
using curseur_ecriture::kWin32;
using curseur_ecriture::Plateforme;
using curseur_ecriture::Rectangle;
using curseur_ecriture::Releve;
using curseur_ecriture::plateforme;

TEST(CurseurEcritureX11, Win32CaretOfAnEditControlIsFoundWhereItIs) {
  x11::FenetreEssai f(150, 120, 500, 200);
  f.ajouterEdition();
  ASSERT_TRUE(f.auPremierPlan());
  SetWindowTextW(f.edition, L"bonjour le monde");
  SendMessageW(f.edition, EM_SETSEL, 7, 7);  // after "bonjour"
  x11::pomper(200);
  POINT attendu{};
  ASSERT_TRUE(GetCaretPos(&attendu));
  ClientToScreen(f.edition, &attendu);

  // The reader runs on a thread of its own, as in the product; this thread
  // keeps serving the edit control's messages meanwhile.
  Releve releve;
  Rectangle win32{}, msaa{};
  bool vuWin32 = false, cache = false, vuMsaa = false, automation = false, element = false;
  std::atomic<bool> fini{false};
  std::thread lecteur([&] {
    Plateforme& p = plateforme();
    const bool com = p.initialiserCom();
    automation = p.creerAutomation();
    std::atomic<std::int64_t> appel{kAucunAppel};
    vuWin32 = p.caretWin32(win32, cache);
    vuMsaa = p.caretMsaa(msaa, appel);
    element = p.elementFocalise() != nullptr;
    releve = curseur_ecriture::lire(p, true, automation, appel);
    if (com) p.libererCom();
    fini = true;
  });
  x11::pomperJusqua([&] { return fini.load(); }, 10000);
  lecteur.join();
  std::printf("win32 %d (%d,%d %dx%d, cache %d); msaa %d (%d,%d %dx%d); automation %d, element "
              "focalise %d; lecture: source %d\n",
              vuWin32, win32.x, win32.y, win32.largeur, win32.hauteur, cache, vuMsaa, msaa.x,
              msaa.y, msaa.largeur, msaa.hauteur, automation, element, int{releve.source});
  ASSERT_TRUE(vuWin32) << "GetGUIThreadInfo gives no blinking caret";
  EXPECT_EQ(win32.x, attendu.x);
  EXPECT_EQ(win32.y, attendu.y);
  EXPECT_GE(win32.hauteur, 8);
  EXPECT_FALSE(cache);
  EXPECT_EQ(releve.source, kWin32);
  EXPECT_EQ(releve.rectangle, win32);
  // Moving the caret moves the reading.
  SendMessageW(f.edition, EM_SETSEL, 0, 0);
  x11::pomper(100);
  Rectangle debut{};
  std::thread([&] { plateforme().caretWin32(debut, cache); }).join();
  EXPECT_LT(debut.x, win32.x);
  EXPECT_EQ(debut.y, win32.y);
}

}  // namespace
