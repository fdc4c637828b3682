/*
 * Cuts an image into consecutive fragments in one ring and records where its run starts, so a
 * lookup finds the image first and then a fragment by offset; overwritten entries are recognised
 * by their numbers, not erased.
 */
#include "session/reserve_tranches.h"

#include <algorithm>
#include <cstring>

namespace session {

ReserveTranches::ReserveTranches()
    : tranches_(new TrancheGardee[kTranches]()), images_(new ImageGardee[kImages]()) {}

void ReserveTranches::deposer(const paquet_video::Entete& e, const std::uint8_t* octets,
                              std::size_t taille, std::int64_t maintenant) {
  ImageGardee& im = images_[e.image % kImages];
  im.numero = e.image;
  im.premiere = compte_;
  im.nombre = e.nombre;
  im.depot = maintenant;
  im.dernierRenvoi = 0;
  im.debit = 0;
  im.valide = true;
  std::size_t fait = 0;
  for (std::uint32_t i = 0; i < e.nombre; ++i) {
    TrancheGardee& t = tranches_[compte_ % kTranches];
    // The last fragment takes what remains; once the bytes run out, a further one gets length 0.
    const std::size_t n = std::min(taille - fait, paquet_video::kChargeMax);
    t.session = e.session;
    t.image = e.image;
    t.index = static_cast<std::uint16_t>(i);
    t.drapeaux = e.drapeaux;
    t.nombre = e.nombre;
    t.heure = 0;
    t.marque = e.marque;
    t.longueur = static_cast<std::uint16_t>(n);
    t.renvois = 0;
    std::memcpy(t.charge.data(), octets + fait, n);
    fait += n;
    ++compte_;
  }
}

ImageGardee* ReserveTranches::image(std::uint32_t numero) {
  ImageGardee& im = images_[numero % kImages];
  return im.valide && im.numero == numero ? &im : nullptr;
}

TrancheGardee* ReserveTranches::tranche(const ImageGardee& image, std::uint32_t n) {
  if (n >= image.nombre) return nullptr;
  const std::uint64_t g = image.premiere + n;
  // With compte_ at 5000, fragments 904 to 4999 are still held: 903 is 4097 back, so overwritten.
  // Testing g first keeps the unsigned subtraction from wrapping.
  if (g >= compte_ || compte_ - g > kTranches) return nullptr;
  return &tranches_[g % kTranches];
}

}  // namespace session
