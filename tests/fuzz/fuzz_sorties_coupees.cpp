// sorties-coupees.txt may have been left by any earlier agent, cut short by a
// crash or edited by hand: any bytes give a list of non-empty ids without a
// line feed, and a rewrite reads back the same (less one trailing CR per id).
#include <cstdint>
#include <string>

#include "sound/coupure_son.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string octets(reinterpret_cast<const char*>(data), size);
  const audio::Ids ids = audio::deserialiser(octets);
  for (const std::wstring& id : ids) {
    if (id.empty() || id.find(L'\n') != std::wstring::npos) __builtin_trap();
  }
  const std::string reecrit = audio::serialiser(ids);
  if (reecrit.size() % 2 != 0) __builtin_trap();
  // Reading drops one CR at the end of each line, and nothing else changes.
  audio::Ids attendus;
  for (std::wstring id : ids) {
    if (!id.empty() && id.back() == L'\r') id.pop_back();
    if (!id.empty()) attendus.push_back(id);
  }
  if (audio::deserialiser(reecrit) != attendus) __builtin_trap();
  return 0;
}
