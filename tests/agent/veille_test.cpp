/*
 * Drives the standby logic through a fake platform whose clock moves only when the code sleeps or
 * a test advances it, so long waits cost no real time. A request polls until the session shows as
 * locked; its predicate then decides whether the screen goes off at once or waits for the
 * session's end. That end turns the screen off inside a 30 s window and otherwise logs the expiry.
 * The tests compare ordered call lists, clearing them between phases so that a check sees only
 * what the later steps added.
 */
#include "agent/veille.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Records every platform call in order, with the manual clock's time for the
// screen-offs; sleeping only moves the clock.
class FaussePlateforme final : public veille::Plateforme {
 public:
  // Number of polls after which the session shows as locked; 0: locked from
  // the start; negative: never.
  int verrouApres = 0;
  // Actions and log texts share one list, so a single comparison also checks their relative order.
  // Lock polls and clock readings add no entry.
  std::vector<std::string> appels;
  test::HorlogeManuelle horloge;

  bool sessionVerrouillee() override {
    if (verrouApres < 0) return false;
    // Compares the number of earlier polls. With 3, the calls see 0, 1 and 2 and answer false,
    // then the fourth sees 3 and answers true; the first of them precedes the lock request, which
    // leaves three waits.
    return sondages_++ >= verrouApres;
  }
  void demanderLeVerrou() override { appels.push_back("verrou"); }
  void attendreMs(int ms) override {
    appels.push_back("attendre " + std::to_string(ms));
    horloge.avancer(std::chrono::milliseconds(ms));
  }
  std::int64_t maintenantMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               horloge.maintenant().time_since_epoch())
        .count();
  }
  void eteindreLEcran() override { appels.push_back("eteindre"); }
  void noter(const char* texte) override { appels.push_back(texte); }

 private:
  int sondages_ = 0;
};

std::vector<std::string> repete(const std::string& s, int n) { return std::vector<std::string>(static_cast<std::size_t>(n), s); }

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> r;
  for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

TEST(Veille, LockBeforeScreenOff) {
  struct Cas {
    const char* nom;
    int verrouApres;
    bool resultat;
    std::vector<std::string> appels;
  };
  // Polling is bounded at 30 waits of 100 ms, 3 s in all. A lock seen right after the thirtieth
  // wait still counts; one never seen costs the same waits and then fails.
  const std::vector<Cas> cas = {
      {"already locked: no lock request", 0, true, {"veille: verrouillee", "eteindre"}},
      {"seen at the third poll", 3, true,
       concat({{"verrou"}, repete("attendre 100", 3), {"veille: verrouillee", "eteindre"}})},
      {"seen at the last poll", 30, true,
       concat({{"verrou"}, repete("attendre 100", 30), {"veille: verrouillee", "eteindre"}})},
      {"never seen", -1, false,
       concat({{"verrou"}, repete("attendre 100", 30), {"veille: non constate"}})},
  };
  for (const auto& c : cas) {
    FaussePlateforme p;
    p.verrouApres = c.verrouApres;
    veille::Veille v(p);
    bool appele = false;
    // Answering false means no session is running, so the screen-off happens inside the call
    // instead of being held.
    EXPECT_EQ(v.demander([&] {
      appele = true;
      return false;
    }), c.resultat) << c.nom;
    EXPECT_EQ(p.appels, c.appels) << c.nom;
    // The predicate is asked only once the lock is seen.
    EXPECT_EQ(appele, c.resultat) << c.nom;
    // Nothing was left pending.
    p.appels.clear();
    v.finDeSession();
    EXPECT_TRUE(p.appels.empty()) << c.nom;
  }
}

// Scenarios during a session: what a session's end does with a pending
// screen-off, measured from the (last) request.
TEST(Veille, ScreenOffHeldForTheSessionEnd) {
  enum class Op { DemandeEnSession, DemandeHorsSession, Avancer, Ouverture, Fin };
  struct Etape {
    Op op;
    int ms = 0;
  };
  struct Cas {
    const char* nom;
    std::vector<Etape> etapes;
    std::vector<std::string> apres;  // calls after the first request
  };
  // The window excludes its upper bound: 29,999 ms acts, 30,000 ms expires. In the restart case
  // the end comes 40,000 ms after the first request but 20,000 ms after the second, so it still
  // acts. In the last case "eteindre" comes from the second request itself, and the end that
  // follows adds nothing.
  const std::vector<Cas> cas = {
      {"ends 10 s later", {{Op::Avancer, 10000}, {Op::Fin}}, {"eteindre"}},
      {"ends at once", {{Op::Fin}}, {"eteindre"}},
      {"ends 29,999 ms later", {{Op::Avancer, 29999}, {Op::Fin}}, {"eteindre"}},
      {"ends 30,000 ms later", {{Op::Avancer, 30000}, {Op::Fin}}, {"veille: echue"}},
      {"a new session starts first", {{Op::Avancer, 1000}, {Op::Ouverture}, {Op::Fin}}, {}},
      {"only the first end acts", {{Op::Avancer, 10}, {Op::Fin}, {Op::Fin}}, {"eteindre"}},
      {"expired, then a second end", {{Op::Avancer, 40000}, {Op::Fin}, {Op::Fin}},
       {"veille: echue"}},
      {"second request restarts the window",
       {{Op::Avancer, 20000}, {Op::DemandeEnSession}, {Op::Avancer, 20000}, {Op::Fin}},
       {"veille: verrouillee", "eteindre"}},
      {"request outside a session clears the pending one",
       {{Op::Avancer, 5}, {Op::DemandeHorsSession}, {Op::Fin}},
       {"veille: verrouillee", "eteindre"}},
  };
  for (const auto& c : cas) {
    FaussePlateforme p;
    veille::Veille v(p);
    // The fake is locked from the start here, so the request returns without waiting and the
    // steps' durations count from the clock's initial time.
    ASSERT_TRUE(v.demander([] { return true; })) << c.nom;
    EXPECT_EQ(p.appels, std::vector<std::string>{"veille: verrouillee"}) << c.nom;
    p.appels.clear();
    for (const auto& e : c.etapes) {
      switch (e.op) {
        case Op::DemandeEnSession: v.demander([] { return true; }); break;
        case Op::DemandeHorsSession: v.demander([] { return false; }); break;
        case Op::Avancer: p.horloge.avancer(std::chrono::milliseconds(e.ms)); break;
        case Op::Ouverture: v.ouverture(); break;
        case Op::Fin: v.finDeSession(); break;
      }
    }
    EXPECT_EQ(p.appels, c.apres) << c.nom;
  }
}

TEST(Veille, TheWaitForTheLockCountsAgainstTheWindow) {
  // The window starts when the lock is seen, not when the request came in:
  // 2.9 s of polling plus 29,999 ms still turns the screen off.
  FaussePlateforme p;
  // 29 waits of 100 ms make 2,900 ms. Counted from the request, the end would fall at 32,899 ms,
  // past the window.
  p.verrouApres = 29;
  veille::Veille v(p);
  ASSERT_TRUE(v.demander([] { return true; }));
  p.appels.clear();
  p.horloge.avancer(std::chrono::milliseconds(29999));
  v.finDeSession();
  EXPECT_EQ(p.appels, std::vector<std::string>{"eteindre"});
}

TEST(Veille, EmptyPredicateIsRefusedBeforeAnything) {
  FaussePlateforme p;
  // An unlocked session would make any accepted request record "verrou" first, so the empty list
  // shows that the refusal precedes it.
  p.verrouApres = 2;
  veille::Veille v(p);
  EXPECT_THROW(v.demander(std::function<bool()>()), std::invalid_argument);
  EXPECT_TRUE(p.appels.empty());
}

TEST(Veille, LockNotSeenLeavesAPendingScreenOffAlone) {
  FaussePlateforme p;
  veille::Veille v(p);
  ASSERT_TRUE(v.demander([] { return true; }));
  // The failed request spends 3,000 ms polling, so the session's end still falls inside the first
  // request's window.
  p.verrouApres = -1;
  EXPECT_FALSE(v.demander([] { return false; }));
  p.appels.clear();
  v.finDeSession();
  EXPECT_EQ(p.appels, std::vector<std::string>{"eteindre"});
}

}  // namespace
