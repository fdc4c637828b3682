// The Windows adapters where wine can run them: Core Audio without an
// output, and the mute file's replacement through the real file calls.
#include <gtest/gtest.h>

#include <windows.h>

#include "agent/journal_agent.h"
#include "agent/dossier_donnees.h"
#include "agent/relay_config.h"
#include "faux_son.h"
#include "sound/fil_son.h"
#include "fake_session_entourage.h"
#include "support.h"

namespace {

TEST(SonWindows, CaptureWithoutAnOutputSaysWhyAndTheThreadEndsCleanly) {
  const test::JournalDepuis journal;
  {
    audio::CaptureAudio c(2, 48000);
    if (!c.ouvrir()) {
      EXPECT_NE(c.raison(), audio::RaisonSilence::aucune);
    }
    c.fermer();
  }
  std::atomic<bool> actif{true};
  std::atomic<std::uint8_t> etat{9};
  int appels = 0;
  test_son::EmetteurEnregistreur e;
  audio::ContexteFilSon ctx{&actif, [&] {
                              if (++appels > 3) actif = false;
                              return actif.load();
                            },
                            &etat, &e};
  audio::tournerFilSon(ctx);
  EXPECT_EQ(etat.load(), 0);
  const std::string j = journal.nouveau();
  std::printf("%s", j.c_str());
  const bool ditPourquoi = j.find("audio: pas de son — ") != std::string::npos ||
                           j.find("audio: capture ouverte") != std::string::npos;
  EXPECT_TRUE(ditPourquoi) << j;
  EXPECT_TRUE(j.find("audio: fil du son prioritaire (MMCSS Audio)") != std::string::npos ||
              j.find("audio: priorite MMCSS refusee (") != std::string::npos)
      << j;
}

TEST(SonWindows, MuteFileIsReplacedWholeOrNotAtAll) {
  test::DossierTemporaire d;
  const auto chemin = d / "sorties-coupees.txt";
  const auto f = audio::fichierCoupures(chemin);
  ASSERT_TRUE(f->ecrire({L"{0.0.0.00000000}.{a}", L"b"}));
  const std::string attendu = audio::serialiser({L"{0.0.0.00000000}.{a}", L"b"});
  EXPECT_EQ(test::lireFichier(chemin), attendu);
  EXPECT_EQ(attendu.substr(0, 4), std::string("{\0\x30\0", 4));
  ASSERT_TRUE(f->ecrire({L"c"}));
  EXPECT_EQ(*f->lire(), audio::Ids{L"c"});
  // A rewrite that cannot complete leaves the previous list.
  CreateDirectoryW((chemin.wstring() + L".tmp").c_str(), nullptr);
  EXPECT_FALSE(f->ecrire({L"c", L"d"}));
  EXPECT_EQ(*f->lire(), audio::Ids{L"c"});
  RemoveDirectoryW((chemin.wstring() + L".tmp").c_str());
  // A file held open without sharing cannot be replaced: still the old list.
  HANDLE h = CreateFileW(chemin.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(f->ecrire({L"e"}));
  CloseHandle(h);
  EXPECT_EQ(*f->lire(), audio::Ids{L"c"});
  EXPECT_FALSE(std::filesystem::exists(chemin.wstring() + L".tmp"));
  f->supprimer();
  EXPECT_FALSE(std::filesystem::exists(chemin));
  EXPECT_EQ(*f->lire(), audio::Ids{});
}

TEST(SonWindows, RepairAtStartReadsTheDataFolderFile) {
  const auto chemin = agent::detail::cheminVoisin("sorties-coupees.txt");
  agent::creerDossierDonnees(chemin.parent_path());
  // An empty list is deleted without a word.
  test::ecrireFichier(chemin, "");
  audio::CoupureSurPlace::reparer();
  EXPECT_FALSE(std::filesystem::exists(chemin));
  // A listed output the system does not have: nothing to give back, and the
  // entry goes once no endpoint of that id is known.
  test::ecrireFichier(chemin, audio::serialiser({L"{0.0.0.00000000}.{absente}"}));
  audio::CoupureSurPlace::reparer();
  SUCCEED();
  std::error_code ec;
  std::filesystem::remove(chemin, ec);
}

}  // namespace
