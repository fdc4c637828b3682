// The relay's HTTP reply, as received: whatever bytes came must give a body
// that is the tail of the reply, a status of 0 or 100-999, and `ok` only
// for a 2xx status line.
#include <cstdint>
#include <string>

#include "network/http_relai.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reponse(reinterpret_cast<const char*>(data), size);
  bool ok = false;
  int status = -1;
  const std::string corps = agent::http::lireReponse(reponse, ok, &status);
  if (status != 0 && (status < 100 || status > 999)) __builtin_trap();
  if (corps.size() > reponse.size()) __builtin_trap();
  if (!corps.empty() && reponse.compare(reponse.size() - corps.size(), corps.size(), corps) != 0) __builtin_trap();
  if (ok && reponse.find(" 2") != 8) __builtin_trap();
  if (ok && reponse.find("\r\n\r\n") == std::string::npos) __builtin_trap();
  return 0;
}
