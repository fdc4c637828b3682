// Formats taken from outside (a message text passed as %s) must never break
// the line layout: one stamp, the bytes as given, CR LF.
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/journal_agent.h"

namespace {
std::string composer(const char* fmt, ...) ORVANE_FORMAT_PRINTF(1, 2);
std::string composer(const char* fmt, ...) {
  std::va_list a;
  va_start(a, fmt);
  std::string r = journal_agent::composerLigne({2026, 1, 2, 3, 4, 5}, fmt, a);
  va_end(a);
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string texte(reinterpret_cast<const char*>(data), size);
  const std::string ligne = composer("%s", texte.c_str());
  const std::size_t attendu = 20 + std::strlen(texte.c_str()) + 2;
  if (ligne.size() != attendu || ligne.compare(ligne.size() - 2, 2, "\r\n") != 0) __builtin_trap();
  return 0;
}
