/*
 * Tests the sound thread from the bytes of a message up to its whole loop. The first tests hand
 * blocks and chosen times straight to EmetteurMessages and read sequence numbers and positions
 * back from the recorded messages; another checks the wording of the periodic report line. The
 * last ones run tournerFilSon over PlateformeTest, where scripted packets go through the capture
 * to the recorder while simulated outputs are muted and given back. The loop runs in the test's
 * own thread, so callbacks on naps and empty reads must clear the flags that end it.
 */
#include <gtest/gtest.h>

#include "agent/journal_agent.h"
#include "faux_son.h"
#include "sound/fil_son.h"
#include "fake_session_entourage.h"
#include "support.h"

namespace {

using test_son::EmetteurEnregistreur;
using test_son::lit32;

// One block: 480 samples, or 10 ms at 48 kHz.
std::vector<std::int16_t> bloc(std::int16_t v) { return std::vector<std::int16_t>(480, v); }

TEST(MessagesAudio, HeaderAndSilenceRule) {
  std::uint8_t t[8];
  // The sequence number comes first, then the position, both little-endian: 0x04030201 becomes 1,
  // 2, 3, 4.
  audio::ecrireEnteteAudio(t, 0x04030201u, 0xF0E0D0C0u);
  const std::uint8_t attendu[8] = {1, 2, 3, 4, 0xC0, 0xD0, 0xE0, 0xF0};
  EXPECT_EQ(std::memcmp(t, attendu, 8), 0);
  struct Cas {
    std::int16_t v;
    bool silencieux;
  } cas[] = {{0, true}, {32, true}, {-32, true}, {33, false}, {-33, false}, {-32768, false}, {32767, false}};
  for (const Cas& c : cas) {
    auto b = bloc(0);
    // The last sample alone is changed, so a scan that stopped early would fail. The limit of 32
    // is inclusive on both sides, and -32768 is tested because its magnitude does not fit in 16
    // bits.
    b[479] = c.v;
    EXPECT_EQ(audio::estSilencieux(b.data(), 480), c.silencieux) << c.v;
  }
  EXPECT_TRUE(audio::estSilencieux(nullptr, 480));
  const std::int16_t fort = 1000;
  // A loud sample behind the pointer must not be read when the count is zero.
  EXPECT_TRUE(audio::estSilencieux(&fort, 0));
}

TEST(MessagesAudio, DataWhileSoundingOneEndWhenItStopsNothingInSilence) {
  EmetteurEnregistreur e;
  const std::int64_t t0 = 5'000'000;
  audio::EmetteurMessages m(t0);
  auto son = bloc(0);
  son[0] = 1000;
  son[1] = -2;
  m.surBloc(bloc(10).data(), t0, e);  // silence first: nothing
  EXPECT_TRUE(e.messages.empty());
  m.surBloc(son.data(), t0 + 100'000, e);
  m.surBloc(son.data(), t0 + 200'000, e);
  // The first silent block after sound sends a header alone, which marks the end of sound; the
  // next silent one sends nothing.
  m.surBloc(bloc(0).data(), t0 + 300'000, e);
  m.surBloc(bloc(0).data(), t0 + 400'000, e);  // still silent: nothing
  m.surBloc(son.data(), t0 + 10'000'000, e);
  ASSERT_EQ(e.messages.size(), 4u);
  // Positions follow the time since t0, not the blocks sent: 10 ms is 480 samples, and the jump to
  // 1 s gives 48000.
  const std::uint32_t positions[] = {480, 960, 1440, 48000};
  // 968 is the 8-byte header plus 480 samples of 2 bytes.
  const std::size_t longueurs[] = {968, 968, 8, 968};
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e.messages[i].size(), longueurs[i]);
    // Blocks that send nothing take no number, so the sequence has no gap across the silence.
    EXPECT_EQ(lit32(e.messages[i], 0), i);
    EXPECT_EQ(lit32(e.messages[i], 4), positions[i]);
  }
  EXPECT_EQ(e.messages[0][8], 0xE8);  // 1000 little-endian
  EXPECT_EQ(e.messages[0][9], 0x03);
  EXPECT_EQ(e.messages[0][10], 0xFE);  // -2
  EXPECT_EQ(e.messages[0][11], 0xFF);
  EXPECT_EQ(m.donnees(), 3u);
  EXPECT_EQ(m.fins(), 1u);
  // A refused send still takes its sequence number.
  e.refuser = true;
  m.surBloc(son.data(), t0 + 10'100'000, e);
  EXPECT_EQ(m.prendreRefus(), 1u);
  // Reading the count of refusals also resets it.
  EXPECT_EQ(m.prendreRefus(), 0u);
  e.refuser = false;
  m.surBloc(son.data(), t0 + 10'200'000, e);
  // The refused block took number 4, so the receiving side can notice the loss.
  EXPECT_EQ(lit32(e.messages.back(), 0), 5u);
}

TEST(MessagesAudio, PositionsNeverStepBackAndWrapAround) {
  EmetteurEnregistreur e;
  const std::int64_t t0 = 1'000'000'000;
  audio::EmetteurMessages m(t0);
  const auto son = bloc(500);
  m.surBloc(son.data(), t0 - 50'000, e);  // before t0: 0
  m.surBloc(son.data(), t0 - 10, e);      // at or before the last: last + 1
  // 100 units are 10 µs, or 0.48 sample, which rounds down to 0. The last position was 1, so this
  // one is forced to 2 and counted as a step back.
  m.surBloc(son.data(), t0 + 100, e);     // 0 samples since t0: still a step back
  EXPECT_EQ(lit32(e.messages[0], 4), 0u);
  EXPECT_EQ(lit32(e.messages[1], 4), 1u);
  EXPECT_EQ(lit32(e.messages[2], 4), 2u);
  EXPECT_EQ(m.reculs(), 2u);
  // 2^32 samples later the position wraps; the step is forward all the same.
  const std::int64_t presque = (std::int64_t(1) << 32) - 480;  // samples
  // The inverse of positionDepuis. The part below one second is rounded up because the position is
  // rounded down: one sample lasts 208.33 units, so 209 are needed to reach sample 1.
  const auto temps = [&](std::int64_t echantillons) {
    return t0 + echantillons / 48000 * 10000000 + (echantillons % 48000 * 10000000 + 47999) / 48000;
  };
  // (Each step stays under 2^31 samples, as a running thread's do.)
  m.surBloc(son.data(), temps(std::int64_t(1) << 30), e);
  // A jump of 2^31 - 1000 samples, just under half the 32-bit range; beyond that, forward and
  // backward can no longer be told apart.
  m.surBloc(son.data(), temps((std::int64_t(3) << 30) - 1000), e);
  m.surBloc(son.data(), temps(presque), e);
  m.surBloc(son.data(), temps(presque + 480), e);
  m.surBloc(son.data(), temps(presque + 960), e);
  // 2^32 - 480. The next block lands exactly on 2^32, so its position is 0, and that wrap must not
  // count as a step back.
  EXPECT_EQ(lit32(e.messages[5], 4), 0xFFFFFE20u);
  EXPECT_EQ(lit32(e.messages[6], 4), 0u);
  EXPECT_EQ(lit32(e.messages[7], 4), 480u);
  EXPECT_EQ(m.reculs(), 2u);
  EXPECT_EQ(audio::positionDepuis(t0 + 10'000'000, t0), 48000u);
  // 208 units make 0.998 sample and 209 make 1.003, so the position changes between the two.
  EXPECT_EQ(audio::positionDepuis(t0 + 208, t0), 0u);
  EXPECT_EQ(audio::positionDepuis(t0 + 209, t0), 1u);
}

TEST(ReleveAudio, LineRoundsTimeAndLatenessAndIsSkippedWhenNothingMoved) {
  audio::Releve r;
  EXPECT_FALSE(audio::ligneReleve(r).has_value());
  // 5.04 s is shown as 5,0 and, further down, 5.06 s as 5,1. The lateness rounds the same way: 1.5
  // ms gives 2, while 14'999 units give 1.
  r.ecoule = 50'400'000;
  r.messages = 12;
  r.fins = 1;
  r.retardMax = 15'000;
  EXPECT_EQ(*audio::ligneReleve(r),
            "audio 5,0 s : 12 message(s) dont 1 fin(s) de son, 0 envoi(s) refuse(s), 0 discontinuite(s) de "
            "capture, 0 heure(s) en erreur, 0 recul(s), retard de lecture max 2 ms");
  r.ecoule = 50'600'000;
  r.retardMax = 14'999;
  EXPECT_NE(audio::ligneReleve(r)->find("audio 5,1 s"), std::string::npos);
  EXPECT_NE(audio::ligneReleve(r)->find("max 1 ms"), std::string::npos);
  // A negative lateness stands for "not measured", so it must not be printed as a number.
  r.retardMax = -1;
  EXPECT_NE(audio::ligneReleve(r)->find("max non mesure"), std::string::npos);
  audio::Releve seul;
  // A single counter above zero is enough to produce the line, even with no message sent.
  seul.reculs = 1;
  EXPECT_TRUE(audio::ligneReleve(seul).has_value());
  r.refus = 3;
  r.arme = false;
  const std::string l = *audio::ligneReleve(r);
  EXPECT_NE(l.find("3 envoi(s) refuse(s)"), std::string::npos);
  const std::string avis = " — CAPTURES MAIS NON EMIS : le chiffrement de la session n'est pas arme";
  ASSERT_GT(l.size(), avis.size());
  // The notice has to close the line, so the end of the text is compared rather than searched.
  EXPECT_EQ(l.substr(l.size() - avis.size()), avis);
  r.arme = true;
  EXPECT_EQ(audio::ligneReleve(r)->find("CAPTURES"), std::string::npos);
}

// The thread over a scripted source, simulated outputs and a manual clock:
// naps and idle waits move the clock instead of sleeping.
struct PlateformeTest final : audio::PlateformeFilSon {
  test_son::Horloge100ns h;
  test::HorlogeManuelle horloge;
  test::DossierTemporaire dossier;
  test_son::SortiesFausses sorties;
  std::unique_ptr<audio::FichierCoupures> fichier = audio::fichierCoupures(dossier / "sorties-coupees.txt");
  std::shared_ptr<test_son::SourceScriptee::Etat> etat = std::make_shared<test_son::SourceScriptee::Etat>();
  std::function<void()> quandDort;
  int captures = 0, priorite = 0;

  // Moves both clocks together. Steps of the scripted source and its idle waits move h alone, so
  // the two-second pace of the mute watch advances here, during naps, and not while packets are
  // read.
  void avancer(std::int64_t cent_ns) {
    h.t += cent_ns;
    horloge.avancer(std::chrono::nanoseconds(cent_ns * 100));
  }
  void prioriser() override { ++priorite; }
  void finPriorite() override { --priorite; }
  void dormir(unsigned ms) override {
    avancer(std::int64_t(ms) * 10'000);
    // Runs after the clocks have moved, so the callback sees the time at the end of the nap.
    if (quandDort) quandDort();
  }
  std::int64_t maintenant() override { return h.t; }
  std::unique_ptr<audio::CaptureAudio> capture() override {
    ++captures;
    auto s = std::make_unique<test_son::SourceScriptee>(h);
    // Replaces the source's own state with the test's before the source disappears into the
    // capture; afterwards the test could no longer reach it.
    s->etat = etat;
    return std::make_unique<audio::CaptureAudio>(2, 48000, std::move(s));
  }
  std::unique_ptr<audio::CoupureSurPlace> coupure() override {
    return std::make_unique<audio::CoupureSurPlace>(sorties, *fichier, horloge);
  }
};

// Both channels carry the same value, hence two floats per frame. avance stays 0 unless the test
// sets it.
test_son::Etape paquet(std::int64_t heure, float v, std::uint32_t trames = 480) {
  test_son::Etape e;
  e.lecture = audio::Lecture::paquet;
  e.trames = trames;
  e.heure = std::uint64_t(heure);
  e.octets = test_son::flottants(std::vector<float>(trames * 2, v));
  return e;
}

TEST(FilSon, SendsDataThenOneEndOfSoundAndRestoresWhenThePhoneLeaves) {
  const test::JournalDepuis journal;
  PlateformeTest p;
  p.sorties.brancher(L"hp");
  test_son::Sortie s;
  s.id = L"sortie";
  s.format = test_son::format(3, 32, 48000, 2);
  p.etat->sorties = {s};
  const std::int64_t t0 = p.h.t;
  // Each packet is read 10 ms after it started.
  for (int i = 0; i < 3; ++i) {
    p.etat->script.push_back(paquet(t0 + 1'000'000 + i * 100'000, 0.25f));
    // The first packet starts 100 ms after t0 and is read at 110 ms; the others follow every 10
    // ms, so each is read 10 ms late.
    p.etat->script.back().avance = i == 0 ? 1'100'000 : 100'000;
  }
  // 100 frames do not fill a block of 480.
  p.etat->script.push_back(paquet(t0 + 1'300'000, 0.0f, 100));  // silence: no message of its own
  p.etat->script.back().avance = 100'000;
  std::atomic<bool> actif{true};
  std::atomic<bool> present{true};
  // A value the thread does not report, so the states seen later must have been written by it.
  std::atomic<std::uint8_t> etat{9};
  std::vector<std::uint8_t> etatsVus;
  int passesVides = 0;
  p.etat->quandVide = [&] {
    etatsVus.push_back(etat.load());
    // Twenty empty reads with an idle wait of 5 ms each.
    if (++passesVides == 20) present = false;  // 100 ms of nothing, then the phone goes
  };
  // With the phone gone the thread naps, and the first nap ends the session; without this the loop
  // would not stop.
  p.quandDort = [&] { actif = false; };
  EmetteurEnregistreur e;
  audio::ContexteFilSon ctx{&actif, [&] { return present.load(); }, &etat, &e};
  audio::tournerFilSon(ctx, p);

  ASSERT_EQ(e.messages.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(lit32(e.messages[i], 0), i);
  EXPECT_EQ(e.messages[0].size(), 968u);
  EXPECT_EQ(lit32(e.messages[0], 4), 4800u);  // 100 ms after t0
  EXPECT_EQ(lit32(e.messages[2], 4), 4800u + 960u);
  EXPECT_EQ(e.messages[3].size(), 8u);  // the end of sound, 10 ms after the last data
  // 1440 samples are 30 ms after the first message, right where the third block ends.
  EXPECT_EQ(lit32(e.messages[3], 4), 4800u + 1440u);
  // 0.25 x 32767 is 8191.75, cut to 8191; equal channels leave the level unchanged when mixed.
  EXPECT_EQ(std::int16_t(e.messages[0][8] | e.messages[0][9] << 8), 8191);
  ASSERT_FALSE(etatsVus.empty());
  EXPECT_EQ(etatsVus.front(), 1);  // muted while capturing
  EXPECT_EQ(etat.load(), 0);
  EXPECT_FALSE(p.sorties.muet(L"hp"));
  // prioriser adds one and finPriorite takes one away, so zero means they were paired.
  EXPECT_EQ(p.priorite, 0);
  EXPECT_TRUE(journal.contient("message(s) dont 1 fin(s) de son, 0 envoi(s) refuse(s)")) << journal.nouveau();
}

TEST(FilSon, NoCaptureKeepsTheOutputsMutedWhileThePhoneStays) {
  const test::JournalDepuis journal;
  PlateformeTest p;
  p.sorties.brancher(L"hp");
  // preparer then reports that there is no output device, so the capture cannot start although the
  // simulated outputs can still be muted.
  p.etat->aucune = true;
  std::atomic<bool> actif{true};
  std::atomic<std::uint8_t> etat{0};
  int naps = 0;
  bool muetPendant = false;
  p.quandDort = [&] {
    ++naps;
    if (naps == 3) {
      // Noted during the third nap, as the outputs are audible again by the time the thread
      // returns.
      muetPendant = p.sorties.muet(L"hp") && etat.load() == 1;
      p.sorties.brancher(L"casque");  // plugged in: muted within 2 s
    }
    // The naps between the 3rd and the 20th must add up to more than the two seconds of the mute
    // watch.
    if (naps == 20) {
      EXPECT_TRUE(p.sorties.muet(L"casque"));
    }
    if (naps == 40) actif = false;
  };
  EmetteurEnregistreur e;
  // Presence follows actif here, so the phone stays until the session itself ends.
  audio::ContexteFilSon ctx{&actif, [&] { return actif.load(); }, &etat, &e};
  audio::tournerFilSon(ctx, p);
  EXPECT_TRUE(muetPendant);
  EXPECT_TRUE(e.messages.empty());
  EXPECT_EQ(etat.load(), 0);
  EXPECT_FALSE(p.sorties.muet(L"hp"));
  EXPECT_FALSE(p.sorties.muet(L"casque"));
  EXPECT_EQ(p.captures, 1);  // not tried again while the phone stays
  EXPECT_TRUE(journal.contient("audio: pas de son — aucun peripherique de sortie"));
}

TEST(FilSon, WaitsWhileThePhoneIsAbsentAndStopsWithTheSession) {
  PlateformeTest p;
  p.sorties.brancher(L"hp");
  std::atomic<bool> actif{true};
  std::atomic<std::uint8_t> etat{7};
  int naps = 0;
  p.quandDort = [&] {
    if (++naps == 5) actif = false;
  };
  EmetteurEnregistreur e;
  audio::ContexteFilSon ctx{&actif, [] { return false; }, &etat, &e};
  audio::tournerFilSon(ctx, p);
  // The flag is looked at after each nap: the fifth clears it and no sixth follows.
  EXPECT_EQ(naps, 5);
  EXPECT_EQ(p.captures, 0);
  EXPECT_EQ(etat.load(), 0);
  // Without a phone the outputs are not touched at all, not even muted and given back.
  EXPECT_TRUE(p.sorties.appels.empty());
}

}  // namespace
