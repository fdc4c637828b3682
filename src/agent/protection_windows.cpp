/*
 * Seals and opens byte buffers through DPAPI, without any prompt. Both directions empty the output
 * first, refuse a length that does not fit a DWORD, and copy the result out of a TamponDpapi,
 * whose destructor cleans up on each return path.
 */
#include <windows.h>
#include <dpapi.h>

#include <limits>

#include "port/primitives.h"
#include "agent/protection.h"

namespace protection {
namespace {

// DPAPI hands back a LocalAlloc'd buffer; it is wiped before release because
// it may hold a plaintext secret.
struct TamponDpapi {
  DATA_BLOB b{0, nullptr};
  ~TamponDpapi() {
    if (b.pbData) {
      crypto::wipe(b.pbData, b.cbData);
      LocalFree(b.pbData);
    }
  }
};

bool copier(const TamponDpapi& t, std::vector<std::uint8_t>& sortie) {
  // A null pointer with a nonzero length would make the range below invalid; null with zero length
  // gives an empty vector.
  if (!t.b.pbData && t.b.cbData != 0) return false;
  sortie.assign(t.b.pbData, t.b.pbData + t.b.cbData);
  return true;
}

}  // namespace

bool proteger(const std::uint8_t* clair, std::size_t n, const char16_t* description,
              std::vector<std::uint8_t>& blob) {
  blob.clear();
  if (n > std::numeric_limits<DWORD>::max()) return false;
  // The cast of the description to LPCWSTR below relies on both character types having the same
  // size.
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  // DATA_BLOB has no const pointer, hence the cast; DPAPI only reads this input.
  DATA_BLOB entree{static_cast<DWORD>(n), const_cast<BYTE*>(clair)};
  TamponDpapi sortie;
  if (!CryptProtectData(&entree, reinterpret_cast<LPCWSTR>(description), nullptr, nullptr,
                        nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sortie.b))
    return false;
  return copier(sortie, blob);
}

bool deproteger(const std::uint8_t* blob, std::size_t n, std::vector<std::uint8_t>& clair) {
  clair.clear();
  if (n == 0 || n > std::numeric_limits<DWORD>::max()) return false;
  DATA_BLOB entree{static_cast<DWORD>(n), const_cast<BYTE*>(blob)};
  TamponDpapi sortie;
  if (!CryptUnprotectData(&entree, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &sortie.b))
    return false;
  return copier(sortie, clair);
}

}  // namespace protection
