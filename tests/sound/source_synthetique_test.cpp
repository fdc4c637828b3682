#include <gtest/gtest.h>

#include "fake_session_entourage.h"
#include "sound/capture_audio.h"
#include "sound/contrat_audio.h"
#include "sound/source_synthetique.h"

namespace {

// The development agent's sound on a manual clock: tone runs separated by
// silences that each end with a silent block, and an output change.
TEST(SourceSynthetique, GivesToneRunsGapsAndAnOutputChange) {
  const test::JournalDepuis journal;
  std::int64_t t = 7'000'000'000;
  const std::int64_t debut = t;
  auto source = std::make_unique<audio::SourceSynthetique>([&] { return t; }, [&] { t += 50'000; });
  audio::CaptureAudio capture(2, 48000, std::move(source));
  ASSERT_TRUE(capture.ouvrir());
  EXPECT_EQ(capture.frequence(), 44100u);
  int sonores = 0, finsDeCourse = 0;
  bool precedentSonore = false;
  capture.tourner([&] { return t - debut < 25 * 10'000'000LL; },
                  [&](const std::int16_t* b, std::int64_t) {
                    const bool silence = audio::estSilencieux(b, 480);
                    if (silence && precedentSonore) ++finsDeCourse;
                    if (!silence) ++sonores;
                    precedentSonore = !silence;
                  });
  // 25 s: five cycles of 3 s tone + 1 s gap on the first output, then the
  // second output; every run's end is heard.
  EXPECT_GE(finsDeCourse, 6);
  EXPECT_GT(sonores, 6 * 280);
  EXPECT_EQ(capture.frequence(), 48000u);
  EXPECT_EQ(capture.format(), audio::FormatEchantillon::entier16);
  EXPECT_EQ(journal.occurrences("audio: la sortie du poste a change — la capture la suit"), 1);
}

}  // namespace
