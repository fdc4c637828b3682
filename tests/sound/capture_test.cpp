/*
 * Checks the sound capture from the bottom up: the judgement of a mixer format, the mix down to
 * mono, the cutting into blocks of 480 samples with their times, then the whole capture over a
 * scripted source. Banc holds that source's shared state, so a test queues packets, flags and
 * clock steps, calls ouvrir, then tourner, and reads back the blocks and counters. Times are in
 * units of 100 ns: a block of 480 samples at 48 kHz lasts 10 ms, or 100'000. Logged lines are
 * counted from the moment a JournalDepuis is built, so it is built before the calls it watches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/journal_agent.h"
#include "faux_son.h"
#include "sound/capture_audio.h"
#include "fake_session_entourage.h"
#include "support.h"

namespace {

using test_son::Etape;
using test_son::format;

using test::JournalDepuis;

TEST(FormatMelange, AcceptsFloatAndPcm16WithinRatesAndRefusesTheRest) {
  // Builds a 0xFFFE format whose real encoding sits in data1. With baseGuid false, data3 is off by
  // one, so the identifier no longer belongs to the known family even though data1 is valid. A cb
  // of 21 is one byte short of the 22 that the extension needs.
  auto extensible = [](std::uint32_t data1, std::uint16_t bits, bool baseGuid, std::uint16_t cb = 22) {
    audio::FormatMelange f = format(0xFFFE, bits, 48000, 2);
    f.tailleExtension = cb;
    f.data1 = data1;
    f.data3 = baseGuid ? 0x0010 : 0x0011;
    const std::uint8_t d4[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::memcpy(f.data4, d4, 8);
    return f;
  };
  struct Cas {
    const char* nom;
    audio::FormatMelange f;
    bool accepte;
    audio::FormatEchantillon format;
    // Zero for plain tags and for refusals; an accepted extensible format reports its data1 here.
    std::uint16_t sousFormat;
  } cas[] = {
      {"float 32", format(3, 32, 48000, 2), true, audio::FormatEchantillon::flottant32, 0},
      {"pcm 16", format(1, 16, 44100, 1), true, audio::FormatEchantillon::entier16, 0},
      {"extensible pcm 16", extensible(1, 16, true), true, audio::FormatEchantillon::entier16, 1},
      {"extensible float", extensible(3, 32, true), true, audio::FormatEchantillon::flottant32, 3},
      {"extensible odd guid", extensible(1, 16, false), false, {}, 0},
      {"extensible short", extensible(1, 16, true, 21), false, {}, 0},
      {"pcm 24", format(1, 24, 48000, 2), false, {}, 0},
      {"float 64", format(3, 64, 48000, 2), false, {}, 0},
      {"no channels", format(3, 32, 48000, 0), false, {}, 0},
      {"7999 Hz", format(3, 32, 7999, 2), false, {}, 0},
      {"8000 Hz", format(3, 32, 8000, 2), true, audio::FormatEchantillon::flottant32, 0},
      {"384000 Hz", format(3, 32, 384000, 2), true, audio::FormatEchantillon::flottant32, 0},
      {"384001 Hz", format(3, 32, 384001, 2), false, {}, 0},
  };
  for (const Cas& c : cas) {
    const audio::JugementFormat j = audio::jugerFormat(c.f);
    EXPECT_EQ(j.accepte, c.accepte) << c.nom;
    EXPECT_EQ(j.sousFormat, c.sousFormat) << c.nom;
    // Refused rows carry an empty placeholder as format, so it is compared on accepted rows alone.
    if (c.accepte) {
      EXPECT_EQ(j.format, c.format) << c.nom;
    }
  }
}

// The same vector m receives each mix. Comparing it whole shows that a call replaces the earlier
// content instead of adding to it.
TEST(MelangeMono, AveragesChannelsOfFloatAndPcm16) {
  std::vector<float> m;
  // 1, 2 and 6 channels, two frames each.
  const std::vector<float> f1{0.5f, -0.25f};
  audio::melangerEnMono(test_son::flottants(f1).data(), 2, 1, audio::FormatEchantillon::flottant32, m);
  EXPECT_EQ(m, (std::vector<float>{0.5f, -0.25f}));
  const std::vector<float> f2{1.0f, 0.0f, -0.5f, -0.5f};
  audio::melangerEnMono(test_son::flottants(f2).data(), 2, 2, audio::FormatEchantillon::flottant32, m);
  EXPECT_EQ(m, (std::vector<float>{0.5f, -0.5f}));
  // The second frame has a single channel at 0.6, so its mean over six is 0.1: silent channels
  // count in the divisor.
  const std::vector<float> f6{0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0, 0, 0, 0, 0};
  audio::melangerEnMono(test_son::flottants(f6).data(), 2, 6, audio::FormatEchantillon::flottant32, m);
  EXPECT_NEAR(m[0], 0.6f, 1e-6);
  EXPECT_NEAR(m[1], 0.1f, 1e-6);

  // Integers are divided by 32768, so -32768 gives exactly -1.0 and 16384 gives 0.5.
  const std::vector<std::int16_t> e1{16384, -32768};
  audio::melangerEnMono(test_son::entiers(e1).data(), 2, 1, audio::FormatEchantillon::entier16, m);
  EXPECT_EQ(m, (std::vector<float>{0.5f, -1.0f}));
  // The first frame sums to -1, and its mean is -0.5 before scaling. An integer division would
  // lose that half and give 0, which the 1e-9 tolerance would catch.
  const std::vector<std::int16_t> e2{32767, -32768, 8192, 8192};
  audio::melangerEnMono(test_son::entiers(e2).data(), 2, 2, audio::FormatEchantillon::entier16, m);
  EXPECT_NEAR(m[0], -0.5f / 32768, 1e-9);
  EXPECT_FLOAT_EQ(m[1], 0.25f);
  std::vector<std::int16_t> e6(12, 0);
  for (int c = 0; c < 6; ++c) e6[c] = 6000;
  audio::melangerEnMono(test_son::entiers(e6).data(), 2, 6, audio::FormatEchantillon::entier16, m);
  EXPECT_FLOAT_EQ(m[0], 6000.0f / 32768);
  EXPECT_FLOAT_EQ(m[1], 0.0f);
  // Unaligned data is read as well.
  std::vector<std::uint8_t> decale(1 + 8);
  const float v[2] = {0.25f, 0.75f};
  // Starting one byte into the buffer puts the floats off their natural alignment, as raw packet
  // bytes may be.
  std::memcpy(decale.data() + 1, v, 8);
  audio::melangerEnMono(decale.data() + 1, 1, 2, audio::FormatEchantillon::flottant32, m);
  EXPECT_FLOAT_EQ(m[0], 0.5f);
}

TEST(Assembleur, ConvertsClampsAndNeverGivesMinus32768) {
  struct Cas {
    float x;
    std::int16_t v;
  } cas[] = {{1.0f, 32767}, {-1.0f, -32767}, {1.5f, 32767}, {-7.0f, -32767}, {0.5f, 16383},
             {-0.5f, -16383}, {0.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Cas& c : cas) EXPECT_EQ(audio::versEntier16(c.x), c.v) << c.x;
}

// One block as received: its own copy of the samples, since the tests read them after the callback
// has returned, and the time of its first sample.
struct Bloc {
  std::vector<std::int16_t> s;
  std::int64_t t;
};

TEST(Assembleur, StampsBlocksFromTheAnchorAndEndsARunWithSilence) {
  audio::Assembleur a;
  std::vector<Bloc> blocs;
  const audio::RappelBloc r = [&](const std::int16_t* s, std::int64_t t) {
    blocs.push_back({std::vector<std::int16_t>(s, s + 480), t});
  };
  a.ancrer(1'000'000);
  // 1060 samples make two full blocks and leave 100 waiting, which nombre reports.
  for (int i = 0; i < 480 * 2 + 100; ++i) a.ajouter(0.5f, r);
  ASSERT_EQ(blocs.size(), 2u);
  EXPECT_EQ(blocs[0].t, 1'000'000);
  EXPECT_EQ(blocs[1].t, 1'100'000);
  EXPECT_EQ(a.nombre(), 100u);
  // Ending the run emits two blocks: the 100 waiting samples padded with 380 zeros, then a full
  // block of zeros. Indices 99 and 100 below are the two sides of the padding's edge.
  a.taire(r);
  ASSERT_EQ(blocs.size(), 4u);
  EXPECT_EQ(blocs[2].t, 1'200'000);  // the padded block
  EXPECT_EQ(blocs[2].s[99], 16383);
  EXPECT_EQ(blocs[2].s[100], 0);
  EXPECT_EQ(blocs[3].t, 1'300'000);  // then 480 zeros, 10 ms later
  EXPECT_EQ(blocs[3].s, std::vector<std::int16_t>(480, 0));
  EXPECT_FALSE(a.enCours());

  // Without a partial block only the silence goes, at the next sample's time.
  blocs.clear();
  // Anchoring after taire starts a new run, so the times restart from 0 and owe nothing to the
  // previous anchor.
  a.ancrer(0);
  for (int i = 0; i < 480; ++i) a.ajouter(0.1f, r);
  a.taire(r);
  ASSERT_EQ(blocs.size(), 2u);
  EXPECT_EQ(blocs[1].t, 100'000);

  // Re-anchoring in the middle of a block keeps the block's own time; the
  // next block follows the new anchor. Sample times round down.
  blocs.clear();
  a.ancrer(5);
  for (int i = 0; i < 240; ++i) a.ajouter(0.1f, r);
  // The new anchor dates the 241st sample. The open block takes 240 more samples and keeps time 5;
  // the next block starts 240 samples after the anchor, 50'000 units later, so at 827'777.
  a.ancrer(777'777);
  for (int i = 0; i < 720 + 1; ++i) a.ajouter(0.1f, r);
  ASSERT_EQ(blocs.size(), 2u);
  EXPECT_EQ(blocs[0].t, 5);
  EXPECT_EQ(blocs[1].t, 777'777 + 240 * 10'000'000LL / 48000);
  // One sample is left, from 961 less two blocks. effacer takes no callback, so that sample is
  // dropped rather than sent out.
  a.effacer();
  EXPECT_EQ(a.nombre(), 0u);
  EXPECT_FALSE(a.enCours());
}

// A capture over a scripted source, run until the script is spent.
struct Banc {
  test_son::Horloge100ns h;
  // Shared with the source, so the script can still be fed and the counts read once the capture
  // owns the source, and even after the capture is destroyed.
  std::shared_ptr<test_son::SourceScriptee::Etat> etat;
  std::unique_ptr<audio::CaptureAudio> capture;
  std::vector<Bloc> blocs;

  explicit Banc(std::vector<test_son::Sortie> sorties) {
    auto s = std::make_unique<test_son::SourceScriptee>(h);
    // Must be taken before the source is moved into the capture, as s is empty afterwards.
    etat = s->etat;
    etat->sorties = std::move(sorties);
    capture = std::make_unique<audio::CaptureAudio>(2, 48000, std::move(s));
  }
  // Runs until the script is spent and `passes` idle passes went by.
  void tourner(int passes = 1) {
    // The callback returns true to go on. The && stops at a non-empty script, so idle passes are
    // counted down only once it is spent: with 0 the run stops at the first check that finds it
    // empty, with 1 it makes one more pass.
    int restantes = passes;
    capture->tourner([&] { return !(etat->script.empty() && restantes-- <= 0); },
                     [&](const std::int16_t* s, std::int64_t t) {
                       blocs.push_back({std::vector<std::int16_t>(s, s + 480), t});
                     });
  }
  // Queues a packet in which each sample of each channel is valeur. avance moves the clock before
  // the packet is read, so heure can be set against the moment of reading.
  void paquet(std::uint32_t trames, float valeur, std::uint64_t heure, std::uint32_t drapeaux = 0,
              std::int64_t avance = 0) {
    // The bytes follow the output that is the default at the time of this call, so packets must be
    // queued before a test changes defaut. In 16 bits valeur must stay below 1.0: 0.5 gives 16384,
    // but 1.0 would give 32768, which does not fit.
    const auto& f = etat->sorties[etat->defaut].format;
    Etape e;
    e.lecture = audio::Lecture::paquet;
    e.trames = trames;
    e.drapeaux = drapeaux;
    e.heure = heure;
    e.avance = avance;
    if (f.bits == 16)
      e.octets = test_son::entiers(std::vector<std::int16_t>(trames * f.canaux, std::int16_t(valeur * 32768)));
    else
      e.octets = test_son::flottants(std::vector<float>(trames * f.canaux, valeur));
    etat->script.push_back(std::move(e));
  }
  // Queues a step without a packet: lecture keeps its default and just the clock moves.
  void vide(std::int64_t avance) {
    Etape e;
    e.avance = avance;
    etat->script.push_back(e);
  }
};

test_son::Sortie sortie(const wchar_t* id, audio::FormatMelange f) {
  test_son::Sortie s;
  s.id = id;
  s.format = f;
  return s;
}

// The expected prises fit 32 times the ratio to 48000 rounded up: 44100 gives 32, 96000 gives 64,
// and 96001, just past a ratio of 2, gives 96. At 48000 there is no conversion and the count is 0.
TEST(CaptureAudio, OpeningLogsTheFormatAndBuildsTheConverter) {
  struct Cas {
    audio::FormatMelange f;
    std::uint32_t prises;
    const char* ligne;
  } cas[] = {
      {format(3, 32, 48000, 2), 0, "audio: capture ouverte (48000 Hz, 2 canaux, flottant) — 48000 Hz, sans conversion"},
      {format(1, 16, 44100, 6), 32, "audio: capture ouverte (44100 Hz, 6 canaux, entier) — convertie en 48000 Hz"},
      {format(3, 32, 96000, 2), 64, "audio: capture ouverte (96000 Hz, 2 canaux, flottant) — convertie en 48000 Hz"},
      {format(3, 32, 96001, 1), 96, "audio: capture ouverte (96001 Hz, 1 canaux, flottant) — convertie en 48000 Hz"},
  };
  for (const Cas& c : cas) {
    // A new journal mark and a new bench for each row keep one row's line out of the next row's
    // count.
    JournalDepuis j;
    Banc b({sortie(L"a", c.f)});
    ASSERT_TRUE(b.capture->ouvrir());
    EXPECT_EQ(b.capture->raison(), audio::RaisonSilence::aucune);
    EXPECT_EQ(b.capture->conversion().prises(), c.prises);
    EXPECT_EQ(b.capture->canaux(), c.f.canaux);
    EXPECT_EQ(j.occurrences(c.ligne), 1) << j.nouveau();
  }
}

TEST(CaptureAudio, RefusalsGiveTheirReasonAndAreLoggedOncePerEndpoint) {
  {
    Banc b({});
    b.etat->aucune = true;
    EXPECT_FALSE(b.capture->ouvrir());
    EXPECT_EQ(b.capture->raison(), audio::RaisonSilence::aucunPeripherique);
  }
  {
    Banc b({sortie(L"a", format(3, 32, 48000, 2))});
    b.etat->enumerateur = false;
    EXPECT_FALSE(b.capture->ouvrir());
    EXPECT_EQ(b.capture->raison(), audio::RaisonSilence::captureRefusee);
  }
  {
    JournalDepuis j;
    Banc b({sortie(L"a", format(1, 24, 48000, 2)), sortie(L"b", format(1, 24, 44100, 2))});
    EXPECT_FALSE(b.capture->ouvrir());
    // The second attempt on the same endpoint is abandoned like the first, hence two abandons, but
    // it adds no line to the journal.
    EXPECT_FALSE(b.capture->ouvrirDefaut());
    EXPECT_EQ(b.capture->raison(), audio::RaisonSilence::formatNonPrisEnCharge);
    EXPECT_EQ(b.etat->abandons, 2);
    EXPECT_EQ(j.occurrences("audio: format du melangeur non pris en charge (etiquette 0x0001, sous-format 0x0000, "
                       "24 bits, 48000 Hz, 2 canaux) — pas de son"),
              1)
        << j.nouveau();
    b.etat->defaut = 1;  // another endpoint: logged again
    EXPECT_FALSE(b.capture->ouvrirDefaut());
    // The shorter text matches the lines of both endpoints, whose rates differ: one for a, one for
    // b.
    EXPECT_EQ(j.occurrences("audio: format du melangeur non pris en charge"), 2);
  }
  {
    JournalDepuis j;
    test_son::Sortie s = sortie(L"a", format(3, 32, 48000, 2));
    s.lancement = {audio::Lancement::Etat::initialisationRefusee, 0x88890008u};
    Banc b({s});
    EXPECT_FALSE(b.capture->ouvrir());
    EXPECT_FALSE(b.capture->ouvrirDefaut());
    EXPECT_EQ(b.capture->raison(), audio::RaisonSilence::captureRefusee);
    EXPECT_EQ(j.occurrences("audio: initialisation refusee (0x88890008)"), 1) << j.nouveau();
    // Once an opening succeeds the memory is cleared.
    b.etat->sorties[0].lancement = {audio::Lancement::Etat::lance, 0};
    // This success forgets the logged refusal. The same error on the same endpoint is therefore
    // written again below, which brings the count to 2.
    EXPECT_TRUE(b.capture->ouvrirDefaut());
    b.etat->sorties[0].lancement = {audio::Lancement::Etat::initialisationRefusee, 0x88890008u};
    b.capture->fermerFlux();
    EXPECT_FALSE(b.capture->ouvrirDefaut());
    EXPECT_EQ(j.occurrences("audio: initialisation refusee (0x88890008)"), 2);
  }
  EXPECT_STREQ(audio::nomRaisonSilence(audio::RaisonSilence::aucune), "aucune");
  EXPECT_STREQ(audio::nomRaisonSilence(audio::RaisonSilence::aucunPeripherique), "aucun peripherique de sortie");
  EXPECT_STREQ(audio::nomRaisonSilence(audio::RaisonSilence::captureRefusee), "capture refusee par le systeme");
  EXPECT_STREQ(audio::nomRaisonSilence(audio::RaisonSilence::formatNonPrisEnCharge),
               "format de son du PC non pris en charge");
  // A value outside the enumeration must still yield a printable name.
  EXPECT_STREQ(audio::nomRaisonSilence(static_cast<audio::RaisonSilence>(9)), "inconnue");
}

TEST(CaptureAudio, PacketsWithDeviceTimesBecomeStampedBlocksAndARunEndsWithSilence) {
  Banc b({sortie(L"a", format(3, 32, 48000, 2))});
  ASSERT_TRUE(b.capture->ouvrir());
  const std::uint64_t t = std::uint64_t(b.h.t);
  b.paquet(480, 0.5f, t);
  // The packet carries 0.5, but the flag wins: its samples come out as zeros and still take up 10
  // ms of the run.
  b.paquet(480, 0.5f, t + 100'000, audio::kDrapeauSilence);  // zeros, but time moves on
  b.paquet(240, -1.0f, t + 200'000, 0, 1'000);
  // The 240 waiting samples are padded into the third block, and the closing silence follows at t
  // + 300'000.
  b.vide(500'000);  // 50 ms later: the run ends
  b.tourner();
  ASSERT_EQ(b.blocs.size(), 4u);
  EXPECT_EQ(b.blocs[0].t, std::int64_t(t));
  EXPECT_EQ(b.blocs[0].s[0], 16383);
  EXPECT_EQ(b.blocs[1].t, std::int64_t(t + 100'000));
  EXPECT_EQ(b.blocs[1].s, std::vector<std::int16_t>(480, 0));
  EXPECT_EQ(b.blocs[2].t, std::int64_t(t + 200'000));
  EXPECT_EQ(b.blocs[2].s[239], -32767);
  EXPECT_EQ(b.blocs[2].s[240], 0);
  EXPECT_EQ(b.blocs[3].t, std::int64_t(t + 300'000));
  EXPECT_EQ(b.blocs[3].s, std::vector<std::int16_t>(480, 0));
  // One return for each packet read; the empty step has nothing to give back.
  EXPECT_EQ(b.etat->rendus, 3);
  const audio::Compteurs c = b.capture->prendreCompteurs();
  EXPECT_EQ(c.discontinuites, 0u);
  EXPECT_EQ(c.erreursHeure, 0u);
  EXPECT_GE(c.retardMax, 0);
  // Taking the counters resets them, and -1 then means that no lateness has been measured, which
  // differs from a lateness of 0.
  const audio::Compteurs apres = b.capture->prendreCompteurs();
  EXPECT_EQ(apres.retardMax, -1);
}

TEST(CaptureAudio, LatenessKeepsTheLargestAndTimeErrorsFollowTheSampleCount) {
  Banc b({sortie(L"a", format(3, 32, 48000, 1))});
  ASSERT_TRUE(b.capture->ouvrir());
  const std::int64_t maintenant = b.h.t;
  // Read 3 ms after its end, then 1 ms after its end.
  b.paquet(480, 0.5f, std::uint64_t(maintenant - 130'000));
  // The first packet ended at maintenant - 30'000 and is read at maintenant: 30'000 late. This one
  // ends at maintenant + 90'000 and is read 100'000 after the first: 10'000 late, so the maximum
  // stays at 30'000.
  b.paquet(480, 0.5f, std::uint64_t(maintenant - 10'000), 0, 100'000);
  // A timestamp error and a missing time: counted, the run keeps its anchor.
  b.paquet(480, 0.5f, 123, audio::kDrapeauErreurHeure, 100'000);
  // A time of 0 counts as an error even without the flag. Both packets are dated by counting
  // samples on from the last good time, which gives + 90'000 and + 190'000.
  b.paquet(480, 0.5f, 0, 0, 100'000);
  // No idle pass, so the run is not closed and no silence block joins the four.
  b.tourner(0);
  ASSERT_EQ(b.blocs.size(), 4u);
  EXPECT_EQ(b.blocs[1].t, maintenant - 10'000);
  EXPECT_EQ(b.blocs[2].t, maintenant + 90'000);
  EXPECT_EQ(b.blocs[3].t, maintenant + 190'000);
  const audio::Compteurs c = b.capture->prendreCompteurs();
  EXPECT_EQ(c.retardMax, 30'000);
  EXPECT_EQ(c.erreursHeure, 2u);
}

TEST(CaptureAudio, DiscontinuityDropsThePartialBlockAndIsNotCountedOnTheFirstPacket) {
  Banc b({sortie(L"a", format(3, 32, 48000, 1))});
  ASSERT_TRUE(b.capture->ouvrir());
  // A break flagged on the very first packet has nothing before it to break, so the total below is
  // 1 and not 2.
  b.paquet(100, 0.5f, 1'000'000, audio::kDrapeauDiscontinuite);
  b.paquet(100, 0.5f, 1'020'833);
  // The 200 samples gathered so far cannot be joined to what follows. They go, and the new block
  // starts at this packet's own time.
  b.paquet(480, 0.25f, 5'000'000, audio::kDrapeauDiscontinuite);
  b.tourner(0);
  ASSERT_EQ(b.blocs.size(), 1u);  // the 200 samples before were dropped
  EXPECT_EQ(b.blocs[0].t, 5'000'000);
  EXPECT_EQ(b.blocs[0].s[0], 8191);
  EXPECT_EQ(b.capture->prendreCompteurs().discontinuites, 1u);
}

TEST(CaptureAudio, NullDataOrSilentPacketsGiveZerosAndConvertedRatesFillBlocks) {
  Banc b({sortie(L"a", format(1, 16, 44100, 2))});
  ASSERT_TRUE(b.capture->ouvrir());
  // 100 ms at 44.1 kHz: about 4800 samples at 48 kHz less the half window.
  for (int i = 0; i < 10; ++i) b.paquet(441, 0.5f, 1'000'000 + std::uint64_t(i) * 100'000);
  // The last packet has a null data pointer and must be read as silence, not dereferenced.
  b.etat->script.back().nul = true;
  b.tourner(0);
  ASSERT_EQ(b.blocs.size(), 9u);
  EXPECT_EQ(b.blocs[0].t, 1'000'000);
  // This sample lies about 34 ms into the signal, far from the start and from the null packet, so
  // the filter has settled on 0.5. The margin of 2 allows for its small ripple.
  EXPECT_NEAR(b.blocs[3].s[200], 16383, 2);
}

// A change of default output ends the run with silence (the listener is told)
// and the capture follows the new output's format.
TEST(CaptureAudio, DefaultOutputChangeIsFollowedAndEndsTheRunAudibly) {
  JournalDepuis j;
  Banc b({sortie(L"a", format(3, 32, 48000, 2)), sortie(L"b", format(1, 16, 44100, 1))});
  ASSERT_TRUE(b.capture->ouvrir());
  b.paquet(240, 0.5f, 1'000'000);
  b.vide(20'000);
  // Changes the default output at the first empty read, then removes itself so that the change
  // happens once.
  b.etat->quandVide = [&] {
    b.etat->defaut = 1;
    b.etat->quandVide = nullptr;
  };
  b.tourner(120);  // 120 idle passes of 5 ms: more than 500 ms
  EXPECT_EQ(j.occurrences("audio: la sortie du poste a change — la capture la suit"), 1) << j.nouveau();
  EXPECT_EQ(b.capture->idOuvert(), L"b");
  EXPECT_EQ(b.capture->frequence(), 44100u);
  EXPECT_EQ(b.capture->format(), audio::FormatEchantillon::entier16);
  // The 240 samples padded to a block, then one block of silence. The long idle time and the
  // reopening add nothing more.
  ASSERT_EQ(b.blocs.size(), 2u);
  EXPECT_EQ(b.blocs[1].s, std::vector<std::int16_t>(480, 0));
  EXPECT_EQ(b.blocs[1].t, 1'100'000);
}

TEST(CaptureAudio, InvalidationEndsTheRunAudiblyAndReopensAtTheNextLook) {
  Banc b({sortie(L"a", format(3, 32, 48000, 2))});
  ASSERT_TRUE(b.capture->ouvrir());
  b.paquet(480, 0.5f, 1'000'000);
  Etape inv;
  inv.lecture = audio::Lecture::invalide;
  b.etat->script.push_back(inv);
  // Stops right after the invalid read: the silence has already gone out and the stream is closed,
  // so reopening is left to a later pass.
  b.tourner(0);
  ASSERT_EQ(b.blocs.size(), 2u);
  EXPECT_EQ(b.blocs[1].s, std::vector<std::int16_t>(480, 0));
  EXPECT_FALSE(b.capture->fluxOuvert());
  b.tourner(120);
  EXPECT_TRUE(b.capture->fluxOuvert());
  // The first opening plus the one made during the idle passes: the stream is not reopened over
  // and over.
  EXPECT_EQ(b.etat->ouvertures, 2);
}

TEST(CaptureAudio, ClosingBalancesTheSourceOnce) {
  Banc b({sortie(L"a", format(3, 32, 48000, 2))});
  ASSERT_TRUE(b.capture->ouvrir());
  b.capture->fermer();
  // Closing again must not reach the source a second time, nor must the destruction of the capture
  // below.
  b.capture->fermer();
  EXPECT_EQ(b.etat->fermetures, 1);
  b.capture.reset();
  EXPECT_EQ(b.etat->fermetures, 1);
}

TEST(Horloge100ns, ConvertsWithoutOverflowAndGuardsTheFrequency) {
  // A frequency of 0 is treated as 1, so 3 ticks read as 3 seconds and nothing is divided by zero.
  EXPECT_EQ(audio::convertir100ns(3, 0), 30'000'000);
  EXPECT_EQ(audio::convertir100ns(25'000'000, 10'000'000), 25'000'000);
  // Multiplying 10^18 ticks by 10^7 first would overflow 64 bits. The result, 10^16, fits, so
  // whole seconds and remainder have to be converted apart or in a wider type.
  EXPECT_EQ(audio::convertir100ns(1'000'000'000'000'000'000LL, 1'000'000'000), 10'000'000'000'000'000LL);
  const std::int64_t a = audio::horloge100ns(), b = audio::horloge100ns();
  EXPECT_LE(a, b);
}

}  // namespace
