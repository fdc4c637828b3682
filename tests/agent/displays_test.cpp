/*
 * Checks how described adapters and outputs become the list of displays, without asking the
 * machine for its own. Small helpers build the descriptions and the expected entries, and whole
 * lists are compared. Identifiers run on without gaps over the displays kept, while adapter and
 * output indexes keep their place in the descriptions, detached outputs included.
 */
#include "agent/displays.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using affichage::DescriptionAdaptateur;
using affichage::DescriptionSortie;
using video::Rect;

DescriptionSortie attachee(Rect r) { return DescriptionSortie{true, r}; }
DescriptionSortie detachee(Rect r = {}) { return DescriptionSortie{false, r}; }
// With lue false the luid must not come through: the unreadable case passes 0x55 and expects 0,
// yet its output is still listed.
DescriptionAdaptateur adaptateur(std::uint64_t luid, std::vector<DescriptionSortie> sorties, bool lue = true) {
  return DescriptionAdaptateur{lue, luid, std::move(sorties)};
}

DisplayInfo ecran(int id, Rect r, std::uint32_t a, std::uint32_t s, std::uint64_t luid) {
  DisplayInfo d;
  d.id = id;
  d.desktop = r;
  d.width = r.right - r.left;
  d.height = r.bottom - r.top;
  d.primary = (r.left == 0 && r.top == 0) ? 1 : 0;
  d.adapterIndex = a;
  d.outputIndex = s;
  d.adapterLuid = luid;
  return d;
}

// The primary flag follows the position alone, so the cloned pair gives two primary displays. When
// the middle output of three is detached, the ids are 0 and 1 but the output indexes 0 and 2.
TEST(ListeEcrans, FromDescriptions) {
  const Rect principal{0, 0, 2560, 1440}, droite{2560, 0, 4480, 1080}, gauche{-1920, -200, 0, 880};
  struct Cas {
    const char* nom;
    std::vector<DescriptionAdaptateur> adaptateurs;
    std::vector<DisplayInfo> attendu;
  } cas[] = {
      {"aucun adaptateur", {}, {}},
      {"adaptateurs sans sortie (logiciel, rendu seul)", {adaptateur(1, {}), adaptateur(2, {})}, {}},
      {"deux ecrans sur une carte, un sur une seconde",
       {adaptateur(0x1111, {attachee(principal), attachee(droite)}), adaptateur(0x200000002ull, {attachee(gauche)})},
       {ecran(0, principal, 0, 0, 0x1111), ecran(1, droite, 0, 1, 0x1111), ecran(2, gauche, 1, 0, 0x200000002ull)}},
      {"sortie detachee entre deux attachees",
       {adaptateur(7, {attachee(principal), detachee(droite), attachee(gauche)})},
       {ecran(0, principal, 0, 0, 7), ecran(1, gauche, 0, 2, 7)}},
      {"description d'adaptateur illisible", {adaptateur(0x55, {attachee(principal)}, false)},
       {ecran(0, principal, 0, 0, 0)}},
      {"paire clonee a l'origine", {adaptateur(3, {attachee(principal), attachee(Rect{0, 0, 1920, 1080})})},
       {ecran(0, principal, 0, 0, 3), ecran(1, Rect{0, 0, 1920, 1080}, 0, 1, 3)}},
      {"adaptateur vide avant une carte", {adaptateur(1, {detachee()}), adaptateur(9, {attachee(droite)})},
       {ecran(0, droite, 1, 0, 9)}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_EQ(affichage::construireListe(c.adaptateurs), c.attendu);
  }
}

TEST(ListeEcrans, LeftOfPrimaryKeepsNegativeCoordinates) {
  const auto l = affichage::construireListe({adaptateur(1, {attachee(Rect{-1920, -200, 0, 880})})});
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].desktop, (Rect{-1920, -200, 0, 880}));
  EXPECT_EQ(l[0].width, 1920);
  EXPECT_EQ(l[0].height, 1080);
  EXPECT_EQ(l[0].primary, 0);
  // Only the origin counts: left 0 alone is not enough.
  const auto m = affichage::construireListe({adaptateur(1, {attachee(Rect{0, -1080, 1920, 0})})});
  EXPECT_EQ(m.at(0).primary, 0);
}

TEST(ListeEcrans, CorruptCoordinatesDoNotOverflow) {
  // INT32_MAX - INT32_MIN is 2^32 - 1, too large for a signed 32-bit value; taken modulo 2^32 all
  // its bits are set, which reads as -1.
  const Rect r{INT32_MIN, 0, INT32_MAX, 10};
  const auto l = affichage::construireListe({adaptateur(1, {attachee(r)})});
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].width, -1);  // wraps like the 32-bit subtraction would, without undefined behaviour
}

}  // namespace
