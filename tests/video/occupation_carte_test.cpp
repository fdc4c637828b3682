/*
 * Checks how GPU engine names are parsed, how samples are turned into an occupation summary, and
 * how a Releveur publishes its readings. The first two are tables of inputs and expected results.
 * For the third, the test and two scripted doubles share a Script: the Releveur blocks in the
 * cadence until the test grants a token, and the test then waits for it to come back for its next
 * wait. Each reading thus happens at a known point, without sleeping.
 */
#include "video/occupation_carte.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

namespace {

using mesures_video::Echantillon;
using mesures_video::NomInstance;
using mesures_video::Occupation;

// The kind must match exactly, case included: 3D, VideoEncode, VideoProcessing and Copy give 0 to
// 3, and other text, even empty, gives 4. Numbers must fit in 32 bits, so 4294967295 is read and
// 4294967296 refused. A missing digit, a space, a sign or a missing kind part refuses the whole
// name.
TEST(NomInstanceGpu, PatternTable) {
  struct Cas {
    const char16_t* nom;
    bool lu;
    NomInstance attendu;
  } cas[] = {
      {u"pid_1234_luid_0x00000000_0x0000D1A5_phys_0_eng_3_engtype_VideoEncode", true, {1234, 0, 0xD1A5, 0, 3, 1}},
      {u"pid_7_luid_0xAbCd_0x1_phys_1_eng_12_engtype_3D", true, {7, 0xABCD, 1, 1, 12, 0}},
      {u"pid_7_luid_0x0_0x1_phys_0_eng_0_engtype_VideoProcessing", true, {7, 0, 1, 0, 0, 2}},
      {u"pid_7_luid_0x0_0x1_phys_0_eng_0_engtype_Copy", true, {7, 0, 1, 0, 0, 3}},
      {u"pid_7_luid_0x0_0x1_phys_0_eng_0_engtype_VideoDecode", true, {7, 0, 1, 0, 0, 4}},
      {u"pid_7_luid_0x0_0x1_phys_0_eng_0_engtype_", true, {7, 0, 1, 0, 0, 4}},
      {u"pid_7_luid_0x0_0x1_phys_0_eng_0_engtype_3Dx", true, {7, 0, 1, 0, 0, 4}},
      {u"pid_7_luid_0x0_0x1_phys_0_eng_0_engtype_copy", true, {7, 0, 1, 0, 0, 4}},
      {u"pid_4294967295_luid_0xFFFFFFFF_0xffffffff_phys_0_eng_0_engtype_3D", true,
       {4294967295u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0}},
      {u"pid_4294967296_luid_0x0_0x1_phys_0_eng_0_engtype_3D", false, {}},
      {u"pid_1_luid_0x100000000_0x1_phys_0_eng_0_engtype_3D", false, {}},
      {u"pid__luid_0x0_0x1_phys_0_eng_0_engtype_3D", false, {}},
      {u"pid_1_luid_0x_0x1_phys_0_eng_0_engtype_3D", false, {}},
      {u"pid_1_luid_0x0_0x1_phys_0_eng_0", false, {}},
      {u"pid_1_luid_0x0_0x1_phys_0_eng_0_engtype", false, {}},
      {u"pid_ 1_luid_0x0_0x1_phys_0_eng_0_engtype_3D", false, {}},
      {u"pid_-1_luid_0x0_0x1_phys_0_eng_0_engtype_3D", false, {}},
      {u"_Total", false, {}},
      {u"", false, {}},
  };
  for (const Cas& c : cas) {
    NomInstance n;
    const std::u16string nom(c.nom);
    ASSERT_EQ(mesures_video::lireNomInstance(c.nom, n), c.lu) << std::string(nom.begin(), nom.end());
    if (!c.lu) continue;
    EXPECT_EQ(n.pid, c.attendu.pid);
    EXPECT_EQ(n.luidHaut, c.attendu.luidHaut);
    EXPECT_EQ(n.luidBas, c.attendu.luidBas);
    EXPECT_EQ(n.physique, c.attendu.physique);
    EXPECT_EQ(n.moteur, c.attendu.moteur);
    EXPECT_EQ(n.type, c.attendu.type) << std::string(nom.begin(), nom.end());
  }
  NomInstance n;
  EXPECT_FALSE(mesures_video::lireNomInstance(nullptr, n));
}

// Loads on one engine add up across processes, then each kind keeps its busiest engine: 60 + 60 on
// engine 1 is capped at 100 %, while 40 and 70 on two engines give 70. The own share is worked out
// the same way from the samples of process 10 alone, in thousandths.
TEST(AgregationGpu, BusiestEngineAndOwnShare) {
  const char16_t* a3d = u"pid_10_luid_0x0_0x5_phys_0_eng_0_engtype_3D";
  const char16_t* b3d = u"pid_10_luid_0x0_0x5_phys_0_eng_1_engtype_3D";
  const char16_t* autre3d = u"pid_20_luid_0x0_0x5_phys_0_eng_1_engtype_3D";
  const char16_t* enc = u"pid_20_luid_0x0_0x5_phys_0_eng_4_engtype_VideoEncode";
  const char16_t* encAgent = u"pid_10_luid_0x0_0x5_phys_0_eng_4_engtype_VideoEncode";
  const char16_t* copie = u"pid_10_luid_0x0_0x5_phys_0_eng_7_engtype_Copy";
  const char16_t* decode = u"pid_20_luid_0x0_0x6_phys_0_eng_2_engtype_VideoDecode";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Cas {
    const char* quoi;
    std::vector<Echantillon> e;
    // Indexed by the kind numbers of the name table. In the rounding case 0.04 + 0.05 = 0.09 %
    // gives 0, while the own 0.05 % is 0.5 thousandths and rounds up to 1.
    std::array<std::int32_t, 5> pourcent, pourMille;
    // instances counts the samples whose name was understood, even with a negative or NaN value;
    // ignorees counts the names that were not.
    std::uint32_t instances, ignorees;
  } cas[] = {
      {"two 3D engines: the busiest, not the sum", {{a3d, 40}, {b3d, 70}}, {70, 0, 0, 0, 0}, {700, 0, 0, 0, 0}, 2, 0},
      {"two processes on one engine: capped", {{b3d, 60}, {autre3d, 60}}, {100, 0, 0, 0, 0}, {600, 0, 0, 0, 0}, 2, 0},
      {"rounding", {{enc, 0.04}, {encAgent, 0.05}}, {0, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, 2, 0},
      {"own load over 100", {{copie, 130}}, {0, 0, 0, 100, 0}, {0, 0, 0, 1000, 0}, 1, 0},
      {"negative and NaN count as 0", {{copie, -5}, {a3d, nan}}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 2, 0},
      {"other kinds and names out of the pattern", {{decode, 33.6}, {u"_Total", 50}, {u"garbage", 10}},
       {0, 0, 0, 0, 34}, {0, 0, 0, 0, 0}, 1, 2},
      {"nothing", {}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0, 0},
  };
  for (const Cas& c : cas) {
    const Occupation o = mesures_video::agreger(c.e.data(), c.e.size(), 10);
    EXPECT_TRUE(o.valide) << c.quoi;
    EXPECT_EQ(o.statut, 0);
    EXPECT_EQ(o.pourcent, c.pourcent) << c.quoi;
    EXPECT_EQ(o.pourMilleProcessus, c.pourMille) << c.quoi;
    EXPECT_EQ(o.instances, c.instances) << c.quoi;
    EXPECT_EQ(o.ignorees, c.ignorees) << c.quoi;
  }
}

// Readings that a test scripts, and a cadence that it ticks.
struct Script {
  // Taken after the Releveur's own mutex wherever both are needed; the opposite order could
  // deadlock.
  std::mutex m;
  std::condition_variable cv;
  std::int32_t statutOuverture = 0;
  std::deque<std::int32_t> collectes;   // statuses of the collections after set-up
  std::vector<Echantillon> echantillons;
  std::uint32_t ecartees = 0;
  int lectures = 0;
  int attentes = 0;       // calls of the cadence
  int jetons = 0;         // readings allowed
  bool ferme = false;
  // This pointer and the next are borrowed from the Releveur at its first wait and are valid only
  // while it lives.
  std::mutex* verrouReleveur = nullptr;
  std::condition_variable* reveilReleveur = nullptr;
};

class CompteursScript final : public occupation_carte::Compteurs {
 public:
  explicit CompteursScript(Script& s) : s_(s) {}
  std::int32_t ouvrir() override { return s_.statutOuverture; }
  std::int32_t collecter() override {
    std::lock_guard<std::mutex> g(s_.m);
    if (s_.collectes.empty()) return 0;
    const std::int32_t r = s_.collectes.front();
    s_.collectes.pop_front();
    return r;
  }
  std::int32_t lire(std::vector<Echantillon>& e, std::uint32_t& ecartees) override {
    e = s_.echantillons;
    ecartees = s_.ecartees;
    return 0;
  }
  void fermer() override {
    std::lock_guard<std::mutex> g(s_.m);
    s_.ferme = true;
    s_.cv.notify_all();
  }

 private:
  Script& s_;
};

class CadenceScript final : public occupation_carte::Cadence {
 public:
  explicit CadenceScript(Script& s) : s_(s) {}
  bool attendre(std::unique_lock<std::mutex>& verrou, std::condition_variable& reveil,
                const bool& arreter) override {
    {
      std::lock_guard<std::mutex> g(s_.m);
      s_.verrouReleveur = verrou.mutex();
      s_.reveilReleveur = &reveil;
      // The first call follows the set-up and not a reading, so four calls mean three readings.
      s_.lectures += s_.attentes > 0 ? 1 : 0;  // the previous reading was published
      s_.attentes += 1;
      s_.cv.notify_all();
    }
    reveil.wait(verrou, [&] {
      std::lock_guard<std::mutex> g(s_.m);
      return arreter || s_.jetons > 0;
    });
    if (arreter) return false;
    std::lock_guard<std::mutex> g(s_.m);
    s_.jetons -= 1;
    return true;
  }

 private:
  Script& s_;
};

// Lets one reading happen and waits until it is published.
void relever(Script& s) {
  std::unique_lock<std::mutex> l(s.m);
  s.cv.wait(l, [&] { return s.reveilReleveur != nullptr; });
  // The thread is inside wait number attentes, so the call after it can only come once the granted
  // reading is done.
  const int attendues = s.attentes + 1;
  std::mutex* m = s.verrouReleveur;
  std::condition_variable* cv = s.reveilReleveur;
  // Released before the Releveur's mutex is taken, because attendre already holds that one when it
  // locks s.m.
  l.unlock();
  {
    // Holding the Releveur's mutex keeps the token from appearing between the waiting thread's
    // check of its predicate and its going to sleep, when the notification would be lost.
    std::lock_guard<std::mutex> g(*m);
    std::lock_guard<std::mutex> h(s.m);
    s.jetons += 1;
  }
  cv->notify_all();
  l.lock();
  s.cv.wait(l, [&] { return s.attentes >= attendues; });
}

TEST(ReleveurGpu, NoCountersPublishesTheFailureAndEnds) {
  Script s;
  s.statutOuverture = static_cast<std::int32_t>(0xC0000BB8u);
  {
    occupation_carte::Releveur r(std::make_unique<CompteursScript>(s), std::make_unique<CadenceScript>(s), 10);
    std::unique_lock<std::mutex> l(s.m);
    s.cv.wait(l, [&] { return s.ferme; });
    l.unlock();
    Occupation attendu;
    attendu.statut = s.statutOuverture;
    EXPECT_EQ(r.dernier(), attendu);
  }
  EXPECT_EQ(s.attentes, 0) << "no wait after a failed set-up";
}

TEST(ReleveurGpu, ReadingsFailuresAndStopDuringTheWait) {
  Script s;
  s.echantillons = {{u"pid_10_luid_0x0_0x5_phys_0_eng_0_engtype_3D", 55.2}};
  s.ecartees = 3;
  s.collectes = {0, static_cast<std::int32_t>(0x800007D5u), 0};
  auto r = std::make_unique<occupation_carte::Releveur>(std::make_unique<CompteursScript>(s),
                                                        std::make_unique<CadenceScript>(s), 10);
  // No token has been granted, so no reading can have happened, wherever the thread is by now.
  EXPECT_EQ(r->dernier(), Occupation{}) << "all zero before the first reading";
  relever(s);
  Occupation o = r->dernier();
  EXPECT_TRUE(o.valide);
  // 55.2 % rounds to 55, and gives 552 thousandths because the sample belongs to process 10.
  EXPECT_EQ(o.pourcent[0], 55);
  EXPECT_EQ(o.pourMilleProcessus[0], 552);
  EXPECT_EQ(o.instances, 1u);
  EXPECT_EQ(o.ignorees, 3u) << "values left out by their status";
  relever(s);
  o = r->dernier();
  EXPECT_FALSE(o.valide);
  EXPECT_EQ(o.statut, static_cast<std::int32_t>(0x800007D5u));
  // A failed reading replaces the one before it instead of leaving its 55 % on show.
  EXPECT_EQ(o.pourcent[0], 0);
  relever(s);
  EXPECT_TRUE(r->dernier().valide) << "the next reading tries again";
  r.reset();  // stopped in the wait: no further reading
  EXPECT_TRUE(s.ferme);
  EXPECT_EQ(s.lectures, 3);
}

TEST(ReleveurGpu, SystemCountersOnThisMachine) {
  // Neither Linux nor wine has the GPU engine counters: set-up fails, the
  // failure is published and the destructor returns at once.
  occupation_carte::Releveur r;
  Occupation o;
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A status of 0 means that the failure is not published yet. The limit turns a status that never
  // comes into a failed expectation instead of a hang.
  while ((o = r.dernier()).statut == 0 && std::chrono::steady_clock::now() < limite)
    std::this_thread::yield();
  EXPECT_FALSE(o.valide);
  EXPECT_NE(o.statut, 0);
}

}  // namespace
