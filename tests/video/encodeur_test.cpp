/*
 * Exercises the encoder code that needs no real encoder: the answers of the base interface, the
 * names given to enum values, the histogram buckets, the arithmetic on counter sets and the image
 * hash. Each test builds its own values and leaves nothing for the next, so their order is free.
 * The counter test predicts buckets by dividing a sample by the bucket width, the rule that the
 * histogram test checks at its edges. The hash buffers come from a fixed seed, so a failure can be
 * repeated.
 */
#include "video/encodeur.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>


namespace {

using agent::ChaineEncodage;
using agent::FormatVideo;

// An encoder that provides only what has no default.
class EncodeurMinimal final : public agent::EncodeurVideo {
 public:
  bool reconfigurer(int, int) override { return true; }
  bool cadenceAChaud() const override { return true; }
  bool encoder(video::Texture*, const agent::SurSortie&, const agent::SurRemise&) override {
    return false;
  }
  bool imagePreparee() const override { return false; }
  agent::Empreinte empreinteDeLaDerniere() override { return {}; }
  void trameRefusee() override {}
  bool recupererSorties(const agent::SurSortie&) override { return false; }
  void forcerIdr() override {}
  ChaineEncodage chaine() const override { return ChaineEncodage::logiciel; }
  agent::CompteursEncodeur compteurs() const override { return {}; }
  agent::AttenteTravail travailEnAttente() override { return {}; }
};

// EncodeurMinimal overrides none of the methods called here, so the answers come from the base
// class. An encoder that says nothing about invalidation, long references or ceilings must be
// taken as unable to do them.
TEST(Encodeur, LesDefautsDisentNonPrisEnCharge) {
  EncodeurMinimal e;
  agent::EncodeurVideo& v = e;
  EXPECT_FALSE(v.reduitLaTrame());
  EXPECT_EQ(v.cederPreparation(), nullptr);
  EXPECT_EQ(v.format(), FormatVideo::h264);
  EXPECT_EQ(v.capacitesReprise(), agent::CapacitesReprise{});
  EXPECT_FALSE(v.invalider(12));
  EXPECT_FALSE(v.reprendreSurReferenceLongue());
  EXPECT_FALSE(v.plafond().actif);
  EXPECT_EQ(v.plafond(), plafond_image::Plafond{});
  EXPECT_FALSE(v.reposerPlafond(plafond_image::Unite::octets));
  EXPECT_EQ(v.retenirPlafond(plafond_image::Verdict::nonTenu), plafond_image::Decision{});
}

TEST(Encodeur, NomsDesChainesEtDesFormats) {
  // Plain integers pin the numeric value of each enumerator as well as its name. The values just
  // past the end and below zero check that an unknown number still gives a printable string.
  const std::pair<int, const char*> chaines[] = {
      {0, "aucune"}, {1, "nvenc"}, {2, "materiel"}, {3, "logiciel"}, {4, "inconnue"}, {-1, "inconnue"}};
  for (auto [v, t] : chaines) EXPECT_STREQ(agent::codeChaine(static_cast<ChaineEncodage>(v)), t);
  const std::pair<int, const char*> formats[] = {{0, "h264"}, {1, "h265"}, {2, "inconnu"}, {-5, "inconnu"}};
  for (auto [v, t] : formats) EXPECT_STREQ(agent::codeFormat(static_cast<FormatVideo>(v)), t);
}

TEST(Encodeur, HistogrammeCasesAuxBords) {
  mesures_video::Histogramme<100, 500> h;
  // Buckets are 100 wide and numbered from 0: 99 / 100 gives 0 and 49999 / 100 gives 499. From
  // 50000 on, samples share the extra bucket 500.
  const std::pair<std::uint64_t, std::size_t> cas[] = {
      {0, 0}, {99, 0}, {100, 1}, {49999, 499}, {50000, 500}, {10000000, 500}};
  std::uint64_t total = 0;
  for (auto [d, c] : cas) {
    // Read before adding, because buckets 0 and 500 both receive two samples and a fixed expected
    // count of 1 would fail on the second.
    const auto avant = h.cases[c];
    h.ajouter(d);
    total += d;
    EXPECT_EQ(h.cases[c], avant + 1) << d;
  }
  EXPECT_EQ(h.nombre, 6u);
  EXPECT_EQ(h.totalUs, total);
  mesures_video::Histogramme<1000, 250> g;
  g.ajouter(250000);
  g.ajouter(249999);
  EXPECT_EQ(g.cases[250], 1u);
  EXPECT_EQ(g.cases[249], 1u);
}

// The plain counters all get different offsets, so an operator that skips a field or mixes two of
// them gives a wrong number.
agent::CompteursEncodeur compteursDistincts(std::uint64_t base) {
  agent::CompteursEncodeur c;
  c.entrees = base + 1;
  c.sorties = base + 2;
  c.enRetard = base + 3;
  c.refusees = base + 4;
  c.erreurs = base + 5;
  c.descenteUs = base + 6;
  c.preparationUs = base + 7;
  c.mesurees.ajouter(base * 10 + 150);
  c.illisibles = base + 8;
  c.nonLues = base + 9;
  c.constats.ajouter(base * 1000 + 2500);
  c.constatsNonLus = base + 10;
  c.anneauPlein = base + 11;
  return c;
}

TEST(Encodeur, CompteursAjoutesEtRetranchesChampParChamp) {
  const auto a = compteursDistincts(3);
  const auto b = compteursDistincts(40);
  EXPECT_EQ(a - a, agent::CompteursEncodeur{});
  const auto s = a + b;
  EXPECT_EQ(s.entrees, 4u + 41u);
  EXPECT_EQ(s.anneauPlein, 14u + 51u);
  EXPECT_EQ(s.constatsNonLus, 13u + 50u);
  EXPECT_EQ(s.mesurees.nombre, 2u);
  EXPECT_EQ(s.mesurees.cases[1], 1u);   // 180 us
  EXPECT_EQ(s.mesurees.cases[5], 1u);   // 550 us
  // The samples are 3 * 1000 + 2500 = 5500 and 40 * 1000 + 2500 = 42500, hence buckets 5 and 42.
  EXPECT_EQ(s.constats.cases[5], 1u);
  EXPECT_EQ(s.constats.cases[42], 1u);
  EXPECT_EQ(s - b, a);
  EXPECT_EQ(s - a, b);
  // A later reading minus an earlier one of a growing counter set.
  auto plus = a;
  plus.mesurees.ajouter(20);
  plus.erreurs += 2;
  const auto d = plus - a;
  EXPECT_EQ(d.erreurs, 2u);
  EXPECT_EQ(d.mesurees.nombre, 1u);
  EXPECT_EQ(d.mesurees.cases[0], 1u);
  EXPECT_EQ(d.mesurees.totalUs, 20u);
  EXPECT_EQ(d.entrees, 0u);
}

TEST(Encodeur, EmpreinteIgnoreLeRembourrageEtVoitChaqueOctet) {
  std::mt19937 rng(4);
  // 3 pixels a row: 12 bytes, one whole word and a partial one.
  const std::uint32_t l = 3, h = 5, octets = l * 4;
  // The pitch is 16 bytes for 12 bytes of pixels, which leaves 4 bytes of padding at the end of
  // each row.
  std::vector<std::uint8_t> a(h * 16), b(h * 16);
  for (auto& o : a) o = static_cast<std::uint8_t>(rng());
  b = a;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = octets; x < 16; ++x) b[y * 16 + x] ^= 0xFF;
  const auto ha = agent::empreinte::hacherImage(a.data(), 16, l, h, octets);
  EXPECT_EQ(agent::empreinte::hacherImage(b.data(), 16, l, h, octets), ha);
  // The first byte, the last pixel byte of the first row, which sits in the partial word, and a
  // byte of the last row.
  for (std::size_t i : {std::size_t{0}, std::size_t{11}, std::size_t{4 * 16 + 9}}) {
    auto c = a;
    c[i] ^= 1;
    EXPECT_NE(agent::empreinte::hacherImage(c.data(), 16, l, h, octets), ha) << i;
  }
  // The partial word carries its length: trailing zero bytes still count.
  std::vector<std::uint8_t> z(16, 0);
  EXPECT_NE(agent::empreinte::hacherImage(z.data(), 16, 3, 1, 12),
            agent::empreinte::hacherImage(z.data(), 16, 3, 1, 11));
  // The bytes read are the same and just the width argument changes, so the dimensions must enter
  // the hash too.
  EXPECT_NE(agent::empreinte::hacherImage(a.data(), 16, l, h, octets),
            agent::empreinte::hacherImage(a.data(), 16, l + 1, h, octets));

  // NV12: luma and chroma planes both enter.
  std::vector<std::uint8_t> nv(6 * 4 * 3 / 2, 9);
  const auto n0 = agent::empreinte::hacherNv12(nv.data(), nv.data() + 24, 6, 6, 4);
  // The luma plane takes 6 * 4 = 24 bytes, so this changes a chroma byte and leaves the luma as it
  // was.
  nv[24 + 5] = 10;
  EXPECT_NE(agent::empreinte::hacherNv12(nv.data(), nv.data() + 24, 6, 6, 4), n0);
}

}  // namespace
