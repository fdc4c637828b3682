// The Direct3D 11 video processor behind GpuRescaler.
#include "video/rescaler_gpu.h"

#include <windows.h>
#include <d3d11.h>

#include "agent/com_windows.h"
#include "video/processeur_video_windows.h"

namespace rescaler {
namespace {

// Drives the video processor through a chain of COM objects, each made from earlier ones: device
// and context, their video interfaces, enumerator, processor, output texture, output view. The
// set-up calls must therefore run in that order and stop at the first failure, since processeur(),
// textureSortie() and vueSortie() dereference earlier members without testing them.
class MoteurD3d11 final : public Moteur {
 public:
  ~MoteurD3d11() override { liberer(); }

  void prendre(video::Appareil* appareil) override {
    auto* p = reinterpret_cast<ID3D11Device*>(appareil);
    if (!p) return;
    // The caller keeps its own reference; this extra one belongs to peripherique_. A null device
    // leaves the member empty, which videoDevice() then reports as E_POINTER.
    p->AddRef();
    *peripherique_.adresse() = p;
    p->GetImmediateContext(contexte_.adresse());
  }
  std::int32_t videoDevice() override {
    if (!peripherique_) return E_POINTER;
    const HRESULT hr = peripherique_->QueryInterface(__uuidof(ID3D11VideoDevice), videoDevice_.adresseVide());
    // Success with no interface is turned into an error, so a success code here means that
    // videoDevice_ can be dereferenced.
    if (SUCCEEDED(hr) && !videoDevice_) return E_NOINTERFACE;
    return hr;
  }
  bool videoContext() override {
    if (!contexte_) return false;
    return SUCCEEDED(contexte_->QueryInterface(__uuidof(ID3D11VideoContext), videoContext_.adresseVide())) &&
           videoContext_;
  }
  std::int32_t enumerateur(std::int32_t le, std::int32_t he, std::int32_t ls, std::int32_t hs) override {
    return video::creerEnumerateurVitesse(videoDevice_.get(), static_cast<UINT>(le), static_cast<UINT>(he),
                                          static_cast<UINT>(ls), static_cast<UINT>(hs), enumerateur_.adresse());
  }
  std::int32_t processeur() override {
    return videoDevice_->CreateVideoProcessor(enumerateur_.get(), 0, processeur_.adresse());
  }
  bool traitementsAutomatiquesRelus() override {
    // The setter returns nothing, so reading the mode back is the only way to learn whether it
    // took effect. True means the automatic processing is still on.
    videoContext_->VideoProcessorSetStreamAutoProcessingMode(processeur_.get(), 0, FALSE);
    BOOL actif = TRUE;  // stays on when the call writes nothing back
    videoContext_->VideoProcessorGetStreamAutoProcessingMode(processeur_.get(), 0, &actif);
    return actif != FALSE;
  }
  bool textureSortie(std::int32_t largeur, std::int32_t hauteur) override {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = static_cast<UINT>(largeur);
    d.Height = static_cast<UINT>(hauteur);
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.SampleDesc.Quality = 0;
    d.Usage = D3D11_USAGE_DEFAULT;
    // The output view in vueSortie() needs the render-target bind; the shader-resource bind lets
    // later GPU work sample the scaled image.
    d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    d.CPUAccessFlags = 0;
    d.MiscFlags = 0;
    return SUCCEEDED(peripherique_->CreateTexture2D(&d, nullptr, sortie_.adresse())) && sortie_;
  }
  std::int32_t vueSortie() override {
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC v{};
    v.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    v.Texture2D.MipSlice = 0;
    return videoDevice_->CreateVideoProcessorOutputView(sortie_.get(), enumerateur_.get(), &v, vue_.adresse());
  }
  video::Texture* blit(video::Texture* entree) override {
    // A set-up that stopped early leaves one of these empty, and the frame is then refused.
    if (!videoDevice_ || !videoContext_ || !processeur_ || !vue_) return nullptr;
    // Made anew for each frame, because the view is tied to the texture passed in this call.
    video::Ref<ID3D11VideoProcessorInputView> vueEntree;
    if (FAILED(video::creerVueEntree(videoDevice_.get(), reinterpret_cast<ID3D11Texture2D*>(entree),
                                     enumerateur_.get(), vueEntree.adresse())) ||
        !vueEntree)
      return nullptr;
    if (FAILED(video::bliterUnFlux(videoContext_.get(), processeur_.get(), vue_.get(), vueEntree.get())))
      return nullptr;
    // Borrowed pointer: sortie_ keeps ownership, and the next blit draws over the same texture.
    return reinterpret_cast<video::Texture*>(sortie_.get());
  }
  void liberer() override {
    // Released in the reverse order of creation, so dependants go before the objects they were
    // made from.
    vue_.liberer();
    sortie_.liberer();
    processeur_.liberer();
    enumerateur_.liberer();
    videoContext_.liberer();
    videoDevice_.liberer();
    contexte_.liberer();
    peripherique_.liberer();
  }

 private:
  video::Ref<ID3D11Device> peripherique_;
  video::Ref<ID3D11DeviceContext> contexte_;
  video::Ref<ID3D11VideoDevice> videoDevice_;
  video::Ref<ID3D11VideoContext> videoContext_;
  video::Ref<ID3D11VideoProcessorEnumerator> enumerateur_;
  video::Ref<ID3D11VideoProcessor> processeur_;
  video::Ref<ID3D11Texture2D> sortie_;
  video::Ref<ID3D11VideoProcessorOutputView> vue_;
};

}  // namespace

std::unique_ptr<Moteur> moteurSysteme() { return std::make_unique<MoteurD3d11>(); }

}  // namespace rescaler
