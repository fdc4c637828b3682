// WASAPI loopback capture on the default render endpoint, adapted to the
// packet-source seam. COM is joined in the multithreaded apartment for the
// object's life and left only when this object's initialisation succeeded.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>

#include "agent/journal_agent.h"
#include "port/minuterie_complements_windows.h"
#include "sound/capture_audio.h"
#include "sound/source_paquets.h"

namespace audio {

std::int64_t horloge100ns() {
  // The counter's frequency is fixed at boot, so it is asked for once. Results are in the same
  // 100-ns performance-counter units as Paquet::heure, so the two can be compared.
  static const std::int64_t frequence = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return convertir100ns(static_cast<std::int64_t>(c.QuadPart), frequence);
}

namespace {

template <class T>
void liberer(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

constexpr REFERENCE_TIME kTampon = 2'000'000;  // 200 ms

// The order is demarrer, preparer, then lancer or abandonner, then lire with a rendre after each
// packet, and fermer. Between preparer and lancer, client_ and format_ are set and capture_ is
// null; while a stream runs, client_ and capture_ are set and format_ is null.
class SourceWasapi final : public SourcePaquets {
 public:
  ~SourceWasapi() override { fermer(); }

  // Can be called again after a failure: each resource is created only if it is still missing, so
  // a COM initialisation that succeeded isn't counted twice.
  bool demarrer() override {
    if (!comInitialise_) {
      const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      comInitialise_ = SUCCEEDED(hr);  // RPC_E_CHANGED_MODE: the thread's own apartment serves
    }
    if (!minuterie_) {
      minuterie_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
      // Not fatal: attendre falls back to Sleep. The flag is static, so the message is logged once
      // per process, not once per source.
      if (!minuterie_) {
        const DWORD e = GetLastError();
        static std::atomic<bool> dit{false};
        if (!dit.exchange(true))
          agentLog("audio: minuterie fine indisponible (%lu) — capture reveillee au pas du systeme",
                   static_cast<unsigned long>(e));
      }
    }
    if (!enumerateur_) {
      const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                          __uuidof(IMMDeviceEnumerator),
                                          reinterpret_cast<void**>(&enumerateur_));
      if (FAILED(hr)) enumerateur_ = nullptr;
    }
    return enumerateur_ != nullptr;
  }

  std::wstring idDefaut() override {
    std::wstring id;
    if (!enumerateur_) return id;
    IMMDevice* d = nullptr;
    if (FAILED(enumerateur_->GetDefaultAudioEndpoint(eRender, eConsole, &d)) || !d) return id;
    id = idDe(d);
    d->Release();
    return id;
  }

  Preparation preparer(std::wstring& id, FormatMelange& f) override {
    // Drops any earlier stream or unused preparation, whose pointers would otherwise be
    // overwritten and leak.
    fermerFlux();
    if (!enumerateur_) return Preparation::refusee;
    IMMDevice* d = nullptr;
    if (FAILED(enumerateur_->GetDefaultAudioEndpoint(eRender, eConsole, &d)) || !d)
      return Preparation::aucunPeripherique;
    id = idDe(d);
    const HRESULT hr = d->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(&client_));
    d->Release();
    if (FAILED(hr) || !client_) {
      client_ = nullptr;
      return Preparation::refusee;
    }
    if (FAILED(client_->GetMixFormat(&format_)) || !format_) {
      format_ = nullptr;
      liberer(client_);
      return Preparation::refusee;
    }
    f = {};
    f.etiquette = format_->wFormatTag;
    f.canaux = format_->nChannels;
    f.frequence = format_->nSamplesPerSec;
    f.bits = format_->wBitsPerSample;
    f.tailleExtension = format_->cbSize;
    // The SubFormat is there only when the extension covers it: WAVEFORMATEXTENSIBLE adds 22 bytes
    // to WAVEFORMATEX. Otherwise the GUID fields stay zero.
    if (format_->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format_->cbSize >= 22) {
      const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format_);
      f.data1 = x->SubFormat.Data1;
      f.data2 = x->SubFormat.Data2;
      f.data3 = x->SubFormat.Data3;
      for (int i = 0; i < 8; ++i) f.data4[i] = x->SubFormat.Data4[i];
    }
    return Preparation::prete;
  }

  // Uses up the preparation: past the first check the format is freed whatever the outcome, so
  // another try needs preparer again. A failed Initialize is reported with its code; a failure
  // after it gives plain refuse, the default of l.
  Lancement lancer() override {
    Lancement l;
    if (!client_ || !format_) return l;
    const HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, kTampon, 0,
                                           format_, nullptr);
    CoTaskMemFree(format_);
    format_ = nullptr;
    if (FAILED(hr)) {
      liberer(client_);
      l.etat = Lancement::Etat::initialisationRefusee;
      l.code = static_cast<std::uint32_t>(hr);
      return l;
    }
    if (FAILED(client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture_))) ||
        !capture_ || FAILED(client_->Start())) {
      liberer(capture_);
      liberer(client_);
      return l;
    }
    l.etat = Lancement::Etat::lance;
    return l;
  }

  void abandonner() override {
    if (format_) {
      CoTaskMemFree(format_);
      format_ = nullptr;
    }
    // With a capture open, the client belongs to the running stream and is left to fermerFlux.
    if (!capture_) liberer(client_);
  }

  Lecture lire(Paquet& p) override {
    if (!capture_) return Lecture::invalide;
    UINT32 taille = 0;
    const HRESULT hr = capture_->GetNextPacketSize(&taille);
    // The stream can't recover from this error, so it is closed; later calls then return invalide
    // from the first check until a new stream is started.
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
      fermerFlux();
      return Lecture::invalide;
    }
    if (FAILED(hr) || taille == 0) return Lecture::vide;
    BYTE* donnees = nullptr;
    UINT32 trames = 0;
    DWORD drapeaux = 0;
    UINT64 positionPeripherique = 0, qpc = 0;
    if (FAILED(capture_->GetBuffer(&donnees, &trames, &drapeaux, &positionPeripherique, &qpc)))
      return Lecture::lectureRefusee;
    // The memory belongs to WASAPI until ReleaseBuffer, so the data must be used or copied before
    // rendre, which takes this frame count.
    p.donnees = donnees;
    p.trames = trames;
    p.drapeaux = drapeaux;
    p.positionPeripherique = positionPeripherique;
    p.heure = qpc;  // already in 100-ns units
    return Lecture::paquet;
  }

  void rendre(std::uint32_t trames) override {
    if (capture_) capture_->ReleaseBuffer(trames);
  }

  void fermerFlux() override {
    // Also serves a preparation that was never started: Stop then has nothing to stop, and its
    // result is ignored.
    liberer(capture_);
    if (client_) client_->Stop();
    liberer(client_);
    if (format_) {
      CoTaskMemFree(format_);
      format_ = nullptr;
    }
  }

  void fermer() override {
    fermerFlux();
    // The COM pointers are all released before CoUninitialize. Each step clears its field, so the
    // destructor can run this again after an explicit close.
    liberer(enumerateur_);
    if (minuterie_) {
      CloseHandle(minuterie_);
      minuterie_ = nullptr;
    }
    if (comInitialise_) {
      CoUninitialize();
      comInitialise_ = false;
    }
  }

  void attendre() override {
    if (minuterie_) {
      LARGE_INTEGER echeance;
      echeance.QuadPart = -50'000;  // 5 ms, relative
      // The 50 ms limit bounds the wait should the timer not fire, and a timeout returns too. Only
      // a failure to set the timer or to wait falls through to Sleep.
      if (SetWaitableTimer(minuterie_, &echeance, 0, nullptr, nullptr, FALSE) &&
          WaitForSingleObject(minuterie_, 50) != WAIT_FAILED)
        return;
    }
    Sleep(1);
  }

  std::uint64_t tickMs() override { return GetTickCount64(); }
  std::int64_t maintenant() override { return horloge100ns(); }

 private:
  static std::wstring idDe(IMMDevice* d) {
    std::wstring id;
    LPWSTR texte = nullptr;
    if (SUCCEEDED(d->GetId(&texte)) && texte) id = texte;
    CoTaskMemFree(texte);
    return id;
  }

  bool comInitialise_ = false;
  HANDLE minuterie_ = nullptr;
  IMMDeviceEnumerator* enumerateur_ = nullptr;
  IAudioClient* client_ = nullptr;
  IAudioCaptureClient* capture_ = nullptr;
  WAVEFORMATEX* format_ = nullptr;
};

}  // namespace

std::unique_ptr<SourcePaquets> creerSourcePaquets() { return std::make_unique<SourceWasapi>(); }

}  // namespace audio
