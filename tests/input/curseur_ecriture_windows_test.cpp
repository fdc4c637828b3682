// The reader and watchdog threads over the real Windows calls, under wine
// (no real desktop, no hung application): a wrapper stops them after a few
// passes and counts the COM initialisations and releases.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "input/curseur_ecriture.h"

namespace {

using namespace curseur_ecriture;

// Hands the work to the real platform but decides itself when the loops stop. Reader and watchdog
// call it from two threads, which is why the counters and flags are atomic.
class Arretable final : public Plateforme {
 public:
  explicit Arretable(Plateforme& reelle) : r_(reelle) {}
  std::int64_t maintenantMs() override { return r_.maintenantMs(); }
  // The watchdog is recognised by its pause length and sleeps only 1 ms, so it notices fin
  // quickly. The reader does not sleep at all, and its fifth pause ends both loops.
  bool dormir(std::int64_t ms) override {
    if (ms == kPasGardeMs) {
      ++pasGarde;
      r_.dormir(1);
      return !fin;
    }
    ++passes;
    if (passes >= 5) fin = true;
    return !fin;
  }
  // Only successful starts are counted, so that the total can be compared with the releases.
  bool initialiserCom() override {
    const bool ok = r_.initialiserCom();
    if (ok) ++comInitialises;
    return ok;
  }
  void libererCom() override {
    ++comLiberes;
    r_.libererCom();
  }
  bool activerAnnulation() override {
    annulation = r_.activerAnnulation();
    return annulation;
  }
  std::uint32_t filCourant() override { return r_.filCourant(); }
  bool annuler(std::uint32_t fil) override { return r_.annuler(fil); }
  void suivreBureau() override { r_.suivreBureau(); }
  bool creerAutomation() override { return r_.creerAutomation(); }
  bool caretWin32(Rectangle& r, bool& cache) override { return r_.caretWin32(r, cache); }
  bool caretMsaa(Rectangle& r, std::atomic<std::int64_t>& a) override {
    ++msaa;
    return r_.caretMsaa(r, a);
  }
  std::unique_ptr<Element> elementFocalise() override { return r_.elementFocalise(); }

  std::atomic<int> passes{0}, pasGarde{0}, comInitialises{0}, comLiberes{0}, msaa{0};
  std::atomic<bool> fin{false};
  std::atomic<bool> annulation{false};

 private:
  Plateforme& r_;
};

TEST(CurseurEcritureWindows, ReaderAndWatchdogStartAndStopWithoutADesktop) {
  Etat e;
  Arretable p(plateforme());
  // The request uses the same clock the reader compares it with, so the passes count as active and
  // read instead of resting.
  e.derniereDemandeMs = p.maintenantMs();
  std::thread lecteur([&] { filLecture(e, p); });
  lecteur.join();
  EXPECT_EQ(p.passes.load(), 5);
  EXPECT_GE(p.comInitialises.load(), 1);
  EXPECT_EQ(p.comLiberes.load(), p.comInitialises.load());
  // The watchdog and the MSAA calls depend on Windows allowing calls to be cancelled, so these
  // counts are checked only then.
  if (p.annulation) {
    EXPECT_EQ(p.comInitialises.load(), 2);  // reader and watchdog
    EXPECT_EQ(p.msaa.load(), 5);
  }
  Comptes c = e.comptes;
  std::printf("annulation %d, lectures win32 %llu msaa %llu uia %llu selection %llu focus %llu "
              "aucune %llu\n",
              p.annulation.load() ? 1 : 0, static_cast<unsigned long long>(c.win32),
              static_cast<unsigned long long>(c.msaa), static_cast<unsigned long long>(c.uia),
              static_cast<unsigned long long>(c.uiaSelection),
              static_cast<unsigned long long>(c.focus), static_cast<unsigned long long>(c.aucune));
  // Each pass records exactly one origin, possibly none found, so the sum is 5 whatever the
  // desktop shows.
  EXPECT_EQ(c.win32 + c.msaa + c.uia + c.uiaSelection + c.focus + c.aucune, 5u);
  EXPECT_EQ(e.lecture.valide, 1);
  EXPECT_EQ(c.msaaAnnules, 0u);
}

}  // namespace
