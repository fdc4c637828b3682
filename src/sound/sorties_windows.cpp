// The PC's render endpoints through Core Audio: each conversation joins COM
// in the multithreaded apartment and has its own device enumerator.
#include <windows.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include "sound/coupure_sur_place.h"

namespace audio {

namespace {

// Owns the enumerator reference it is given and, when com is true, one COM initialisation to undo.
// CoInitializeEx counts per thread, so the session must be destroyed on the thread that opened it.
class SessionCoreAudio final : public SessionSorties {
 public:
  SessionCoreAudio(bool com, IMMDeviceEnumerator* e) : com_(com), enumerateur_(e) {}
  ~SessionCoreAudio() override {
    // Released first: a COM object must not be used once the apartment may be gone.
    enumerateur_->Release();
    if (com_) CoUninitialize();
  }

  std::vector<EtatSortie> etats() override {
    std::vector<EtatSortie> r;
    IMMDeviceCollection* liste = nullptr;
    // An empty list therefore means either no active output or a failed query.
    if (FAILED(enumerateur_->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &liste)) || !liste) return r;
    UINT n = 0;
    liste->GetCount(&n);
    for (UINT i = 0; i < n; ++i) {
      IMMDevice* d = nullptr;
      if (FAILED(liste->Item(i, &d)) || !d) continue;
      LPWSTR id = nullptr;
      if (SUCCEEDED(d->GetId(&id)) && id) {
        EtatSortie e;
        e.id = id;
        IAudioEndpointVolume* v = nullptr;
        if (SUCCEEDED(d->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                                  reinterpret_cast<void**>(&v))) &&
            v) {
          BOOL muet = FALSE;
          // An endpoint whose volume can't be reached or read is still listed, with muet left as
          // EtatSortie initialises it.
          if (SUCCEEDED(v->GetMute(&muet))) e.muet = muet != FALSE;
          v->Release();
        }
        r.push_back(std::move(e));
      }
      // GetId allocates the string for the caller, and e.id has its own copy by now. Freeing null
      // is allowed.
      CoTaskMemFree(id);
      d->Release();
    }
    liste->Release();
    return r;
  }

  bool rendreMuet(const std::wstring& id, bool muet) override {
    IAudioEndpointVolume* v = volumeDe(id);
    if (!v) return false;
    const bool ok = SUCCEEDED(v->SetMute(muet ? TRUE : FALSE, nullptr));
    v->Release();
    return ok;
  }

  // Asks for the id directly rather than searching etats, which lists active endpoints only.
  bool connue(const std::wstring& id) override {
    IMMDevice* d = nullptr;
    const HRESULT hr = enumerateur_->GetDevice(id.c_str(), &d);
    if (SUCCEEDED(hr) && d) {
      d->Release();
      return true;
    }
    // Only "no such endpoint" is gone for good; any other failure keeps it.
    return hr != HRESULT_FROM_WIN32(ERROR_NOT_FOUND) && hr != E_NOTFOUND;
  }

 private:
  // Returns a reference the caller must release, or null when the device or its volume can't be
  // had.
  IAudioEndpointVolume* volumeDe(const std::wstring& id) {
    IMMDevice* d = nullptr;
    if (FAILED(enumerateur_->GetDevice(id.c_str(), &d)) || !d) return nullptr;
    IAudioEndpointVolume* v = nullptr;
    if (FAILED(d->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&v))))
      v = nullptr;
    d->Release();
    return v;
  }

  bool com_;
  IMMDeviceEnumerator* enumerateur_;
};

class SortiesCoreAudio final : public SystemeSorties {
 public:
  std::unique_ptr<SessionSorties> ouvrir() override {
    // Fails with RPC_E_CHANGED_MODE when the thread already has another apartment type; that
    // apartment then serves and there is nothing to undo. S_FALSE, already initialised, counts as
    // success and needs its own CoUninitialize.
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    IMMDeviceEnumerator* e = nullptr;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&e))) ||
        !e) {
      if (com) CoUninitialize();
      return nullptr;
    }
    return std::make_unique<SessionCoreAudio>(com, e);
  }
};

}  // namespace

SystemeSorties& systemeSorties() {
  static SortiesCoreAudio s;
  return s;
}

}  // namespace audio
