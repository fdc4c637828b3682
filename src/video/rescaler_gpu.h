// Scales each captured frame down to the encoder's size on the graphics
// card, with a Direct3D 11 video processor, for encoders that cannot scale by
// themselves. Any failure leaves it unconfigured, and the session encodes at
// the display's full resolution. Video thread only, on the capture's device.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/poignees.h"

namespace rescaler {

// The Direct3D calls, in the order init makes them. HRESULT-like codes: 0 or
// more is success.
class Moteur {
 public:
  virtual ~Moteur() = default;
  // Keeps a reference to the device and takes its immediate context.
  virtual void prendre(video::Appareil* appareil) = 0;
  virtual std::int32_t videoDevice() = 0;
  virtual bool videoContext() = 0;
  virtual std::int32_t enumerateur(std::int32_t le, std::int32_t he, std::int32_t ls,
                                   std::int32_t hs) = 0;
  virtual std::int32_t processeur() = 0;
  // Turns automatic processing of stream 0 off; what reads back (true when
  // still on, or when nothing is written back).
  virtual bool traitementsAutomatiquesRelus() = 0;
  virtual bool textureSortie(std::int32_t largeur, std::int32_t hauteur) = 0;
  virtual std::int32_t vueSortie() = 0;
  // One blit of `entree` into the output; the output texture, or null when
  // the input view or the blit failed.
  virtual video::Texture* blit(video::Texture* entree) = 0;
  // Releases everything, in reverse order of creation.
  virtual void liberer() = 0;
};
// Per target: the D3D11 video processor, or the Linux stand-in's exact
// area-average on the CPU textures.
std::unique_ptr<Moteur> moteurSysteme();

}  // namespace rescaler

class GpuRescaler {
 public:
  GpuRescaler();
  explicit GpuRescaler(std::unique_ptr<rescaler::Moteur> moteur);
  ~GpuRescaler();
  GpuRescaler(const GpuRescaler&) = delete;
  GpuRescaler& operator=(const GpuRescaler&) = delete;

  // Nothing happens when already configured for this device and sizes; an
  // equal output size, a size of 0 or less or no device leaves it
  // unconfigured without a word.
  void init(video::Appareil* appareil, std::int32_t largeurEntree, std::int32_t hauteurEntree,
            std::int32_t largeurSortie, std::int32_t hauteurSortie);
  // The scaled frame, or `capture` itself when unconfigured or on failure.
  video::Texture* convertir(video::Texture* capture);
  void liberer();
  bool configure() const { return configure_; }

 private:
  std::unique_ptr<rescaler::Moteur> moteur_;
  video::Appareil* pourAppareil_ = nullptr;  // identity only
  std::int32_t le_ = 0, he_ = 0, ls_ = 0, hs_ = 0;
  bool configure_ = false;
};
