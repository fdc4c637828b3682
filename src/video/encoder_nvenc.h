// NVIDIA's hardware encoder through the NVENC interface 12.2, on the capture's
// Direct3D 11 device: one BGRA texture at a time, synchronously, H.264 or
// HEVC, ultra-low latency (infinite GOP, P pictures only, gradual intra
// refresh, VBR with a two-picture VBV and a quantiser ceiling).
//
// Every NVENC call goes through the function table the driver library hands
// back, and every Direct3D call through `Peripherique`, so the logic runs over
// a fake table and a fake device; the per-target files supply the real ones.
//
// Threading: one thread at a time (the session's video thread, or the chain
// choice before it hands the encoder over); only the counters are atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "video/anneau_requetes.h"
#include "video/encodeur.h"
#include "video/nvenc_interface_12_2.h"
#include "agent/poignees.h"

namespace agent::nvenc {

// nvEncodeAPI64.dll, loaded from the system folder only.
class Bibliotheque {
 public:
  virtual ~Bibliotheque() = default;
  // 0 when loaded, else the system's error code.
  virtual std::uint32_t charger() = 0;
  virtual bool offreCreerInstance() = 0;
  virtual NVENCSTATUS creerInstance(NV_ENCODE_API_FUNCTION_LIST* liste) = 0;
  // False when NvEncodeAPIGetMaxSupportedVersion is missing.
  virtual bool versionMax(std::uint32_t& version, NVENCSTATUS& statut) = 0;
  virtual void liberer() = 0;
};
// The system's (a stand-in that finds nothing on Linux).
std::unique_ptr<Bibliotheque> bibliothequeSysteme();

struct DescriptionTexture {
  std::uint32_t largeur = 0;
  std::uint32_t hauteur = 0;
  std::uint32_t format = 0;  // DXGI_FORMAT
  friend bool operator==(const DescriptionTexture&, const DescriptionTexture&) = default;
};

enum class Lecture { prete, pasPrete, echec };

// The Direct3D 11 calls of the encoder, on the capture's device. Textures it
// creates are handed out with one reference, given back through liberer.
class Peripherique {
 public:
  virtual ~Peripherique() = default;
  virtual void* natif() = 0;  // the ID3D11Device, for the session opening
  // The PCI ids of the device's adapter; both 0 when any call fails.
  virtual void adaptateur(std::uint32_t& vendeur, std::uint32_t& peripherique) = 0;
  // False when the texture has no device.
  virtual bool decrire(video::Texture* texture, DescriptionTexture& description) = 0;
  // Default usage, shader resource and render target; null on failure.
  virtual video::Texture* creerCopie(const DescriptionTexture& description) = 0;
  // Staging, CPU read; null on failure.
  virtual video::Texture* creerLecture(const DescriptionTexture& description) = 0;
  virtual void liberer(video::Texture* texture) = 0;
  // CopyResource on the immediate context.
  virtual void copier(video::Texture* destination, video::Texture* source) = 0;
  virtual bool ouvrir(video::Texture* lecture, const std::uint8_t** donnees, std::size_t* pas) = 0;
  virtual void fermer(video::Texture* lecture) = 0;
  // The four event queries of the completion ring and their context.
  virtual bool creerRequete(int k) = 0;
  virtual bool prendreContexte() = 0;
  virtual void emettre(int k) = 0;
  // Without flushing; `fait` is the query's 4-byte answer when prete.
  virtual Lecture lire(int k, bool& fait) = 0;
  // The queries, last first, then the context.
  virtual void libererMesure() = 0;
};
std::unique_ptr<Peripherique> peripheriqueDe(video::Appareil* appareil);

// The NVENCSTATUS identifier for 0 to 26, else "statut inconnu".
const char* nomStatut(std::int32_t statut);

struct EtatImages {
  void* ressource = nullptr;             // NV_ENC_REGISTERED_PTR
  video::Texture* texture = nullptr;     // what that registration belongs to
  bool forcerIdr = true;
  std::uint64_t compteur = 0;
};

struct IssueImage {
  bool entree = false;
  bool sortie = false;
  bool refusee = false;
  bool erreur = false;
  friend bool operator==(const IssueImage&, const IssueImage&) = default;
};

enum class Etape : std::uint8_t { enregistrement = 0, projection = 1, soumission = 2, verrou = 3 };

// Access unit of one picture: bytes valid only during the call.
using SortieImage = std::function<void(const std::uint8_t* octets, std::size_t taille,
                                       std::uint64_t horodatage, bool cle)>;
using Signaler = std::function<void(Etape, NVENCSTATUS)>;

// One encoding cycle of `texture`.
IssueImage encoderImage(const NV_ENCODE_API_FUNCTION_LIST& fonctions, void* session,
                        void* bitstream, std::int32_t largeur, std::int32_t hauteur,
                        video::Texture* texture, EtatImages& images, const SortieImage& sortie,
                        const Signaler& signaler);

namespace detail {
// Forgets the process's memory of opening failures already logged.
void oublierEchecs();
}  // namespace detail

}  // namespace agent::nvenc

namespace agent {

class NvencEncoder {
 public:
  using HorlogeUs = std::function<std::uint64_t()>;  // steady clock, µs

  NvencEncoder(std::unique_ptr<nvenc::Bibliotheque> bibliotheque,
               std::unique_ptr<nvenc::Peripherique> peripherique, HorlogeUs horloge = {});
  ~NvencEncoder();
  NvencEncoder(const NvencEncoder&) = delete;
  NvencEncoder& operator=(const NvencEncoder&) = delete;

  // The driver library can be loaded and has NvEncodeAPICreateInstance.
  static bool disponible();
  static bool disponible(nvenc::Bibliotheque& bibliotheque);
  static void adaptateur(nvenc::Peripherique* peripherique, std::uint32_t& vendeur,
                         std::uint32_t& idPeripherique);

  // On false the object holds what was opened up to the failing step;
  // statutOuverture() tells an NVENC absent on this adapter (1, 2, 4).
  bool init(std::int32_t largeur, std::int32_t hauteur, std::int32_t imagesParSeconde,
            std::int32_t kbps, bool hevc);
  // Null texture: the kept copy again. True when an access unit was delivered.
  bool encode(video::Texture* texture, const nvenc::SortieImage& sortie);
  bool reconfigure(std::int32_t imagesParSeconde, std::int32_t kbps);
  void forceIdr() { images_.forcerIdr = true; }
  bool invaliderDepuis(std::uint64_t horodatage);
  Empreinte empreinteDeLaCopie();
  AttenteTravail copieEnAttente();
  void releverAttente();
  void preparer(video::Texture* texture);
  void shutdown();  // safe more than once

  std::int32_t statutOuverture() const { return statutOuverture_; }
  bool copieValide() const { return copieValide_; }
  void oublierCopie() { copieValide_ = false; }
  bool invalidationPossible() const { return invalidationPossible_; }
  bool hevc() const { return hevc_; }
  const NV_ENC_CONFIG& configuration() const { return configuration_; }
  // entrees, sorties, refusees, erreurs, preparationUs, constats, constatsNonLus.
  CompteursEncodeur compteurs() const;

 private:
  bool premiereFois(std::uint32_t bits);
  void signaler(nvenc::Etape etape, NVENCSTATUS statut);
  bool echecOuverture(const char* etape, NVENCSTATUS statut);
  void appliquerDebits(NV_ENC_CONFIG& c, std::int32_t F, std::int32_t kbps) const;
  void appliquerRafraichissement(NV_ENC_CONFIG& c, std::int32_t F) const;
  std::uint64_t maintenantUs() const;
  anneau_requetes::Etat anneau();
  const char* texteCodec() const { return hevc_ ? "h265" : "h264"; }

  std::unique_ptr<nvenc::Bibliotheque> bibliotheque_;
  std::unique_ptr<nvenc::Peripherique> peripherique_;
  HorlogeUs horloge_;

  void* session_ = nullptr;
  std::int32_t statutOuverture_ = 0;
  NV_ENCODE_API_FUNCTION_LIST fonctions_{};
  void* bitstream_ = nullptr;
  nvenc::EtatImages images_;
  video::Texture* copie_ = nullptr;
  bool copieValide_ = false;
  nvenc::DescriptionTexture descriptionCopie_;
  video::Texture* copieLecture_ = nullptr;
  nvenc::DescriptionTexture descriptionLecture_;
  std::uint64_t empreinte_ = 0;
  bool empreinteConnue_ = false;
  std::atomic<std::uint64_t> preparationUs_{0};
  bool requetesCreees_ = false;
  bool mesureDisponible_ = false;
  std::array<bool, 4> enCours_{};
  std::array<std::uint64_t, 4> emisLeUs_{};
  std::int32_t prochaine_ = 0;
  std::int32_t derniere_ = -1;
  mesures_video::Histogramme<1000, 250> constats_;
  std::uint64_t constatsNonLus_ = 0;
  bool bibliothequeChargee_ = false;
  std::int32_t largeur_ = 0, hauteur_ = 0;
  bool hevc_ = false;
  bool periodeFigee_ = false;
  bool invalidationPossible_ = false;
  NV_ENC_INITIALIZE_PARAMS parametres_{};
  NV_ENC_CONFIG configuration_{};
  std::uint32_t signalees_ = 0;
  std::atomic<std::uint64_t> entrees_{0}, sorties_{0}, refusees_{0}, erreurs_{0};
};

// NVENC behind agent::EncodeurVideo, opened in one format: the encoder, or
// null with the opening status in `statut`.
std::unique_ptr<EncodeurVideo> ouvrirEncodeurNvencAvec(
    std::unique_ptr<nvenc::Bibliotheque> bibliotheque,
    std::unique_ptr<nvenc::Peripherique> peripherique, std::int32_t largeur, std::int32_t hauteur,
    std::int32_t imagesParSeconde, std::int32_t kbps, bool hevc, std::int32_t& statut,
    NvencEncoder::HorlogeUs horloge = {});

// ... on the capture's device with the system's library.
std::unique_ptr<EncodeurVideo> ouvrirEncodeurNvenc(video::Appareil* appareil, std::int32_t largeur,
                                                   std::int32_t hauteur,
                                                   std::int32_t imagesParSeconde,
                                                   std::int32_t kbps, bool hevc,
                                                   std::int32_t& statut);

// The PCI ids of the capture device's adapter, 0 and 0 when unknown.
void adaptateurDe(video::Appareil* appareil, std::uint32_t& vendeur, std::uint32_t& peripherique);

}  // namespace agent
