/*
 * Encodes Direct3D textures to H.264 or HEVC through the NVENC driver library and presents the
 * result as an EncodeurVideo. init loads the library, opens a session and configures it; encode
 * then registers, maps, submits and reads back one image synchronously, handing the bytes to a
 * callback before it returns. After each new texture it keeps a copy, which serves to encode the
 * same image again and to compute its fingerprint. Rates can change during the session, and lost
 * images are repaired by invalidating references or by a key frame. shutdown undoes all this in
 * order, with the library unloaded last.
 */
#include "video/encoder_nvenc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "agent/journal_agent.h"
#include "video/anneau_requetes.h"

namespace agent {
namespace nvenc {

namespace {

// The last opening failure logged per codec (0 H.264, 1 HEVC).
struct EchecEcrit {
  // The pointer is kept, not the text, so the step name must be a string literal or live as long.
  // Null means that no failure is recorded.
  const char* etape = nullptr;
  std::uint64_t valeur = 0;
  std::uint64_t identite = 0;
};

// Allocated once and never destroyed, so an encoder closing during program exit can still lock it.
std::mutex& verrouEchecs() {
  static std::mutex* m = new std::mutex();
  return *m;
}
// Must be accessed under verrouEchecs, since encoders on several threads share it.
std::array<EchecEcrit, 2>& echecsEcrits() {
  static std::array<EchecEcrit, 2>* e = new std::array<EchecEcrit, 2>();
  return *e;
}

// True when the record changed, i.e. the failure is to be logged.
bool retenirEchec(bool hevc, const char* etape, std::uint64_t valeur, std::uint64_t identite) {
  // The step is compared by its text, the status and the adapter by value. An opening retried
  // every second with the same refusal is thus logged once, and logged again when any of the three
  // changes.
  std::lock_guard<std::mutex> g(verrouEchecs());
  EchecEcrit& e = echecsEcrits()[hevc ? 1 : 0];
  if (e.etape && std::strcmp(e.etape, etape) == 0 && e.valeur == valeur && e.identite == identite)
    return false;
  e = EchecEcrit{etape, valeur, identite};
  return true;
}

// Called after a successful opening, so a later failure is logged even if it equals the last one.
void oublierEchec(bool hevc) {
  std::lock_guard<std::mutex> g(verrouEchecs());
  echecsEcrits()[hevc ? 1 : 0] = EchecEcrit{};
}

// A missing entry of the driver's table answers as an unimplemented call
// rather than being called.
template <class Fn, class... Args>
NVENCSTATUS appeler(Fn fn, Args... args) {
  if (!fn) return NV_ENC_ERR_UNIMPLEMENTED;
  return fn(args...);
}

}  // namespace

namespace detail {
void oublierEchecs() {
  std::lock_guard<std::mutex> g(verrouEchecs());
  echecsEcrits() = {};
}
}  // namespace detail

// The status is the index, so the names must stay in the driver's numeric order: 8 gives
// NV_ENC_ERR_INVALID_PARAM. Values outside 0 to 26 get a fixed text instead of reading past the
// table.
const char* nomStatut(std::int32_t statut) {
  static constexpr const char* kNoms[] = {
      "NV_ENC_SUCCESS",
      "NV_ENC_ERR_NO_ENCODE_DEVICE",
      "NV_ENC_ERR_UNSUPPORTED_DEVICE",
      "NV_ENC_ERR_INVALID_ENCODERDEVICE",
      "NV_ENC_ERR_INVALID_DEVICE",
      "NV_ENC_ERR_DEVICE_NOT_EXIST",
      "NV_ENC_ERR_INVALID_PTR",
      "NV_ENC_ERR_INVALID_EVENT",
      "NV_ENC_ERR_INVALID_PARAM",
      "NV_ENC_ERR_INVALID_CALL",
      "NV_ENC_ERR_OUT_OF_MEMORY",
      "NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
      "NV_ENC_ERR_UNSUPPORTED_PARAM",
      "NV_ENC_ERR_LOCK_BUSY",
      "NV_ENC_ERR_NOT_ENOUGH_BUFFER",
      "NV_ENC_ERR_INVALID_VERSION",
      "NV_ENC_ERR_MAP_FAILED",
      "NV_ENC_ERR_NEED_MORE_INPUT",
      "NV_ENC_ERR_ENCODER_BUSY",
      "NV_ENC_ERR_EVENT_NOT_REGISTERD",
      "NV_ENC_ERR_GENERIC",
      "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
      "NV_ENC_ERR_UNIMPLEMENTED",
      "NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
      "NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
      "NV_ENC_ERR_RESOURCE_NOT_MAPPED",
      "NV_ENC_ERR_NEED_MORE_OUTPUT",
  };
  static_assert(sizeof(kNoms) / sizeof(kNoms[0]) == 27);
  if (statut < 0 || statut > 26) return "statut inconnu";
  return kNoms[statut];
}

// Encodes one image from start to end and reports whether the driver took it, whether bytes came
// out, and whether it was refused or failed. The registration in images outlives the call and is
// reused while the texture pointer stays the same; the mapping lasts for this image alone.
IssueImage encoderImage(const NV_ENCODE_API_FUNCTION_LIST& f, void* session, void* bitstream,
                        std::int32_t largeur, std::int32_t hauteur, video::Texture* texture,
                        EtatImages& images, const SortieImage& sortie, const Signaler& signaler) {
  const IssueImage refus{false, false, true, true};
  // Registering is skipped when the same texture returns. A changed one is registered only after
  // the old one is let go.
  if (images.texture != texture) {
    if (images.ressource) appeler(f.nvEncUnregisterResource, session, images.ressource);
    // Cleared before the attempt, so a failed registration leaves nothing behind and the next call
    // tries again.
    images.ressource = nullptr;
    images.texture = nullptr;
    NV_ENC_REGISTER_RESOURCE r{};
    r.version = kVerEnregistrement;
    r.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    r.width = static_cast<std::uint32_t>(largeur);
    r.height = static_cast<std::uint32_t>(hauteur);
    r.pitch = 0;
    r.subResourceIndex = 0;
    r.resourceToRegister = texture;
    // NVENC names this format by word order: in memory its bytes run B, G, R, A, as in a BGRA8
    // texture.
    r.bufferFormat = NV_ENC_BUFFER_FORMAT_ARGB;
    r.bufferUsage = NV_ENC_INPUT_IMAGE;
    const NVENCSTATUS s = appeler(f.nvEncRegisterResource, session, &r);
    if (s != NV_ENC_SUCCESS) {
      signaler(Etape::enregistrement, s);
      return refus;
    }
    images.ressource = r.registeredResource;
    images.texture = texture;
  }

  // From a successful mapping on, every path reaches the unmap at the end; an early return added
  // in between would leave the resource mapped.
  NV_ENC_MAP_INPUT_RESOURCE m{};
  m.version = kVerProjection;
  m.registeredResource = images.ressource;
  NVENCSTATUS s = appeler(f.nvEncMapInputResource, session, &m);
  if (s != NV_ENC_SUCCESS) {
    signaler(Etape::projection, s);
    return refus;
  }

  IssueImage issue;
  // Read once, so the flags sent to the driver and the value passed to sortie agree. The request
  // is cleared only after the bytes were delivered: a key frame that fails is asked for again with
  // the next image.
  const bool idr = images.forcerIdr;
  NV_ENC_PIC_PARAMS p{};
  p.version = kVerImage;
  p.inputWidth = static_cast<std::uint32_t>(largeur);
  p.inputHeight = static_cast<std::uint32_t>(hauteur);
  p.inputPitch = 0;
  p.encodePicFlags = idr ? kDrapeauxIdr : 0;
  // Advances even if the submission then fails, so no timestamp is used twice. invaliderDepuis
  // later names images to the driver by this number.
  images.compteur += 1;
  p.inputTimeStamp = images.compteur;
  p.inputDuration = 0;
  p.inputBuffer = m.mappedResource;
  p.outputBitstream = bitstream;
  // There is no event to wait on, because init leaves asynchronous encoding off.
  p.completionEvent = nullptr;
  p.bufferFmt = m.mappedBufferFmt;
  p.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  s = appeler(f.nvEncEncodePicture, session, &p);
  if (s != NV_ENC_SUCCESS) {
    signaler(Etape::soumission, s);
    issue = refus;
  } else {
    NV_ENC_LOCK_BITSTREAM v{};
    v.version = kVerVerrouSortie;
    // The lock blocks until the image is encoded, which makes the whole call synchronous.
    v.doNotWait = 0;
    v.outputBitstream = bitstream;
    s = appeler(f.nvEncLockBitstream, session, &v);
    if (s != NV_ENC_SUCCESS) {
      signaler(Etape::verrou, s);
      // The driver did accept this image, so it counts as an input and an error, not as a refusal.
      // forcerIdr stays set.
      issue = IssueImage{true, false, false, true};
    } else {
      // The bytes belong to the driver and are valid only until the unlock below, so sortie must
      // use or copy them before it returns.
      sortie(static_cast<const std::uint8_t*>(v.bitstreamBufferPtr), v.bitstreamSizeInBytes,
             images.compteur, idr);
      appeler(f.nvEncUnlockBitstream, session, bitstream);
      if (idr) images.forcerIdr = false;
      issue = IssueImage{true, true, false, false};
    }
  }
  // Reached after a refused submission too; its own status is ignored because the outcome is
  // already settled.
  appeler(f.nvEncUnmapInputResource, session, m.mappedResource);
  return issue;
}

}  // namespace nvenc

using nvenc::Etape;

NvencEncoder::NvencEncoder(std::unique_ptr<nvenc::Bibliotheque> bibliotheque,
                           std::unique_ptr<nvenc::Peripherique> peripherique, HorlogeUs horloge)
    : bibliotheque_(std::move(bibliotheque)), peripherique_(std::move(peripherique)),
      horloge_(std::move(horloge)) {}

// The measuring queries are released here and not in shutdown: requetesCreees_ survives shutdown,
// so preparer would not create them again.
NvencEncoder::~NvencEncoder() {
  shutdown();
  if (peripherique_) peripherique_->libererMesure();
}

bool NvencEncoder::disponible() {
  auto b = nvenc::bibliothequeSysteme();
  return b && disponible(*b);
}

// Loads the library, looks for its entry point and unloads it. No session is opened, so true means
// that the driver library is present, not that the adapter can encode.
bool NvencEncoder::disponible(nvenc::Bibliotheque& b) {
  if (b.charger() != 0) return false;
  const bool present = b.offreCreerInstance();
  b.liberer();
  return present;
}

// Both numbers are 0 without a device, which the log then shows as 0000:0000.
void NvencEncoder::adaptateur(nvenc::Peripherique* p, std::uint32_t& vendeur,
                              std::uint32_t& idPeripherique) {
  vendeur = idPeripherique = 0;
  if (p) p->adaptateur(vendeur, idPeripherique);
}

// An injected clock takes precedence. The default is monotonic, so changes to the system time do
// not disturb the durations.
std::uint64_t NvencEncoder::maintenantUs() const {
  if (horloge_) return horloge_();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Peak rate is 1.5 times the average, and the buffer holds two images at the average rate. 10000
// kbps at 60 images per second give 10000000 and 15000000 bit/s and a buffer of 333333 bits. F
// must be at least 1 because it divides; init and reconfigure both ensure it.
void NvencEncoder::appliquerDebits(NV_ENC_CONFIG& c, std::int32_t F, std::int32_t kbps) const {
  // Bits per second fit in 32 bits up to about 2.8 Gbit/s; the session
  // never comes near, and a negative rate counts as 0.
  const std::uint64_t k = static_cast<std::uint64_t>(std::max(kbps, 0));
  c.rcParams.averageBitRate = static_cast<std::uint32_t>(k * 1000);
  c.rcParams.maxBitRate = static_cast<std::uint32_t>(k * 1500);
  c.rcParams.vbvBufferSize = static_cast<std::uint32_t>(k * 2000 / static_cast<std::uint64_t>(F));
}

// A refresh wave starts every two seconds and lasts about half a second: at 60 images per second,
// a period of 120 images and a wave of 30. The lower bound matters at F = 1, where F / 2 would
// give 0.
void NvencEncoder::appliquerRafraichissement(NV_ENC_CONFIG& c, std::int32_t F) const {
  const std::uint32_t periode = static_cast<std::uint32_t>(2 * F);
  const std::uint32_t nombre = F <= 3 ? 1u : static_cast<std::uint32_t>(F / 2);
  // The codec settings share a union, so only the branch of the active codec may be written; the
  // other one would overwrite it.
  if (hevc_) {
    c.encodeCodecConfig.hevcConfig.intraRefreshPeriod = periode;
    c.encodeCodecConfig.hevcConfig.intraRefreshCnt = nombre;
  } else {
    c.encodeCodecConfig.h264Config.intraRefreshPeriod = periode;
    c.encodeCodecConfig.h264Config.intraRefreshCnt = nombre;
  }
}

// Runs the opening steps in the order the driver needs and returns false at the first that fails.
// What was acquired by then stays recorded in the members for shutdown or the destructor to
// release.
bool NvencEncoder::init(std::int32_t largeur, std::int32_t hauteur, std::int32_t imagesParSeconde,
                        std::int32_t kbps, bool hevc) {
  using namespace nvenc;
  // A rate below 1 becomes 30, which also protects the division in appliquerDebits.
  const std::int32_t F = imagesParSeconde < 1 ? 30 : imagesParSeconde;
  largeur_ = largeur;
  hauteur_ = hauteur;
  hevc_ = hevc;

  // 1-2.
  const std::uint32_t erreur = bibliotheque_ ? bibliotheque_->charger() : 126u;
  // A missing library object is treated as a failed load and logged as error 126.
  if (erreur != 0) {
    if (retenirEchec(hevc_, "LoadLibrary", erreur, 0))
      agentLog("nvenc: ouverture %s \xE2\x80\x94 bibliotheque du pilote introuvable (%lu)",
               texteCodec(), static_cast<unsigned long>(erreur));
    return false;
  }
  // Set only after a successful load, so that shutdown unloads exactly what was loaded, including
  // when a later step fails.
  bibliothequeChargee_ = true;
  if (!bibliotheque_->offreCreerInstance()) {
    if (retenirEchec(hevc_, "GetProcAddress", 0, 0))
      agentLog("nvenc: ouverture %s \xE2\x80\x94 NvEncodeAPICreateInstance absente de la "
               "bibliotheque du pilote",
               texteCodec());
    return false;
  }

  // 3-4.
  fonctions_ = NV_ENCODE_API_FUNCTION_LIST{};
  // The driver checks the version field of each structure, so it has to be set before the call
  // that passes the structure.
  fonctions_.version = kVerListeFonctions;
  NVENCSTATUS s = bibliotheque_->creerInstance(&fonctions_);
  if (s != NV_ENC_SUCCESS) return echecOuverture("NvEncodeAPICreateInstance", s);

  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS ouverture{};
  ouverture.version = kVerOuvertureSession;
  ouverture.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
  ouverture.device = peripherique_ ? peripherique_->natif() : nullptr;
  ouverture.apiVersion = kVersionInterface;
  void* session = nullptr;
  s = appeler(fonctions_.nvEncOpenEncodeSessionEx, &ouverture, &session);
  if (s != NV_ENC_SUCCESS) {
    // A refused opening may still hand back a session, which the driver
    // holds until it is destroyed; the chain choice retries per height and
    // then every second, so keeping it would pile up driver sessions.
    if (session) appeler(fonctions_.nvEncDestroyEncoder, session);
    // Only a refused session is recorded in statutOuverture_, which ouvrirEncodeurNvencAvec passes
    // on to its caller. Failures at the other steps reach only the log.
    statutOuverture_ = s;
    return echecOuverture("nvEncOpenEncodeSessionEx", s);
  }
  // From here on the session belongs to the object, and shutdown destroys it even if a later step
  // fails.
  session_ = session;

  // 5.
  const GUID codec = hevc_ ? kCodecHevc : kCodecH264;
  NV_ENC_PRESET_CONFIG preset{};
  // The outer structure and the configuration nested in it each carry a version, and both must be
  // set.
  preset.version = kVerPreset;
  preset.presetCfg.version = kVerConfiguration;
  s = appeler(fonctions_.nvEncGetEncodePresetConfigEx, session_, codec, kPresetP1,
              static_cast<NV_ENC_TUNING_INFO>(kTuningUltraBasseLatence), &preset);
  if (s != NV_ENC_SUCCESS) return echecOuverture("nvEncGetEncodePresetConfigEx", s);

  // 6-7.
  invalidationPossible_ = false;
  // Invalidation needs two things: a nonzero capability from the driver and the function in its
  // table. A missing or failing query counts as not supported and does not stop the opening.
  if (fonctions_.nvEncGetEncodeCaps) {
    NV_ENC_CAPS_PARAM caps{};
    caps.version = kVerCapacites;
    caps.capsToQuery = static_cast<NV_ENC_CAPS>(kCapsInvalidation);
    int valeur = 0;
    if (fonctions_.nvEncGetEncodeCaps(session_, codec, &caps, &valeur) == NV_ENC_SUCCESS &&
        valeur != 0 && fonctions_.nvEncInvalidateRefFrames)
      invalidationPossible_ = true;
  }
  const std::uint32_t references =
      hevc_ ? preset.presetCfg.encodeCodecConfig.hevcConfig.maxNumRefFramesInDPB
            : preset.presetCfg.encodeCodecConfig.h264Config.maxNumRefFrames;
  agentLog("nvenc: prereglage %s en ultra basse latence ; invalidation des references %s (tampon "
           "de references du prereglage : %u, 0 = choisi par le pilote)",
           "P1",
           invalidationPossible_ ? "annoncee par le pilote"
                                 : "non annoncee \xE2\x80\x94 une perte se repare par une image cle",
           references);

  // 8.
  configuration_ = preset.presetCfg;
  // The preset's configuration is the base, and only the fields set below depart from it.
  configuration_.version = kVerConfiguration;
  // With an endless group of pictures no key frame comes on schedule. Damage is healed gradually
  // by intra refresh, or at once by a key frame requested through forcerIdr.
  configuration_.gopLength = kInfini;
  // Each image depends only on earlier ones, with no B-frames. encoderImage relies on this: with
  // reordering the driver could ask for more input before giving any output.
  configuration_.frameIntervalP = 1;
  configuration_.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  appliquerDebits(configuration_, F, kbps);
  // Caps how coarse the quantisation may get. Hard images therefore keep a minimum quality and may
  // grow beyond what the target rate alone would allow.
  configuration_.rcParams.enableMaxQP = 1;
  configuration_.rcParams.enableAQ = 1;
  configuration_.rcParams.maxQP.qpInterP = 38;
  configuration_.rcParams.maxQP.qpInterB = 38;
  configuration_.rcParams.maxQP.qpIntra = 38;
  if (hevc_) {
    NV_ENC_CONFIG_HEVC& h = configuration_.encodeCodecConfig.hevcConfig;
    h.idrPeriod = kInfini;
    h.enableIntraRefresh = 1;
    // Repeats the parameter sets with each key frame, so a decoder can start from any of them
    // without earlier data.
    h.repeatSPSPPS = 1;
  } else {
    // Only H.264 gets an explicit profile; HEVC keeps the one from the preset.
    configuration_.profileGUID = kProfilH264High;
    NV_ENC_CONFIG_H264& h = configuration_.encodeCodecConfig.h264Config;
    h.idrPeriod = kInfini;
    h.enableIntraRefresh = 1;
    h.repeatSPSPPS = 1;
    h.entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC;
  }
  appliquerRafraichissement(configuration_, F);

  // 9.
  parametres_ = NV_ENC_INITIALIZE_PARAMS{};
  parametres_.version = kVerInitialisation;
  parametres_.encodeGUID = codec;
  parametres_.presetGUID = kPresetP1;
  parametres_.encodeWidth = static_cast<std::uint32_t>(largeur);
  parametres_.encodeHeight = static_cast<std::uint32_t>(hauteur);
  parametres_.darWidth = static_cast<std::uint32_t>(largeur);
  parametres_.darHeight = static_cast<std::uint32_t>(hauteur);
  parametres_.frameRateNum = static_cast<std::uint32_t>(F);
  parametres_.frameRateDen = 1;
  // Synchronous mode, on which encoderImage depends: it passes no completion event and waits in
  // the lock instead.
  parametres_.enableEncodeAsync = 0;
  // The driver chooses the picture types, so encoderImage only has to flag the key frames it
  // wants.
  parametres_.enablePTD = 1;
  // The parameters point into this very object, so configuration_ must stay at the same address
  // while they are in use.
  parametres_.encodeConfig = &configuration_;
  parametres_.tuningInfo = static_cast<NV_ENC_TUNING_INFO>(kTuningUltraBasseLatence);
  s = appeler(fonctions_.nvEncInitializeEncoder, session_, &parametres_);
  if (s != NV_ENC_SUCCESS) return echecOuverture("nvEncInitializeEncoder", s);

  // 10-11.
  NV_ENC_CREATE_BITSTREAM_BUFFER tampon{};
  // One output buffer is enough because encoderImage locks, delivers and unlocks each image before
  // the next one is submitted.
  tampon.version = kVerTamponSortie;
  s = appeler(fonctions_.nvEncCreateBitstreamBuffer, session_, &tampon);
  if (s != NV_ENC_SUCCESS) return echecOuverture("nvEncCreateBitstreamBuffer", s);
  bitstream_ = tampon.bitstreamBuffer;
  oublierEchec(hevc_);
  return true;
}

// Returns false in every case, so init can return its result directly. The logging, and the
// version query that goes with it, happen only when the failure differs from the last one recorded
// for this codec.
bool NvencEncoder::echecOuverture(const char* etape, NVENCSTATUS statut) {
  std::uint32_t vendeur = 0, id = 0;
  adaptateur(peripherique_.get(), vendeur, id);
  // Vendor in the high 32 bits, device in the low ones: vendor 1 and device 2 give
  // 0x0000000100000002. The same refusal on another adapter is thus logged again.
  const std::uint64_t identite = (static_cast<std::uint64_t>(vendeur) << 32) | id;
  if (!nvenc::retenirEchec(hevc_, etape, static_cast<std::uint64_t>(static_cast<std::int64_t>(statut)),
                           identite))
    return false;
  agentLog("nvenc: ouverture %s refusee a l'etape %s \xE2\x80\x94 %s (%d) ; adaptateur de capture "
           "%04x:%04x",
           texteCodec(), etape, nvenc::nomStatut(statut), static_cast<int>(statut), vendeur, id);
  std::uint32_t v = 0;
  NVENCSTATUS sv = NV_ENC_ERR_GENERIC;
  if (bibliotheque_ && bibliotheque_->versionMax(v, sv) && sv == NV_ENC_SUCCESS) {
    // The low four bits hold the minor version and the rest the major one: 193 is 0xC1 and prints
    // as 12.1.
    agentLog("nvenc: interface du pilote %u.%u, attendue %d.%d%s", v >> 4, v & 15u, 12, 2,
             v <= nvenc::kVersionPiloteTropAncienne ? " \xE2\x80\x94 pilote trop ancien" : "");
  } else {
    agentLog("nvenc: version d'interface du pilote illisible");
  }
  return false;
}

// Marks the bits as reported and says whether none of them was set before.
bool NvencEncoder::premiereFois(std::uint32_t bits) {
  const bool nouveau = (signalees_ & bits) == 0;
  signalees_ |= bits;
  return nouveau;
}

// Each step has its own bit, so a failure that repeats on every image is logged once per step for
// this encoder, even if its status changes.
void NvencEncoder::signaler(Etape etape, NVENCSTATUS s) {
  if (!premiereFois(1u << static_cast<unsigned>(etape))) return;
  const int n = static_cast<int>(s);
  switch (etape) {
    case Etape::enregistrement:
      agentLog("nvenc: nvEncRegisterResource a echoue \xE2\x80\x94 %s (%d) : image non encodee, "
               "nouvel essai a la suivante. Texture incompatible ?",
               nvenc::nomStatut(s), n);
      break;
    case Etape::projection:
      agentLog("nvenc: nvEncMapInputResource a echoue \xE2\x80\x94 %s (%d)", nvenc::nomStatut(s), n);
      break;
    case Etape::soumission:
      agentLog("nvenc: nvEncEncodePicture a echoue \xE2\x80\x94 %s (%d)", nvenc::nomStatut(s), n);
      break;
    case Etape::verrou:
      agentLog("nvenc: nvEncLockBitstream a echoue \xE2\x80\x94 %s (%d)", nvenc::nomStatut(s), n);
      break;
  }
}

// A null texture means encoding the kept copy again, for instance to send a key frame while the
// screen does not change. The result is true only if encoded bytes reached sortie.
bool NvencEncoder::encode(video::Texture* texture, const nvenc::SortieImage& sortie) {
  video::Texture* source = texture;
  if (!texture) {
    // With nothing to repeat, the call counts as refused but not as an error, and the driver is
    // not involved.
    if (!copieValide_ || !copie_) {
      refusees_.fetch_add(1);
      return false;
    }
    source = copie_;
  }
  nvenc::IssueImage issue{false, false, true, false};  // closed: nothing reaches the driver
  if (session_) {
    issue = nvenc::encoderImage(fonctions_, session_, bitstream_, largeur_, hauteur_, source,
                                images_, sortie,
                                [this](Etape e, NVENCSTATUS s) { signaler(e, s); });
  }
  if (issue.entree) entrees_.fetch_add(1);
  if (issue.sortie) sorties_.fetch_add(1);
  if (issue.refusee) refusees_.fetch_add(1);
  if (issue.erreur) erreurs_.fetch_add(1);
  // The copy is made after the submission, so it does not delay the encoding. It is also made when
  // the encoding failed, which lets a later call with a null texture try the same image again.
  if (texture) preparer(texture);
  return issue.sortie;
}

// Refreshes the kept copy and, where queries are available, marks the end of the copy on the GPU
// so that its progress can be followed.
void NvencEncoder::preparer(video::Texture* texture) {
  const std::uint64_t debut = maintenantUs();
  // Both flags fall before anything can fail, so an early return cannot leave the previous image
  // passing for the current one.
  copieValide_ = false;
  empreinteConnue_ = false;
  nvenc::DescriptionTexture d;
  if (!peripherique_ || !peripherique_->decrire(texture, d)) return;
  // The copy is reused from image to image and replaced only when the texture's description
  // changes.
  if (copie_ && !(descriptionCopie_ == d)) {
    peripherique_->liberer(copie_);
    copie_ = nullptr;
  }
  if (!copie_) {
    copie_ = peripherique_->creerCopie(d);
    descriptionCopie_ = d;
  }
  // Creation is tried once in the encoder's life. If one query or the context is missing,
  // mesureDisponible_ stays false and copying goes on without measurement.
  if (!requetesCreees_) {
    requetesCreees_ = true;
    bool toutes = true;
    for (int k = 0; k < 4 && toutes; ++k) toutes = peripherique_->creerRequete(k);
    mesureDisponible_ = toutes && peripherique_->prendreContexte();
  }
  if (copie_) {
    // Finished queries are collected before prendre picks the slot for this copy. The new query is
    // issued after the copy, because it signals the work sent before it.
    if (mesureDisponible_) releverAttente();
    peripherique_->copier(copie_, texture);
    copieValide_ = true;
    if (mesureDisponible_) peripherique_->emettre(anneau_requetes::prendre(anneau(), maintenantUs()));
  }
  const std::uint64_t fin = maintenantUs();
  // An injected clock might step back; the unsigned subtraction would then wrap to a huge
  // duration, so 0 is added instead.
  preparationUs_.fetch_add(fin >= debut ? fin - debut : 0);
}

void NvencEncoder::releverAttente() {
  if (!mesureDisponible_ || !peripherique_) return;
  anneau_requetes::relever(anneau(), maintenantUs(),
                           [this](int k, bool& fait) { return peripherique_->lire(k, fait); });
}

anneau_requetes::Etat NvencEncoder::anneau() {
  return anneau_requetes::Etat{enCours_, emisLeUs_, prochaine_, derniere_, constats_, constatsNonLus_};
}

// The second value tells whether the first can be trusted: without queries nothing is known, which
// differs from nothing pending. Reading the queries first brings the answer up to date.
AttenteTravail NvencEncoder::copieEnAttente() {
  if (!mesureDisponible_) return AttenteTravail{false, false};
  releverAttente();
  return AttenteTravail{anneau_requetes::enAttente(anneau()), true};
}

// Hashes the kept copy through a CPU-readable texture and remembers the result until preparer or
// shutdown clears it. Any obstacle gives an unknown fingerprint, not an error.
Empreinte NvencEncoder::empreinteDeLaCopie() {
  if (!copieValide_ || !copie_ || !peripherique_) return Empreinte{0, false};
  if (empreinteConnue_) return Empreinte{empreinte_, true};
  std::uint32_t B = 0;
  // B is the number of bytes per pixel. A format outside this list has no known row size here, so
  // it is not hashed.
  switch (descriptionCopie_.format) {
    case 10: B = 8; break;
    case 24: case 28: case 29: case 87: case 88: case 91: B = 4; break;
    default: return Empreinte{0, false};
  }
  if (copieLecture_ && !(descriptionLecture_ == descriptionCopie_)) {
    peripherique_->liberer(copieLecture_);
    copieLecture_ = nullptr;
  }
  if (!copieLecture_) {
    copieLecture_ = peripherique_->creerLecture(descriptionCopie_);
    descriptionLecture_ = descriptionCopie_;
    if (!copieLecture_) return Empreinte{0, false};
  }
  peripherique_->copier(copieLecture_, copie_);
  const std::uint8_t* donnees = nullptr;
  std::size_t pas = 0;
  if (!peripherique_->ouvrir(copieLecture_, &donnees, &pas)) return Empreinte{0, false};
  // Pixel bytes in one row: 1920 pixels of 4 bytes make 7680. The mapped row may be longer because
  // of padding, but a shorter one would lead the hash past its end. The 64-bit product cannot wrap
  // before the limit is checked.
  const std::uint64_t R = static_cast<std::uint64_t>(descriptionCopie_.largeur) * B;
  bool connue = false;
  if (donnees && R <= 0xFFFFFFFFu && pas >= R) {
    empreinte_ = empreinte::hacherImage(donnees, pas, descriptionCopie_.largeur,
                                        descriptionCopie_.hauteur, static_cast<std::uint32_t>(R));
    empreinteConnue_ = connue = true;
  }
  // Pairs with the successful opening above, whether or not a hash was computed.
  peripherique_->fermer(copieLecture_);
  return Empreinte{connue ? empreinte_ : 0, connue};
}

// Changes rate and frame rate without restarting the session. If the driver refuses them together
// with a new intra-refresh period, a second attempt leaves the period alone; if that fails too,
// the previous settings stay in the members.
bool NvencEncoder::reconfigure(std::int32_t imagesParSeconde, std::int32_t kbps) {
  if (!session_) return false;
  const std::int32_t F = imagesParSeconde < 1 ? 30 : imagesParSeconde;
  const NV_ENC_CONFIG ancienneConfiguration = configuration_;
  const NV_ENC_INITIALIZE_PARAMS anciensParametres = parametres_;

  // Writes the new values into the members before asking the driver, so each failed attempt has to
  // be followed by restaurer.
  auto essayer = [&](bool rafraichissement) {
    appliquerDebits(configuration_, F, kbps);
    if (rafraichissement) appliquerRafraichissement(configuration_, F);
    parametres_.frameRateNum = static_cast<std::uint32_t>(F);
    parametres_.frameRateDen = 1;
    parametres_.encodeConfig = &configuration_;
    NV_ENC_RECONFIGURE_PARAMS r{};
    r.version = nvenc::kVerReconfiguration;
    r.reInitEncodeParams = parametres_;
    // Both 0: a 12.2 driver reads these flags 8 bytes before the 12.1
    // declaration puts them, where the nested reserved words are zero.
    r.resetEncoder = 0;
    r.forceIDR = 0;
    return nvenc::appeler(fonctions_.nvEncReconfigureEncoder, session_, &r);
  };
  auto restaurer = [&] {
    configuration_ = ancienneConfiguration;
    parametres_ = anciensParametres;
    parametres_.encodeConfig = &configuration_;
  };

  const NVENCSTATUS s = essayer(!periodeFigee_);
  if (s == NV_ENC_SUCCESS) return true;
  // Puts the old refresh period back, so the second attempt differs from the accepted settings
  // only in rates and frame rate.
  restaurer();
  if (!periodeFigee_) {
    if (essayer(false) == NV_ENC_SUCCESS) {
      // Once the period has been refused and the rest accepted, later calls no longer try to
      // change it.
      periodeFigee_ = true;
      agentLog("nvenc: periode intra refusee a chaud \xE2\x80\x94 %s (%d) ; debit seul applique, "
               "periode figee pour cet encodeur",
               nvenc::nomStatut(s), static_cast<int>(s));
      return true;
    }
    restaurer();
  }
  agentLog("nvenc: reconfiguration refusee \xE2\x80\x94 %s (%d), reglages precedents conserves",
           nvenc::nomStatut(s), static_cast<int>(s));
  return false;
}

// horodatage is the number encoderImage gave the lost image. Zero is rejected, and false tells the
// caller to repair by a key frame instead.
bool NvencEncoder::invaliderDepuis(std::uint64_t horodatage) {
  if (!session_ || !invalidationPossible_ || horodatage == 0) return false;
  const NVENCSTATUS s = nvenc::appeler(fonctions_.nvEncInvalidateRefFrames, session_, horodatage);
  if (s == NV_ENC_SUCCESS) return true;
  // One refusal turns invalidation off for this encoder, and capacitesReprise reports it from then
  // on.
  invalidationPossible_ = false;
  agentLog("nvenc: invalidation refusee \xE2\x80\x94 %s (%d) ; les pertes se reparent desormais "
           "par une image cle pour cet encodeur",
           nvenc::nomStatut(s), static_cast<int>(s));
  return false;
}

// The resource and the output buffer go before the session that owns them. The library comes last,
// since the function table points into it. Each handle is cleared once released, so a second call,
// such as the destructor's, does nothing more.
void NvencEncoder::shutdown() {
  if (session_) {
    if (images_.ressource) nvenc::appeler(fonctions_.nvEncUnregisterResource, session_, images_.ressource);
    if (bitstream_) nvenc::appeler(fonctions_.nvEncDestroyBitstreamBuffer, session_, bitstream_);
    nvenc::appeler(fonctions_.nvEncDestroyEncoder, session_);
    session_ = nullptr;
    bitstream_ = nullptr;
    images_.ressource = nullptr;
    images_.texture = nullptr;
  }
  if (peripherique_) {
    if (copie_) peripherique_->liberer(copie_);
    if (copieLecture_) peripherique_->liberer(copieLecture_);
  }
  copie_ = nullptr;
  copieValide_ = false;
  copieLecture_ = nullptr;
  empreinteConnue_ = false;
  if (bibliothequeChargee_) {
    bibliotheque_->liberer();
    bibliothequeChargee_ = false;
  }
}

// Each counter is loaded on its own, so a reading taken during encode may already include an input
// whose output is not counted yet.
CompteursEncodeur NvencEncoder::compteurs() const {
  CompteursEncodeur c;
  c.entrees = entrees_.load();
  c.sorties = sorties_.load();
  c.refusees = refusees_.load();
  c.erreurs = erreurs_.load();
  c.preparationUs = preparationUs_.load();
  c.constats = constats_;
  c.constatsNonLus = constatsNonLus_;
  return c;
}

namespace {

class EncodeurNvencAdapte final : public EncodeurVideo {
 public:
  EncodeurNvencAdapte(std::unique_ptr<nvenc::Bibliotheque> b, std::unique_ptr<nvenc::Peripherique> p,
                      NvencEncoder::HorlogeUs h)
      : nvenc(std::move(b), std::move(p), std::move(h)) {}

  bool reconfigurer(int imagesParSeconde, int kbps) override {
    return nvenc.reconfigure(imagesParSeconde, kbps);
  }
  bool cadenceAChaud() const override { return true; }
  bool encoder(video::Texture* image, const SurSortie& surSortie, const SurRemise&) override {
    // The capture keeps its frame until its next acquisition: surRemise is
    // never called.
    return nvenc.encode(image, [&](const std::uint8_t* octets, std::size_t taille,
                                   std::uint64_t horodatage, bool cle) {
      InfoSortie info;
      info.horodatage = horodatage;
      // The mark goes to the first image delivered after an invalidation and is cleared in the
      // same step. If an image yields no output the callback does not run, and the mark waits for
      // the next one.
      info.apresInvalidation = std::exchange(apresInvalidation, false);
      info.reponseALOrdre = cle;
      info.quantificateur = -1;
      surSortie(octets, taille, info);
    });
  }
  bool imagePreparee() const override { return nvenc.copieValide(); }
  Empreinte empreinteDeLaDerniere() override { return nvenc.empreinteDeLaCopie(); }
  void trameRefusee() override { nvenc.oublierCopie(); }
  // encoder delivers its bytes before returning, so there is never a late output to collect.
  bool recupererSorties(const SurSortie&) override { return false; }
  void forcerIdr() override { nvenc.forceIdr(); }
  CapacitesReprise capacitesReprise() const override {
    return CapacitesReprise{nvenc.invalidationPossible(), false, format_ == FormatVideo::h265};
  }
  bool invalider(std::uint64_t horodatage) override {
    if (!nvenc.invaliderDepuis(horodatage)) return false;
    // Set only when the driver accepted, so no output claims a repair that did not take place.
    apresInvalidation = true;
    return true;
  }
  plafond_image::Plafond plafond() const override {
    // The buffer size is in bits, and dividing by 8 gives bytes: 333333 bits make 41666. It is
    // read from the live configuration and so follows each reconfiguration.
    const std::uint32_t vbv = nvenc.configuration().rcParams.vbvBufferSize;
    return plafond_image::Plafond{vbv != 0, plafond_image::Unite::bits, true, vbv / 8u, false};
  }
  ChaineEncodage chaine() const override { return ChaineEncodage::nvenc; }
  FormatVideo format() const override { return format_; }
  CompteursEncodeur compteurs() const override { return nvenc.compteurs(); }
  AttenteTravail travailEnAttente() override { return nvenc.copieEnAttente(); }

  FormatVideo format_ = FormatVideo::h264;
  NvencEncoder nvenc;
  bool apresInvalidation = false;
};

}  // namespace

// Takes the library, device and clock from outside. On failure the status is read before the
// encoder goes out of scope, whose destructor then releases what init had acquired.
std::unique_ptr<EncodeurVideo> ouvrirEncodeurNvencAvec(
    std::unique_ptr<nvenc::Bibliotheque> bibliotheque,
    std::unique_ptr<nvenc::Peripherique> peripherique, std::int32_t largeur, std::int32_t hauteur,
    std::int32_t imagesParSeconde, std::int32_t kbps, bool hevc, std::int32_t& statut,
    NvencEncoder::HorlogeUs horloge) {
  auto e = std::make_unique<EncodeurNvencAdapte>(std::move(bibliotheque), std::move(peripherique),
                                                 std::move(horloge));
  if (!e->nvenc.init(largeur, hauteur, imagesParSeconde, kbps, hevc)) {
    statut = e->nvenc.statutOuverture();
    return nullptr;
  }
  statut = 0;
  e->format_ = hevc ? FormatVideo::h265 : FormatVideo::h264;
  return e;
}

// Opens with the system's driver library, a device wrapper around appareil and the default clock.
std::unique_ptr<EncodeurVideo> ouvrirEncodeurNvenc(video::Appareil* appareil, std::int32_t largeur,
                                                   std::int32_t hauteur,
                                                   std::int32_t imagesParSeconde,
                                                   std::int32_t kbps, bool hevc,
                                                   std::int32_t& statut) {
  return ouvrirEncodeurNvencAvec(nvenc::bibliothequeSysteme(), nvenc::peripheriqueDe(appareil),
                                 largeur, hauteur, imagesParSeconde, kbps, hevc, statut);
}

// Needs no encoder: a temporary device wrapper is asked and dropped on return.
void adaptateurDe(video::Appareil* appareil, std::uint32_t& vendeur, std::uint32_t& peripherique) {
  auto p = nvenc::peripheriqueDe(appareil);
  NvencEncoder::adaptateur(p.get(), vendeur, peripherique);
}

}  // namespace agent
