/*
 * Checks how an encoding chain is chosen: the setting that can impose one, the picture width, the
 * hold after a refusal, and the opening itself. Openings run against a Scenario whose openers
 * answer from a script and record each attempt, so that tests can compare the exact order of
 * chains, heights, rates and formats. Two stores carry state from one opening to the next: Memoire
 * keeps the refusals and absences of a session, Absences the chains found absent on an adapter,
 * for later sessions. Time is a number of milliseconds that the tests advance by hand. The last
 * test calls the production functions instead.
 */
#include "video/ouverture_encodeur.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agent/journal_agent.h"
#include "agent/relay_config.h"
#include "fake_session_entourage.h"
#include "support.h"

namespace {

using agent::ChaineEncodage;
using ouverture::Absences;
using ouverture::Borne;
using ouverture::Classe;
using ouverture::Ecran;
using ouverture::Essai;
using ouverture::Memoire;
using ouverture::Ouvreurs;
using ouverture::Resultat;
using ouverture::Retenue;
using ouverture::Rythme;
using ouverture::Voulues;

using Journal = test::JournalDepuis;

// An encoder that only knows its chain and format, and how many of its kind live.
class EncodeurCompte final : public agent::EncodeurVideo {
 public:
  // The counter is held by reference and lowered at destruction, so the Scenario that owns it must
  // outlive its encoders.
  EncodeurCompte(ChaineEncodage c, agent::FormatVideo f, int& vivants)
      : c_(c), f_(f), vivants_(vivants) {
    ++vivants_;
  }
  ~EncodeurCompte() override { --vivants_; }
  bool reconfigurer(int, int) override { return false; }
  bool cadenceAChaud() const override { return false; }
  bool encoder(video::Texture*, const agent::SurSortie&, const agent::SurRemise&) override { return false; }
  bool imagePreparee() const override { return false; }
  agent::Empreinte empreinteDeLaDerniere() override { return {}; }
  void trameRefusee() override {}
  bool recupererSorties(const agent::SurSortie&) override { return false; }
  void forcerIdr() override {}
  ChaineEncodage chaine() const override { return c_; }
  agent::FormatVideo format() const override { return f_; }
  agent::CompteursEncodeur compteurs() const override { return {}; }
  agent::AttenteTravail travailEnAttente() override { return {}; }

 private:
  ChaineEncodage c_;
  agent::FormatVideo f_;
  int& vivants_;
};

// One call of an opener, whether it opened or refused. chaine is 1 for nvenc, 2 for materiel and 3
// for logiciel, the numbers that Resultat uses too.
struct Tentative {
  int chaine;
  int lignes;
  int largeur;
  int ips;
  bool hevc;
  friend bool operator==(const Tentative&, const Tentative&) = default;
};

// Openers that answer from a script: (chain, lines, hevc) -> NVENC status
// (0 opens) or, for Media Foundation, whether it opens. Unscripted sizes
// open.
class Scenario {
 public:
  std::map<std::tuple<int, int, bool>, std::int32_t> nvenc;  // status
  std::map<std::pair<int, int>, bool> mf;                     // opens
  std::vector<Tentative> tentatives;
  int vivants = 0;
  // Summed over the attempts, so it stays 0 only if each of them started with no encoder open.
  int vivantsAuxTentatives = 0;  // encoders alive when an attempt started
  ChaineEncodage imposee = ChaineEncodage::aucune;
  bool refuseAuDessusDeTrente = false;  // every chain refuses more than 30 im/s
  Ouvreurs o;

  // The openers capture this, so a Scenario must be used where it was built: the openers of a copy
  // would still write to the first one.
  Scenario() {
    o.presentes = {true, true, true};
    o.chaineImposee = [this] { return imposee; };
    o.adaptateur = [](video::Appareil*, std::uint32_t& v, std::uint32_t& p) {
      v = 0x10de;
      p = 0x2204;
    };
    o.nvenc = [this](const Essai& e, bool hevc, std::int32_t& statut) {
      vivantsAuxTentatives += vivants;
      tentatives.push_back({1, e.lignes, e.largeur, e.imagesParSeconde, hevc});
      auto it = nvenc.find({1, e.lignes, hevc});
      statut = it == nvenc.end() ? 0 : it->second;
      // Status 8 is a refusal that another format, height or rate may get past, unlike 1, 2 and 4,
      // which mark the chain absent.
      if (refuseAuDessusDeTrente && e.imagesParSeconde > 30) statut = 8;
      if (statut != 0) return std::unique_ptr<agent::EncodeurVideo>();
      return std::unique_ptr<agent::EncodeurVideo>(new EncodeurCompte(
          ChaineEncodage::nvenc, hevc ? agent::FormatVideo::h265 : agent::FormatVideo::h264, vivants));
    };
    o.mediaFoundation = [this](const Essai& e, bool materiel) {
      vivantsAuxTentatives += vivants;
      const int c = materiel ? 2 : 3;
      tentatives.push_back({c, e.lignes, e.largeur, e.imagesParSeconde, false});
      auto it = mf.find({c, e.lignes});
      if ((it != mf.end() && !it->second) || (refuseAuDessusDeTrente && e.imagesParSeconde > 30))
        return std::unique_ptr<agent::EncodeurVideo>();
      return std::unique_ptr<agent::EncodeurVideo>(
          new EncodeurCompte(static_cast<ChaineEncodage>(c), agent::FormatVideo::h264, vivants));
    };
  }

  void refuserNvenc(std::initializer_list<int> lignes, std::int32_t statut = 8) {
    for (int l : lignes) nvenc[{1, l, false}] = nvenc[{1, l, true}] = statut;
  }
  void refuserMf(int c, std::initializer_list<int> lignes) {
    for (int l : lignes) mf[{c, l}] = false;
  }
  std::vector<int> lignesEssayees(int c) const {
    std::vector<int> v;
    for (const auto& t : tentatives)
      if (t.chaine == c) v.push_back(t.lignes);
    return v;
  }
};

// The session's callback reduced to what the chain choice relies on.
ouverture::RythmeDe rythmeFixe(int ips, std::vector<std::pair<int, Retenue>>* appels = nullptr) {
  // The same rate whatever the chain and the hold. At 30 im/s the openings stay in class 0 and
  // class 1 is skipped.
  return [=](ChaineEncodage c, Retenue r) {
    if (appels) appels->push_back({static_cast<int>(c), r});
    return Rythme{ips, 4000};
  };
}
constexpr std::uint64_t kLuid = 0x0000000700000042ull;
constexpr Ecran kEcran{1920, 1080};

Voulues voulues(int nvenc, int materiel, int logiciel) { return Voulues{{nvenc, materiel, logiciel}}; }

// memoire and table both persist from one ouvrir to the next within a test. Assigning a new
// Memoire plays the start of another session, while table is kept.
class OuvertureTest : public ::testing::Test {
 protected:
  Scenario s;
  Absences table;
  Memoire memoire;
  Resultat r;
  std::int64_t maintenant = 1'000'000;

  std::unique_ptr<agent::EncodeurVideo> ouvrir(Voulues v, const ouverture::RythmeDe& rythme,
                                               std::uint8_t formats = 1, std::uint64_t luid = kLuid) {
    return ouverture::ouvrirEncodeurAvec(s.o, table, nullptr, luid, kEcran, v, rythme, formats,
                                         memoire, maintenant, r, nullptr);
  }
  // Two bounds per chain, class 0 (30 im/s or less) and then class 1. Chain 2 in class 0 is at (2
  // - 1) * 2 + 0 = 2, the bornes[2] that a later test sets directly.
  const Borne& borne(int c, int k) const { return memoire.bornes[static_cast<std::size_t>((c - 1) * 2 + k)]; }
};

// The last chaine line wins, even with an empty value. The value starts after the first equals
// sign and loses the blanks and the carriage return around it, and the final line needs no
// newline. The word itself is not judged here, so a=b comes back as it is.
TEST(ReglageEncodage, FileGrammar) {
  struct Cas {
    const char* texte;
    const char* attendu;
  } cas[] = {
      {"#chaine=nvenc\nChaine=materiel\n  chaine \t=  logiciel \r\n", "logiciel"},
      {"chaine=nvenc\nchaine=\n", ""},
      {"chaine=nvenc", "nvenc"},
      {"chaine nvenc\nautre=materiel\n", ""},
      {"chaine=materiel\n\n   \n# chaine=nvenc\n", "materiel"},
      {"chaine=a=b\n", "a=b"},
  };
  for (const Cas& c : cas) EXPECT_EQ(ouverture::reglageDeFichier(c.texte), c.attendu) << c.texte;

  // A line longer than 255 bytes is cut: its tail is a line of its own.
  const std::string longue = "x=" + std::string(253, 'y') + "chaine=nvenc\n";
  // The 2 + 253 bytes fill the first piece exactly, so the second one starts at chaine=nvenc and
  // counts as a setting.
  EXPECT_EQ(ouverture::reglageDeFichier(longue), "nvenc");
  // Here 7 + 248 bytes fill the first piece, which leaves chaine with a blank value and logiciel
  // without a key.
  const std::string juste = "chaine=" + std::string(248, ' ') + "logiciel\n";
  EXPECT_EQ(ouverture::reglageDeFichier(juste), "");  // "logiciel" falls in the second piece
}

TEST(ReglageEncodage, EnvironmentThenFile) {
  const auto dossier = agent::detail::relayConfigPath().parent_path();
  std::filesystem::create_directories(dossier);
  const auto fichier = agent::detail::cheminVoisin("encodage.conf");
  test::ecrireFichier(fichier, "chaine=nvenc\r\n");
  {
    test::VariableEnvironnement v("ORVANE_ENCODAGE", std::nullopt);
    EXPECT_EQ(agent::chaineImposee(), ChaineEncodage::nvenc);
  }
  {
    test::VariableEnvironnement v("ORVANE_ENCODAGE", std::string("materiel\r"));
    EXPECT_EQ(agent::chaineImposee(), ChaineEncodage::materiel);
  }
  {
    test::VariableEnvironnement v("ORVANE_ENCODAGE", std::string(" \t "));
    EXPECT_EQ(agent::chaineImposee(), ChaineEncodage::nvenc);  // blanks: the file decides
  }
  {
    Journal j;
    test::VariableEnvironnement v("ORVANE_ENCODAGE", std::string("NVENC"));
    // Case counts in the value. A word that is not understood imposes no chain, and the file,
    // which still says nvenc, is not consulted in its place.
    EXPECT_EQ(agent::chaineImposee(), ChaineEncodage::aucune);
    EXPECT_EQ(j.occurrences("encodeur: reglage de chaine incomprehensible (NVENC) \xE2\x80\x94 ignore\r\n"), 1);
  }
  {
    Journal j;
    test::VariableEnvironnement v("ORVANE_ENCODAGE", std::nullopt);
    test::ecrireFichier(fichier, "chaine=Logiciel\n");
    EXPECT_EQ(agent::chaineImposee(), ChaineEncodage::aucune);
    EXPECT_EQ(j.occurrences("encodeur: reglage de chaine incomprehensible (Logiciel)"), 1);
    std::filesystem::remove(fichier);
    EXPECT_EQ(agent::chaineImposee(), ChaineEncodage::aucune);
  }
}

// The width is lines * screen width / screen height, rounded to the nearest multiple of 16: 480 *
// 2560 / 1440 is about 853 and gives 848. A screen height of 0 counts as 1, so 10 * 100 / 1 =
// 1000, halfway between 992 and 1008, goes up to 1008.
TEST(LargeurOuverture, ProportionalAndRoundedToSixteen) {
  struct Cas {
    int lignes;
    Ecran ecran;
    int largeur;
  } cas[] = {{720, {1920, 1080}, 1280}, {720, {1366, 768}, 1280}, {720, {1680, 1050}, 1152},
             {1080, {1920, 1080}, 1920}, {480, {2560, 1440}, 848}, {10, {100, 0}, 1008}};
  for (const Cas& c : cas) EXPECT_EQ(ouverture::largeurPour(c.lignes, c.ecran), c.largeur) << c.lignes;
}

// A first refusal holds for 60 s. One that comes when the hold has ended, its very last instant
// included, doubles the length up to 600 s: after 480 s the next would be 960 and is capped.
TEST(RetenueRefus, DoublesAfterExpiryRestartsWhileRunning) {
  std::int64_t jusqua = 0, duree = 0, t = 5000;
  ouverture::appliquerRetenue(jusqua, duree, t);
  EXPECT_EQ(duree, 60000);
  EXPECT_EQ(jusqua, t + 60000);
  for (std::int64_t attendue : {120000, 240000, 480000, 600000, 600000}) {
    t = jusqua;  // refused again just as the hold ran out
    ouverture::appliquerRetenue(jusqua, duree, t);
    EXPECT_EQ(duree, attendue);
    EXPECT_EQ(jusqua, t + attendue);
  }
  t += 1000;  // still running: same length, from now
  ouverture::appliquerRetenue(jusqua, duree, t);
  EXPECT_EQ(duree, 600000);
  EXPECT_EQ(jusqua, t + 600000);
}

TEST_F(OuvertureTest, MaterielLadderFloorThenSevenTwenty) {
  // Without the matching adapter the opening would take this memory for that of another card and
  // forget the absence set on the next line.
  memoire.luid = kLuid;
  memoire.absente[0] = true;  // NVENC found absent earlier in this session
  s.refuserMf(2, {1080});
  Journal j;
  auto e = ouvrir(voulues(1080, 1080, 720), rythmeFixe(30));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->chaine(), ChaineEncodage::materiel);
  EXPECT_EQ(r.chaine, 2);
  EXPECT_EQ(r.hauteur, 720);
  EXPECT_EQ(r.largeur, 1280);
  EXPECT_EQ(r.classe, Classe::trenteAuPlus);
  EXPECT_EQ(r.essais, 3);
  // After the refusal at 1080 the chain is probed at its floor of 480. Since that opens, 720 is
  // tried and kept. When the floor is refused too, the chain is given up, as in the class 1
  // attempts of a later test.
  EXPECT_EQ(s.lignesEssayees(2), (std::vector<int>{1080, 480, 720}));
  EXPECT_EQ(borne(2, 0), (Borne{720, maintenant + 60000, 60000}));
  ASSERT_EQ(r.nombreRefus, 1);
  EXPECT_EQ(r.refus[0], (ouverture::Refus{2, 1080, Classe::trenteAuPlus}));
  EXPECT_EQ(r.retenue, (Retenue{720, false}));
  EXPECT_EQ(s.vivantsAuxTentatives, 0) << "each attempt closes the encoder of the one before";
  EXPECT_EQ(j.occurrences("absente"), 0);
  EXPECT_EQ(j.occurrences("encodeur: materiel refuse 1080 lignes a 30 im/s ou moins \xE2\x80\x94 retenue 60 s\r\n"), 1);
  EXPECT_EQ(j.occurrences("encodeur: materiel en h264, 1280x720 a 30 im/s (30 im/s ou moins) \xE2\x80\x94 3 essai(s)\r\n"), 1);

  // Within the hold the chain is asked for no more than its bound.
  s.tentatives.clear();
  maintenant += 1000;
  auto e2 = ouvrir(voulues(1080, 1080, 720), rythmeFixe(30));
  ASSERT_TRUE(e2);
  EXPECT_EQ(s.lignesEssayees(2), (std::vector<int>{720}));
  EXPECT_EQ(r.essais, 1);
  EXPECT_EQ(r.nombreRefus, 0);
  EXPECT_EQ(borne(2, 0).lignes, 720) << "a running hold is not forgotten by an opening";
}

TEST_F(OuvertureTest, LogicielFloorOnlyAndNvencNoProbeAtItsFloor) {
  s.o.presentes = {true, false, true};
  s.refuserNvenc({480});
  s.refuserMf(3, {400});
  auto e = ouvrir(voulues(480, 480, 400), rythmeFixe(30));
  ASSERT_TRUE(e);
  EXPECT_EQ(r.chaine, 3);
  EXPECT_EQ(r.hauteur, 360);
  EXPECT_EQ(s.lignesEssayees(1), (std::vector<int>{480})) << "HEVC not offered, no probe at the floor";
  // The floor of logiciel is 360, lower than the 480 of the two others, and the encoder that opens
  // there is kept.
  EXPECT_EQ(s.lignesEssayees(3), (std::vector<int>{400, 360}));
  // A bound of -1 means that no height opened. nvenc was wanted at 480, already its floor, so
  // nothing lower was left to try.
  EXPECT_EQ(borne(1, 0), (Borne{-1, maintenant + 60000, 60000}));
  EXPECT_EQ(borne(3, 0), (Borne{360, maintenant + 60000, 60000}));
  // s.tentatives holds only three of them, because a chain that is not present counts as an
  // attempt without its opener being called.
  EXPECT_EQ(r.essais, 4) << "nvenc 480, materiel (absent), logiciel 400 and 360";
}

TEST_F(OuvertureTest, NvencFormatsAndAbsenceStatuses) {
  // HEVC refused (status 8), H.264 opens.
  s.nvenc[{1, 1080, true}] = 8;
  // The value 3 offers HEVC besides H.264, and HEVC is asked first. Status 8 refuses that format
  // alone, so H.264 follows at the same height.
  auto e = ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30), 3);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->format(), agent::FormatVideo::h264);
  ASSERT_EQ(s.tentatives.size(), 2u);
  EXPECT_TRUE(s.tentatives[0].hevc);
  EXPECT_FALSE(s.tentatives[1].hevc);

  for (std::int32_t statut : {1, 2, 4}) {
    Scenario t;
    t.nvenc[{1, 1080, true}] = statut;
    Absences tab;
    Memoire m;
    Resultat res;
    auto x = ouverture::ouvrirEncodeurAvec(t.o, tab, nullptr, kLuid, kEcran, voulues(1080, 1080, 1080),
                                           rythmeFixe(30), 3, m, maintenant, res, nullptr);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->chaine(), ChaineEncodage::materiel) << statut;
    EXPECT_TRUE(res.absentes[0]);
    EXPECT_TRUE(m.absente[0]);
    EXPECT_EQ(t.lignesEssayees(1), (std::vector<int>{1080})) << "absent: H.264 not tried, no ladder";
    // The absence is noted twice: in m for the rest of this session, and in tab with the adapter,
    // the chain and a 60 s hold for other sessions.
    EXPECT_EQ(tab.entrees[0], (ouverture::Absence{true, kLuid, 1, maintenant + 60000, 60000}));
  }
}

TEST_F(OuvertureTest, ClassOneFirstThenRaiseAfterClassZero) {
  // Class 1 (60 im/s) is tried on every chain before class 0.
  s.refuseAuDessusDeTrente = true;
  std::vector<std::pair<int, Retenue>> appels;
  // The callback asks for 60 im/s until the hold says refused, then for 30, so a chain that failed
  // in class 1 comes back with a rate that class 0 accepts.
  auto e = ouvrir(voulues(1080, 1080, 720), [&](ChaineEncodage c, Retenue ret) {
    appels.push_back({static_cast<int>(c), ret});
    return Rythme{ret.refusee ? 30 : 60, 8000};
  });
  // nvenc fails at 1080 and 480 with 60 im/s, materiel and logiciel fail at two heights each, then
  // nvenc opens 1080 at 30 im/s: seven attempts in all.
  EXPECT_EQ(s.lignesEssayees(1), (std::vector<int>{1080, 480, 1080}));
  EXPECT_EQ(s.lignesEssayees(2), (std::vector<int>{1080, 480}));
  EXPECT_EQ(s.lignesEssayees(3), (std::vector<int>{720, 360}));
  ASSERT_TRUE(e);
  EXPECT_EQ(r.chaine, 1);
  EXPECT_EQ(r.classe, Classe::trenteAuPlus);
  EXPECT_EQ(r.rythme.imagesParSeconde, 30);
  EXPECT_EQ(s.tentatives.front().ips, 60);
  EXPECT_EQ(s.tentatives.back().ips, 30);
  EXPECT_EQ(borne(1, 1).lignes, -1);
  EXPECT_TRUE(r.retenue.refusee) << "a bound of -1 in class 1 marks both classes";
  EXPECT_EQ(s.vivantsAuxTentatives, 0);
}

TEST_F(OuvertureTest, RaiseToClassOneAfterClassZeroOpens) {
  s.o.presentes = {true, false, false};
  // Only NVENC is present; the callback counts its calls for NVENC.
  int tour = 0;
  auto e = ouvrir(voulues(1080, 1080, 1080), [&](ChaineEncodage c, Retenue) {
    if (c != ChaineEncodage::nvenc) return Rythme{30, 6000};
    ++tour;
    return Rythme{tour == 1 ? 60 : (tour == 2 ? 30 : 60), 6000};
  });
  // tour 1: class 1 asked, 60 -> attempt class 1 opens at once.
  ASSERT_TRUE(e);
  EXPECT_EQ(r.classe, Classe::plusDeTrente);

  Memoire m2;
  Resultat r2;
  // The answers of the callback depend on the number of the call, so the count restarts with each
  // opening.
  tour = 0;
  s.tentatives.clear();
  // tour 1 (class 1): 30 -> skipped; tour 2 (class 0): 30 -> opens at 1080;
  // tour 3 (R2): 60 -> tour 4 (R3): 60 -> class-1 attempt opens.
  auto e2 = ouverture::ouvrirEncodeurAvec(s.o, table, nullptr, kLuid, kEcran, voulues(1080, 1080, 1080),
                                          [&](ChaineEncodage c, Retenue) {
                                            if (c != ChaineEncodage::nvenc) return Rythme{30, 6000};
                                            ++tour;
                                            return Rythme{tour <= 2 ? 30 : 60, 6000};
                                          },
                                          1, m2, maintenant, r2, nullptr);
  ASSERT_TRUE(e2);
  EXPECT_EQ(r2.classe, Classe::plusDeTrente);
  EXPECT_EQ(r2.rythme.imagesParSeconde, 60);
  EXPECT_EQ(r2.essais, 2);
  EXPECT_EQ(tour, 4);
  ASSERT_EQ(s.tentatives.size(), 2u);
  EXPECT_EQ(s.tentatives[0].ips, 30);
  EXPECT_EQ(s.tentatives[1].ips, 60);

  // The class-1 attempt refused: the chain opens again in class 0.
  e.reset();
  e2.reset();
  // The encoders of the two earlier openings would be counted as alive in the coming attempts, so
  // both are closed before the sum restarts.
  s.vivantsAuxTentatives = 0;
  s.refuseAuDessusDeTrente = true;
  Memoire m3;
  Resultat r3;
  tour = 0;
  s.tentatives.clear();
  auto e3 = ouverture::ouvrirEncodeurAvec(s.o, table, nullptr, kLuid, kEcran, voulues(1080, 1080, 1080),
                                          [&](ChaineEncodage c, Retenue ret) {
                                            if (c != ChaineEncodage::nvenc) return Rythme{30, 6000};
                                            ++tour;
                                            return Rythme{tour <= 2 || ret.refusee ? 30 : 60, 6000};
                                          },
                                          1, m3, maintenant, r3, nullptr);
  ASSERT_TRUE(e3);
  EXPECT_EQ(r3.classe, Classe::trenteAuPlus);
  EXPECT_EQ(r3.hauteur, 1080);
  // Class 0 opens at 1080, the raise fails at 1080 and at 480, and class 0 has to be opened again
  // because its encoder was closed before the raise.
  EXPECT_EQ(s.lignesEssayees(1), (std::vector<int>{1080, 1080, 480, 1080}));
  EXPECT_EQ(m3.bornes[1].lignes, -1);
  EXPECT_EQ(s.vivantsAuxTentatives, 0);
}

TEST_F(OuvertureTest, NothingOpensKeepsOnlyResetAbsencesAndNoRefusals) {
  s.o.presentes = {true, true, true};
  // Each chain refuses both its wanted height and its floor, 480 for nvenc and materiel and 360
  // for logiciel. With a floor left open, the ladder would still find a height.
  s.refuserNvenc({1080, 480});
  s.refuserMf(2, {1080, 480});
  s.refuserMf(3, {1080, 360});
  Journal j;
  auto e = ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30));
  EXPECT_FALSE(e);
  EXPECT_EQ(r.chaine, 0);
  EXPECT_EQ(r.nombreRefus, 0);
  EXPECT_EQ(memoire, (Memoire{kLuid, {}, {}})) << "the working copy is not written back";
  EXPECT_EQ(j.occurrences("refuse"), 0);
  EXPECT_EQ(j.occurrences("encodeur: aucune chaine disponible sur cette machine\r\n"), 1);
}

TEST_F(OuvertureTest, HoldRunsOutThenFullHeightForgetsTheBound) {
  s.o.presentes = {false, true, false};
  s.refuserMf(2, {1080});
  ASSERT_TRUE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30)));
  EXPECT_EQ(borne(2, 0).lignes, 720);
  maintenant += 60000;  // the hold ran out
  s.mf.clear();
  s.tentatives.clear();
  ASSERT_TRUE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30)));
  EXPECT_EQ(r.hauteur, 1080);
  // The full wanted height opened with no hold running, so the bound goes, and the length of its
  // hold with it.
  EXPECT_EQ(borne(2, 0), Borne{});

  // Refused again after a run-out hold: 120 s.
  s.refuserMf(2, {1080});
  ASSERT_TRUE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30)));
  EXPECT_EQ(borne(2, 0).duree, 60000) << "the bound was cleared: a first hold again";
  maintenant += 60000;
  ASSERT_TRUE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30)));
  // This time the bound was still in place when its 60 s ran out, so the new refusal doubles the
  // length instead of starting over.
  EXPECT_EQ(borne(2, 0).duree, 120000);
}

TEST_F(OuvertureTest, AbsencesAcrossSessionsAndEviction) {
  s.o.presentes = {true, true, true};
  s.refuserNvenc({1080}, 2);
  {
    Journal j;
    ASSERT_TRUE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30), 1));
    EXPECT_EQ(j.occurrences("encodeur: nvenc absente sur cet adaptateur (10de:2204) \xE2\x80\x94 retenue 60 s pour les sessions suivantes\r\n"), 1);
  }
  EXPECT_EQ(ouverture::meilleureChaineDisponibleAvec(s.o, table, kLuid, maintenant), ChaineEncodage::materiel);
  EXPECT_EQ(ouverture::meilleureChaineDisponibleAvec(s.o, table, kLuid + 1, maintenant), ChaineEncodage::nvenc);
  EXPECT_EQ(ouverture::meilleureChaineDisponibleAvec(s.o, table, kLuid, maintenant + 60000), ChaineEncodage::nvenc);

  // A later session on the same adapter does not try it.
  memoire = Memoire{};
  s.tentatives.clear();
  maintenant += 10000;
  {
    Journal j;
    ASSERT_TRUE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30), 1));
    EXPECT_TRUE(r.absentesAvant[0]);
    EXPECT_TRUE(s.lignesEssayees(1).empty());
    // 10 of the 60 s have gone, hence the 50 in the message. memoire is new, so the absence can
    // only come from table.
    EXPECT_EQ(j.occurrences("encodeur: nvenc absente sur cet adaptateur (10de:2204) depuis une session precedente \xE2\x80\x94 non essayee, retenue encore 50 s\r\n"), 1);
  }

  // Absent again after the hold ran out: the same entry, hold doubled.
  memoire = Memoire{};
  // 10 + 50 s bring the time to the exact end of the first hold, so nvenc is tried again and found
  // absent again.
  maintenant += 50000;
  ASSERT_TRUE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30), 1));
  EXPECT_EQ(table.entrees[0], (ouverture::Absence{true, kLuid, 1, maintenant + 120000, 120000}));

  // Eight other adapters fill the table; the ninth absence takes the entry
  // whose hold ends first.
  for (std::uint64_t a = 1; a <= 8; ++a) {
    memoire = Memoire{};
    maintenant += 1000;
    ASSERT_TRUE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30), 1, 0x100 + a));
  }
  EXPECT_EQ(table.entrees[0].luid, kLuid) << "its 120 s hold ends last";
  // Adapters 0x101 to 0x107 take entries 1 to 7, with holds ending 61 to 67 s after that of kLuid
  // was renewed, against 120 s for entry 0. 0x108 finds no free entry and replaces 0x101.
  EXPECT_EQ(table.entrees[1].luid, 0x100u + 8) << "the first 60 s hold ends first";
  for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(table.entrees[i].luid, 0x100u + i);

  // A chain that opens again on an adapter whose hold ran out clears its entry.
  s.nvenc.clear();
  memoire = Memoire{};
  // Late enough to end every hold in the table; during a hold the chain would not be tried and its
  // entry could not be cleared.
  maintenant += 600000;
  ASSERT_TRUE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30), 1, 0x102));
  EXPECT_EQ(r.chaine, 1);
  // The entry is emptied in place: the one after it keeps its position.
  EXPECT_EQ(table.entrees[2], ouverture::Absence{});
  EXPECT_EQ(table.entrees[3].luid, 0x103u);
}

TEST_F(OuvertureTest, AdapterChangeForgetsTheMemory) {
  s.o.presentes = {false, true, false};
  s.refuserMf(2, {1080});
  ASSERT_TRUE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30)));
  Journal j;
  // The script still refuses 1080, so on the new adapter the ladder runs again from the wanted
  // height down to 720 instead of starting at the old bound.
  ASSERT_TRUE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30), 1, kLuid + 1));
  EXPECT_TRUE(r.refusOublies);
  EXPECT_EQ(memoire.luid, kLuid + 1);
  EXPECT_EQ(j.occurrences("encodeur: refus oublies (adaptateur change)\r\n"), 1);
  EXPECT_EQ(s.lignesEssayees(2).back(), 720);
}

TEST_F(OuvertureTest, NoChainPresentTriesEachOnceThenNothing) {
  s.o.presentes = {false, false, false};
  {
    Journal j;
    EXPECT_FALSE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30)));
    EXPECT_EQ(r.essais, 3) << "class 0 only: the callback keeps 30 im/s";
    for (const char* c : {"nvenc", "materiel", "logiciel"})
      EXPECT_EQ(j.occurrences(std::string("encodeur: ") + c + " absente sur cet adaptateur (10de:2204)\r\n"), 1) << c;
    EXPECT_EQ(table.entrees[0], ouverture::Absence{}) << "not present on the PC: nothing for later sessions";
  }
  EXPECT_FALSE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30)));
  // The three absences stay in memoire although nothing opened, unlike the bounds of refused
  // chains, so no chain is left to try.
  EXPECT_EQ(r.essais, 0);
  EXPECT_EQ(ouverture::meilleureChaineDisponibleAvec(s.o, table, kLuid, maintenant), ChaineEncodage::aucune);
}

TEST_F(OuvertureTest, ImposedChainAlone) {
  s.imposee = ChaineEncodage::logiciel;
  // The adapter must match, or its change alone would clear the bound set below and the check on
  // that bound would prove nothing.
  memoire.luid = kLuid;
  memoire.bornes[2] = Borne{720, maintenant + 5000, 60000};
  s.refuserMf(3, {1080, 360});
  Journal j;
  EXPECT_FALSE(ouvrir(voulues(1080, 1080, 1080), rythmeFixe(30)));
  EXPECT_EQ(s.lignesEssayees(1).size() + s.lignesEssayees(2).size(), 0u);
  EXPECT_EQ(memoire.bornes[2], Borne{}) << "the other chains' bounds are cleared";
  EXPECT_EQ(j.occurrences("encodeur: chaine imposee par reglage \xE2\x80\x94 logiciel\r\n"), 1);
  // The refusals just met carry no weight here: an imposed chain is announced as long as it is
  // present, and once it is not, no other takes its place.
  EXPECT_EQ(ouverture::meilleureChaineDisponibleAvec(s.o, table, kLuid, maintenant), ChaineEncodage::logiciel);
  s.o.presentes[2] = false;
  EXPECT_EQ(ouverture::meilleureChaineDisponibleAvec(s.o, table, kLuid, maintenant), ChaineEncodage::aucune);
}

TEST(OuvertureProduction, TheRelayHearsOfTheChainThatOpens) {
  // What the relay is told must be what a session then gets: the word of the
  // chain that opens, "aucune" when nothing does. Neither build machine has
  // the NVIDIA library.
  test::VariableEnvironnement v("ORVANE_ENCODAGE", std::nullopt);
  Memoire m;
  Resultat r;
  // The real openers run without a device, so e may be null. The next check accepts either
  // outcome, provided that the announced word agrees with it.
  const auto e = agent::ouvrirEncodeur(nullptr, 0x42, Ecran{1280, 720}, voulues(720, 720, 720),
                                       rythmeFixe(30), 1, m, 1000, r, nullptr);
  EXPECT_EQ(agent::codeMeilleureChaine(0x42),
            e ? std::string(agent::codeChaine(e->chaine())) : std::string("aucune"));
  EXPECT_TRUE(m.absente[0]);
}

}  // namespace
