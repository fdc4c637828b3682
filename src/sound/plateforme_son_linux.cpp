// The development machine has no Core Audio: sound comes from the synthetic
// source and the outputs are simulated in memory, so the agent behaves as
// on a PC with two speakers.
#include <chrono>
#include <mutex>
#include <thread>

#include "agent/journal_agent.h"
#include "sound/capture_audio.h"
#include "sound/coupure_sur_place.h"
#include "sound/fil_son.h"
#include "sound/source_synthetique.h"

namespace audio {

// The steady clock doesn't step when the wall time is changed, so differences between two readings
// stay meaningful. Its count is first brought to nanoseconds, whatever the library's tick, hence
// the rate of 1,000,000,000 per second.
std::int64_t horloge100ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return convertir100ns(static_cast<std::int64_t>(ns), 1'000'000'000);
}

// The source takes its clock and its idle wait as functions; the wait is half of its 10 ms packet.
std::unique_ptr<SourcePaquets> creerSourcePaquets() {
  return std::make_unique<SourceSynthetique>(
      [] { return horloge100ns(); }, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

namespace {

// Every session works on the one list held here, so a mute set through one session is seen by the
// others and outlasts the session that set it.
class SortiesSimulees final : public SystemeSorties {
 public:
  std::unique_ptr<SessionSorties> ouvrir() override { return std::make_unique<Session>(*this); }

 private:
  class Session final : public SessionSorties {
   public:
    explicit Session(SortiesSimulees& s) : s_(s) {}
    std::vector<EtatSortie> etats() override {
      // The copy is made under the lock; the caller gets a snapshot that later mutes don't change.
      std::lock_guard<std::mutex> g(s_.mu_);
      return s_.sorties_;
    }
    bool rendreMuet(const std::wstring& id, bool muet) override {
      std::lock_guard<std::mutex> g(s_.mu_);
      for (EtatSortie& e : s_.sorties_)
        if (e.id == id) {
          e.muet = muet;
          return true;
        }
      // Unknown id: nothing was changed.
      return false;
    }
    bool connue(const std::wstring& id) override {
      std::lock_guard<std::mutex> g(s_.mu_);
      for (const EtatSortie& e : s_.sorties_)
        if (e.id == id) return true;
      return false;
    }

   private:
    SortiesSimulees& s_;
  };

  // Guards sorties_; each session method holds it for its whole body.
  std::mutex mu_;
  std::vector<EtatSortie> sorties_{{L"{0.0.0.00000000}.{orvane-haut-parleurs}", false},
                                   {L"{0.0.0.00000000}.{orvane-casque}", false}};
};

class PlateformeLinux final : public PlateformeFilSon {
 public:
  void prioriser() override {}
  void finPriorite() override {}
  void dormir(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  std::int64_t maintenant() override { return horloge100ns(); }
  std::unique_ptr<CaptureAudio> capture() override { return std::make_unique<CaptureAudio>(2, 48000); }
  std::unique_ptr<CoupureSurPlace> coupure() override { return std::make_unique<CoupureSurPlace>(); }
};

}  // namespace

// Built on the first call and kept for the process, along with the mute states.
SystemeSorties& systemeSorties() {
  static SortiesSimulees s;
  return s;
}

std::unique_ptr<PlateformeFilSon> plateformeDuPoste() { return std::make_unique<PlateformeLinux>(); }

}  // namespace audio
