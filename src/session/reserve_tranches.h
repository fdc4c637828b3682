// The store of sent fragments: a ring of the last 4096 fragments by global
// fragment number, and the last 256 images by image number mod 256. No lock
// of its own: the sender's store mutex guards it. Allocated once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "session/paquet_video.h"

namespace session {

struct TrancheGardee {
  std::uint64_t session = 0;
  std::uint32_t image = 0;
  std::uint16_t index = 0;
  std::uint8_t drapeaux = 0;
  std::uint16_t nombre = 0;
  std::uint32_t heure = 0;  // kept at 0: a resend carries its own time
  std::uint32_t marque = 0;
  std::uint16_t longueur = 0;
  std::uint8_t renvois = 0;
  std::array<std::uint8_t, paquet_video::kChargeMax> charge{};
};

struct ImageGardee {
  std::uint32_t numero = 0;
  std::uint64_t premiere = 0;  // global number of its first fragment
  std::uint16_t nombre = 0;
  std::int64_t depot = 0;          // µs
  std::int64_t dernierRenvoi = 0;  // µs, 0 = never
  std::int64_t debit = 0;          // pacing rate of its first fragment, 0 until then
  bool valide = false;
};

class ReserveTranches {
 public:
  static constexpr std::size_t kTranches = 4096;
  static constexpr std::size_t kImages = 256;

  ReserveTranches();
  ReserveTranches(const ReserveTranches&) = delete;
  ReserveTranches& operator=(const ReserveTranches&) = delete;

  // Records the image and its fragments; `taille` <= kImageMax, `e.index`
  // ignored.
  void deposer(const paquet_video::Entete& e, const std::uint8_t* octets, std::size_t taille,
               std::int64_t maintenant);

  // The record answering for image `numero`, or null when the slot holds
  // another image or was never written.
  ImageGardee* image(std::uint32_t numero);
  // Fragment `n` of that image while it is still in the ring, else null.
  TrancheGardee* tranche(const ImageGardee& image, std::uint32_t n);

  std::uint64_t compte() const { return compte_; }

 private:
  std::unique_ptr<TrancheGardee[]> tranches_;
  std::unique_ptr<ImageGardee[]> images_;
  std::uint64_t compte_ = 0;
};

}  // namespace session
