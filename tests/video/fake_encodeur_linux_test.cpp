// The fake encoder the session's tests drive (Linux: it reads the stand-in
// capture's CPU textures).
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "fake_encodeur.h"
#include "video/texture_linux.h"

namespace {

using agent::FormatVideo;

// Keeps what an encoder delivers: unites[i] and infos[i] belong to the same output. The bytes are
// copied during the callback, so checks made later do not depend on the encoder's buffer. The
// callback holds a pointer to this object, which must stay in place while the encoder may call it.
struct Recu {
  std::vector<std::vector<std::uint8_t>> unites;
  std::vector<agent::InfoSortie> infos;
  agent::SurSortie rappel() {
    return [this](const std::uint8_t* o, std::size_t n, const agent::InfoSortie& i) {
      unites.emplace_back(o, o + n);
      infos.push_back(i);
    };
  }
};

// A repeatable pattern, modulo 256, that varies with the seed. The dimensions must be set first,
// since the loop runs over the pixel buffer they size.
video::Texture texture(int l, int h, std::uint8_t graine) {
  video::Texture t;
  video::dimensionner(t, l, h);
  for (std::size_t i = 0; i < t.pixels.size(); ++i)
    t.pixels[i] = static_cast<std::uint8_t>(i * 7 + graine);
  return t;
}

TEST(FakeEncodeur, UnitesAnnexBValidesDesDeuxFormats) {
  struct Cas {
    FormatVideo f;
    bool cle;
    std::size_t taille;
    std::vector<int> types;
  };
  // The expected types are the NAL unit types of each standard. An H.264 key picture carries SPS
  // 7, PPS 8 and IDR slice 5; an H.265 one carries VPS 32, SPS 33, PPS 34 and IDR slice 19. Type 1
  // is an ordinary slice in both.
  const Cas cas[] = {
      {FormatVideo::h264, true, 500, {7, 8, 5}},
      {FormatVideo::h264, false, 90, {1}},
      {FormatVideo::h265, true, 800, {32, 33, 34, 19}},
      {FormatVideo::h265, false, 64, {1}},
  };
  for (const Cas& c : cas) {
    const auto u = test::uniteAnnexB(c.f, c.cle, 17, c.taille);
    EXPECT_EQ(u.size(), c.taille);
    EXPECT_EQ(test::estImageCle(c.f, u.data(), u.size()), c.cle);
    std::vector<int> types;
    // Stopping at i + 3 keeps the header byte inside the unit. A four-byte start code is found
    // through its last three bytes. The scan covers the filler as well, so a start code formed
    // there by accident would add a type and fail the comparison.
    for (std::size_t i = 0; i + 3 < u.size(); ++i) {
      if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1) {
        const std::uint8_t h = u[i + 3];
        // H.265 keeps the type in six bits above the lowest one, H.264 in the low five bits: 0x26
        // >> 1 gives 19, and 0x65 & 0x1F gives 5.
        types.push_back(c.f == FormatVideo::h265 ? (h >> 1) & 0x3F : h & 0x1F);
      }
    }
    EXPECT_EQ(types, c.types);
  }
  // Smaller than the headers: the smallest valid unit instead.
  const auto petit = test::uniteAnnexB(FormatVideo::h264, true, 1, 3);
  EXPECT_TRUE(test::estImageCle(FormatVideo::h264, petit.data(), petit.size()));
}

TEST(FakeEncodeur, SynchroneLivreDansLAppelAvecOrdreEtHorodatage) {
  test::FakeEncodeur e;
  Recu r;
  auto t = texture(8, 4, 1);
  int remis = 0;
  // The first picture is a key picture and counts as the answer to an order, although forcerIdr
  // has not been called.
  ASSERT_TRUE(e.encoder(&t, r.rappel(), [&] { ++remis; }));
  ASSERT_EQ(r.unites.size(), 1u);
  EXPECT_TRUE(test::estImageCle(FormatVideo::h264, r.unites[0].data(), r.unites[0].size()));
  EXPECT_TRUE(r.infos[0].reponseALOrdre);
  EXPECT_EQ(r.infos[0].horodatage, 1u);
  EXPECT_FALSE(r.infos[0].enRetard);
  EXPECT_EQ(remis, 1);
  ASSERT_TRUE(e.encoder(&t, r.rappel(), {}));
  EXPECT_FALSE(test::estImageCle(FormatVideo::h264, r.unites[1].data(), r.unites[1].size()));
  EXPECT_FALSE(r.infos[1].reponseALOrdre);
  EXPECT_EQ(r.infos[1].horodatage, 2u);
  e.forcerIdr();
  // A null texture encodes the kept picture again, and the pending order still applies to it.
  ASSERT_TRUE(e.encoder(nullptr, r.rappel(), {}));
  EXPECT_TRUE(test::estImageCle(FormatVideo::h264, r.unites[2].data(), r.unites[2].size()));
  EXPECT_TRUE(r.infos[2].reponseALOrdre);
  const auto c = e.compteurs();
  EXPECT_EQ(c.entrees, 3u);
  EXPECT_EQ(c.sorties, 3u);
  EXPECT_EQ(c.refusees, 0u);
}

TEST(FakeEncodeur, AsynchroneSortEnRetardDansUnAppelSuivant) {
  test::FakeEncodeur::Reglages reg;
  reg.mode = test::FakeEncodeur::Mode::asynchrone;
  // With a delay of 2, the call to encoder delivers nothing, the first recupererSorties returns
  // false and the second returns true with the unit, marked late.
  reg.retard = 2;
  reg.format = FormatVideo::h265;
  test::FakeEncodeur e(reg);
  Recu r;
  auto t = texture(4, 2, 3);
  ASSERT_TRUE(e.encoder(&t, r.rappel(), {}));
  EXPECT_TRUE(r.unites.empty());
  EXPECT_FALSE(e.recupererSorties(r.rappel()));
  EXPECT_TRUE(e.recupererSorties(r.rappel()));
  ASSERT_EQ(r.unites.size(), 1u);
  EXPECT_TRUE(r.infos[0].enRetard);
  EXPECT_TRUE(test::estImageCle(FormatVideo::h265, r.unites[0].data(), r.unites[0].size()));
  EXPECT_EQ(e.compteurs().enRetard, 1u);
  EXPECT_EQ(e.compteurs().sorties, 1u);
}

// One encoder runs through all the steps, so the indices into r count the outputs delivered since
// the start. A refused or lost picture adds no entry, and inserting a successful encode shifts the
// indices after it.
TEST(FakeEncodeur, MauvaisComportementsCommandes) {
  test::FakeEncodeur::Reglages reg;
  reg.capacites = {true, true, true};
  reg.format = FormatVideo::h265;
  reg.marqueToutesLes = 3;
  test::FakeEncodeur e(reg);
  Recu r;
  auto t = texture(4, 2, 5);
  e.premiereSortieOrdinaire = true;
  ASSERT_TRUE(e.encoder(&t, r.rappel(), {}));
  EXPECT_TRUE(r.infos[0].reponseALOrdre);
  EXPECT_FALSE(test::estImageCle(FormatVideo::h265, r.unites[0].data(), r.unites[0].size()));
  // With a mark every 3 outputs, the first one is marked, then the fourth, which infos[3] confirms
  // below.
  EXPECT_TRUE(r.infos[0].referenceLongue);

  // An IDR order answered by an ordinary picture.
  e.ignorerIdr = true;
  e.forcerIdr();
  ASSERT_TRUE(e.encoder(&t, r.rappel(), {}));
  EXPECT_TRUE(r.infos[1].reponseALOrdre);
  EXPECT_FALSE(test::estImageCle(FormatVideo::h265, r.unites[1].data(), r.unites[1].size()));

  // A refused picture keeps the order for the next one.
  e.ignorerIdr = false;
  e.forcerIdr();
  e.refuserProchaines = 1;
  EXPECT_FALSE(e.encoder(&t, r.rappel(), {}));
  ASSERT_TRUE(e.encoder(&t, r.rappel(), {}));
  // Index 2 is the picture after the refusal: the refused call delivered nothing and did not use
  // up the order.
  EXPECT_TRUE(test::estImageCle(FormatVideo::h265, r.unites[2].data(), r.unites[2].size()));
  EXPECT_EQ(e.compteurs().refusees, 1u);

  // Invalidation, then a recovery from the long-term reference, then one not held.
  EXPECT_FALSE(e.invalider(0));
  EXPECT_FALSE(e.invalider(99));
  // Three pictures have come out by now: 0 and 99 are refused, 3 is accepted, and the effect shows
  // on the next output.
  EXPECT_TRUE(e.invalider(3));
  ASSERT_TRUE(e.encoder(&t, r.rappel(), {}));
  EXPECT_TRUE(r.infos[3].apresInvalidation);
  EXPECT_TRUE(r.infos[3].referenceLongue);
  EXPECT_TRUE(e.reprendreSurReferenceLongue());
  ASSERT_TRUE(e.encoder(&t, r.rappel(), {}));
  EXPECT_TRUE(r.infos[4].apresInvalidation);
  e.repriseLongueNonTenue = true;
  // The request is still accepted here. The failure appears later, on the output, which carries
  // repriseNonTenue instead of apresInvalidation, so a caller cannot rely on the return value
  // alone.
  EXPECT_TRUE(e.reprendreSurReferenceLongue());
  ASSERT_TRUE(e.encoder(&t, r.rappel(), {}));
  EXPECT_TRUE(r.infos[5].repriseNonTenue);
  EXPECT_FALSE(r.infos[5].apresInvalidation);
  e.refuserRepriseLongue = true;
  EXPECT_FALSE(e.reprendreSurReferenceLongue());

  // Reconfiguration refusals.
  EXPECT_TRUE(e.reconfigurer(30, 2000));
  // This refuses a change of rate, while a new bitrate at the current 30 still passes.
  e.refuserCadence = true;
  EXPECT_FALSE(e.reconfigurer(60, 2000));
  EXPECT_TRUE(e.reconfigurer(30, 1000));
  EXPECT_EQ(e.kbps(), 1000);
  e.refuserReconfigurer = true;
  EXPECT_FALSE(e.reconfigurer(30, 500));
  // Four calls were made and two of them refused, so refused requests are recorded too.
  EXPECT_EQ(e.reconfigurations.size(), 4u);

  // A picture whose unit never comes out, and sizes chosen per unit.
  e.perdreProchainesSorties = 1;
  // The lost unit uses up the first size, 5000, so the next one comes out with 12501 bytes.
  e.taillesSuivantes = {5000, 12501};
  const auto avant = r.unites.size();
  ASSERT_TRUE(e.encoder(&t, r.rappel(), {}));
  EXPECT_EQ(r.unites.size(), avant);
  ASSERT_TRUE(e.encoder(&t, r.rappel(), {}));
  EXPECT_EQ(r.unites.back().size(), 12501u);
  // The lost picture was accepted and counts as an input without an output. The picture refused
  // earlier counts in neither.
  EXPECT_EQ(e.compteurs().entrees, e.compteurs().sorties + 1);
}

TEST(FakeEncodeur, EmpreinteReelleDeLImageGardee) {
  test::FakeEncodeur e;
  Recu r;
  auto t = texture(5, 3, 9);
  t.pas = 5 * 4 + 12;  // a padded pitch: the padding must not enter
  // Three rows at the new pitch of 32 need 96 bytes, and the buffer must hold them before the
  // encoder reads it.
  t.pixels.resize(static_cast<std::size_t>(t.pas) * 3, 0xCC);
  EXPECT_FALSE(e.empreinteDeLaDerniere().connue);
  bool rendu = false;
  // The frame is given back during the call, so the fingerprint asked for afterwards has to come
  // from what the encoder kept.
  ASSERT_TRUE(e.encoder(&t, r.rappel(), [&] {
    rendu = true;
    t.empoisonnee = true;  // the capture owns the frame again
  }));
  EXPECT_TRUE(rendu);
  const auto emp = e.empreinteDeLaDerniere();
  ASSERT_TRUE(emp.connue);
  std::vector<std::uint8_t> serre;
  // Rebuilds the picture without padding, taking 20 bytes out of each 32. Its hash at pitch 20
  // must equal the encoder's.
  for (int y = 0; y < 3; ++y)
    serre.insert(serre.end(), t.pixels.begin() + y * t.pas, t.pixels.begin() + y * t.pas + 20);
  EXPECT_EQ(emp.valeur, agent::empreinte::hacherImage(serre.data(), 20, 5, 3, 20));
  // The kept copy is encoded again although the frame went back.
  EXPECT_TRUE(e.encoder(nullptr, r.rappel(), {}));
  // Encoding a frame already given back is the caller's fault.
  EXPECT_THROW(e.encoder(&t, r.rappel(), {}), std::logic_error);
  // Refusing the frame drops the kept picture, so a null texture has nothing left to encode and
  // the call fails.
  e.trameRefusee();
  EXPECT_FALSE(e.imagePreparee());
  EXPECT_FALSE(e.encoder(nullptr, r.rappel(), {}));
}

}  // namespace

namespace {

// A long random drive through the interface, as a session would give it,
// with misbehaviours switched on and off: the counters, the units and the
// flags must stay consistent with one another whatever happens.
TEST(FakeEncodeur, ResteCoherentSousUnePiloteAleatoire) {
  for (auto mode : {test::FakeEncodeur::Mode::synchrone, test::FakeEncodeur::Mode::asynchrone}) {
    for (auto format : {FormatVideo::h264, FormatVideo::h265}) {
      test::FakeEncodeur::Reglages reg;
      reg.mode = mode;
      reg.format = format;
      reg.retard = 2;
      reg.capacites = {true, true, format == FormatVideo::h265};
      reg.marqueToutesLes = 5;
      test::FakeEncodeur e(reg);
      // The four combinations get seeds 0 to 3, for instance 3 for synchronous H.265, so each run
      // replays the same sequence.
      std::mt19937 rng(static_cast<unsigned>(mode == test::FakeEncodeur::Mode::synchrone) * 2 +
                       (format == FormatVideo::h265));
      auto t = texture(6, 4, 2);
      std::uint64_t recues = 0, perdues = 0, refusees = 0;
      std::uint64_t dernierHorodatage = 0;
      agent::SurSortie rappel = [&](const std::uint8_t* o, std::size_t n,
                                    const agent::InfoSortie& i) {
        ++recues;
        // The encoder must record an output before it calls back, otherwise back() would describe
        // the previous one or read an empty list.
        const auto& s = e.sorties.back();
        EXPECT_EQ(s.octets.size(), n);
        EXPECT_EQ(test::estImageCle(format, o, n), s.cle);
        // Timestamps may skip numbers when pictures are lost, but they must keep rising.
        EXPECT_GT(i.horodatage, dernierHorodatage);
        dernierHorodatage = i.horodatage;
      };
      for (int pas = 0; pas < 400; ++pas) {
        // Values 5 to 7 reach the default case, so three draws in eight encode a picture. The
        // misbehaviours set by the other cases wait for a later encode.
        switch (rng() % 8) {
          case 0: e.forcerIdr(); break;
          case 1: e.ignorerIdr = !e.ignorerIdr; break;
          case 2: e.recupererSorties(rappel); break;
          case 3:
            // Each of the three outcomes has one chance in three, since the second draw splits the
            // remaining two thirds in half.
            if (rng() % 3 == 0) e.refuserProchaines = 1;
            else if (rng() % 2 == 0) e.perdreProchainesSorties = 1;
            else e.cleSpontaneeProchaine = true;
            break;
          // The number may belong to a picture not yet encoded. The answer is ignored, as just the
          // consistency afterwards matters.
          case 4: e.invalider(1 + rng() % 50); break;
          default: {
            video::Texture* image = rng() % 4 == 0 ? nullptr : &t;
            // Nothing to encode again before a first image is kept.
            const bool refus = (image == nullptr && !e.imagePreparee()) || e.refuserProchaines > 0;
            // Worked out before the call, because encoding uses up these settings. A refusal comes
            // first and leaves the pending loss for the next accepted picture.
            const bool perte = e.perdreProchainesSorties > 0 && !refus;
            const bool pris = e.encoder(image, rappel, {});
            EXPECT_EQ(pris, !refus);
            refusees += refus;
            perdues += perte && pris;
          }
        }
      }
      const auto c = e.compteurs();
      EXPECT_EQ(c.sorties, recues);
      EXPECT_EQ(c.refusees, refusees);
      // An accepted picture has come out, been lost or is still waiting. Asynchronous runs can end
      // with some waiting, so the sum needs all three terms.
      EXPECT_EQ(c.entrees, c.sorties + perdues + e.enAttenteDeSortie());
      EXPECT_EQ(e.sorties.size(), recues);
      if (mode == test::FakeEncodeur::Mode::synchrone) {
        EXPECT_EQ(e.enAttenteDeSortie(), 0u);
        EXPECT_EQ(c.enRetard, 0u);
      }
    }
  }
}

}  // namespace
