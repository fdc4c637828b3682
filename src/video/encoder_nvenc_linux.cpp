// Linux stand-in: there is no NVIDIA driver library, so NVENC is absent; the
// device calls work on the stand-in's CPU textures.
#include "video/encoder_nvenc.h"

#include "video/texture_linux.h"

namespace agent::nvenc {
namespace {

constexpr std::uint32_t kModuleIntrouvable = 126;  // ERROR_MOD_NOT_FOUND
constexpr std::uint32_t kBgra = 87;                // DXGI_FORMAT_B8G8R8A8_UNORM

class BibliothequeAbsente final : public Bibliotheque {
 public:
  // The Windows class returns 0 from charger for success, so this fixed non-zero code makes a
  // caller see an ordinary failed load.
  std::uint32_t charger() override { return kModuleIntrouvable; }
  bool offreCreerInstance() override { return false; }
  NVENCSTATUS creerInstance(NV_ENCODE_API_FUNCTION_LIST*) override { return NV_ENC_ERR_NO_ENCODE_DEVICE; }
  bool versionMax(std::uint32_t&, NVENCSTATUS&) override { return false; }
  void liberer() override {}
};

class PeripheriqueCpu final : public Peripherique {
 public:
  explicit PeripheriqueCpu(video::Appareil* a) : appareil_(a) {}
  void* natif() override { return appareil_; }
  // Both identifiers stay 0, the same answer the Direct3D device gives when its adapter cannot be
  // read.
  void adaptateur(std::uint32_t& v, std::uint32_t& p) override { v = p = 0; }
  bool decrire(video::Texture* t, DescriptionTexture& d) override {
    if (!t || !appareil_) return false;
    d = DescriptionTexture{static_cast<std::uint32_t>(t->largeur), static_cast<std::uint32_t>(t->hauteur), kBgra};
    return true;
  }
  video::Texture* creerCopie(const DescriptionTexture& d) override { return creer(d); }
  video::Texture* creerLecture(const DescriptionTexture& d) override { return creer(d); }
  void liberer(video::Texture* t) override { delete t; }
  void copier(video::Texture* destination, video::Texture* source) override {
    // Null or differently sized textures leave the destination as it was, and the caller gets no
    // error. Equal sizes let the assignment below overwrite the whole image.
    if (!destination || !source || destination->pixels.size() != source->pixels.size()) return;
    video::lirePixels(*source);  // a frame already given back must not be read
    destination->pixels = source->pixels;
  }
  // The pointer leads straight into the texture's own pixels, so it holds only while that texture
  // lives and is not resized. Nothing is locked, which is why fermer has no work to do.
  bool ouvrir(video::Texture* t, const std::uint8_t** donnees, std::size_t* pas) override {
    if (!t) return false;
    *donnees = t->pixels.data();
    *pas = static_cast<std::size_t>(t->pas);
    return true;
  }
  void fermer(video::Texture*) override {}
  bool creerRequete(int) override { return true; }
  bool prendreContexte() override { return true; }
  void emettre(int) override {}
  Lecture lire(int, bool& fait) override {
    fait = true;  // the CPU copy is done when copier returns
    return Lecture::prete;
  }
  void libererMesure() override {}

 private:
  // Serves creerCopie and creerLecture alike, since CPU memory needs no separate readable kind.
  // Any format but kBgra gives null; otherwise the caller owns the result and gives it back
  // through liberer, which deletes it.
  static video::Texture* creer(const DescriptionTexture& d) {
    if (d.format != kBgra) return nullptr;
    auto* t = new video::Texture();
    video::dimensionner(*t, static_cast<std::int32_t>(d.largeur), static_cast<std::int32_t>(d.hauteur));
    return t;
  }
  // Borrowed: the class neither copies nor deletes it, so the device must outlive this object.
  video::Appareil* appareil_;
};

}  // namespace

std::unique_ptr<Bibliotheque> bibliothequeSysteme() { return std::make_unique<BibliothequeAbsente>(); }

std::unique_ptr<Peripherique> peripheriqueDe(video::Appareil* appareil) {
  return std::make_unique<PeripheriqueCpu>(appareil);
}

}  // namespace agent::nvenc
