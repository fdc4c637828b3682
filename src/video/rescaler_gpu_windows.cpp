// The Direct3D 11 video processor behind GpuRescaler.
#include "video/rescaler_gpu.h"

#include <windows.h>
#include <d3d11.h>

#include "video/com_windows.h"

namespace rescaler {
namespace {

class MoteurD3d11 final : public Moteur {
 public:
  ~MoteurD3d11() override { liberer(); }

  void prendre(video::Appareil* appareil) override {
    auto* p = reinterpret_cast<ID3D11Device*>(appareil);
    if (!p) return;
    p->AddRef();
    *peripherique_.adresse() = p;
    p->GetImmediateContext(contexte_.adresse());
  }
  std::int32_t videoDevice() override {
    if (!peripherique_) return E_POINTER;
    const HRESULT hr = peripherique_->QueryInterface(__uuidof(ID3D11VideoDevice), videoDevice_.adresseVide());
    if (SUCCEEDED(hr) && !videoDevice_) return E_NOINTERFACE;
    return hr;
  }
  bool videoContext() override {
    if (!contexte_) return false;
    return SUCCEEDED(contexte_->QueryInterface(__uuidof(ID3D11VideoContext), videoContext_.adresseVide())) &&
           videoContext_;
  }
  std::int32_t enumerateur(std::int32_t le, std::int32_t he, std::int32_t ls, std::int32_t hs) override {
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC c{};
    c.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    c.InputFrameRate = {0, 0};
    c.InputWidth = static_cast<UINT>(le);
    c.InputHeight = static_cast<UINT>(he);
    c.OutputFrameRate = {0, 0};
    c.OutputWidth = static_cast<UINT>(ls);
    c.OutputHeight = static_cast<UINT>(hs);
    c.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
    return videoDevice_->CreateVideoProcessorEnumerator(&c, enumerateur_.adresse());
  }
  std::int32_t processeur() override {
    return videoDevice_->CreateVideoProcessor(enumerateur_.get(), 0, processeur_.adresse());
  }
  bool traitementsAutomatiquesRelus() override {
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
    if (!videoDevice_ || !videoContext_ || !processeur_ || !vue_) return nullptr;
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC d{};
    d.FourCC = 0;
    d.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    d.Texture2D.MipSlice = 0;
    d.Texture2D.ArraySlice = 0;
    video::Ref<ID3D11VideoProcessorInputView> vueEntree;
    if (FAILED(videoDevice_->CreateVideoProcessorInputView(reinterpret_cast<ID3D11Texture2D*>(entree),
                                                           enumerateur_.get(), &d, vueEntree.adresse())) ||
        !vueEntree)
      return nullptr;
    D3D11_VIDEO_PROCESSOR_STREAM flux{};
    flux.Enable = TRUE;
    flux.OutputIndex = 0;
    flux.InputFrameOrField = 0;
    flux.PastFrames = 0;
    flux.FutureFrames = 0;
    flux.pInputSurface = vueEntree.get();
    if (FAILED(videoContext_->VideoProcessorBlt(processeur_.get(), vue_.get(), 0, 1, &flux))) return nullptr;
    return reinterpret_cast<video::Texture*>(sortie_.get());
  }
  void liberer() override {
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
