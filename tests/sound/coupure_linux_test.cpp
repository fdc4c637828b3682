// A rewrite of the mute list torn by a full disk: the write stops part way
// (a file-size limit makes the system refuse the rest), and the old list must
// survive whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include "faux_son.h"
#include "sound/coupure_sur_place.h"
#include "support.h"

namespace {

ORVANE_ENFANT(son_disque_plein) {
  signal(SIGXFSZ, SIG_IGN);
  const auto fichier = audio::fichierCoupures(args.at(0));
  audio::Ids longue;
  for (int i = 0; i < 200; ++i) longue.push_back(L"{0.0.0.00000000}.{sortie-" + std::to_wstring(i) + L"}");
  rlimit r{};
  r.rlim_cur = r.rlim_max = 1000;  // the old file is smaller; the new list is not
  if (setrlimit(RLIMIT_FSIZE, &r) != 0) return 3;
  test_son::SortiesFausses sorties;
  for (const auto& id : longue) sorties.brancher(id);
  test::HorlogeManuelle h;
  audio::CoupureSurPlace c(sorties, *fichier, h);
  const bool toutes = c.couper();
  for (const auto& id : longue)
    if (sorties.muet(id)) return 4;  // muted without being recorded
  return toutes ? 5 : (c.etat() == 2 ? 0 : 6);
}

TEST(CoupureSurPlaceDisque, TornRewriteLeavesTheOldListWhole) {
  test::DossierTemporaire d;
  const auto chemin = d / "sorties-coupees.txt";
  const std::string ancien = audio::serialiser({L"{0.0.0.00000000}.{ancienne}"});
  test::ecrireFichier(chemin, ancien);
  test::Enfant e("son_disque_plein", {chemin.string()});
  ASSERT_TRUE(e.lance());
  EXPECT_EQ(e.attendre(), 0);
  EXPECT_EQ(test::lireFichier(chemin), ancien);
  EXPECT_FALSE(std::filesystem::exists(chemin.string() + ".tmp"));
}

}  // namespace
