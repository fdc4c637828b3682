// The NVIDIA driver library and the Direct3D 11 calls of the NVENC encoder.
#include "video/encoder_nvenc.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>

#include "agent/com_windows.h"

namespace agent::nvenc {
namespace {

using CreerInstanceFn = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*);
using VersionMaxFn = NVENCSTATUS(NVENCAPI*)(std::uint32_t*);

template <class Fn>
Fn chercher(HMODULE module, const char* nom) {
  // A name the library does not export comes back as null and stays null through both casts, so
  // callers test the pointer before using it.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, nom)));
}

class BibliothequeSysteme final : public Bibliotheque {
 public:
  ~BibliothequeSysteme() override { liberer(); }
  std::uint32_t charger() override {
    // Dropping an earlier module first keeps repeated calls from piling up library references that
    // liberer would release only once.
    liberer();
    // The system folder only: a DLL of that name beside the agent or in the
    // working folder is never picked up.
    module_ = LoadLibraryExW(L"nvEncodeAPI64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module_) {
      const DWORD e = GetLastError();
      // Zero means success to the caller, so a failed load that left no error code is replaced by
      // a non-zero one.
      return e != 0 ? static_cast<std::uint32_t>(e) : static_cast<std::uint32_t>(ERROR_MOD_NOT_FOUND);
    }
    // A missing export does not fail the load. Its pointer stays null, which offreCreerInstance
    // reports and creerInstance and versionMax check for themselves.
    creer_ = chercher<CreerInstanceFn>(module_, "NvEncodeAPICreateInstance");
    versionMax_ = chercher<VersionMaxFn>(module_, "NvEncodeAPIGetMaxSupportedVersion");
    return 0;
  }
  bool offreCreerInstance() override { return creer_ != nullptr; }
  NVENCSTATUS creerInstance(NV_ENCODE_API_FUNCTION_LIST* liste) override {
    return creer_ ? creer_(liste) : NV_ENC_ERR_UNIMPLEMENTED;
  }
  // The return value only says whether the library exports the query. When it is true, the outcome
  // of the call itself is in statut; when false, both outputs are untouched.
  bool versionMax(std::uint32_t& version, NVENCSTATUS& statut) override {
    if (!versionMax_) return false;
    statut = versionMax_(&version);
    return true;
  }
  void liberer() override {
    // The two pointers lead into the module's code, so they are cleared before it is unloaded. The
    // exchange also makes a second call harmless, as happens when the destructor follows an
    // explicit release.
    creer_ = nullptr;
    versionMax_ = nullptr;
    if (module_) FreeLibrary(std::exchange(module_, nullptr));
  }

 private:
  HMODULE module_ = nullptr;
  CreerInstanceFn creer_ = nullptr;
  VersionMaxFn versionMax_ = nullptr;
};

// On Windows a video::Texture pointer is an ID3D11Texture2D pointer under another type. This cast
// and its inverse below change no reference count.
ID3D11Texture2D* d3d(video::Texture* t) { return reinterpret_cast<ID3D11Texture2D*>(t); }
video::Texture* poignee(ID3D11Texture2D* t) { return reinterpret_cast<video::Texture*>(t); }

class PeripheriqueD3d11 final : public Peripherique {
 public:
  // The device belongs to the caller, so a reference is added before it is stored. A null device
  // is accepted and leaves peripherique_ empty, which the methods that use it check.
  explicit PeripheriqueD3d11(ID3D11Device* p) {
    if (p) {
      p->AddRef();
      *peripherique_.adresse() = p;
    }
  }
  ~PeripheriqueD3d11() override { libererMesure(); }

  void* natif() override { return peripherique_.get(); }

  void adaptateur(std::uint32_t& vendeur, std::uint32_t& id) override {
    // Clearing both first means each early return below reports 0 and 0, never a half-filled pair.
    vendeur = id = 0;
    if (!peripherique_) return;
    video::Ref<IDXGIDevice> dxgi;
    if (FAILED(peripherique_->QueryInterface(__uuidof(IDXGIDevice), dxgi.adresseVide())) || !dxgi) return;
    video::Ref<IDXGIAdapter> a;
    if (FAILED(dxgi->GetAdapter(a.adresse())) || !a) return;
    DXGI_ADAPTER_DESC d{};
    if (FAILED(a->GetDesc(&d))) return;
    vendeur = d.VendorId;
    id = d.DeviceId;
  }

  bool decrire(video::Texture* texture, DescriptionTexture& description) override {
    if (!texture) return false;
    D3D11_TEXTURE2D_DESC d{};
    d3d(texture)->GetDesc(&d);
    video::Ref<ID3D11Device> p;
    d3d(texture)->GetDevice(p.adresse());
    if (!p) return false;
    description = DescriptionTexture{d.Width, d.Height, static_cast<std::uint32_t>(d.Format)};
    return true;
  }

  video::Texture* creerCopie(const DescriptionTexture& description) override {
    // This copy stays on the GPU, and the two bind flags let it be both sampled and drawn to. It
    // cannot be mapped for reading; creerLecture makes the texture for that.
    return creer(description, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0);
  }
  video::Texture* creerLecture(const DescriptionTexture& description) override {
    // Direct3D 11 allows no bind flags on a staging texture, hence the 0. CPU read access is what
    // ouvrir needs for its Map call.
    return creer(description, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
  }
  void liberer(video::Texture* texture) override {
    if (texture) d3d(texture)->Release();
  }

  // CopyResource only queues the copy, so the GPU may still be working when this returns; the
  // event queries tell when it has finished. Both textures must exist and have the same dimensions
  // and compatible formats.
  void copier(video::Texture* destination, video::Texture* source) override {
    video::Ref<ID3D11DeviceContext> c;
    if (!peripherique_) return;
    peripherique_->GetImmediateContext(c.adresse());
    if (c) c->CopyResource(d3d(destination), d3d(source));
  }

  // Map is called without the do-not-wait flag, so it blocks until the GPU has finished writing
  // the texture. The context is kept until fermer, which must unmap on it; after a failure it is
  // dropped, so a later fermer does nothing.
  bool ouvrir(video::Texture* lecture, const std::uint8_t** donnees, std::size_t* pas) override {
    if (!peripherique_) return false;
    peripherique_->GetImmediateContext(contexteLecture_.adresse());
    if (!contexteLecture_) return false;
    D3D11_MAPPED_SUBRESOURCE m{};
    if (FAILED(contexteLecture_->Map(d3d(lecture), 0, D3D11_MAP_READ, 0, &m))) {
      contexteLecture_.liberer();
      return false;
    }
    *donnees = static_cast<const std::uint8_t*>(m.pData);
    *pas = m.RowPitch;
    return true;
  }
  void fermer(video::Texture* lecture) override {
    if (contexteLecture_) contexteLecture_->Unmap(d3d(lecture), 0);
    contexteLecture_.liberer();
  }

  bool creerRequete(int k) override {
    // The four slots of requetes_ set the range 0 to 3. emettre and lire index the array directly,
    // so they must be given a number accepted here.
    if (!peripherique_ || k < 0 || k > 3) return false;
    D3D11_QUERY_DESC d{};
    d.Query = D3D11_QUERY_EVENT;
    d.MiscFlags = 0;
    return SUCCEEDED(peripherique_->CreateQuery(&d, requetes_[static_cast<std::size_t>(k)].adresse()));
  }
  // Must succeed before emettre and lire are used: without this context emettre does nothing and
  // lire answers echec.
  bool prendreContexte() override {
    if (!peripherique_) return false;
    peripherique_->GetImmediateContext(contexteMesure_.adresse());
    return static_cast<bool>(contexteMesure_);
  }
  // An event query has no Begin. End places a marker behind the commands issued so far, and the
  // query completes once the GPU reaches it.
  void emettre(int k) override {
    if (contexteMesure_ && requetes_[static_cast<std::size_t>(k)])
      contexteMesure_->End(requetes_[static_cast<std::size_t>(k)].get());
  }
  Lecture lire(int k, bool& fait) override {
    auto& q = requetes_[static_cast<std::size_t>(k)];
    if (!contexteMesure_ || !q) return Lecture::echec;
    BOOL resultat = FALSE;
    // With this flag, polling does not push queued commands to the GPU, so progress depends on
    // something else flushing them.
    const HRESULT hr = contexteMesure_->GetData(q.get(), &resultat, sizeof resultat,
                                                D3D11_ASYNC_GETDATA_DONOTFLUSH);
    // S_FALSE is a success code, so FAILED would let it through and an unfinished query would be
    // read as ready.
    if (hr == S_FALSE) return Lecture::pasPrete;
    if (FAILED(hr)) return Lecture::echec;
    fait = resultat != FALSE;
    return Lecture::prete;
  }
  void libererMesure() override {
    for (int k = 3; k >= 0; --k) requetes_[static_cast<std::size_t>(k)].liberer();
    contexteMesure_.liberer();
  }

 private:
  video::Texture* creer(const DescriptionTexture& description, D3D11_USAGE usage, UINT liaison,
                        UINT acces) {
    if (!peripherique_) return nullptr;
    D3D11_TEXTURE2D_DESC d{};
    // One mip level, one slice and one sample give a texture with a single subresource, the one
    // ouvrir maps as number 0.
    d.Width = description.largeur;
    d.Height = description.hauteur;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = static_cast<DXGI_FORMAT>(description.format);
    d.SampleDesc.Count = 1;
    d.Usage = usage;
    d.BindFlags = liaison;
    d.CPUAccessFlags = acces;
    d.MiscFlags = 0;
    ID3D11Texture2D* t = nullptr;
    if (FAILED(peripherique_->CreateTexture2D(&d, nullptr, &t))) return nullptr;
    // The reference made by CreateTexture2D passes to the caller, and liberer releases it.
    return poignee(t);
  }

  video::Ref<ID3D11Device> peripherique_;
  std::array<video::Ref<ID3D11Query>, 4> requetes_;
  // Held from prendreContexte to libererMesure, apart from the reading context below, so that
  // closing a mapped texture does not end a measurement.
  video::Ref<ID3D11DeviceContext> contexteMesure_;
  video::Ref<ID3D11DeviceContext> contexteLecture_;
};

}  // namespace

std::unique_ptr<Bibliotheque> bibliothequeSysteme() { return std::make_unique<BibliothequeSysteme>(); }

std::unique_ptr<Peripherique> peripheriqueDe(video::Appareil* appareil) {
  return std::make_unique<PeripheriqueD3d11>(reinterpret_cast<ID3D11Device*>(appareil));
}

}  // namespace agent::nvenc
