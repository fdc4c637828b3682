// The masking screen on a real display: put up from the product's decision,
// it covers the whole display in black with its two lines centred where the
// product measures them, lets the pointer through, and goes when the wish
// ends. Checked by the pixels of a screenshot of the display (kept as
// masquage.png and masquage-fin.png).
//
// Wine 8 lacks one call: SetWindowDisplayAffinity(WDA_EXCLUDEFROMCAPTURE)
// fails and GetWindowDisplayAffinity always reads 0, so the product (rightly)
// refuses to mask. Those two imports of this executable are pointed at a
// stand-in that keeps the affinity per window; every other call is wine's.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "bureau_x11.h"
#include "fake_session_entourage.h"
#include "local/masquage.h"
#include "local/textes.h"

namespace {

std::map<HWND, DWORD>& affinites() {
  static std::map<HWND, DWORD> a;
  return a;
}
BOOL WINAPI poserAffinite(HWND f, DWORD a) {
  if (!IsWindow(f)) return FALSE;
  affinites()[f] = a;
  return TRUE;
}
BOOL WINAPI lireAffinite(HWND f, DWORD* a) {
  if (!IsWindow(f) || !a) return FALSE;
  const auto i = affinites().find(f);
  *a = i == affinites().end() ? 0 : i->second;
  return TRUE;
}

// Points this executable's import of `nom` (from user32) at `remplacant`.
bool remplacerImport(const char* nom, void* remplacant) {
  auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return false;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name;
       ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "user32.dll") != 0) continue;
    auto* noms = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* adresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; noms->u1.AddressOfData; ++noms, ++adresses) {
      if (IMAGE_SNAP_BY_ORDINAL(noms->u1.Ordinal)) continue;
      const auto* n = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + noms->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(n->Name), nom) != 0) continue;
      DWORD avant = 0;
      if (!VirtualProtect(&adresses->u1.Function, sizeof(void*), PAGE_READWRITE, &avant))
        return false;
      adresses->u1.Function = reinterpret_cast<ULONG_PTR>(remplacant);
      VirtualProtect(&adresses->u1.Function, sizeof(void*), avant, &avant);
      return true;
    }
  }
  return false;
}

bool attendreEtat(masquage::Etat e, int ms = 4000) {
  return x11::pomperJusqua([e] { return masquage::etatCourant() == e; }, ms);
}

// The two lines' block as the masking thread measures and centres it on a
// monitor, with the same font.
RECT blocAttendu(const RECT& ecran) {
  const textes::Textes t = textes::copie();
  std::wstring texte(t.masque_1.begin(), t.masque_1.end());
  texte += L'\n';
  texte.append(t.masque_2.begin(), t.masque_2.end());
  HDC dc = GetDC(nullptr);
  NONCLIENTMETRICSW m{};
  m.cbSize = 504;
  HFONT police = nullptr;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, m.cbSize, &m, 0))
    police = CreateFontIndirectW(&m.lfMessageFont);
  const HGDIOBJ avant = police ? SelectObject(dc, police) : nullptr;
  RECT mesure{0, 0, ecran.right - ecran.left, 0};
  DrawTextW(dc, texte.c_str(), static_cast<int>(texte.size()), &mesure,
            DT_NOPREFIX | DT_WORDBREAK | DT_CENTER | DT_CALCRECT);
  if (avant) SelectObject(dc, avant);
  if (police) DeleteObject(police);
  ReleaseDC(nullptr, dc);
  const masquage::Cadre c = masquage::centrer({ecran.left, ecran.top, ecran.right, ecran.bottom},
                                              ecran.right - ecran.left, mesure.bottom - mesure.top);
  return RECT{c.gauche, c.haut, c.droite, c.bas};
}

TEST(MasqueX11, CoversTheDisplayWithItsLinesCentredAndGoesWhenTheWishEnds) {
  ASSERT_TRUE(remplacerImport("SetWindowDisplayAffinity", reinterpret_cast<void*>(poserAffinite)));
  ASSERT_TRUE(remplacerImport("GetWindowDisplayAffinity", reinterpret_cast<void*>(lireAffinite)));
  test::JournalDepuis journal;
  x11::FenetreEssai dessous(100, 100, 400, 300);  // something the mask must hide
  x11::pomper(300);
  masquage::souhaiter(true);
  const bool masque = attendreEtat(masquage::kMasque);
  std::printf("journal du masque:\n%s", journal.sansHorodatage().c_str());
  ASSERT_TRUE(masque) << "etat " << int{masquage::etatCourant()};
  const HWND f = FindWindowW(L"OrvaneMasquageEcran", nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(IsWindowVisible(f));
  EXPECT_EQ(affinites()[f], static_cast<DWORD>(WDA_EXCLUDEFROMCAPTURE));
  RECT r{};
  GetWindowRect(f, &r);
  const int cx = GetSystemMetrics(SM_CXVIRTUALSCREEN), cy = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  EXPECT_EQ(r.left, GetSystemMetrics(SM_XVIRTUALSCREEN));
  EXPECT_EQ(r.top, GetSystemMetrics(SM_YVIRTUALSCREEN));
  EXPECT_EQ(r.right - r.left, cx);
  EXPECT_EQ(r.bottom - r.top, cy);
  // The pointer goes through it to the window below.
  const POINT milieu{300, 250};
  EXPECT_EQ(GetAncestor(WindowFromPoint(milieu), GA_ROOT), dessous.fenetre);
  x11::pomper(700);  // two ticks: painted and re-asserted

  const x11::Capture cap = x11::capturer("masquage");
  ASSERT_TRUE(cap.lue()) << "no screenshot (import, convert) in " << x11::dossierDesCaptures();
  std::printf("capture: %s (%dx%d)\n", cap.png.c_str(), cap.largeur, cap.hauteur);
  const RECT bloc = blocAttendu(RECT{0, 0, cap.largeur, cap.hauteur});
  // Outside the text block: black everywhere, the test window included.
  int autres = 0, lettres = 0;
  RECT vu{cap.largeur, cap.hauteur, 0, 0};
  for (int y = 0; y < cap.hauteur; ++y)
    for (int x = 0; x < cap.largeur; ++x) {
      const std::uint32_t p = cap.pixel(x, y);
      if (p == 0) continue;
      const bool dansLeBloc = x >= bloc.left - 1 && x <= bloc.right && y >= bloc.top - 1 &&
                              y <= bloc.bottom;
      if (!dansLeBloc) {
        ++autres;
        continue;
      }
      ++lettres;
      vu.left = std::min<LONG>(vu.left, x);
      vu.top = std::min<LONG>(vu.top, y);
      vu.right = std::max<LONG>(vu.right, x + 1);
      vu.bottom = std::max<LONG>(vu.bottom, y + 1);
    }
  EXPECT_EQ(autres, 0) << "pixels not black outside the text block";
  EXPECT_GT(lettres, 200) << "no text drawn";
  // Two lines in the block, centred: the inked box sits in the block, about
  // as tall as it, and its middle is the display's middle.
  std::printf("bloc attendu %ld,%ld-%ld,%ld, encre %ld,%ld-%ld,%ld\n", bloc.left, bloc.top,
              bloc.right, bloc.bottom, vu.left, vu.top, vu.right, vu.bottom);
  EXPECT_GE(vu.bottom - vu.top, (bloc.bottom - bloc.top) * 2 / 3);
  EXPECT_NEAR((vu.left + vu.right) / 2.0, cap.largeur / 2.0, 12.0);
  EXPECT_NEAR((vu.top + vu.bottom) / 2.0, cap.hauteur / 2.0, 6.0);
  // The ink is the texts' grey (its brightest, unblended pixels).
  std::uint32_t plusClair = 0;
  for (int y = vu.top; y < vu.bottom; ++y)
    for (int x = vu.left; x < vu.right; ++x)
      if ((cap.pixel(x, y) & 0xFF) > (plusClair & 0xFF)) plusClair = cap.pixel(x, y);
  EXPECT_NEAR(static_cast<int>(plusClair >> 16), 150, 6);
  EXPECT_NEAR(static_cast<int>(plusClair & 0xFF), 158, 6);

  masquage::souhaiter(false);
  ASSERT_TRUE(attendreEtat(masquage::kNonMasque));
  x11::pomper(300);
  EXPECT_FALSE(IsWindow(f));
  const x11::Capture apres = x11::capturer("masquage-fin");
  ASSERT_TRUE(apres.lue());
  // The test window shows again, and so does the rest of the display.
  POINT client{0, 0};
  ClientToScreen(dessous.fenetre, &client);
  EXPECT_EQ(apres.pixel(client.x + 150, client.y + 100), 0x1E78C8u);
  EXPECT_EQ(apres.pixel(apres.largeur - 1, apres.hauteur - 1), 0xFFFFFFu);  // the root
  EXPECT_TRUE(journal.contient("masquage: ecran du poste rendu"));
}

}  // namespace
