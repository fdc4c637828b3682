/*
 * Gives the sound thread its Windows services: scheduling priority, sleep, clock, and new capture
 * and mute objects. The two priority calls share one MMCSS handle, so prioriser and finPriorite
 * belong on the same thread, finPriorite last.
 */
#include <windows.h>
#include <avrt.h>

#include "agent/journal_agent.h"
#include "sound/fil_son.h"

namespace audio {

namespace {

class PlateformeWindows final : public PlateformeFilSon {
 public:
  void prioriser() override {
    DWORD tache = 0;
    mmcss_ = AvSetMmThreadCharacteristicsW(L"Audio", &tache);
    if (mmcss_) {
      agentLog("audio: fil du son prioritaire (MMCSS Audio)");
      return;
    }
    // Read before SetThreadPriority and agentLog, either of which could replace the thread's last
    // error.
    const DWORD e = GetLastError();
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    agentLog("audio: priorite MMCSS refusee (%lu) — fil a priorite haute", static_cast<unsigned long>(e));
  }
  void finPriorite() override {
    // Null after a refusal or an earlier call, so repeating this does nothing.
    if (mmcss_) AvRevertMmThreadCharacteristics(mmcss_);
    mmcss_ = nullptr;
  }
  void dormir(unsigned ms) override { Sleep(ms); }
  std::int64_t maintenant() override { return horloge100ns(); }
  std::unique_ptr<CaptureAudio> capture() override { return std::make_unique<CaptureAudio>(2, 48000); }
  std::unique_ptr<CoupureSurPlace> coupure() override { return std::make_unique<CoupureSurPlace>(); }

 private:
  HANDLE mmcss_ = nullptr;
};

}  // namespace

std::unique_ptr<PlateformeFilSon> plateformeDuPoste() { return std::make_unique<PlateformeWindows>(); }

}  // namespace audio
