// The notification icon in wine's own tray (which stands in for Explorer):
// an announcement made before the icon exists shows once it is added, the
// image and tooltip follow the control state through the product's code,
// and the icon comes back after the taskbar is created again. Whether the
// tray holds the icon is asked of the tray itself (NIM_MODIFY of an icon it
// does not hold fails).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "bureau_x11.h"
#include "fake_session_entourage.h"
#include "local/presence.h"
#include "local/presence_icone.h"

namespace {

bool dansLaBarre(HWND f) {
  NOTIFYICONDATAW d{};
  d.cbSize = 976;
  d.hWnd = f;
  d.uID = 1;
  return Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
}

bool attendreVu(const std::function<bool(const presence::detail::Vu&)>& condition) {
  return x11::pomperJusqua([&] { return condition(presence::detail::vu()); }, 5000);
}

TEST(PresenceX11, IconFollowsTheControlStateAndComesBackWithTheTaskbar) {
  test::JournalDepuis journal;
  presence::annoncer(u"Avant l'ic\u00f4ne");
  presence::demarrer();
  ASSERT_TRUE(attendreVu([](const auto& v) { return v.ajouts >= 1; }));
  std::printf("journal de l'icone:\n%s", journal.sansHorodatage().c_str());
  const HWND f = FindWindowW(L"OrvanePresence", nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(presence::detail::vu().ajoutee) << "wine's tray refused the icon";
  EXPECT_FALSE(journal.contient("non chargee")) << "the agent's images 1 and 2 were not loaded";
  EXPECT_TRUE(dansLaBarre(f));
  EXPECT_TRUE(attendreVu([](const auto& v) { return v.annonces == 1; }));
  EXPECT_EQ(presence::detail::vu().annonce, u"Avant l'ic\u00f4ne");
  EXPECT_FALSE(presence::detail::vu().priseMontree);
  EXPECT_EQ(presence::detail::vu().infobulle, u"Orvane");

  presence::priseEnMain(true);
  EXPECT_TRUE(attendreVu([](const auto& v) {
    return v.priseMontree && v.infobulle == u"Orvane\nPrise en main en cours";
  }));
  presence::priseEnMain(false);
  EXPECT_TRUE(attendreVu([](const auto& v) { return !v.priseMontree && v.infobulle == u"Orvane"; }));

  // The taskbar goes (its icons with it) and is created again.
  presence::priseEnMain(true);
  ASSERT_TRUE(attendreVu([](const auto& v) { return v.priseMontree; }));
  presence::retirer();
  EXPECT_FALSE(dansLaBarre(f));
  const unsigned avant = presence::detail::vu().ajouts;
  DWORD_PTR r = 0;
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0,
                      SMTO_ABORTIFHUNG, 2000, &r);
  EXPECT_TRUE(attendreVu([avant](const auto& v) { return v.ajouts > avant && v.ajoutee; }));
  EXPECT_TRUE(dansLaBarre(f));
  EXPECT_TRUE(presence::detail::vu().priseMontree);
  EXPECT_EQ(presence::detail::vu().infobulle, u"Orvane\nPrise en main en cours");
  EXPECT_EQ(presence::detail::vu().annonces, 1u);  // shown once, not again

  // A broadcast while the tray still holds the icon (wine's tray refuses a
  // second add of it): the icon goes on following the control state.
  const unsigned encore = presence::detail::vu().ajouts;
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0,
                      SMTO_ABORTIFHUNG, 2000, &r);
  ASSERT_TRUE(attendreVu([encore](const auto& v) { return v.ajouts > encore; }));
  EXPECT_TRUE(presence::detail::vu().ajoutee);
  presence::priseEnMain(false);
  EXPECT_TRUE(attendreVu([](const auto& v) { return !v.priseMontree && v.infobulle == u"Orvane"; }));
  EXPECT_TRUE(dansLaBarre(f));
  presence::retirer();
}

}  // namespace
