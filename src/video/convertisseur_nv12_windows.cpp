// The Direct3D 11 video processor behind the NV12 converter, its staging
// path for the CPU conversion, and the Media Foundation samples built on it.
#include "video/convertisseur_nv12_windows.h"

#include <mfapi.h>

#include <cstring>

#include "agent/journal_agent.h"
#include "video/processeur_video_windows.h"

namespace agent {

namespace {

// The cast checks nothing and takes no reference: the handle has to be a real ID3D11Texture2D, and
// its owner has to keep it alive during the call.
ID3D11Texture2D* d3d(video::Texture* t) { return reinterpret_cast<ID3D11Texture2D*>(t); }

// Passing through 32 unsigned bits stops a negative HRESULT from being sign-extended where
// unsigned long is wider: -2147467259 prints as 80004005.
unsigned long hex(HRESULT hr) { return static_cast<unsigned long>(static_cast<std::uint32_t>(hr)); }

// S_FALSE, the answer of GetData while the GPU has not reached the query, is a success code.
// SUCCEEDED would take a pending query for a finished one, hence the exact comparisons.
MoteurNv12::Lecture lecture(HRESULT hr) {
  if (hr == S_OK) return MoteurNv12::Lecture::prete;
  if (hr == S_FALSE) return MoteurNv12::Lecture::pasPrete;
  return MoteurNv12::Lecture::echec;
}

}  // namespace

// {5B1C6A2E-8F43-4D7A-9E61-3C0D2B7F9A14}
const GUID kJetonDePlace = {0x5b1c6a2e, 0x8f43, 0x4d7a, {0x9e, 0x61, 0x3c, 0x0d, 0x2b, 0x7f, 0x9a, 0x14}};

// The count starts at 1, so the caller must give back that reference with Release. The destructor
// is private, which leaves Release as the way to destroy a token.
JetonDePlace* JetonDePlace::creer(std::shared_ptr<anneau_images::Anneau<3>> anneau,
                                  std::int32_t place) {
  return new JetonDePlace(std::move(anneau), place);
}

// Follows the COM contract: a refused interface leaves *sortie null, and a granted one carries a
// reference that the caller must release.
HRESULT STDMETHODCALLTYPE JetonDePlace::QueryInterface(REFIID iid, void** sortie) {
  if (sortie == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown)) {
    *sortie = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  *sortie = nullptr;
  return E_NOINTERFACE;
}

// fetch_add returns the value before the addition, hence the + 1.
ULONG STDMETHODCALLTYPE JetonDePlace::AddRef() { return references_.fetch_add(1) + 1; }

// The atomic subtraction lets exactly one thread see 0, whichever thread drops the last reference.
// The result comes from the local copy because references_ no longer exists after the delete;
// destroying the token also destroys tenue_, which ends its hold on the target.
ULONG STDMETHODCALLTYPE JetonDePlace::Release() {
  const ULONG reste = references_.fetch_sub(1) - 1;
  if (reste == 0) delete this;
  return reste;
}

// The pointer is written straight into the Ref's slot, so its reference is taken by hand first. A
// null device leaves peripherique empty, and initMoteurVideo and creerTransit then refuse.
MoteurD3d11::MoteurD3d11(ID3D11Device* p, TailleImage encodee) : encodee_(encodee) {
  if (p) {
    p->AddRef();
    *peripherique.adresse() = p;
  }
}

// Open mappings are closed first, because Unmap needs both the context and the staging texture
// that are released further down.
MoteurD3d11::~MoteurD3d11() {
  fermerEntree();
  if (cibleOuverte_) fermerCible();
  if (transitOuvert_) fermerLecture();
  remplissage_.liberer();
  // Reverse order of the converter's fields.
  lectureEmpreinte.liberer();
  tamponPrepare.liberer();
  for (int i = 2; i >= 0; --i) vuesCibles[static_cast<std::size_t>(i)].liberer();
  for (int i = 2; i >= 0; --i) cibles[static_cast<std::size_t>(i)].liberer();
  processeur.liberer();
  enumerateur.liberer();
  for (int k = 3; k >= 0; --k) achevement[static_cast<std::size_t>(k)].liberer();
  for (int j = 3; j >= 0; --j) {
    fin[static_cast<std::size_t>(j)].liberer();
    debut[static_cast<std::size_t>(j)].liberer();
    disjoint[static_cast<std::size_t>(j)].liberer();
  }
  videoContext.liberer();
  contexte.liberer();
  videoDevice.liberer();
  contexteProcesseur.liberer();
  transit.liberer();
  peripherique.liberer();
}

// Builds the GPU path in dependency order: video interfaces, enumerator, processor, then three
// targets with their views. A failure there returns false and leaves the partial objects to the
// destructor. The queries at the end are optional: without them the function still succeeds and
// only reports chronos or achevements as false.
bool MoteurD3d11::initMoteurVideo(TailleImage source, bool& chronos, bool& achevements,
                                  std::int32_t& traitements) {
  // The outputs get their values before the first return, so a failed set-up reports no
  // measurement rather than stale flags.
  chronos = achevements = false;
  traitements = 1;
  if (!peripherique) return false;
  HRESULT hr = peripherique->QueryInterface(__uuidof(ID3D11VideoDevice), videoDevice.adresseVide());
  if (FAILED(hr) || !videoDevice) {
    agentLog("media foundation: pilote sans moteur video");
    return false;
  }
  peripherique->GetImmediateContext(contexte.adresse());
  if (!contexte) return false;
  hr = contexte->QueryInterface(__uuidof(ID3D11VideoContext), videoContext.adresseVide());
  if (FAILED(hr) || !videoContext) return false;

  // The enumerator carries both the source size and the encoded size, so one blit can scale as
  // well as convert. The processor, the output views and the input views are all created against
  // it.
  hr = video::creerEnumerateurVitesse(videoDevice.get(), static_cast<UINT>(source.largeur),
                                      static_cast<UINT>(source.hauteur), static_cast<UINT>(encodee_.largeur),
                                      static_cast<UINT>(encodee_.hauteur), enumerateur.adresse());
  if (SUCCEEDED(hr)) hr = videoDevice->CreateVideoProcessor(enumerateur.get(), 0, processeur.adresse());
  if (FAILED(hr) || !processeur) {
    processeur.liberer();
    agentLog("media foundation: processeur video refuse en usage vitesse (0x%08lx)", hex(hr));
    return false;
  }

  // Automatic processing would let the driver apply its own image enhancements. The setter returns
  // no status, so the mode is read back; actif starts at TRUE so that an unanswered query counts
  // as still active.
  videoContext->VideoProcessorSetStreamAutoProcessingMode(processeur.get(), 0, FALSE);
  BOOL actif = TRUE;
  videoContext->VideoProcessorGetStreamAutoProcessingMode(processeur.get(), 0, &actif);
  traitements = actif ? 1 : 0;

  // One target per place of the ring, each with its own output view, so a new image can be
  // converted while the encoder still holds earlier ones. NV12 halves its chroma in both
  // directions, so Direct3D needs an even width and height here.
  for (std::size_t i = 0; i < 3; ++i) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = static_cast<UINT>(encodee_.largeur);
    d.Height = static_cast<UINT>(encodee_.hauteur);
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_NV12;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_RENDER_TARGET;
    hr = peripherique->CreateTexture2D(&d, nullptr, cibles[i].adresse());
    if (FAILED(hr) || !cibles[i]) {
      // Without a processor blit refuses, even if some targets were already created.
      processeur.liberer();
      agentLog("media foundation: NV12 non pris en charge par ce pilote");
      return false;
    }
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC vue{};
    vue.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    vue.Texture2D.MipSlice = 0;
    hr = videoDevice->CreateVideoProcessorOutputView(cibles[i].get(), enumerateur.get(), &vue,
                                                     vuesCibles[i].adresse());
    if (FAILED(hr) || !vuesCibles[i]) {
      processeur.liberer();
      agentLog("media foundation: sortie NV12 du processeur video refusee (0x%08lx)", hex(hr));
      return false;
    }
  }

  // Full-range RGB in, BT.709 limited range out, on both ends of the stream.
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE espace{};
  espace.Usage = 0;
  espace.RGB_Range = 0;
  espace.YCbCr_Matrix = 1;
  espace.YCbCr_xvYCC = 0;
  espace.Nominal_Range = D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235;
  // One description serves both calls: the stream side is RGB and the output side is YCbCr, and
  // each takes the fields that concern it.
  videoContext->VideoProcessorSetStreamColorSpace(processeur.get(), 0, &espace);
  videoContext->VideoProcessorSetOutputColorSpace(processeur.get(), &espace);

  // Each of the four slots needs a disjoint query, a start and an end. chronos is true when all
  // twelve exist; commencerChrono and terminerChrono do not test the pointers, so the caller must
  // stay away from them when it is false.
  bool tous = true;
  for (std::size_t j = 0; j < 4 && tous; ++j) {
    D3D11_QUERY_DESC q{D3D11_QUERY_TIMESTAMP_DISJOINT, 0};
    tous = SUCCEEDED(peripherique->CreateQuery(&q, disjoint[j].adresse()));
    q.Query = D3D11_QUERY_TIMESTAMP;
    tous = tous && SUCCEEDED(peripherique->CreateQuery(&q, debut[j].adresse()));
    tous = tous && SUCCEEDED(peripherique->CreateQuery(&q, fin[j].adresse()));
  }
  chronos = tous;
  tous = true;
  for (std::size_t k = 0; k < 4 && tous; ++k) {
    D3D11_QUERY_DESC q{D3D11_QUERY_EVENT, 0};
    tous = SUCCEEDED(peripherique->CreateQuery(&q, achevement[k].adresse()));
  }
  achevements = tous;
  return true;
}

// The old view goes first, so a failed opening leaves none and blit refuses instead of converting
// the previous image.
bool MoteurD3d11::ouvrirEntree(video::Texture* texture) {
  vueEntree_.liberer();
  if (!videoDevice || !enumerateur || texture == nullptr) return false;
  const HRESULT hr = video::creerVueEntree(videoDevice.get(), d3d(texture), enumerateur.get(),
                                           vueEntree_.adresse());
  return SUCCEEDED(hr) && vueEntree_;
}

void MoteurD3d11::fermerEntree() { vueEntree_.liberer(); }

bool MoteurD3d11::blit(std::int32_t place) {
  if (!videoContext || !processeur || !vueEntree_ || place < 0 || place > 2) return false;
  return SUCCEEDED(video::bliterUnFlux(videoContext.get(), processeur.get(),
                                       vuesCibles[static_cast<std::size_t>(place)].get(), vueEntree_.get()));
}

// A timestamp query has no Begin: End alone records the moment. The disjoint query opens before
// the start stamp so that its interval covers both stamps.
void MoteurD3d11::commencerChrono(int j) {
  contexte->Begin(disjoint[static_cast<std::size_t>(j)].get());
  contexte->End(debut[static_cast<std::size_t>(j)].get());
}

// The end stamp must come before the disjoint query closes, or the disjoint result would not vouch
// for it.
void MoteurD3d11::terminerChrono(int j) {
  contexte->End(fin[static_cast<std::size_t>(j)].get());
  contexte->End(disjoint[static_cast<std::size_t>(j)].get());
}

// The values count only when prete is returned. DONOTFLUSH keeps polling from submitting pending
// commands. A tick difference divided by frequence gives seconds: 5000 ticks at 10000000 per
// second are 500 microseconds.
MoteurNv12::Lecture MoteurD3d11::lireDisjoint(int j, std::uint64_t& frequence, bool& estDisjoint) {
  D3D11_QUERY_DATA_TIMESTAMP_DISJOINT d{};
  const HRESULT hr = contexte->GetData(disjoint[static_cast<std::size_t>(j)].get(), &d, sizeof d,
                                       D3D11_ASYNC_GETDATA_DONOTFLUSH);
  frequence = d.Frequency;
  estDisjoint = d.Disjoint != FALSE;
  return lecture(hr);
}

MoteurNv12::Lecture MoteurD3d11::lireHorodatage(int j, bool finale, std::uint64_t& ticks) {
  UINT64 t = 0;
  ID3D11Query* q = (finale ? fin : debut)[static_cast<std::size_t>(j)].get();
  const HRESULT hr = contexte->GetData(q, &t, sizeof t, D3D11_ASYNC_GETDATA_DONOTFLUSH);
  ticks = t;
  return lecture(hr);
}

// An event query is also issued with End alone; it completes once the GPU has finished the
// commands sent before it.
void MoteurD3d11::signalerAchevement(int k) {
  contexte->End(achevement[static_cast<std::size_t>(k)].get());
}

// fait is meaningful only with prete; b starts at FALSE so that a pending query does not read as
// done.
MoteurNv12::Lecture MoteurD3d11::lireAchevement(int k, bool& fait) {
  BOOL b = FALSE;
  const HRESULT hr = contexte->GetData(achevement[static_cast<std::size_t>(k)].get(), &b, sizeof b,
                                       D3D11_ASYNC_GETDATA_DONOTFLUSH);
  fait = b != FALSE;
  return lecture(hr);
}

// Copies a target into a CPU-readable texture, created on first use and kept afterwards. Map
// without a no-wait flag blocks until the copy is finished. Rows are *pas bytes apart, possibly
// more than the width: with a pitch of 2048 and 1080 rows, the chroma plane starts at byte
// 2211840. The pointer holds until fermerCible.
bool MoteurD3d11::ouvrirCible(std::int32_t place, const std::uint8_t** donnees, std::size_t* pas) {
  if (!contexte || place < 0 || place > 2 || !cibles[static_cast<std::size_t>(place)]) return false;
  if (!lectureEmpreinte) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = static_cast<UINT>(encodee_.largeur);
    d.Height = static_cast<UINT>(encodee_.hauteur);
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_NV12;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_STAGING;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (FAILED(peripherique->CreateTexture2D(&d, nullptr, lectureEmpreinte.adresse()))) return false;
  }
  contexte->CopyResource(lectureEmpreinte.get(), cibles[static_cast<std::size_t>(place)].get());
  D3D11_MAPPED_SUBRESOURCE m{};
  if (FAILED(contexte->Map(lectureEmpreinte.get(), 0, D3D11_MAP_READ, 0, &m)) || !m.pData)
    return false;
  // Set only after a successful Map, so fermerCible does not unmap a texture that was never
  // mapped.
  cibleOuverte_ = true;
  *donnees = static_cast<const std::uint8_t*>(m.pData);
  *pas = m.RowPitch;
  return true;
}

void MoteurD3d11::fermerCible() {
  if (cibleOuverte_ && contexte && lectureEmpreinte) contexte->Unmap(lectureEmpreinte.get(), 0);
  cibleOuverte_ = false;
}

TailleImage MoteurD3d11::tailleDe(video::Texture* texture) {
  if (texture == nullptr) return {};
  D3D11_TEXTURE2D_DESC d{};
  d3d(texture)->GetDesc(&d);
  return {static_cast<std::int32_t>(d.Width), static_cast<std::int32_t>(d.Height)};
}

// The old texture is dropped before the checks, so after a failure copierEtOuvrir finds no transit
// and refuses. CopyResource needs equal dimensions and compatible formats, so taille must match
// the captured textures, which must be of the BGRA family.
bool MoteurD3d11::creerTransit(TailleImage taille) {
  transit.liberer();
  if (!peripherique || taille.largeur <= 0 || taille.hauteur <= 0) return false;
  D3D11_TEXTURE2D_DESC d{};
  d.Width = static_cast<UINT>(taille.largeur);
  d.Height = static_cast<UINT>(taille.hauteur);
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.Usage = D3D11_USAGE_STAGING;
  d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  return SUCCEEDED(peripherique->CreateTexture2D(&d, nullptr, transit.adresse())) && transit;
}

// The mapping has to end while the texture still exists.
void MoteurD3d11::libererTransit() {
  if (transitOuvert_) fermerLecture();
  transit.liberer();
}

// Works only on an engine from moteurProcesseur, which fills contexteProcesseur. Map waits for the
// GPU copy to finish, and the pointer stays good until fermerLecture.
bool MoteurD3d11::copierEtOuvrir(video::Texture* texture, const std::uint8_t** donnees,
                                 std::size_t* pas) {
  if (!contexteProcesseur || !transit || texture == nullptr) return false;
  contexteProcesseur->CopyResource(transit.get(), d3d(texture));
  D3D11_MAPPED_SUBRESOURCE m{};
  if (FAILED(contexteProcesseur->Map(transit.get(), 0, D3D11_MAP_READ, 0, &m)) || !m.pData)
    return false;
  transitOuvert_ = true;
  *donnees = static_cast<const std::uint8_t*>(m.pData);
  *pas = m.RowPitch;
  return true;
}

void MoteurD3d11::fermerLecture() {
  if (transitOuvert_ && contexteProcesseur && transit) contexteProcesseur->Unmap(transit.get(), 0);
  transitOuvert_ = false;
}

// Hands out a locked buffer to fill, to be closed with fermerTampon. tamponPrepare is not touched
// meanwhile. The size limit comes from the DWORD parameter: 0x100000000 would be cut down to 0.
std::uint8_t* MoteurD3d11::ouvrirTampon(std::size_t taille) {
  remplissage_.liberer();
  if (taille == 0 || taille > 0xFFFFFFFFu) return nullptr;
  if (FAILED(MFCreateMemoryBuffer(static_cast<DWORD>(taille), remplissage_.adresse())) ||
      !remplissage_)
    return nullptr;
  BYTE* p = nullptr;
  if (FAILED(remplissage_->Lock(&p, nullptr, nullptr)) || p == nullptr) {
    remplissage_.liberer();
    return nullptr;
  }
  return p;
}

// A new buffer has a current length of 0, so without SetCurrentLength its reader would see no
// data. Only a fully successful close replaces tamponPrepare; otherwise the new buffer is dropped
// and the previous one stays.
void MoteurD3d11::fermerTampon(bool garder, std::size_t longueur) {
  if (!remplissage_) return;
  // A buffer that would not unlock is not handed on: its bytes may not be
  // there.
  const bool deverrouille = SUCCEEDED(remplissage_->Unlock());
  if (garder && deverrouille &&
      SUCCEEDED(remplissage_->SetCurrentLength(static_cast<DWORD>(longueur)))) {
    tamponPrepare = std::move(remplissage_);
  } else {
    remplissage_.liberer();
  }
}

void MoteurD3d11::oublierTampon() { tamponPrepare.liberer(); }

// The length is the one fermerTampon set, not the buffer's capacity. The lock must be undone with
// fermerTamponGarde.
bool MoteurD3d11::ouvrirTamponGarde(const std::uint8_t** donnees, std::size_t* longueur) {
  if (!tamponPrepare) return false;
  BYTE* p = nullptr;
  DWORD n = 0;
  if (FAILED(tamponPrepare->Lock(&p, nullptr, &n)) || p == nullptr) return false;
  *donnees = p;
  *longueur = n;
  return true;
}

void MoteurD3d11::fermerTamponGarde() {
  // Still locked, the kept buffer could not be locked again: dropped.
  if (tamponPrepare && FAILED(tamponPrepare->Unlock())) tamponPrepare.liberer();
}

// When the set-up fails, the engine is destroyed on return, and its destructor releases whatever
// had been created.
std::unique_ptr<MoteurNv12> FabriqueD3d11::moteurVideo(video::Appareil* peripherique,
                                                       TailleImage source, TailleImage encodee,
                                                       bool& chronos, bool& achevements,
                                                       std::int32_t& traitements) {
  auto m = std::make_unique<MoteurD3d11>(reinterpret_cast<ID3D11Device*>(peripherique), encodee);
  if (!m->initMoteurVideo(source, chronos, achevements, traitements)) return nullptr;
  return m;
}

// The encoded size stays empty because this path creates no targets. transitRefuse tells a refused
// staging texture from a missing context: both return null, but only the first sets it.
std::unique_ptr<MoteurNv12> FabriqueD3d11::moteurProcesseur(video::Appareil* peripherique,
                                                            TailleImage source,
                                                            bool& transitRefuse) {
  auto m = std::make_unique<MoteurD3d11>(reinterpret_cast<ID3D11Device*>(peripherique),
                                         TailleImage{});
  transitRefuse = !m->creerTransit(source);
  if (transitRefuse) return nullptr;
  m->peripherique->GetImmediateContext(m->contexteProcesseur.adresse());
  if (!m->contexteProcesseur) return nullptr;
  return m;
}

// The cast is unchecked, so an engine of another class here would be undefined behaviour.
MoteurD3d11& moteurD3d11(ConvertisseurNv12& convertisseur) {
  return static_cast<MoteurD3d11&>(convertisseur.moteur());
}

// Wraps the target texture in a sample without copying its pixels, so the target must not be
// overwritten while the sample lives. The token stored as an attribute ties the two: releasing the
// sample's attributes releases the token.
HRESULT echantillonDeCible(ConvertisseurNv12& convertisseur, std::int32_t place,
                           IMFSample** sortie) {
  if (sortie == nullptr) return E_POINTER;
  *sortie = nullptr;
  if (place < 0 || place > 2 || !convertisseur.anneau) return E_INVALIDARG;
  MoteurD3d11& m = moteurD3d11(convertisseur);
  ID3D11Texture2D* cible = m.cibles[static_cast<std::size_t>(place)].get();
  if (cible == nullptr) return E_UNEXPECTED;
  video::Ref<IMFMediaBuffer> tampon;
  HRESULT hr = MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), cible, 0, FALSE, tampon.adresse());
  video::Ref<IMFSample> echantillon;
  if (SUCCEEDED(hr)) hr = MFCreateSample(echantillon.adresse());
  if (SUCCEEDED(hr)) hr = echantillon->AddBuffer(tampon.get());
  if (SUCCEEDED(hr)) {
    JetonDePlace* jeton = JetonDePlace::creer(convertisseur.anneau, place);
    // SetUnknown takes its own reference. The one from creer is dropped either way, so if
    // SetUnknown fails the token is destroyed at once and its hold ends.
    hr = echantillon->SetUnknown(kJetonDePlace, jeton);
    // The sample holds the only reference from here on.
    jeton->Release();
  }
  if (FAILED(hr)) return hr;
  *sortie = echantillon.detacher();
  return S_OK;
}

namespace {

// No token is needed: each conversion fills a fresh buffer, and the sample's reference keeps it
// alive even after tamponPrepare moves on.
HRESULT echantillonDeTampon(IMFMediaBuffer* tampon, IMFSample** sortie) {
  video::Ref<IMFSample> echantillon;
  HRESULT hr = MFCreateSample(echantillon.adresse());
  if (SUCCEEDED(hr)) hr = echantillon->AddBuffer(tampon);
  if (FAILED(hr)) return hr;
  *sortie = echantillon.detacher();
  return S_OK;
}

}  // namespace

// On the CPU path the converter leaves its result in tamponPrepare, which the sample then shares.
// On the GPU path preparerPlace returns the target it converted into, or a negative value on
// failure.
HRESULT echantillonNouveau(ConvertisseurNv12& convertisseur, video::Texture* texture,
                           IMFSample** sortie) {
  if (sortie == nullptr) return E_POINTER;
  *sortie = nullptr;
  if (convertisseur.surProcesseur) {
    if (!convertisseur.preparerSurProcesseur(texture)) return E_FAIL;
    return echantillonDeTampon(moteurD3d11(convertisseur).tamponPrepare.get(), sortie);
  }
  const std::int32_t place = convertisseur.preparerPlace(texture);
  if (place < 0) return E_FAIL;
  // A failure from here keeps the converted target as the kept image.
  return echantillonDeCible(convertisseur, place, sortie);
}

// Gives the same pixels a new sample on each call. On the GPU path each sample has its own token
// for the current place, so several may hold one target; courante is -1 while there is no image to
// repeat.
HRESULT echantillonGarde(ConvertisseurNv12& convertisseur, IMFSample** sortie) {
  if (sortie == nullptr) return E_POINTER;
  *sortie = nullptr;
  if (convertisseur.surProcesseur) {
    IMFMediaBuffer* tampon = moteurD3d11(convertisseur).tamponPrepare.get();
    if (tampon == nullptr) return E_FAIL;
    return echantillonDeTampon(tampon, sortie);
  }
  if (!convertisseur.anneau || convertisseur.anneau->courante == -1) return E_FAIL;
  return echantillonDeCible(convertisseur, convertisseur.anneau->courante, sortie);
}

}  // namespace agent
