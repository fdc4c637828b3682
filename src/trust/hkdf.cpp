#include "trust/hkdf.h"

#include <cstring>

#include "port/primitives.h"

namespace crypto {

bool hkdf_sha256(std::uint8_t* out, std::size_t n, const std::uint8_t* sel, std::size_t selLen,
                 const std::uint8_t* ikm, std::size_t ikmLen, const std::uint8_t* info,
                 std::size_t infoLen) {
  if (n > 255 * 32) {
    if (n > 0) wipe(out, n);
    return false;
  }
  std::uint8_t prk[32], t[32];
  {
    HmacSha256 extraction(sel, selLen);
    extraction.ajouter(ikm, ikmLen);
    extraction.terminer(prk);
  }
  // Every block of the expansion is keyed by the same PRK: its pads are
  // hashed once and each block starts from a copy.
  const HmacSha256 cle(prk, sizeof prk);
  std::size_t fait = 0;
  for (std::uint8_t i = 1; fait < n; ++i) {
    HmacSha256 bloc = cle;
    if (i > 1) bloc.ajouter(t, sizeof t);
    bloc.ajouter(info, infoLen);
    bloc.ajouter(&i, 1);
    bloc.terminer(t);
    const std::size_t m = n - fait < sizeof t ? n - fait : sizeof t;
    std::memcpy(out + fait, t, m);
    fait += m;
  }
  wipe(prk, sizeof prk);
  wipe(t, sizeof t);
  return true;
}

}  // namespace crypto
