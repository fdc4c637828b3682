// The Linux stand-in under the Media Foundation encoder: no hardware
// transform, one software H.264 transform (OpenH264), NV12 prepared on the CPU
// from the stand-in capture's BGRA images, a sleeping timer.
#include <time.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/journal_agent.h"
#include "video/cpu_fil_linux.h"
#include "video/encodeur_mf.h"
#include "video/encodeur_mf_openh264_linux.h"
#include "video/texture_linux.h"

namespace mf {

namespace {

// The NV12 buffers of one engine. A buffer comes back here once the last
// sample that holds it lets go (the transform may keep one on a thread of
// its own), so that a steady stream allocates and clears none; it outlives
// the engine while a sample still holds one.
class ReserveTampons final : public std::enable_shared_from_this<ReserveTampons> {
 public:
  using Tampon = std::vector<std::uint8_t>;

  // Takes the most recently returned buffer, or makes a new one when the list is empty. The lock
  // covers only the list, so allocating and resizing hold up no thread that is giving a buffer
  // back. A recycled buffer may still carry bytes of an older image.
  std::shared_ptr<Tampon> prendre(std::size_t taille) {
    std::unique_ptr<Tampon> t;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!libres_.empty()) {
        t = std::move(libres_.back());
        libres_.pop_back();
      }
    }
    if (!t) t = std::make_unique<Tampon>();
    t->resize(taille);  // the conversion writes every byte
    // The deleter holds the reserve weakly: a sample that outlives the engine then simply frees
    // its buffer. weak_from_this needs the reserve to be owned by a shared_ptr, as reserve_ does;
    // otherwise nothing would ever come back to the list.
    std::weak_ptr<ReserveTampons> reserve = weak_from_this();
    return std::shared_ptr<Tampon>(t.release(), [reserve](Tampon* p) {
      // Ownership is taken before the reserve is looked up, so the buffer is freed if the reserve
      // is gone and recycled if it is not.
      std::unique_ptr<Tampon> rendu(p);
      if (auto r = reserve.lock()) r->remettre(std::move(rendu));
    });
  }

 private:
  // Runs on whichever thread drops the last reference. With kGardes buffers already free, one more
  // is freed instead of stored, which bounds the idle memory.
  void remettre(std::unique_ptr<Tampon> t) {
    std::lock_guard<std::mutex> g(m_);
    if (libres_.size() < kGardes) libres_.push_back(std::move(t));
  }

  // The buffer being filled, the prepared image and the samples in flight
  // seldom need more.
  static constexpr std::size_t kGardes = 4;
  std::mutex m_;
  std::vector<std::unique_ptr<Tampon>> libres_;
};

// The CPU path over the stand-in's CPU images: the "staging copy" is the
// image itself, the NV12 buffers are shared vectors that the samples keep.
class MoteurProcesseurLinux final : public agent::MoteurNv12 {
 public:
  // This engine has no GPU path: the input, blit, timing, completion and target calls refuse or do
  // nothing. The work goes through creerTransit, copierEtOuvrir and the buffer calls further down.
  bool ouvrirEntree(video::Texture*) override { return false; }
  void fermerEntree() override {}
  bool blit(std::int32_t) override { return false; }
  void commencerChrono(int) override {}
  void terminerChrono(int) override {}
  Lecture lireDisjoint(int, std::uint64_t&, bool&) override { return Lecture::echec; }
  Lecture lireHorodatage(int, bool, std::uint64_t&) override { return Lecture::echec; }
  void signalerAchevement(int) override {}
  Lecture lireAchevement(int, bool&) override { return Lecture::echec; }
  bool ouvrirCible(std::int32_t, const std::uint8_t**, std::size_t*) override { return false; }
  void fermerCible() override {}

  agent::TailleImage tailleDe(video::Texture* t) override {
    if (t == nullptr) return {};
    return {t->largeur, t->hauteur};
  }
  // Nothing is allocated. The size is only remembered, and copierEtOuvrir later accepts images of
  // exactly that size.
  bool creerTransit(agent::TailleImage taille) override {
    transit_ = taille;
    return taille.largeur > 0 && taille.hauteur > 0;
  }
  void libererTransit() override { transit_ = {}; }
  bool copierEtOuvrir(video::Texture* t, const std::uint8_t** donnees, std::size_t* pas) override {
    // These checks keep the conversion inside the pixel vector: four bytes per pixel in a row, and
    // full rows for the whole height. A 1920x1080 image with a pas of 7680 needs at least 8294400
    // bytes.
    if (t == nullptr || t->largeur != transit_.largeur || t->hauteur != transit_.hauteur ||
        t->pas < t->largeur * 4 ||
        t->pixels.size() < static_cast<std::size_t>(t->pas) * static_cast<std::size_t>(t->hauteur))
      return false;
    *donnees = video::lirePixels(*t);
    *pas = static_cast<std::size_t>(t->pas);
    // The clock starts only once the image is accepted, so a refused one adds no time. It measures
    // the calling thread's CPU, so fermerLecture must run on the same thread.
    debutCpu_ = video::cpuDuFilUs();
    return true;
  }
  // The preparation between the two (scaling, NV12) is the stand-in's.
  void fermerLecture() override {
    // The value -1 means no reading is open, so a second close, or a close after a refusal, counts
    // nothing.
    if (debutCpu_ >= 0) compterCpuEncodage(video::cpuDuFilUs() - debutCpu_);
    debutCpu_ = -1;
  }
  std::uint8_t* ouvrirTampon(std::size_t taille) override {
    remplissage_ = reserve_->prendre(taille);
    return remplissage_->data();
  }
  // A kept buffer is cut to its useful length and replaces garde_; samples holding the former one
  // keep it alive. Otherwise the buffer goes back to the reserve and the previous garde_ stays
  // available for repeating.
  void fermerTampon(bool garder, std::size_t longueur) override {
    if (garder && remplissage_ && longueur <= remplissage_->size()) {
      remplissage_->resize(longueur);
      garde_ = std::move(remplissage_);
    }
    remplissage_.reset();
  }
  void oublierTampon() override { garde_.reset(); }
  bool tamponGarde() const override { return static_cast<bool>(garde_); }
  bool ouvrirTamponGarde(const std::uint8_t** donnees, std::size_t* longueur) override {
    if (!garde_) return false;
    *donnees = garde_->data();
    *longueur = garde_->size();
    return true;
  }
  void fermerTamponGarde() override {}

  // Shares the buffer rather than copying it. A later conversion fills another buffer from the
  // reserve, so the bytes a sample holds are not overwritten.
  std::shared_ptr<const std::vector<std::uint8_t>> garde() const { return garde_; }

 private:
  agent::TailleImage transit_;
  std::int64_t debutCpu_ = -1;
  std::shared_ptr<ReserveTampons> reserve_ = std::make_shared<ReserveTampons>();
  std::shared_ptr<std::vector<std::uint8_t>> remplissage_;
  std::shared_ptr<std::vector<std::uint8_t>> garde_;
};

class FabriqueLinux final : public agent::FabriqueMoteurNv12 {
 public:
  std::unique_ptr<agent::MoteurNv12> moteurVideo(video::Appareil*, agent::TailleImage,
                                                 agent::TailleImage, bool& chronos,
                                                 bool& achevements,
                                                 std::int32_t& traitements) override {
    chronos = achevements = false;
    traitements = 1;
    // The stand-in device has no video processor.
    return nullptr;
  }
  // transitRefuse tells the caller that the null result comes from an empty or negative source
  // size.
  std::unique_ptr<agent::MoteurNv12> moteurProcesseur(video::Appareil*, agent::TailleImage source,
                                                      bool& transitRefuse) override {
    auto m = std::make_unique<MoteurProcesseurLinux>();
    transitRefuse = !m->creerTransit(source);
    if (transitRefuse) return nullptr;
    return m;
  }
};

class ActivationOpenH264 final : public ActivationMf {
 public:
  explicit ActivationOpenH264(TransformOpenH264::Mode mode) : mode_(mode) {}
  std::unique_ptr<TransformMf> activer() override {
    return std::make_unique<TransformOpenH264>(mode_);
  }

 private:
  TransformOpenH264::Mode mode_;
};

class MinuterieLinux final : public MinuterieMf {
 public:
  bool armer(std::int64_t micros) override {
    micros_ = micros;
    return micros > 0;
  }
  // Sleeps for the shorter of the armed period and the limit, and returns true in both cases.
  // Armed at 16667 µs with ms at 10, it takes 10000 µs, that is 0 s and 10000000 ns.
  bool attendre(std::uint32_t ms) override {
    std::int64_t us = std::min<std::int64_t>(micros_, static_cast<std::int64_t>(ms) * 1000);
    timespec t{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    // A signal can cut the sleep short; the time left is written back into t, so the loop sleeps
    // only the remainder.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) != 0) {
    }
    return true;
  }

 private:
  std::int64_t micros_ = 0;
};

class PlateformeLinux final : public PlateformeMf {
 public:
  explicit PlateformeLinux(TransformOpenH264::Mode mode) : mode_(mode) {}
  // A request for hardware or for another format succeeds with an empty list, so the caller sees
  // that there is no encoder rather than a failed enumeration.
  Hr enumerer(bool materiel, agent::FormatVideo format,
              std::vector<std::unique_ptr<ActivationMf>>& activations) override {
    activations.clear();
    if (!materiel && format == agent::FormatVideo::h264)
      activations.push_back(std::make_unique<ActivationOpenH264>(mode_));
    return kOk;
  }
  std::uint64_t luid(video::Appareil* p) override { return p ? p->luid : 0; }
  agent::FabriqueMoteurNv12& fabriqueConvertisseur() override { return fabrique_; }
  std::unique_ptr<EchantillonMf> preparer(agent::ConvertisseurNv12& c,
                                          video::Texture* image) override {
    return preparerEchantillonLinux(c, image);
  }
  void soumettreConversion(agent::ConvertisseurNv12&) override {}
  std::unique_ptr<MinuterieMf> creerMinuterie(std::uint32_t&) override {
    return std::make_unique<MinuterieLinux>();
  }
  void dormirUneMilliseconde() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const port::Horloge& horloge() override { return port::horlogeSysteme(); }

  // A null image means repeating the kept one, which works only if an earlier conversion left one.
  // The sample shares that buffer, so a repeat costs neither conversion nor copy.
  static std::unique_ptr<EchantillonMf> preparerEchantillonLinux(agent::ConvertisseurNv12& c,
                                                                 video::Texture* image) {
    if (!c.surProcesseur) return nullptr;
    if (image != nullptr) {
      if (!c.preparerSurProcesseur(image)) return nullptr;
    } else if (!c.imageGardee()) {
      return nullptr;
    }
    // The downcast relies on the surProcesseur test above and on FabriqueLinux, which builds no
    // other kind of CPU engine. Another engine type there would make it invalid.
    auto& m = static_cast<MoteurProcesseurLinux&>(c.moteur());
    auto garde = m.garde();
    if (!garde) return nullptr;
    return std::make_unique<EchantillonNv12>(std::move(garde));
  }

 protected:
  Hr demarrerSysteme() override { return kOk; }

 private:
  TransformOpenH264::Mode mode_;
  FabriqueLinux fabrique_;
};

}  // namespace

std::unique_ptr<PlateformeMf> creerPlateformeLinux(TransformOpenH264::Mode mode) {
  return std::make_unique<PlateformeLinux>(mode);
}

PlateformeMf& plateformeSysteme() {
  // Built on the first call and shared by the whole process; the language makes that first
  // construction thread-safe.
  static PlateformeLinux plateforme(TransformOpenH264::Mode::synchrone);
  return plateforme;
}

}  // namespace mf
