// What the Media Foundation encoder uses of an encoder transform, of its
// settings, its events and its samples, as a small portable interface. The
// Windows adapter wraps IMFTransform, ICodecAPI, IMFMediaEventGenerator and
// IMFSample; the Linux stand-in is a software H.264 transform over OpenH264;
// the tests drive a scripted fake. Every decision of the encoder sits above
// this seam.
//
// Results are HRESULT values (32-bit), so the encoder logs and keeps exactly
// what Windows answered.
//
// Threading: the encoder calls everything from the session's video thread.
// An asynchronous transform works on threads of its own; it is only polled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "port/horloge.h"
#include "video/encodeur.h"
#include "agent/poignees.h"

namespace agent {
class ConvertisseurNv12;
class FabriqueMoteurNv12;
}  // namespace agent

namespace mf {

using Hr = std::int32_t;

constexpr Hr hr(std::uint32_t v) { return static_cast<Hr>(v); }
constexpr bool reussi(Hr r) { return r >= 0; }
constexpr bool echoue(Hr r) { return r < 0; }

inline constexpr Hr kOk = 0;
inline constexpr Hr kFaux = 1;  // S_FALSE
inline constexpr Hr kNonImplemente = hr(0x80004001);  // E_NOTIMPL
inline constexpr Hr kSansInterface = hr(0x80004002);  // E_NOINTERFACE
inline constexpr Hr kPointeur = hr(0x80004003);       // E_POINTER
inline constexpr Hr kEchec = hr(0x80004005);          // E_FAIL
inline constexpr Hr kInattendu = hr(0x8000FFFF);      // E_UNEXPECTED
inline constexpr Hr kMemoire = hr(0x8007000E);        // E_OUTOFMEMORY
inline constexpr Hr kArgument = hr(0x80070057);       // E_INVALIDARG
inline constexpr Hr kPasDEvenement = hr(0xC00D3E80);  // MF_E_NO_EVENTS_AVAILABLE
inline constexpr Hr kNeRecoitPas = hr(0xC00D36B5);    // MF_E_NOTACCEPTING
inline constexpr Hr kChangementDeFlux = hr(0xC00D6D61);     // MF_E_TRANSFORM_STREAM_CHANGE
inline constexpr Hr kBesoinDEntree = hr(0xC00D6D72);        // MF_E_TRANSFORM_NEED_MORE_INPUT
inline constexpr Hr kAttributAbsent = hr(0xC00D36E6);       // MF_E_ATTRIBUTENOTFOUND
inline constexpr Hr kTypeInvalide = hr(0xC00D36B4);         // MF_E_INVALIDMEDIATYPE
inline constexpr Hr kPlusDeTypes = hr(0xC00D36B9);          // MF_E_NO_MORE_TYPES
inline constexpr Hr kTamponTropPetit = hr(0xC00D36B1);      // MF_E_BUFFERTOOSMALL
inline constexpr Hr kTypeNonPose = hr(0xC00D6D60);          // MF_E_TRANSFORM_TYPE_NOT_SET
inline constexpr Hr kArrete = hr(0xC00D3E85);               // MF_E_SHUTDOWN
inline constexpr Hr kAsynchroneVerrouille = hr(0xC00D6D77); // MF_E_TRANSFORM_ASYNC_LOCKED

// Event types the encoder acts on (MediaEventType values).
inline constexpr std::uint32_t kEvenementErreur = 1;        // MEError
inline constexpr std::uint32_t kEvenementBesoinEntree = 601;  // METransformNeedInput
inline constexpr std::uint32_t kEvenementSortiePrete = 602;   // METransformHaveOutput

// MFT_OUTPUT_STREAM_PROVIDES_SAMPLES, MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES.
inline constexpr std::uint32_t kFournitEchantillons = 0x100;
inline constexpr std::uint32_t kPeutFournirEchantillons = 0x200;

// The codec settings the encoder writes, reads back or probes.
enum class Reglage : std::uint8_t {
  modeDebit,                // CODECAPI_AVEncCommonRateControlMode
  imagesB,                  // CODECAPI_AVEncMPVDefaultBPictureCount
  basseLatence,             // CODECAPI_AVLowLatencyMode
  qualiteVitesse,           // CODECAPI_AVEncCommonQualityVsSpeed
  tamponReferenceLongue,    // CODECAPI_AVEncVideoLTRBufferControl
  marqueReferenceLongue,    // CODECAPI_AVEncVideoMarkLTRFrame
  emploiReferenceLongue,    // CODECAPI_AVEncVideoUseLTRFrame
  imageCle,                 // CODECAPI_AVEncVideoForceKeyFrame
  tamponParImage,           // CODECAPI_AVEncCommonBufferSize
  groupeImages,             // CODECAPI_AVEncMPVGOPSize
  debitMoyen,               // CODECAPI_AVEncCommonMeanBitRate
  debitMax,                 // CODECAPI_AVEncCommonMaxBitRate
  qpMax,                    // CODECAPI_AVEncVideoMaxQP
  rafraichissementGraduel,  // CODECAPI_AVEncVideoGradualIntraRefresh
};
inline constexpr int kNombreReglages = 14;

// A setting's value as a VARIANT carries it.
struct Valeur {
  enum class Type : std::uint8_t { vide, ui4, booleen, ui8, autre };
  Type type = Type::vide;
  std::uint16_t vt = 0;  // the VARIANT type when `autre`
  std::uint64_t n = 0;

  static Valeur ui4(std::uint32_t v) { return {Type::ui4, 19, v}; }
  static Valeur booleen(bool b) { return {Type::booleen, 11, b ? 1u : 0u}; }
  static Valeur ui8(std::uint64_t v) { return {Type::ui8, 21, v}; }
  friend bool operator==(const Valeur&, const Valeur&) = default;
};

enum class Message : std::uint8_t {
  vider,            // MFT_MESSAGE_COMMAND_FLUSH
  debutStreaming,   // MFT_MESSAGE_NOTIFY_BEGIN_STREAMING
  debutFlux,        // MFT_MESSAGE_NOTIFY_START_OF_STREAM
  finFlux,          // MFT_MESSAGE_NOTIFY_END_OF_STREAM
  finStreaming,     // MFT_MESSAGE_NOTIFY_END_STREAMING
};

// The output type, built the same at opening and after a stream change.
struct TypeSortie {
  agent::FormatVideo format = agent::FormatVideo::h264;
  std::uint32_t debitMoyen = 0;  // MF_MT_AVG_BITRATE, bit/s
  std::uint32_t largeur = 0, hauteur = 0;
  std::uint32_t imagesParSeconde = 0;  // MF_MT_FRAME_RATE n / 1
  // MF_MT_PIXEL_ASPECT_RATIO 1:1, MF_MT_INTERLACE_MODE progressive and, for
  // H.264, MF_MT_MPEG2_PROFILE High (100) are always set.
  friend bool operator==(const TypeSortie&, const TypeSortie&) = default;
};

// What the encoder sets on an available NV12 input type before offering it.
struct TypeEntree {
  std::uint32_t largeur = 0, hauteur = 0;
  std::uint32_t imagesParSeconde = 0;
  // MF_MT_YUV_MATRIX BT.709 and MF_MT_VIDEO_NOMINAL_RANGE 16-235 always.
  std::uint32_t pas = 0;  // MF_MT_DEFAULT_STRIDE; 0: not set (GPU path)
  friend bool operator==(const TypeEntree&, const TypeEntree&) = default;
};

struct Evenement {
  bool present = false;  // false: the generator answered success with no event
  std::uint32_t type = 0;
  Hr statut = kOk;
};

// One prepared NV12 input sample.
class EchantillonMf {
 public:
  virtual ~EchantillonMf() = default;
  // Sample time and duration, 100 ns units.
  virtual void horodater(std::int64_t temps, std::int64_t duree) = 0;
  // MFSampleExtension_CleanPoint = 1, MFSampleExtension_VideoEncodePictureType = 0.
  virtual void marquerIdr() = 0;
};

// One output sample of the transform.
class SortieMf {
 public:
  virtual ~SortieMf() = default;
  // Drops the in-use token a transform may have copied from its input.
  virtual void oterJeton() = 0;
  virtual bool temps(std::int64_t& t) = 0;
  virtual bool quantificateur(std::uint64_t& qp) = 0;       // MFSampleExtension_VideoEncodeQP
  virtual bool infoReferenceLongue(std::uint32_t& info) = 0;  // ...LongTermReferenceFrameInfo
  // The contiguous bytes, locked until fermer; false when there are none.
  virtual bool ouvrir(const std::uint8_t** octets, std::size_t* taille) = 0;
  virtual void fermer() = 0;
};

class TransformMf {
 public:
  virtual ~TransformMf() = default;

  // The attribute store: false when there is none; `asynchrone` from
  // MF_TRANSFORM_ASYNC.
  virtual bool lireAttributs(bool& asynchrone) = 0;
  virtual void deverrouillerAsynchrone() = 0;  // MF_TRANSFORM_ASYNC_UNLOCK = 1
  virtual void poserBasseLatence() = 0;        // MF_LOW_LATENCY = 1
  // Hardware: a DXGI device manager over the capture's device, handed to the
  // transform. Failures are the adapter's to swallow.
  virtual void poserGestionnaireD3d(video::Appareil* peripherique) = 0;

  // ICodecAPI: false when the transform offers none; then the three calls
  // below are not made.
  virtual bool ouvrirReglages() = 0;
  virtual Hr ecrire(Reglage r, const Valeur& v) = 0;
  virtual Hr lire(Reglage r, Valeur& v) = 0;
  virtual Hr estGere(Reglage r) = 0;

  virtual Hr poserTypeSortie(const TypeSortie& t) = 0;
  // GetInputAvailableType(0, i): `nv12` when its subtype is NV12. The type is
  // kept for poserTypeEntree.
  virtual Hr typeEntreeDisponible(std::uint32_t i, bool& nv12) = 0;
  virtual Hr poserTypeEntree(const TypeEntree& t) = 0;

  // IMFMediaEventGenerator: false when the transform offers none.
  virtual bool ouvrirEvenements() = 0;
  // GetEvent with MF_EVENT_FLAG_NO_WAIT.
  virtual Hr lireEvenement(Evenement& e) = 0;

  virtual Hr message(Message m) = 0;
  // IMFShutdown, when the transform offers it.
  virtual void arreter() = 0;

  virtual Hr entrer(EchantillonMf& echantillon) = 0;
  virtual Hr infoSortie(std::uint32_t& drapeaux, std::uint32_t& taille) = 0;
  // ProcessOutput for stream 0. `fournir`: the caller supplies a memory
  // sample of `taille` bytes. A success leaves the sample in `sortie` (or
  // none).
  virtual Hr sortir(bool fournir, std::uint32_t taille, std::unique_ptr<SortieMf>& sortie) = 0;
};

// One enumerated transform, not yet created.
class ActivationMf {
 public:
  virtual ~ActivationMf() = default;
  virtual std::unique_ptr<TransformMf> activer() = 0;  // null when it fails
};

// The high-resolution waitable timer.
class MinuterieMf {
 public:
  virtual ~MinuterieMf() = default;
  virtual bool armer(std::int64_t micros) = 0;
  // True when the timer signalled within `ms`.
  virtual bool attendre(std::uint32_t ms) = 0;
};

// What the encoder needs of Media Foundation and of the system around the
// transform.
class PlateformeMf {
 public:
  virtual ~PlateformeMf() = default;

  // MFStartup, once for the life of this platform object; a failure is
  // logged once and kept.
  Hr demarrer();

  // MFTEnumEx for a video encoder of `format`, hardware or software.
  virtual Hr enumerer(bool materiel, agent::FormatVideo format,
                      std::vector<std::unique_ptr<ActivationMf>>& activations) = 0;
  // The adapter LUID of the device, 0 when unknown.
  virtual std::uint64_t luid(video::Appareil* peripherique) = 0;
  virtual agent::FabriqueMoteurNv12& fabriqueConvertisseur() = 0;
  // An input sample from the converter: from `image` converted anew, or
  // from its kept image when `image` is null. Null when it cannot be had.
  virtual std::unique_ptr<EchantillonMf> preparer(agent::ConvertisseurNv12& convertisseur,
                                                  video::Texture* image) = 0;
  // GPU path: submits the converter's pending work (flush).
  virtual void soumettreConversion(agent::ConvertisseurNv12& convertisseur) = 0;
  // Null when it cannot be created; `erreur` is the system error.
  virtual std::unique_ptr<MinuterieMf> creerMinuterie(std::uint32_t& erreur) = 0;
  virtual void dormirUneMilliseconde() = 0;
  virtual const port::Horloge& horloge() = 0;

 protected:
  virtual Hr demarrerSysteme() = 0;

 private:
  std::once_flag demarrage_;
  Hr resultatDemarrage_ = kEchec;
};

// The platform of this target: the real Media Foundation on Windows, the
// OpenH264 stand-in on Linux. Lives for the process.
PlateformeMf& plateformeSysteme();

}  // namespace mf
