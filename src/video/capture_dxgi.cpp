#include "video/capture_dxgi.h"

namespace video {

std::uint64_t qpcEnMicrosecondes(std::int64_t ticks, std::int64_t frequence) {
  if (ticks < 1 || frequence < 1) return 0;
  const std::uint64_t t = static_cast<std::uint64_t>(ticks);
  const std::uint64_t f = static_cast<std::uint64_t>(frequence);
  const std::uint64_t q = t / f;
  const std::uint64_t r = t % f;
  // r < f <= 2^63, so r * 1e6 could still overflow for absurd frequencies;
  // split the remainder's product the same way.
  if (r <= UINT64_MAX / 1000000u) return q * 1000000u + r * 1000000u / f;
  return q * 1000000u + static_cast<std::uint64_t>(static_cast<unsigned __int128>(r) * 1000000u / f);
}

bool positionCurseur(Point ecran, Point pointChaud, const Rect& bureau, std::int32_t largeur,
                     std::int32_t hauteur, Point& position) {
  // 64-bit intermediates: screen coordinates, desktop origin and hotspot are
  // each 32-bit and their difference may not fit.
  const std::int64_t x = std::int64_t{ecran.x} - bureau.left - pointChaud.x;
  const std::int64_t y = std::int64_t{ecran.y} - bureau.top - pointChaud.y;
  if (x < -128 || x > largeur || y < -128 || y > hauteur) return false;
  position = Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  return true;
}

}  // namespace video

const char* DxgiCapture::nomIssue(Issue i) {
  switch (i) {
    case Issue::image: return "image";
    case Issue::attente: return "attente";
    case Issue::accesPerdu: return "acces perdu";
    case Issue::erreur: return "erreur";
  }
  return "inconnue";
}

bool DxgiCapture::echecInit(std::int32_t code) {
  derniereErreur = code;
  issue = Issue::erreur;
  return false;
}
