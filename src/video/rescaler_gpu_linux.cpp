// Linux stand-in: the video processor's place is taken by the exact
// area-average of the CPU conversion, on the stand-in's CPU textures, so
// that a test can check the pixels of a scaled frame.
#include "video/rescaler_gpu.h"

#include "video/conversion_cpu.h"
#include "video/texture_linux.h"

namespace rescaler {
namespace {

class MoteurCpu final : public Moteur {
 public:
  void prendre(video::Appareil* appareil) override { appareil_ = appareil; }
  std::int32_t videoDevice() override { return appareil_ ? 0 : static_cast<std::int32_t>(0x80004002u); }
  bool videoContext() override { return true; }
  std::int32_t enumerateur(std::int32_t le, std::int32_t he, std::int32_t, std::int32_t) override {
    le_ = le;
    he_ = he;
    return 0;
  }
  std::int32_t processeur() override { return 0; }
  bool traitementsAutomatiquesRelus() override { return false; }
  bool textureSortie(std::int32_t largeur, std::int32_t hauteur) override {
    sortie_ = std::make_unique<video::Texture>();
    video::dimensionner(*sortie_, largeur, hauteur);
    return true;
  }
  std::int32_t vueSortie() override { return 0; }
  video::Texture* blit(video::Texture* entree) override {
    if (!sortie_ || !entree || entree->largeur != le_ || entree->hauteur != he_) return nullptr;
    if (!agent::reduireBgra(video::lirePixels(*entree), static_cast<std::size_t>(entree->pas),
                            entree->largeur, entree->hauteur, sortie_->largeur, sortie_->hauteur,
                            travail_))
      return nullptr;
    sortie_->pixels = travail_.image;
    sortie_->numero = entree->numero;
    return sortie_.get();
  }
  void liberer() override {
    sortie_.reset();
    appareil_ = nullptr;
  }

 private:
  video::Appareil* appareil_ = nullptr;
  std::int32_t le_ = 0, he_ = 0;
  std::unique_ptr<video::Texture> sortie_;
  agent::TravailReduction travail_;
};

}  // namespace

std::unique_ptr<Moteur> moteurSysteme() { return std::make_unique<MoteurCpu>(); }

}  // namespace rescaler
