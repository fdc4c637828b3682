// OpenH264 as a software H.264 encoder transform (see the header).
#include "video/encodeur_mf_openh264_linux.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "video/cpu_fil_linux.h"

namespace mf {

namespace {

// Only a running total that orders no other data, so relaxed atomic access is enough.
std::atomic<std::int64_t> cpuEncodage{0};

// Adds the calling thread's CPU time of its scope to the stand-in's share.
class ChronoCpu {
 public:
  ChronoCpu() = default;
  ChronoCpu(const ChronoCpu&) = delete;
  ChronoCpu& operator=(const ChronoCpu&) = delete;
  // Adding in the destructor counts the time on every way out of the scope, including early error
  // returns.
  ~ChronoCpu() { compterCpuEncodage(video::cpuDuFilUs() - debut_); }

 private:
  std::int64_t debut_ = video::cpuDuFilUs();
};

class SortieOpenH264 final : public SortieMf {
 public:
  // Takes the unit's bytes over by move. The pointer given by ouvrir therefore stays valid as long
  // as this object lives, and fermer has nothing to release.
  SortieOpenH264(std::vector<std::uint8_t> octets, std::int64_t temps)
      : octets_(std::move(octets)), temps_(temps) {}
  void oterJeton() override {}
  bool temps(std::int64_t& t) override {
    t = temps_;
    return true;
  }
  bool quantificateur(std::uint64_t&) override { return false; }
  bool infoReferenceLongue(std::uint32_t&) override { return false; }
  bool ouvrir(const std::uint8_t** o, std::size_t* n) override {
    *o = octets_.data();
    *n = octets_.size();
    return true;
  }
  void fermer() override {}

 private:
  std::vector<std::uint8_t> octets_;
  std::int64_t temps_;
};

// The one list of supported settings, consulted by estGere, ecrire and lire so that their answers
// agree. A new setting needs its entry here as well as a case in the two switches.
bool gere(Reglage r) {
  switch (r) {
    case Reglage::modeDebit:
    case Reglage::imagesB:
    case Reglage::basseLatence:
    case Reglage::qualiteVitesse:
    case Reglage::imageCle:
    case Reglage::groupeImages:
    case Reglage::debitMoyen:
    case Reglage::debitMax:
      return true;
    default:
      return false;
  }
}

}  // namespace

TransformOpenH264::TransformOpenH264(Mode mode) : mode_(mode) {}

// The encoder is null if streaming never started or its initialisation failed; otherwise it must
// be uninitialised before it is destroyed.
TransformOpenH264::~TransformOpenH264() {
  if (encodeur_) {
    encodeur_->Uninitialize();
    WelsDestroySVCEncoder(encodeur_);
  }
}

bool TransformOpenH264::lireAttributs(bool& asynchrone) {
  asynchrone = mode_ == Mode::asynchrone;
  return true;
}

Hr TransformOpenH264::estGere(Reglage r) { return gere(r) ? kOk : kNonImplemente; }

// Checks the value's type and range, then stores it. Most settings wait for demarrerEncodeur to
// read them, while the group length and the bitrates also go straight to a running encoder.
Hr TransformOpenH264::ecrire(Reglage r, const Valeur& v) {
  if (arrete_) return kArrete;
  if (!gere(r)) return kNonImplemente;
  const bool ui4 = v.type == Valeur::Type::ui4;
  switch (r) {
    case Reglage::modeDebit:
      // Constant and peak-constrained rates both run OpenH264's bitrate mode.
      if (!ui4 || v.n > 1) return kArgument;
      modeDebit_ = static_cast<std::uint32_t>(v.n);
      modePose_ = true;
      return kOk;
    case Reglage::imagesB:
      // OpenH264 never codes B pictures.
      if (!ui4 || v.n != 0) return kArgument;
      imagesBPosees_ = true;
      return kOk;
    case Reglage::basseLatence:
      if (v.type != Valeur::Type::booleen) return kArgument;
      latencePosee_ = true;
      basseLatence_ = v.n != 0;
      return kOk;
    case Reglage::qualiteVitesse:
      if (!ui4 || v.n > 100) return kArgument;
      if (enFlux_) return kNonImplemente;  // complexity is fixed once streaming
      qualite_ = static_cast<std::uint32_t>(v.n);
      qualitePosee_ = true;
      return kOk;
    case Reglage::imageCle:
      if (!ui4) return kArgument;
      // The order stays pending until entrer forces the next picture. Writing zero does not cancel
      // an order already pending.
      if (v.n != 0) idrAttendue_ = true;
      return kOk;
    case Reglage::groupeImages:
      if (!ui4) return kArgument;
      groupe_ = static_cast<std::uint32_t>(v.n);
      groupePose_ = true;
      if (encodeur_) {
        // OpenH264 takes a signed int, so larger values are capped at 0x7FFFFFFF instead of
        // turning negative.
        int periode = static_cast<int>(std::min<std::uint64_t>(v.n, 0x7FFFFFFF));
        if (encodeur_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &periode) != 0) return kEchec;
      }
      return kOk;
    case Reglage::debitMoyen: {
      if (!ui4 || v.n == 0) return kArgument;
      // With a peak of 6000000, a mean of 8000000 is refused. To raise both, write the peak first;
      // to lower both below the current mean, write the mean first, since the peak may not go
      // under it.
      if (maxPose_ && v.n > max_) return kArgument;  // the mean stays under the peak
      const std::uint32_t ancien = moyen_;
      moyen_ = static_cast<std::uint32_t>(v.n);
      moyenPose_ = true;
      const Hr h = appliquerDebits();
      // When the encoder refuses the rate, the old value returns, so lire and debitMoyenEnPlace do
      // not report the refused one.
      if (echoue(h)) moyen_ = ancien;
      return h;
    }
    case Reglage::debitMax: {
      if (!ui4 || v.n == 0) return kArgument;
      if (moyenPose_ && v.n < moyen_) return kArgument;
      const std::uint32_t ancien = max_;
      max_ = static_cast<std::uint32_t>(v.n);
      maxPose_ = true;
      const Hr h = appliquerDebits();
      if (echoue(h)) max_ = ancien;
      return h;
    }
    default:
      return kNonImplemente;
  }
}

Hr TransformOpenH264::lire(Reglage r, Valeur& v) {
  // The key picture setting is an order, not a state, so it can be written but not read back.
  if (!gere(r) || r == Reglage::imageCle) return kNonImplemente;
  switch (r) {
    case Reglage::modeDebit:
      // The default mode is not reported as if it had been set: until a write, the attribute is
      // absent. The group length and both bitrates follow the same rule.
      if (!modePose_) return kAttributAbsent;
      v = Valeur::ui4(modeDebit_);
      return kOk;
    case Reglage::imagesB:
      v = Valeur::ui4(0);
      return kOk;
    case Reglage::basseLatence:
      v = Valeur::booleen(basseLatence_);
      return kOk;
    case Reglage::qualiteVitesse:
      v = Valeur::ui4(qualite_);
      return kOk;
    case Reglage::groupeImages:
      if (!groupePose_) return kAttributAbsent;
      v = Valeur::ui4(groupe_);
      return kOk;
    case Reglage::debitMoyen:
      if (!moyenPose_) return kAttributAbsent;
      v = Valeur::ui4(moyen_);
      return kOk;
    case Reglage::debitMax:
      if (!maxPose_) return kAttributAbsent;
      v = Valeur::ui4(max_);
      return kOk;
    default:
      return kNonImplemente;
  }
}

// Before the encoder exists this succeeds without doing anything, because demarrerEncodeur reads
// the stored rates itself. Afterwards only the rates that were actually set are sent.
Hr TransformOpenH264::appliquerDebits() {
  if (!encodeur_) return kOk;
  // The peak first when it rises so OpenH264 never sees a target above it.
  SBitrateInfo pointe{SPATIAL_LAYER_ALL, static_cast<int>(std::min<std::uint32_t>(max_, 0x7FFFFFFF))};
  SBitrateInfo cible{SPATIAL_LAYER_ALL, static_cast<int>(std::min<std::uint32_t>(moyen_, 0x7FFFFFFF))};
  if (maxPose_ && encodeur_->SetOption(ENCODER_OPTION_MAX_BITRATE, &pointe) != 0) return kEchec;
  if (moyenPose_ && encodeur_->SetOption(ENCODER_OPTION_BITRATE, &cible) != 0) return kEchec;
  return kOk;
}

Hr TransformOpenH264::poserTypeSortie(const TypeSortie& t) {
  if (arrete_) return kArrete;
  if (t.format != agent::FormatVideo::h264) return kTypeInvalide;
  // Both sides must be even because each chroma plane has half the width and half the height;
  // 1280x720 gives planes of 640x360.
  if (t.largeur < 16 || t.hauteur < 16 || t.largeur > 4096 || t.hauteur > 4096 ||
      (t.largeur & 1) || (t.hauteur & 1))
    return kTypeInvalide;
  // Once streaming only the same type is taken again (after a stream change).
  if (encodeur_ && (t.largeur != sortie_.largeur || t.hauteur != sortie_.hauteur))
    return kTypeInvalide;
  sortie_ = t;
  typeSortiePose_ = true;
  return kOk;
}

// The caller walks the indices until kPlusDeTypes: index 0 is not NV12, index 1 is. The output
// type has to be set first.
Hr TransformOpenH264::typeEntreeDisponible(std::uint32_t i, bool& nv12) {
  if (arrete_) return kArrete;
  if (!typeSortiePose_) return kTypeNonPose;
  // I420 first, as the system's software encoder lists planar types first.
  if (i == 0) {
    nv12 = false;
    return kOk;
  }
  if (i == 1) {
    nv12 = true;
    return kOk;
  }
  return kPlusDeTypes;
}

Hr TransformOpenH264::poserTypeEntree(const TypeEntree& t) {
  if (arrete_) return kArrete;
  if (!typeSortiePose_) return kTypeNonPose;
  if (t.largeur != sortie_.largeur || t.hauteur != sortie_.hauteur) return kTypeInvalide;
  if (t.pas != 0 && t.pas < t.largeur) return kTypeInvalide;
  // A zero pas stands for tightly packed rows, so a width of 1280 gives 1280. entrer uses this
  // value for both the luma and the chroma rows.
  pas_ = t.pas != 0 ? t.pas : t.largeur;
  typeEntreePose_ = true;
  return kOk;
}

void parametresOpenH264(TagEncParamExt& p, int largeur, int hauteur, float ips, int moyen,
                        int pointe, unsigned groupe, std::uint32_t qualite) {
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = largeur;
  p.iPicHeight = hauteur;
  p.iTargetBitrate = moyen;
  p.iMaxBitrate = pointe > 0 ? pointe : UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = ips;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.uiIntraPeriod = groupe;
  p.iNumRefFrame = 1;
  p.bEnableFrameSkip = false;  // every input gives its access unit
  // A single thread keeps the encoding on the caller's thread, the only one whose CPU time
  // ChronoCpu measures.
  p.iMultipleThreadIdc = 1;
  p.iEntropyCodingModeFlag = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // The 0 to 100 scale falls into three steps: 33 gives low complexity, 34 to 66 medium, 67 and
  // above high. The default qualite_ of 50 is therefore medium.
  p.iComplexityMode = qualite <= 33 ? LOW_COMPLEXITY
                      : qualite <= 66 ? MEDIUM_COMPLEXITY
                                      : HIGH_COMPLEXITY;
  p.bEnableLongTermReference = false;
  // Key pictures come only from the group length and from orders.
  p.bEnableSceneChangeDetect = false;
  SSpatialLayerConfig& c = p.sSpatialLayers[0];
  c.iVideoWidth = largeur;
  c.iVideoHeight = hauteur;
  c.fFrameRate = ips;
  // The single layer carries the whole picture, so its rates are the same as the overall ones.
  c.iSpatialBitrate = p.iTargetBitrate;
  c.iMaxSpatialBitrate = p.iMaxBitrate;
  c.uiProfileIdc = PRO_HIGH;
  c.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
}

// Called by the debutStreaming message, or by the first entrer if that message never came. Both
// types must be set, and a second call does nothing.
Hr TransformOpenH264::demarrerEncodeur() {
  if (encodeur_) return kOk;
  if (!typeSortiePose_ || !typeEntreePose_) return kTypeNonPose;
  if (WelsCreateSVCEncoder(&encodeur_) != 0 || encodeur_ == nullptr) {
    encodeur_ = nullptr;
    return kMemoire;
  }
  SEncParamExt p;
  encodeur_->GetDefaultParams(&p);
  const float ips = static_cast<float>(sortie_.imagesParSeconde < 1 ? 30 : sortie_.imagesParSeconde);
  // The mean rate comes from the setting if one was written, else from the output type, else
  // 4000000.
  const int moyen = static_cast<int>(std::min<std::uint32_t>(
      moyenPose_ ? moyen_ : (sortie_.debitMoyen ? sortie_.debitMoyen : 4000000), 0x7FFFFFFF));
  parametresOpenH264(p, static_cast<int>(sortie_.largeur), static_cast<int>(sortie_.hauteur), ips,
                     moyen, maxPose_ ? static_cast<int>(std::min<std::uint32_t>(max_, 0x7FFFFFFF)) : 0,
                     groupePose_ ? groupe_ : 0, qualite_);
  if (encodeur_->InitializeExt(&p) != 0) {
    // Destroying the encoder and clearing the pointer leaves the object as it was before the
    // start, so a later call can try again.
    WelsDestroySVCEncoder(encodeur_);
    encodeur_ = nullptr;
    return kEchec;
  }
  int format = videoFormatI420;
  encodeur_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return kOk;
}

Hr TransformOpenH264::message(Message m) {
  if (arrete_) return kArrete;
  switch (m) {
    case Message::vider:
      // The request count goes back to zero along with the events that announced it; otherwise
      // debutFlux would see a request still open and post no new one.
      sorties_.clear();
      evenements_.clear();
      demandesEnCours_ = 0;
      return kOk;
    case Message::debutStreaming: {
      const Hr h = demarrerEncodeur();
      enFlux_ = reussi(h);
      return h;
    }
    case Message::debutFlux:
      if (!encodeur_) return kTypeNonPose;
      // Posts the first input request, which sets the asynchronous exchange going. The count test
      // keeps a repeated message from opening a second one.
      if (mode_ == Mode::asynchrone && demandesEnCours_ == 0) {
        demandesEnCours_ = 1;
        evenements_.push_back({true, kEvenementBesoinEntree, kOk});
      }
      return kOk;
    case Message::finFlux:
    case Message::finStreaming:
      enFlux_ = false;
      return kOk;
  }
  return kArgument;
}

Hr TransformOpenH264::lireEvenement(Evenement& e) {
  if (arrete_) return kArrete;
  if (mode_ != Mode::asynchrone) return kSansInterface;
  if (evenements_.empty()) return kPasDEvenement;
  e = evenements_.front();
  evenements_.pop_front();
  return kOk;
}

// Encodes one NV12 sample during the call itself and queues the resulting unit for sortir. In
// synchronous mode a waiting unit must be collected before the next input; in asynchronous mode
// each input needs the unlock and an open request.
Hr TransformOpenH264::entrer(EchantillonMf& echantillon) {
  if (arrete_) return kArrete;
  auto* e = dynamic_cast<EchantillonNv12*>(&echantillon);
  if (e == nullptr || !e->donnees) return kArgument;
  if (!encodeur_) {
    const Hr h = demarrerEncodeur();
    if (echoue(h)) return h;
  }
  if (mode_ == Mode::asynchrone) {
    if (!deverrouille_) return kAsynchroneVerrouille;
    if (demandesEnCours_ <= 0) return kNeRecoitPas;
  } else if (!sorties_.empty()) {
    return kNeRecoitPas;
  }
  // Placed after the state checks and the encoder's start, so that only the work on a picture is
  // counted.
  const ChronoCpu chrono;
  const std::size_t w = sortie_.largeur, h = sortie_.hauteur, pas = pas_;
  // NV12 is a full luma plane followed by half as many rows of interleaved chroma, all with the
  // same pas. For 1920x1080 with a pas of 1920 that is 2073600 + 1036800 = 3110400 bytes.
  const std::size_t besoin = pas * h + pas * (h / 2);
  if (e->donnees->size() < besoin) return kArgument;
  const std::uint8_t* luma = e->donnees->data();
  const std::uint8_t* chroma = luma + pas * h;
  chromaU_.resize((w / 2) * (h / 2));
  chromaV_.resize((w / 2) * (h / 2));
  // OpenH264 wants U and V in separate planes, so the pairs are split: the bytes U0 V0 U1 V1
  // become U0 U1 and V0 V1. Luma needs no change and is passed in place.
  for (std::size_t y = 0; y < h / 2; ++y) {
    const std::uint8_t* ligne = chroma + y * pas;
    std::uint8_t* u = chromaU_.data() + y * (w / 2);
    std::uint8_t* v = chromaV_.data() + y * (w / 2);
    for (std::size_t x = 0; x < w / 2; ++x) {
      u[x] = ligne[2 * x];
      v[x] = ligne[2 * x + 1];
    }
  }
  SSourcePicture image{};
  image.iColorFormat = videoFormatI420;
  image.iPicWidth = static_cast<int>(w);
  image.iPicHeight = static_cast<int>(h);
  image.iStride[0] = static_cast<int>(pas);
  image.iStride[1] = image.iStride[2] = static_cast<int>(w / 2);
  image.pData[0] = const_cast<std::uint8_t*>(luma);
  image.pData[1] = chromaU_.data();
  image.pData[2] = chromaV_.data();
  // Media Foundation counts in units of 100 ns and OpenH264 in milliseconds, so 333333 becomes 33.
  // The queued unit keeps the exact time.
  image.uiTimeStamp = e->temps / 10000;
  // Either the sample's own mark or a pending setting forces the key picture; both together still
  // force just one.
  const bool idr = e->idr || idrAttendue_;
  if (idr) {
    encodeur_->ForceIntraFrame(true);
    clesForcees_ += 1;
    idrAttendue_ = false;
  }
  SFrameBSInfo info{};
  if (encodeur_->EncodeFrame(&image, &info) != cmResultSuccess) return kEchec;
  if (mode_ == Mode::asynchrone) demandesEnCours_ -= 1;
  if (info.eFrameType != videoFrameTypeSkip && info.eFrameType != videoFrameTypeInvalid) {
    Unite u;
    u.temps = e->temps;
    u.duree = e->duree;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& couche = info.sLayerInfo[l];
      std::size_t n = 0;
      // A layer's NAL units lie one after another in its buffer, so their lengths add up to the
      // bytes to copy: 10 and 4 give 14. The copy is needed because the encoder owns that memory
      // and reuses it.
      for (int k = 0; k < couche.iNalCount; ++k)
        n += static_cast<std::size_t>(couche.pNalLengthInByte[k]);
      u.octets.insert(u.octets.end(), couche.pBsBuf, couche.pBsBuf + n);
    }
    sorties_.push_back(std::move(u));
    if (mode_ == Mode::asynchrone) evenements_.push_back({true, kEvenementSortiePrete, kOk});
  }
  if (mode_ == Mode::asynchrone) {
    // Each encoded input uses up one request and opens the next, even if it gave no unit. The
    // output event is queued before this one, so the caller hears of the unit first.
    demandesEnCours_ += 1;
    evenements_.push_back({true, kEvenementBesoinEntree, kOk});
  }
  return kOk;
}

Hr TransformOpenH264::infoSortie(std::uint32_t& drapeaux, std::uint32_t& taille) {
  if (arrete_) return kArrete;
  if (!typeSortiePose_) return kTypeNonPose;
  drapeaux = 0;  // the caller supplies the output sample
  // An upper size equal to the raw 4:2:0 picture: 1920x1080 gives 3110400 bytes. At the largest
  // accepted size, 4096x4096, the product before halving is 50331648, well within 32 bits.
  taille = sortie_.largeur * sortie_.hauteur * 3 / 2;
  return kOk;
}

Hr TransformOpenH264::sortir(bool fournir, std::uint32_t taille, std::unique_ptr<SortieMf>& sortie) {
  sortie.reset();
  if (arrete_) return kArrete;
  if (!fournir) return kArgument;  // this transform never provides samples
  if (sorties_.empty()) return kBesoinDEntree;
  // A unit too large for the caller's buffer stays at the head of the queue, so the call can be
  // repeated with more room.
  if (sorties_.front().octets.size() > taille) return kTamponTropPetit;
  Unite u = std::move(sorties_.front());
  sorties_.pop_front();
  sortie = std::make_unique<SortieOpenH264>(std::move(u.octets), u.temps);
  return kOk;
}

std::int64_t cpuEncodageUs() { return cpuEncodage.load(std::memory_order_relaxed); }
void compterCpuEncodage(std::int64_t us) {
  // Zero or negative differences are dropped, so the total never goes down.
  if (us > 0) cpuEncodage.fetch_add(us, std::memory_order_relaxed);
}

}  // namespace mf
