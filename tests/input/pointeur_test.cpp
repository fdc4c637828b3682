// Pure pieces of the pointer model: serial comparison, window reading,
// proportional carrying, the number tally.
#include "input/pointeur.h"

#include <gtest/gtest.h>

namespace {

// The first number is newer when the difference modulo 65536 lies between 1 and 32767. So 0 is
// newer than 65535, and 40000 is newer than 7233 but not than 7232. At exactly 32768 neither of
// the two is newer.
TEST(Pointeur, SerialComparison) {
  struct Cas {
    std::uint16_t a, b;
    bool plus;
  };
  const Cas cas[] = {{1, 0, true},         {0, 1, false},       {0, 65535, true},
                     {65535, 0, false},    {7, 7, false},       {32767, 0, true},
                     {32768, 0, false},    {0, 32768, false},   {0, 32769, true},
                     {40000, 7232, false}, {40000, 7233, true}};
  for (const auto& c : cas) EXPECT_EQ(pointeur::plusRecent(c.a, c.b), c.plus) << c.a << " " << c.b;
  // This compiles only while plusRecent can be evaluated at compile time.
  static_assert(pointeur::plusRecent(1, 0));
}

// Builds a window as bytes: the count, then 18 bytes for each order. Number and nature come from
// the caller and the rest is fixed. The integers are little-endian, so 0x10, 0x01 reads back as
// 0x110 and the last four bytes as INT32_MIN.
std::vector<std::uint8_t> fenetre(std::vector<std::pair<std::uint16_t, std::uint8_t>> ordres) {
  std::vector<std::uint8_t> b{static_cast<std::uint8_t>(ordres.size())};
  for (const auto& [num, nature] : ordres) {
    std::uint8_t o[18] = {static_cast<std::uint8_t>(num), static_cast<std::uint8_t>(num >> 8),
                          nature, 2, 0x10, 0x01, 0x20, 0x02, 1, 2,
                          0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80};
    b.insert(b.end(), o, o + 18);
  }
  return b;
}

TEST(Pointeur, ReadingAWindow) {
  pointeur::Ordre o[pointeur::kOrdresMax];
  int n = -1;
  // The numbers pass through the wrap and still count as rising, because the reader uses the
  // serial comparison.
  auto b = fenetre({{65534, 1}, {65535, 2}, {0, 9}});
  ASSERT_EQ(pointeur::lireFenetrePointeur(b.data(), b.size(), o, n), pointeur::kLue);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(o[2].numero, 0);
  EXPECT_EQ(o[1], (pointeur::Ordre{65535, 2, 2, 0x110, 0x220, 1, 2, -1, INT32_MIN}));

  struct Cas {
    const char* nom;
    std::vector<std::uint8_t> corps;
    pointeur::Lecture attendu;
  };
  auto longue = fenetre({{1, 0}});
  longue.push_back(0);
  // The length matches the count in this body and in the next one, so the refusal comes from the
  // count itself.
  auto compte7 = fenetre({{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}});
  auto compte0 = std::vector<std::uint8_t>{0};
  const Cas cas[] = {
      {"vide", {}, pointeur::kLongueur},
      {"compte_0", compte0, pointeur::kCompte},
      {"compte_7", compte7, pointeur::kCompte},
      {"octet_de_trop", longue, pointeur::kLongueur},
      {"tronquee", std::vector<std::uint8_t>(b.begin(), b.end() - 1), pointeur::kLongueur},
      {"nature_10", fenetre({{1, 10}}), pointeur::kNatureInconnue},
      {"numeros_egaux", fenetre({{5, 0}, {5, 0}}), pointeur::kNonCroissants},
      {"numeros_decroissants", fenetre({{5, 0}, {4, 0}}), pointeur::kNonCroissants},
      {"ecart_32768", fenetre({{0, 0}, {32768, 0}}), pointeur::kNonCroissants},
  };
  for (const auto& c : cas) {
    // Presetting -1 proves that a refused window sets the count to 0, so a caller looping up to n
    // plays nothing.
    n = -1;
    EXPECT_EQ(pointeur::lireFenetrePointeur(c.corps.data(), c.corps.size(), o, n), c.attendu)
        << c.nom;
    EXPECT_EQ(n, 0) << c.nom;
  }
  EXPECT_STREQ(pointeur::raisonDuRefus(3), "numeros non croissants");
  // A code outside the known ones still gets a text and not a null pointer.
  EXPECT_STREQ(pointeur::raisonDuRefus(77), "inconnue");
}

TEST(Pointeur, ScreenChoiceAndWheelReaders) {
  std::vector<std::uint8_t> m(16, 0);
  // Byte 13 is the screen and bytes 14 and 15 hold the number, low byte first. A body longer than
  // 16 bytes is accepted, and one of 15 is refused.
  m[12] = 6;
  m[13] = 2;
  m[14] = 0x34;
  m[15] = 0x12;
  EXPECT_EQ(pointeur::lireChoixEcran(m), (pointeur::ChoixEcran{2, 0x1234}));
  m.push_back(9);
  EXPECT_TRUE(pointeur::lireChoixEcran(m));
  m.resize(15);
  EXPECT_FALSE(pointeur::lireChoixEcran(m));
  std::vector<std::uint8_t> w(21, 0);
  w[12] = 3;
  w[13] = 2;
  // Two bytes of 0xFF read as -1, so the wheel value is signed. Changing byte 12 from 3 to 6 is
  // enough to have the body refused.
  w[15] = 0xFF;
  w[16] = 0xFF;
  EXPECT_EQ(pointeur::lireMolette(w), (pointeur::Molette{2, -1}));
  w[12] = 6;
  EXPECT_FALSE(pointeur::lireMolette(w));
}

// The result is an offset within the target screen, which is why the origin -1280, -200 does not
// show in it. Proportion takes 960 of 1920 to 640 of 1280, and the last pixel to the last pixel.
TEST(Pointeur, CarryingBetweenScreens) {
  const pointeur::Ecran a{1, 0, 0, 1920, 1080}, b{2, -1280, -200, 1280, 1024},
      vide{3, 0, 0, 0, 100};
  std::int32_t x = -1, y = -1;
  pointeur::reporter(0, 0, a, b, x, y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  pointeur::reporter(1919, 1079, a, b, x, y);
  EXPECT_EQ(x, 1279);
  EXPECT_EQ(y, 1023);
  pointeur::reporter(960, 540, a, b, x, y);
  EXPECT_EQ(x, 640);
  EXPECT_EQ(y, 512);
  // A point outside the source goes to the nearest edge: last column, first row.
  pointeur::reporter(5000, -7, a, b, x, y);
  EXPECT_EQ(x, 1279);
  EXPECT_EQ(y, 0);
  // A source without width gives no proportion, so the centre of the target is used. A target
  // without width gives 0, 0.
  pointeur::reporter(5, 5, vide, b, x, y);
  EXPECT_EQ(x, 640);
  EXPECT_EQ(y, 512);
  pointeur::reporter(5, 5, a, vide, x, y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
}

TEST(Pointeur, TallyOfNumbers) {
  pointeur::Releve r;
  for (std::uint16_t n : {5, 6, 7, 7, 8, 9, 7, 12, 10, 10, 65000}) r.arrive(n);
  // 7 twice (again at once, then from the window), 10 late then twice,
  // gap 10..11 counted at 12, then 65000 older than 12 by far.
  EXPECT_EQ(r.recus(), 11u);
  EXPECT_EQ(r.recusDeuxFois(), 3u);
  EXPECT_EQ(r.apresPlusRecent(), 2u);
  // Numbers 10 and 11 are counted missing when 12 arrives, and the late arrival of 10 does not
  // take it back.
  EXPECT_EQ(r.jamaisRecus(), 2u);
  EXPECT_EQ(r.plusLongueSuite(), 2u);
  // Each take returns what was added since the previous one, while the running totals stay as they
  // are.
  EXPECT_EQ(r.prendreRecusDeuxFois(), 3u);
  EXPECT_EQ(r.prendreRecusDeuxFois(), 0u);
  EXPECT_EQ(r.prendreJamaisRecus(), 2u);
  r.lectureSeule(true);
  // An order that arrives in read-only mode counts as received but opens no gap. With 200 and 202
  // that makes 14 received, and 201 is the single new missing number.
  r.arrive(100);
  r.lectureSeule(false);
  r.arrive(200);  // the first newer number after a pause counts no gap
  r.arrive(202);
  EXPECT_EQ(r.jamaisRecus(), 3u);
  EXPECT_EQ(r.ligne(),
            "pointeur: 14 ordre(s) recu(s), 0 applique(s) ; 3 recu(s) une seconde fois, 2 "
            "arrive(s) apres un plus recent ; 3 numero(s) jamais recu(s) avant un plus recent, au "
            "plus 2 d'affilee");
  // Wrap-around and a jump past the window.
  pointeur::Releve w;
  w.arrive(65535);
  w.arrive(0);
  w.arrive(65535);
  EXPECT_EQ(w.recusDeuxFois(), 1u);
  // From 0 to 3000 the numbers 1 to 2999 are missing.
  w.arrive(3000);
  w.arrive(1000);  // 2000 back: outside the window, late
  EXPECT_EQ(w.apresPlusRecent(), 1u);
  EXPECT_EQ(w.jamaisRecus(), 2999u);
}

}  // namespace
