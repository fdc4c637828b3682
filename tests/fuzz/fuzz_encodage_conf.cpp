// encodage.conf is written by whoever administers the PC: any content gives
// a trimmed setting without line break, and names at most one chain.
#include <cstdint>
#include <string_view>

#include "video/ouverture_encodeur.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view texte(reinterpret_cast<const char*>(data), size);
  const std::string reglage = ouverture::reglageDeFichier(texte);
  for (char c : reglage)
    if (c == '\n') __builtin_trap();
  if (!reglage.empty() && (reglage.front() == ' ' || reglage.back() == ' ')) __builtin_trap();
  const auto chaine = ouverture::chaineNommee(reglage);
  if (static_cast<int>(chaine) < 0 || static_cast<int>(chaine) > 3) __builtin_trap();
  return 0;
}
