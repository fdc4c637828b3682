// The Media Foundation chain under wine: Media Foundation starts, but no
// encoder transform is registered, so both chains are absent, cleanly, every
// time they are asked, and nothing is left behind.
#include <windows.h>

#include <gtest/gtest.h>

#include "agent/journal_agent.h"
#include "support.h"
#include "video/encodeur_mf.h"

namespace {

TEST(EncodeurMfWindows, ChainesAbsentesSansFuite) {
  const std::size_t debut = test::lireFichier(cheminJournalAgent()).size();
  // A first round so that everything made once per process exists.
  const bool materiel = agent::chaineMediaFoundationDisponible(true);
  const bool logiciel = agent::chaineMediaFoundationDisponible(false);
  EXPECT_FALSE(materiel);
  EXPECT_FALSE(logiciel);
  DWORD avant = 0, apres = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &avant));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(agent::chaineMediaFoundationDisponible(true), materiel);
    EXPECT_EQ(agent::chaineMediaFoundationDisponible(false), logiciel);
  }
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &apres));
  EXPECT_LE(apres, avant + 2);
  const std::string journal = test::lireFichier(cheminJournalAgent()).substr(debut);
  EXPECT_EQ(journal.find("MFStartup a echoue"), std::string::npos) << journal;
}

TEST(EncodeurMfWindows, OuvertureSansTransformRendNul) {
  std::shared_ptr<agent::ConvertisseurNv12> conv;
  for (bool materiel : {true, false}) {
    auto e = agent::ouvrirEncodeurMediaFoundation(nullptr, {1280, 720}, 1280, 720, 30, 4000,
                                                  materiel, 3, conv);
    EXPECT_EQ(e, nullptr);
  }
}

}  // namespace
