// The desktop composition behind capture_script::composer: the composing
// thread, the textures it paints into and what an acquisition takes from it.
// Only the capture stand-in includes this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "video/capture_script_linux.h"
#include "video/texture_linux.h"

namespace capture_script {

class Compositeur {
 public:
  explicit Compositeur(Composition reglages);
  ~Compositeur();
  Compositeur(const Compositeur&) = delete;
  Compositeur& operator=(const Compositeur&) = delete;

  // Stops and joins the composing thread; what is held stays valid.
  void arreter();

  // A duplication of a largeur x hauteur output opened, the display
  // refreshing every `periode`; fermer() when it closes.
  void ouvrir(std::int32_t largeur, std::int32_t hauteur, std::chrono::microseconds periode);
  void fermer();

  struct Remise {
    video::Texture* texture = nullptr;  // held until rendre()
    std::uint32_t accumulees = 0;       // updates presented since the previous take
    std::vector<video::Rect> sales;     // their dirty rectangles, the whole screen when too many
    port::Instant presentation{};       // when the latest of them was presented (system clock)
  };
  enum class Prise { image, attente, interrompue };
  // Takes the latest image not taken yet, waiting up to `attente` for one;
  // interrompue when interrompre() was called since interruptions() read
  // `depuis`.
  Prise prendre(std::chrono::milliseconds attente, std::uint64_t depuis, Remise& r);
  void interrompre();
  std::uint64_t interruptions() const;
  // Gives a taken texture back: unreadable at once, its pixels poisoned by
  // the composing thread, and painted again only a few images later.
  void rendre(video::Texture* t);

  bool presenter();  // manual composition only
  BilanComposition bilan() const;

  static constexpr std::size_t kQuarantaine = 2;  // images composed before a given-back texture is reused
  static constexpr std::size_t kSalesMax = 32;    // beyond, the whole screen is dirty

 private:
  void tourner();
  // With the lock held (released while painting or poisoning).
  void empoisonner(std::unique_lock<std::mutex>& l);
  void preparer(std::unique_lock<std::mutex>& l);
  void presenterPreparee(port::Instant quand);
  video::Texture* texturePourPeindre();
  void abandonnerPreparee();

  const Composition r_;
  mutable std::mutex m_;
  std::condition_variable reveilComposition_, nouvelleImage_;
  std::thread fil_;
  bool arret_ = false;
  int ouvertes_ = 0;
  std::int32_t largeur_ = 0, hauteur_ = 0;
  bool tailleChangee_ = true;  // the next image is new as a whole
  std::chrono::microseconds periode_{16667};
  std::uint64_t suivante_ = 0;  // number of the next image to compose

  // The textures, each in one place: free, being painted, prepared, presented
  // (not taken yet), held by an acquisition, waiting for its poison, or in
  // quarantine.
  std::vector<std::unique_ptr<video::Texture>> textures_;
  std::vector<video::Texture*> libres_;
  std::vector<video::Texture*> aEmpoisonner_;
  std::deque<video::Texture*> quarantaine_;
  video::Texture* preparee_ = nullptr;
  bool prepareeEntiere_ = false;
  bool prete_ = false;  // an image is prepared (preparee_ null: it changed nothing)
  std::vector<video::Rect> salesPreparee_;
  video::Texture* presentee_ = nullptr;

  std::uint32_t accumulees_ = 0;
  std::vector<video::Rect> sales_;
  port::Instant presentation_{};
  std::uint64_t interruptions_ = 0;
  std::uint64_t presentees_ = 0;
  std::int64_t cpuUs_ = 0;
};

}  // namespace capture_script
