// The pin file may hold anything: the pinned text found is empty or one
// line's value beginning with "sha256//".
#include <cstdint>
#include <string>

#include "network/tls_relai.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string contenu(reinterpret_cast<const char*>(data), size);
  const std::string pin = agent::tls::empreinteDuFichier(contenu);
  if (pin.empty()) return 0;
  if (pin.rfind("sha256//", 0) != 0 || pin.find('\n') != std::string::npos) __builtin_trap();
  if (pin.back() == ' ' || pin.back() == '\r') __builtin_trap();
  if (contenu.find("empreinte=" + pin) == std::string::npos) __builtin_trap();
  return 0;
}
