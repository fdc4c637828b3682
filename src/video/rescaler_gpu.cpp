/*
 * Takes a Moteur through the setup of a scaler, then through one blit per frame. init builds the
 * chain for one device and one pair of sizes and sets configure_ only at the end; convertir calls
 * the engine only when that flag is set, and hands back the capture itself whenever scaling is not
 * possible.
 */
#include "video/rescaler_gpu.h"

#include "agent/journal_agent.h"

namespace {
unsigned long hex(std::int32_t hr) { return static_cast<unsigned long>(static_cast<std::uint32_t>(hr)); }
}  // namespace

GpuRescaler::GpuRescaler() : GpuRescaler(rescaler::moteurSysteme()) {}

GpuRescaler::GpuRescaler(std::unique_ptr<rescaler::Moteur> moteur) : moteur_(std::move(moteur)) {}

GpuRescaler::~GpuRescaler() {
  if (moteur_) moteur_->liberer();
}

void GpuRescaler::init(video::Appareil* appareil, std::int32_t le, std::int32_t he,
                       std::int32_t ls, std::int32_t hs) {
  if (configure_ && appareil == pourAppareil_ && le == le_ && he == he_ && ls == ls_ && hs == hs_)
    return;
  // Clears configure_ before anything can fail, so each early return below leaves the object
  // unconfigured and a later init with the same sizes starts over.
  liberer();
  if (!moteur_ || !appareil || le <= 0 || he <= 0 || ls <= 0 || hs <= 0 || (le == ls && he == hs))
    return;
  moteur_->prendre(appareil);
  std::int32_t hr = moteur_->videoDevice();
  if (hr < 0) {
    agentLog("rescaler: ID3D11VideoDevice indisponible \xE2\x80\x94 pleine resolution");
    return;
  }
  if (!moteur_->videoContext()) return;
  hr = moteur_->enumerateur(le, he, ls, hs);
  if (hr >= 0) hr = moteur_->processeur();
  if (hr < 0) {
    agentLog("rescaler: processeur video refuse en usage vitesse (0x%08lx) \xE2\x80\x94 pleine resolution",
             hex(hr));
    return;
  }
  // Kept for the log line only: automatic processing that reads back as still on does not stop the
  // setup.
  const bool relus = moteur_->traitementsAutomatiquesRelus();
  if (!moteur_->textureSortie(ls, hs)) return;
  hr = moteur_->vueSortie();
  if (hr < 0) {
    agentLog("rescaler: sortie du processeur video refusee (0x%08lx) \xE2\x80\x94 pleine resolution", hex(hr));
    return;
  }
  pourAppareil_ = appareil;
  le_ = le, he_ = he, ls_ = ls, hs_ = hs;
  configure_ = true;
  agentLog("rescaler: %dx%d -> %dx%d \xE2\x80\x94 usage vitesse, traitements automatiques relus %d", le, he,
           ls, hs, relus ? 1 : 0);
}

video::Texture* GpuRescaler::convertir(video::Texture* capture) {
  if (!configure_ || !capture) return capture;
  video::Texture* sortie = moteur_->blit(capture);
  // A failed blit costs only this frame its scaling; configure_ stays true and the next frame is
  // tried again.
  return sortie ? sortie : capture;
}

void GpuRescaler::liberer() {
  if (moteur_) moteur_->liberer();
  configure_ = false;
  pourAppareil_ = nullptr;
  le_ = he_ = ls_ = hs_ = 0;
}
