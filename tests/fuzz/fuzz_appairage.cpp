// libFuzzer target for the parsers that read what the local client and the
// phone send during pairing: the JSON field reader and unescaper, the UTF-8
// checks and conversions, hex decoding and the phone card. Built and run by
// tools/fuzz/fuzz.sh. The first byte picks the parser; the rest is the input
// (capped at 4 KiB).
//
// Besides the sanitizers' findings it checks two properties: an escaped text
// is always well-formed UTF-8 without raw control characters, and reading it
// back through a JSON object gives the original text when that was UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "port/json.h"
#include "local/texte.h"
#include "trust/rendezvous.h"

namespace {
void exiger(bool c) {
  if (!c) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4097) return 0;
  const std::string_view s(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      const std::size_t nul = s.find('\0');
      const std::string_view ligne = s.substr(0, nul);
      const std::string_view cle = nul == std::string_view::npos ? "op" : s.substr(nul + 1);
      const std::string brut = json::jsonField(ligne, cle);
      exiger(brut.size() <= ligne.size());
      (void)json::jsonUnescape(brut);
      break;
    }
    case 1:
      (void)json::jsonUnescape(s);
      break;
    case 2: {
      const std::string e = json::echapper(s);
      for (char c : e) exiger(static_cast<unsigned char>(c) >= 0x20);
      exiger(e.empty() || !texte::texteDuPoste(e).empty());
      if (s.empty() || !texte::texteDuPoste(s).empty()) {
        const std::string objet = "{\"k\":\"" + e + "\",\"op\":1}";
        exiger(json::jsonUnescape(json::jsonField(objet, "k")) == s);
      }
      break;
    }
    case 3: {
      const std::u16string u = texte::texteDuPoste(s);
      // Strict UTF-8 minus the controls is a subset of what converts.
      if (!s.empty() && appairage::RendezVousPC::libelle_sain(s)) exiger(!u.empty());
      break;
    }
    case 4: {
      const auto o = texte::fromHex(s);
      if (o) exiger(texte::toHex(*o).size() == s.size());
      (void)texte::nomCourtDeCle(s);
      break;
    }
    default: {
      appairage::CleAcceptee out;
      const std::vector<std::uint8_t> carte(s.begin(), s.end());
      if (appairage::RendezVousPC::lire_carte(carte, out))
        exiger(out.cle.size() == 32 && carte.size() == 36 + out.libelle.size());
      break;
    }
  }
  return 0;
}
