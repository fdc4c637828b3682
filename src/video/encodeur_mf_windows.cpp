// The real Media Foundation under the transform seam: MFStartup, MFTEnumEx,
// IMFTransform with ICodecAPI and its event generator, samples over the NV12
// converter's targets, the high-resolution waitable timer.
#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>
#include <strmif.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include "agent/com_windows.h"
#include "port/minuterie_complements_windows.h"
#include "video/convertisseur_nv12_windows.h"
#include "video/encodeur_mf.h"
#include "video/mf_complements_windows.h"

// The constants in mf are compared with the values the platform returns, so the build stops if one
// differs from the Windows headers.
static_assert(mf::kPasDEvenement == static_cast<mf::Hr>(MF_E_NO_EVENTS_AVAILABLE));
static_assert(mf::kChangementDeFlux == static_cast<mf::Hr>(MF_E_TRANSFORM_STREAM_CHANGE));
static_assert(mf::kBesoinDEntree == static_cast<mf::Hr>(MF_E_TRANSFORM_NEED_MORE_INPUT));
static_assert(mf::kNeRecoitPas == static_cast<mf::Hr>(MF_E_NOTACCEPTING));
static_assert(mf::kSansInterface == static_cast<mf::Hr>(E_NOINTERFACE));
static_assert(mf::kEvenementBesoinEntree == METransformNeedInput);
static_assert(mf::kEvenementSortiePrete == METransformHaveOutput);
static_assert(mf::kEvenementErreur == MEError);
static_assert(mf::kFournitEchantillons == MFT_OUTPUT_STREAM_PROVIDES_SAMPLES);
static_assert(mf::kPeutFournirEchantillons == MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES);

namespace mf {

namespace {

namespace mc = mf_complements;

// The returned reference points at a constant, so its address can be given to ICodecAPI directly.
// The last return is reached only by a value outside the listed cases.
const GUID& guidDe(Reglage r) {
  switch (r) {
    case Reglage::modeDebit: return mc::kRateControlMode;
    case Reglage::imagesB: return mc::kDefaultBPictureCount;
    case Reglage::basseLatence: return mc::kLowLatencyMode;
    case Reglage::qualiteVitesse: return mc::kQualityVsSpeed;
    case Reglage::tamponReferenceLongue: return mc::kLtrBufferControl;
    case Reglage::marqueReferenceLongue: return mc::kMarkLtrFrame;
    case Reglage::emploiReferenceLongue: return mc::kUseLtrFrame;
    case Reglage::imageCle: return mc::kForceKeyFrame;
    case Reglage::tamponParImage: return mc::kBufferSize;
    case Reglage::groupeImages: return mc::kGopSize;
    case Reglage::debitMoyen: return mc::kMeanBitRate;
    case Reglage::debitMax: return mc::kMaxBitRate;
    case Reglage::qpMax: return mc::kMaxQp;
    case Reglage::rafraichissementGraduel: return mc::kGradualIntraRefresh;
  }
  return mc::kRateControlMode;
}

// COM on the calling thread, multithreaded, once per thread and never undone:
// the transforms made on it live as long as the thread's encoders. A plain
// flag, no destructor (see the static build's thread storage).
void assurerCom() {
  static thread_local bool fait = false;
  if (fait) return;
  // Any other failure leaves the flag false, so the next call on this thread tries again.
  const HRESULT h = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // RPC_E_CHANGED_MODE: the thread already runs an apartment of its own.
  fait = SUCCEEDED(h) || h == RPC_E_CHANGED_MODE;
}

class EchantillonCom final : public EchantillonMf {
 public:
  // Takes over the caller's reference: the pointer is stored without an AddRef.
  explicit EchantillonCom(IMFSample* s) { *echantillon.adresse() = s; }
  // Media Foundation counts both values in units of 100 nanoseconds, so one image at 60 per second
  // lasts about 166666.
  void horodater(std::int64_t t, std::int64_t d) override {
    echantillon->SetSampleTime(t);
    echantillon->SetSampleDuration(d);
  }
  void marquerIdr() override {
    echantillon->SetUINT32(MFSampleExtension_CleanPoint, 1);
    echantillon->SetUINT32(MFSampleExtension_VideoEncodePictureType, 0);
  }
  video::Ref<IMFSample> echantillon;
};

// Owns one output sample and, between ouvrir and fermer, the lock on its bytes. The pointer given
// by ouvrir is valid until fermer, the next ouvrir or destruction.
class SortieCom final : public SortieMf {
 public:
  explicit SortieCom(IMFSample* s) { *echantillon_.adresse() = s; }
  ~SortieCom() override { fermer(); }
  void oterJeton() override { echantillon_->DeleteItem(agent::kJetonDePlace); }
  // As in the two readers below, a missing value returns false and leaves the caller's variable
  // untouched.
  bool temps(std::int64_t& t) override {
    LONGLONG v = 0;
    if (FAILED(echantillon_->GetSampleTime(&v))) return false;
    t = v;
    return true;
  }
  bool quantificateur(std::uint64_t& qp) override {
    UINT64 v = 0;
    if (FAILED(echantillon_->GetUINT64(MFSampleExtension_VideoEncodeQP, &v))) return false;
    qp = v;
    return true;
  }
  bool infoReferenceLongue(std::uint32_t& info) override {
    UINT32 v = 0;
    if (FAILED(echantillon_->GetUINT32(mc::kInfoReferenceLongue, &v))) return false;
    info = v;
    return true;
  }
  bool ouvrir(const std::uint8_t** o, std::size_t* n) override {
    // An earlier lock must be undone before tampon_ is replaced, or its Unlock would be lost.
    fermer();
    // A sample may hold several buffers; this call yields a single one, so one pointer and one
    // length cover the whole output.
    if (FAILED(echantillon_->ConvertToContiguousBuffer(tampon_.adresse())) || !tampon_) return false;
    BYTE* p = nullptr;
    DWORD longueur = 0;
    if (FAILED(tampon_->Lock(&p, nullptr, &longueur))) {
      tampon_.liberer();
      return false;
    }
    // Set only after Lock has succeeded, so that fermer pairs each Unlock with a Lock.
    verrouille_ = true;
    *o = p;
    *n = longueur;
    return true;
  }
  // Can be called repeatedly: the flag and the empty reference turn a second call into a no-op.
  // Unlock comes before the release because it needs the buffer.
  void fermer() override {
    if (verrouille_ && tampon_) tampon_->Unlock();
    verrouille_ = false;
    tampon_.liberer();
  }

 private:
  video::Ref<IMFSample> echantillon_;
  video::Ref<IMFMediaBuffer> tampon_;
  bool verrouille_ = false;
};

// The interfaces are obtained step by step and the order matters: lireAttributs before the two
// attribute setters, which otherwise do nothing; ouvrirReglages before ecrire, lire and estGere;
// ouvrirEvenements before lireEvenement; typeEntreeDisponible before poserTypeEntree. ecrire,
// lire, estGere and lireEvenement use their pointer without testing it.
class TransformCom final : public TransformMf {
 public:
  explicit TransformCom(IMFTransform* t) { *transform_.adresse() = t; }
  ~TransformCom() override {
    // Released by hand because the order differs from that of member destruction: the device
    // manager goes after this object's reference to the transform that was given it.
    codecApi_.liberer();
    attributs_.liberer();
    typeCourant_.liberer();
    transform_.liberer();
    gestionnaire_.liberer();
    evenements_.liberer();
  }

  bool lireAttributs(bool& asynchrone) override {
    if (FAILED(transform_->GetAttributes(attributs_.adresse())) || !attributs_) return false;
    // A transform without the attribute counts as synchronous.
    asynchrone = MFGetAttributeUINT32(attributs_.get(), MF_TRANSFORM_ASYNC, 0) != 0;
    return true;
  }
  void deverrouillerAsynchrone() override {
    // An asynchronous transform refuses most calls until this attribute is set, so it comes before
    // the types and the streaming messages.
    if (attributs_) attributs_->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
  }
  void poserBasseLatence() override {
    if (attributs_) attributs_->SetUINT32(MF_LOW_LATENCY, 1);
  }
  // ResetDevice accepts only the token issued when the manager was created. With a null device or
  // a refused reset the transform is not sent the manager.
  void poserGestionnaireD3d(video::Appareil* peripherique) override {
    UINT jeton = 0;
    if (FAILED(MFCreateDXGIDeviceManager(&jeton, gestionnaire_.adresse())) || !gestionnaire_)
      return;
    auto* d = reinterpret_cast<ID3D11Device*>(peripherique);
    if (d && SUCCEEDED(gestionnaire_->ResetDevice(d, jeton)))
      transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                 reinterpret_cast<ULONG_PTR>(gestionnaire_.get()));
  }

  bool ouvrirReglages() override {
    return SUCCEEDED(transform_->QueryInterface(IID_ICodecAPI, codecApi_.adresseVide())) &&
           codecApi_;
  }
  // The VARIANT must carry exactly the type the setting expects. A ui4 keeps the low 32 bits of n,
  // a boolean becomes VARIANT_TRUE, which is -1 and not 1, and a value of type autre is rejected
  // before the codec sees it. These scalar types own no memory, so nothing is cleared afterwards.
  Hr ecrire(Reglage r, const Valeur& v) override {
    VARIANT var;
    VariantInit(&var);
    switch (v.type) {
      case Valeur::Type::ui4:
        var.vt = VT_UI4;
        var.ulVal = static_cast<ULONG>(v.n);
        break;
      case Valeur::Type::booleen:
        var.vt = VT_BOOL;
        var.boolVal = v.n ? VARIANT_TRUE : VARIANT_FALSE;
        break;
      case Valeur::Type::ui8:
        var.vt = VT_UI8;
        var.ullVal = v.n;
        break;
      default:
        return E_INVALIDARG;
    }
    return codecApi_->SetValue(&guidDe(r), &var);
  }
  Hr lire(Reglage r, Valeur& v) override {
    VARIANT var;
    VariantInit(&var);
    const HRESULT h = codecApi_->GetValue(&guidDe(r), &var);
    if (FAILED(h)) return h;
    switch (var.vt) {
      case VT_UI4: v = Valeur::ui4(var.ulVal); break;
      case VT_BOOL: v = Valeur::booleen(var.boolVal != VARIANT_FALSE); break;
      case VT_UI8: v = Valeur::ui8(var.ullVal); break;
      // An unexpected type is reported as autre with its vt number and a value of 0. The content
      // is dropped, and VariantClear below frees what it may own, such as a string.
      default: v = Valeur{Valeur::Type::autre, var.vt, 0}; break;
    }
    VariantClear(&var);
    return h;
  }
  Hr estGere(Reglage r) override { return codecApi_->IsSupported(&guidDe(r)); }

  // Describes progressive video with square pixels and a whole number of images per second,
  // written as a ratio over 1. The results of the single setters are not looked at; the code
  // returned is the transform's answer to the complete type. Only H.264 gets an explicit profile.
  Hr poserTypeSortie(const TypeSortie& t) override {
    video::Ref<IMFMediaType> type;
    HRESULT h = MFCreateMediaType(type.adresse());
    if (FAILED(h)) return h;
    const bool hevc = t.format == agent::FormatVideo::h265;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, hevc ? MFVideoFormat_HEVC : MFVideoFormat_H264);
    type->SetUINT32(MF_MT_AVG_BITRATE, t.debitMoyen);
    MFSetAttributeSize(type.get(), MF_MT_FRAME_SIZE, t.largeur, t.hauteur);
    MFSetAttributeRatio(type.get(), MF_MT_FRAME_RATE, t.imagesParSeconde, 1);
    MFSetAttributeRatio(type.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (!hevc) type->SetUINT32(MF_MT_MPEG2_PROFILE, 100);  // High
    return transform_->SetOutputType(0, type.get(), 0);
  }
  // Fetches the transform's i-th proposal and keeps it in typeCourant_ even when it is not NV12.
  // poserTypeEntree works on the last one fetched, so a search must stop at the index it wants.
  Hr typeEntreeDisponible(std::uint32_t i, bool& nv12) override {
    const HRESULT h = transform_->GetInputAvailableType(0, i, typeCourant_.adresse());
    // A success code without a type becomes E_UNEXPECTED, so a caller walking the indices sees it
    // as a failure.
    if (FAILED(h) || !typeCourant_) return FAILED(h) ? h : E_UNEXPECTED;
    GUID sous{};
    nv12 = SUCCEEDED(typeCourant_->GetGUID(MF_MT_SUBTYPE, &sous)) &&
           IsEqualGUID(sous, MFVideoFormat_NV12);
    return S_OK;
  }
  // Completes the transform's own proposal instead of building a type, so the attributes it
  // already carries are kept. Without an earlier typeEntreeDisponible there is nothing to complete
  // and the call fails.
  Hr poserTypeEntree(const TypeEntree& t) override {
    if (!typeCourant_) return E_UNEXPECTED;
    IMFMediaType* type = typeCourant_.get();
    MFSetAttributeSize(type, MF_MT_FRAME_SIZE, t.largeur, t.hauteur);
    MFSetAttributeRatio(type, MF_MT_FRAME_RATE, t.imagesParSeconde, 1);
    // The matrix and the 16 to 235 range state how the NV12 samples are to be read; they convert
    // nothing, so they must agree with what the converter writes.
    type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709);
    type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
    // A stride of 0 means unspecified and leaves whatever the proposal had.
    if (t.pas != 0) type->SetUINT32(MF_MT_DEFAULT_STRIDE, t.pas);
    return transform_->SetInputType(0, type, 0);
  }

  bool ouvrirEvenements() override {
    return SUCCEEDED(transform_->QueryInterface(__uuidof(IMFMediaEventGenerator),
                                                evenements_.adresseVide())) &&
           evenements_;
  }
  Hr lireEvenement(Evenement& e) override {
    video::Ref<IMFMediaEvent> ev;
    // Returns at once. An empty queue gives MF_E_NO_EVENTS_AVAILABLE, the value of kPasDEvenement,
    // which releverEvenements takes as the normal end of its loop.
    const HRESULT h = evenements_->GetEvent(MF_EVENT_FLAG_NO_WAIT, ev.adresse());
    if (FAILED(h)) return h;
    e = Evenement{};
    // e has just been reset, so present should stay false here, and releverEvenements then counts
    // a failed read.
    if (!ev) return h;
    MediaEventType type = 0;
    HRESULT statut = S_OK;
    ev->GetType(&type);
    // The status carried by the event is separate from h: for an error event it holds the cause,
    // while h only says that the read worked.
    ev->GetStatus(&statut);
    e.present = true;
    e.type = type;
    e.statut = statut;
    return h;
  }

  Hr message(Message m) override {
    MFT_MESSAGE_TYPE t = MFT_MESSAGE_COMMAND_FLUSH;
    switch (m) {
      case Message::vider: t = MFT_MESSAGE_COMMAND_FLUSH; break;
      case Message::debutStreaming: t = MFT_MESSAGE_NOTIFY_BEGIN_STREAMING; break;
      case Message::debutFlux: t = MFT_MESSAGE_NOTIFY_START_OF_STREAM; break;
      case Message::finFlux: t = MFT_MESSAGE_NOTIFY_END_OF_STREAM; break;
      case Message::finStreaming: t = MFT_MESSAGE_NOTIFY_END_STREAMING; break;
    }
    // The parameter is 0 for all of them; for the end of stream it names the input stream, the
    // same stream 0 used by ProcessInput.
    return transform_->ProcessMessage(t, 0);
  }
  // Shutdown goes through an optional interface; a transform that lacks it is left as it is.
  void arreter() override {
    video::Ref<IMFShutdown> arret;
    if (SUCCEEDED(transform_->QueryInterface(__uuidof(IMFShutdown), arret.adresseVide())) && arret)
      arret->Shutdown();
  }

  Hr entrer(EchantillonMf& e) override {
    // The cast is unchecked: e must be an EchantillonCom, which is what
    // PlateformeWindows::preparer makes.
    return transform_->ProcessInput(0, static_cast<EchantillonCom&>(e).echantillon.get(), 0);
  }
  // Both outputs are written even on failure, from a structure that starts zeroed, so the return
  // code has to be tested before they are used.
  Hr infoSortie(std::uint32_t& drapeaux, std::uint32_t& taille) override {
    MFT_OUTPUT_STREAM_INFO info{};
    const HRESULT h = transform_->GetOutputStreamInfo(0, &info);
    drapeaux = info.dwFlags;
    taille = info.cbSize;
    return h;
  }
  // With fournir the sample and a buffer of taille bytes are allocated here; otherwise the
  // transform must bring its own. The caller chooses from the flags of infoSortie. sortie is set
  // only on success, and codes such as need-more-input or stream-change are returned unchanged.
  Hr sortir(bool fournir, std::uint32_t taille, std::unique_ptr<SortieMf>& sortie) override {
    sortie.reset();
    video::Ref<IMFSample> fourni;
    if (fournir) {
      video::Ref<IMFMediaBuffer> tampon;
      HRESULT h = MFCreateSample(fourni.adresse());
      if (SUCCEEDED(h)) h = MFCreateMemoryBuffer(taille, tampon.adresse());
      if (SUCCEEDED(h)) h = fourni->AddBuffer(tampon.get());
      if (FAILED(h)) return h;
    }
    MFT_OUTPUT_DATA_BUFFER b{};
    b.dwStreamID = 0;
    b.pSample = fourni.get();
    DWORD statut = 0;
    const HRESULT h = transform_->ProcessOutput(0, 1, &b, &statut);
    // ProcessOutput leaves the caller to release this collection, even when the call failed.
    if (b.pEvents) b.pEvents->Release();
    if (!fournir && b.pSample) {
      // The transform's own sample: ours to release.
      video::Ref<IMFSample> sienne;
      *sienne.adresse() = b.pSample;
      // detacher passes the reference on to SortieCom. On failure sienne keeps it and releases the
      // sample at the end of the block.
      if (SUCCEEDED(h)) sortie = std::make_unique<SortieCom>(sienne.detacher());
      return h;
    }
    // On failure fourni still owns the sample and frees it on return.
    if (SUCCEEDED(h) && fournir) sortie = std::make_unique<SortieCom>(fourni.detacher());
    return h;
  }

 private:
  video::Ref<IMFTransform> transform_;
  video::Ref<IMFAttributes> attributs_;
  video::Ref<IMFDXGIDeviceManager> gestionnaire_;
  video::Ref<ICodecAPI> codecApi_;
  video::Ref<IMFMediaEventGenerator> evenements_;
  video::Ref<IMFMediaType> typeCourant_;
};

class ActivationCom final : public ActivationMf {
 public:
  explicit ActivationCom(IMFActivate* a) { *activation_.adresse() = a; }
  // The reference from ActivateObject passes to the TransformCom; null tells the caller that this
  // encoder could not be created.
  std::unique_ptr<TransformMf> activer() override {
    video::Ref<IMFTransform> t;
    if (FAILED(activation_->ActivateObject(__uuidof(IMFTransform), t.adresseVide())) || !t)
      return nullptr;
    return std::make_unique<TransformCom>(t.detacher());
  }

 private:
  video::Ref<IMFActivate> activation_;
};

// Owns the handle, which must not be null; creerMinuterie tests it before building this object.
class MinuterieCom final : public MinuterieMf {
 public:
  explicit MinuterieCom(HANDLE h) : h_(h) {}
  ~MinuterieCom() override { CloseHandle(h_); }
  bool armer(std::int64_t micros) override {
    LARGE_INTEGER echeance;
    // A negative due time is relative to now and counts units of 100 nanoseconds: 2000
    // microseconds become -20000.
    echeance.QuadPart = -10 * micros;
    return SetWaitableTimer(h_, &echeance, 0, nullptr, nullptr, FALSE) != FALSE;
  }
  // False covers both a timeout and a failed wait.
  bool attendre(std::uint32_t ms) override { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }

 private:
  HANDLE h_;
};

class PlateformeWindows final : public PlateformeMf {
 public:
  Hr enumerer(bool materiel, agent::FormatVideo format,
              std::vector<std::unique_ptr<ActivationMf>>& activations) override {
    // Emptied first, so a failed enumeration cannot leave activations from an earlier call.
    activations.clear();
    assurerCom();
    MFT_REGISTER_TYPE_INFO sortie{MFMediaType_Video, format == agent::FormatVideo::h265
                                                         ? MFVideoFormat_HEVC
                                                         : MFVideoFormat_H264};
    // Hardware | sort-and-filter, or synchronous | sort-and-filter.
    const UINT32 drapeaux = materiel ? 0x44u : 0x41u;
    IMFActivate** liste = nullptr;
    UINT32 n = 0;
    // The null input type leaves the input format open; only the output codec filters. NV12
    // support is found out later, through typeEntreeDisponible.
    const HRESULT h =
        MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, drapeaux, nullptr, &sortie, &liste, &n);
    if (SUCCEEDED(h) && liste) {
      // Each wrapper releases its activation object.
      for (UINT32 i = 0; i < n; ++i)
        if (liste[i]) activations.push_back(std::make_unique<ActivationCom>(liste[i]));
    }
    // The array itself is the caller's to free, apart from its elements, which now belong to the
    // wrappers.
    if (liste) CoTaskMemFree(liste);
    return h;
  }
  // Packs the adapter identifier with HighPart in the upper half: HighPart 1 and LowPart 0x2345
  // give 0x100002345. A null device or a failed query gives 0, so such devices all share one
  // value.
  std::uint64_t luid(video::Appareil* peripherique) override {
    auto* d = reinterpret_cast<ID3D11Device*>(peripherique);
    if (d == nullptr) return 0;
    video::Ref<IDXGIDevice> dxgi;
    video::Ref<IDXGIAdapter> adaptateur;
    DXGI_ADAPTER_DESC desc{};
    if (FAILED(d->QueryInterface(__uuidof(IDXGIDevice), dxgi.adresseVide())) || !dxgi ||
        FAILED(dxgi->GetAdapter(adaptateur.adresse())) || !adaptateur ||
        FAILED(adaptateur->GetDesc(&desc)))
      return 0;
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(desc.AdapterLuid.HighPart))
            << 32) |
           desc.AdapterLuid.LowPart;
  }
  agent::FabriqueMoteurNv12& fabriqueConvertisseur() override { return fabrique_; }
  std::unique_ptr<EchantillonMf> preparer(agent::ConvertisseurNv12& c,
                                          video::Texture* image) override {
    // s carries one reference, which EchantillonCom takes over. A null image selects
    // echantillonGarde, which gets no new texture.
    IMFSample* s = nullptr;
    const HRESULT h =
        image ? agent::echantillonNouveau(c, image, &s) : agent::echantillonGarde(c, &s);
    if (FAILED(h) || s == nullptr) return nullptr;
    return std::make_unique<EchantillonCom>(s);
  }
  void soumettreConversion(agent::ConvertisseurNv12& c) override {
    auto& m = agent::moteurD3d11(c);
    // Direct3D 11 may hold recorded commands back; Flush submits them to the GPU without waiting
    // for them to finish.
    if (m.contexte) m.contexte->Flush();
  }
  std::unique_ptr<MinuterieMf> creerMinuterie(std::uint32_t& erreur) override {
    // Without the manual-reset flag, a successful wait consumes the signal, so the timer must be
    // armed again before each wait.
    HANDLE h = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                      TIMER_ALL_ACCESS);
    if (h == nullptr) {
      // Read at once, before another system call can replace it. On success erreur is not written.
      erreur = GetLastError();
      return nullptr;
    }
    return std::make_unique<MinuterieCom>(h);
  }
  // One millisecond is a request: the real pause depends on the system timer's tick and can be
  // longer.
  void dormirUneMilliseconde() override { Sleep(1); }
  const port::Horloge& horloge() override { return port::horlogeSysteme(); }

 protected:
  // Reached through demarrer, whose call_once keeps it to one call per platform object.
  Hr demarrerSysteme() override { return MFStartup(0x20070, 1); }

 private:
  agent::FabriqueD3d11 fabrique_;
};

}  // namespace

PlateformeMf& plateformeSysteme() {
  // Built on the first call, safely under concurrent callers. As it is the single instance this
  // function returns, its start result and converter factory are shared by all who use it.
  static PlateformeWindows plateforme;
  return plateforme;
}

}  // namespace mf
