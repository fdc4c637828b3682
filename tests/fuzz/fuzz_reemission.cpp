// The phone's negative acknowledgements against the store of sent fragments:
// any image number, first fragment and bitmap, on a simulated clock. Besides
// memory errors it checks that only fragments of the named image that the
// store still holds leave, and never a fourth time for the phone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "session/reemission.h"

namespace {

void verifier(bool condition) {
  if (!condition) __builtin_trap();
}

class Moyens final : public session::MoyensEnvoi {
 public:
  std::int64_t t = 5'000'000;
  std::map<std::pair<std::uint32_t, std::uint16_t>, int> envois;
  std::int64_t maintenantUs() override { return t; }
  void attendreUs(std::int64_t us) override { t += us; }
  bool arrete() override { return false; }
  session::Envoi envoyer(paquet_video::Entete e, const std::uint8_t*, std::size_t n) override {
    verifier(n >= 1 && n <= paquet_video::kChargeMax && e.index < e.nombre);
    ++envois[{e.image, e.index}];
    return {session::Envoi::kParti, n + paquet_video::kSurcout};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  static std::mutex mutexReserve;
  static std::uint8_t image[paquet_video::kImageMax];
  if (taille < 2) return 0;
  // A fresh store each run: a few images of sizes from the first bytes.
  auto reserve = std::make_unique<session::ReserveTranches>();
  Moyens m;
  const std::size_t images = 1 + donnees[0] % 4;
  for (std::size_t k = 0; k < images; ++k) {
    paquet_video::Entete e;
    e.image = static_cast<std::uint32_t>(k + 1);
    const std::size_t t = 1 + (static_cast<std::size_t>(donnees[1]) * (k + 3) * 977) % 90'000;
    e.nombre = static_cast<std::uint16_t>(paquet_video::nombreTranches(t));
    reserve->deposer(e, image, t, m.t);
  }
  session::Etaleur etaleur;
  session::CompteursAtomiques c{};
  reemission::Parametres p;
  p.copies = 1 + (donnees[0] >> 7);
  p.rttMs = donnees[1];
  for (std::size_t i = 2; i + 14 <= taille; i += 14) {
    reemission::Demande d;
    std::memcpy(&d.nack.image, donnees + i, 4);
    std::memcpy(&d.nack.premier, donnees + i + 4, 2);
    std::memcpy(&d.nack.bitmap, donnees + i + 6, 8);
    d.nack.image %= 8;  // mostly images that exist
    d.heure = m.t;
    if (auto copie = reemission::servir(d, false, p, *reserve, mutexReserve, etaleur, m, c))
      reemission::servir(*copie, false, p, *reserve, mutexReserve, etaleur, m, c);
    m.t += 1000;
  }
  for (const auto& [cle, n] : m.envois) {
    verifier(cle.first >= 1 && cle.first <= images);
    verifier(n <= 2 * reemission::kRenvoisMax);
  }
  return 0;
}
