/*
 * Checks two pure calculations, cutting the icon's tooltip to its length limit and centring the
 * mask's text on a monitor, with no window or icon.
 */
#include <gtest/gtest.h>

#include "local/masquage.h"
#include "local/presence.h"

namespace {

TEST(Infobulle, CutAt127UnitsWithoutSplittingASurrogatePair) {
  textes::Textes t;
  t.infobulle = std::u16string(120, u'i');
  t.prise_en_main = u"Prise en main en cours";
  EXPECT_EQ(presence::infobulle(t, false), t.infobulle);
  // 120 units, a line break and 22 more make 143, so the end of the second text is lost.
  const std::u16string deux = presence::infobulle(t, true);
  EXPECT_EQ(deux.size(), 127u);
  EXPECT_EQ(deux.substr(0, 121), t.infobulle + u"\n");
  // Unit 126 is the high half of a pair: the cut keeps 126 units.
  std::u16string s(126, u'a');
  s += u"\U0001F600";
  EXPECT_EQ(presence::couper(s, 127), std::u16string(126, u'a'));
  std::u16string r(125, u'a');
  // Here the pair fills units 125 and 126, so the cut falls just after it.
  r += u"\U0001F600b";
  EXPECT_EQ(presence::couper(r, 127), r.substr(0, 127));
  EXPECT_EQ(presence::couper(u"court", 127), u"court");
}

TEST(Masque, TextBlockCentredOnEachMonitor) {
  const masquage::Cadre ecran{1920, -200, 3840, 880};
  // The monitor is 1080 high: (1080 - 80) / 2 = 500 below its top.
  const auto c = masquage::centrer(ecran, 1920, 80);
  EXPECT_EQ(c.gauche, 1920);
  EXPECT_EQ(c.droite, 3840);
  EXPECT_EQ(c.haut, -200 + 500);
  EXPECT_EQ(c.bas, -200 + 580);
  const auto grand = masquage::centrer(ecran, 5000, 5000);  // kept inside the monitor
  EXPECT_EQ(grand.gauche, 1920);
  EXPECT_EQ(grand.haut, -200);
  EXPECT_EQ(grand.bas, 880);
  // 91 / 2 rounds down to 45.
  const auto etroit = masquage::centrer({0, 0, 101, 101}, 10, 10);
  EXPECT_EQ(etroit.gauche, 45);
  EXPECT_EQ(etroit.haut, 45);
}

}  // namespace
