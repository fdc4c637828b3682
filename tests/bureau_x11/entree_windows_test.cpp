// The phone's input on a real display: its key and character messages go
// through the product's planner and SendInput into a wine edit control as
// text (US layout 0409), and its pointer orders land where the pointer
// model puts them, as GetCursorPos reads them, with their buttons reaching
// the window under the cursor.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "agent/bureau_entree.h"
#include "bureau_x11.h"
#include "input/entree_session.h"
#include "session/messages_commande.h"

namespace {

std::vector<std::uint8_t> message(std::uint32_t sequence, std::uint8_t nature,
                                  std::vector<std::uint8_t> corps) {
  std::vector<std::uint8_t> m(commande::kTailleEntete + corps.size());
  commande::ecrireEntete(m, {0x51, sequence, nature});
  if (!corps.empty()) std::memcpy(m.data() + commande::kTailleEntete, corps.data(), corps.size());
  return m;
}

std::vector<std::uint8_t> touche(std::uint16_t vk, bool relache) {
  return {static_cast<std::uint8_t>(vk & 0xFF), static_cast<std::uint8_t>(vk >> 8),
          static_cast<std::uint8_t>(relache ? 1 : 0), 0, 0, 0, 0};
}

std::vector<std::uint8_t> caractere(char16_t u) {
  return {static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>(u >> 8), 0, 0, 0, 0};
}

// One pointer order of the phone's window (kind 17 carries up to six).
std::vector<std::uint8_t> fenetrePointeur(std::uint16_t numero, std::uint8_t nature, int x, int y,
                                          std::int32_t cumulX = 0, std::int32_t cumulY = 0,
                                          std::uint8_t bouton = 0) {
  std::vector<std::uint8_t> v = {1};
  const auto ajouter16 = [&](std::uint32_t n) {
    v.push_back(static_cast<std::uint8_t>(n & 0xFF));
    v.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
  };
  ajouter16(numero);
  v.push_back(nature);
  v.push_back(1);  // screen 1
  ajouter16(static_cast<std::uint32_t>(x));
  ajouter16(static_cast<std::uint32_t>(y));
  v.push_back(bouton);
  v.push_back(0);
  for (const std::int32_t c : {cumulX, cumulY}) {
    const auto u = static_cast<std::uint32_t>(c);
    ajouter16(u & 0xFFFF);
    ajouter16(u >> 16);
  }
  return v;
}

class EntreeX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::suivreBureauEntree();
    // The US layout for this thread and the windows it makes.
    ActivateKeyboardLayout(LoadKeyboardLayoutW(L"00000409", KLF_ACTIVATE), 0);
    fenetre.ajouterEdition();
    ASSERT_TRUE(fenetre.auPremierPlan()) << "no foreground for the test window";
    const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
    e.ecrans({{1, 0, 0, cx, cy}});
    e.ecranInitial(1);
    e.demarrer(0x51);
    e.tour(0, true);
  }

  // Plays one message at `ms`, then the planner's turns up to `ms` + 60
  // (releases held for their minimum time), pumping the window meanwhile.
  void jouer(std::uint8_t nature, std::vector<std::uint8_t> corps) {
    e.message(message(++sequence, nature, std::move(corps)), maintenant, false);
    for (int i = 0; i < 4; ++i) {
      maintenant += 20;
      e.tour(maintenant, true);
      x11::pomper(10);
    }
  }

  x11::FenetreEssai fenetre{200, 150, 600, 300};
  entree::EntreeSession e;
  std::uint32_t sequence = 0;
  std::int64_t maintenant = 0;
};

TEST_F(EntreeX11, KeysAndCharactersOfThePhoneArriveAsText) {
  const HKL disposition = GetKeyboardLayout(GetWindowThreadProcessId(fenetre.fenetre, nullptr));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(disposition) & 0xFFFF, 0x0409u);
  // Keys by virtual-key number: Shift+H, i; the W place (151) is W on a US
  // layout; then characters, one the layout types by key and two it cannot
  // (Unicode path: an accented letter and a pair of surrogates).
  jouer(commande::nature::kTouche, touche(0xA0, false));  // left Shift
  jouer(commande::nature::kTouche, touche('H', false));
  jouer(commande::nature::kTouche, touche('H', true));
  jouer(commande::nature::kTouche, touche(0xA0, true));
  jouer(commande::nature::kTouche, touche('I', false));
  jouer(commande::nature::kTouche, touche('I', true));
  jouer(commande::nature::kTouche, touche(151, false));
  jouer(commande::nature::kTouche, touche(151, true));
  jouer(commande::nature::kCaractere, caractere(u'!'));
  jouer(commande::nature::kCaractere, caractere(u'\u00e9'));
  jouer(commande::nature::kCaractere, caractere(0xD83D));
  jouer(commande::nature::kCaractere, caractere(0xDE00));
  x11::pomperJusqua([&] { return fenetre.texte().size() >= 7; }, 2000);
  EXPECT_EQ(fenetre.texte(), L"Hiw!\u00e9\U0001F600");
  e.terminer(maintenant);
  EXPECT_EQ(e.planificateur.modificateursTenus(), 0);
  EXPECT_EQ(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0);
}

TEST_F(EntreeX11, PointerOrdersLandWhereTheModelSaysAndButtonsReachTheWindow) {
  POINT p{};
  // Absolute, then relative to where it is.
  jouer(commande::nature::kFenetrePointeur, fenetrePointeur(1, pointeur::kAbsolu, 640, 420));
  ASSERT_TRUE(GetCursorPos(&p));
  EXPECT_EQ(p.x, 640);
  EXPECT_EQ(p.y, 420);
  jouer(commande::nature::kFenetrePointeur, fenetrePointeur(2, pointeur::kRelatif, 0, 0, -30, 15));
  ASSERT_TRUE(GetCursorPos(&p));
  EXPECT_EQ(p.x, 610);
  EXPECT_EQ(p.y, 435);
  // A click in the window's own half (right of the edit control).
  RECT client;
  GetClientRect(fenetre.fenetre, &client);
  POINT cible{client.right * 3 / 4, client.bottom / 2};
  ClientToScreen(fenetre.fenetre, &cible);
  jouer(commande::nature::kFenetrePointeur,
        fenetrePointeur(3, pointeur::kAbsoluClic, cible.x, cible.y, 0, 0, 0));
  x11::pomperJusqua([&] { return fenetre.clics.size() >= 2; }, 2000);
  ASSERT_EQ(fenetre.clics.size(), 2u);
  EXPECT_EQ(fenetre.clics[0].message, static_cast<UINT>(WM_LBUTTONDOWN));
  EXPECT_EQ(fenetre.clics[1].message, static_cast<UINT>(WM_LBUTTONUP));
  POINT attendu{cible.x, cible.y};
  ScreenToClient(fenetre.fenetre, &attendu);
  EXPECT_EQ(fenetre.clics[0].x, attendu.x);
  EXPECT_EQ(fenetre.clics[0].y, attendu.y);
  EXPECT_EQ(e.boutonsTenus(), 0);
  // The right button, pressed and released by relative orders where it is.
  jouer(commande::nature::kFenetrePointeur,
        fenetrePointeur(4, pointeur::kRelatifClic, 0, 0, -30, 15, 1));
  x11::pomperJusqua([&] { return fenetre.clics.size() >= 4; }, 2000);
  ASSERT_EQ(fenetre.clics.size(), 4u);
  EXPECT_EQ(fenetre.clics[2].message, static_cast<UINT>(WM_RBUTTONDOWN));
  EXPECT_EQ(fenetre.clics[3].message, static_cast<UINT>(WM_RBUTTONUP));
  e.terminer(maintenant);
}

}  // namespace
