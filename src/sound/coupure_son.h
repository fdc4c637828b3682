// The lists behind the local speaker mute: which outputs to mute, which to
// give back, and the text of sorties-coupees.txt (UTF-16LE code units, no
// byte-order mark, each endpoint id followed by one LF).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audio {

// One active output: its endpoint id and whether it is muted (false when its
// volume cannot be read).
struct EtatSortie {
  std::wstring id;
  bool muet = false;
};

using Ids = std::vector<std::wstring>;

// The file's bytes. Empty ids and ids holding a line feed are left out.
std::string serialiser(const Ids& ids);
// Whole UTF-16 code units (an odd last byte is ignored), split at LF, one CR
// at a line's end dropped, empty lines skipped, a last line without LF kept.
Ids deserialiser(const std::string& octets);
// a then b, in order, without repeats and without empty ids.
Ids fusionner(const Ids& a, const Ids& b);
// Unmuted outputs with an id.
Ids sortiesACouper(const std::vector<EtatSortie>& etats);
// The same, limited to ids not in `vues`.
Ids nouvellesACouper(const std::vector<EtatSortie>& etats, const Ids& vues);
// Recorded ids whose output is present and muted.
Ids sortiesARendre(const Ids& retenues, const std::vector<EtatSortie>& etats);
// Recorded ids whose output is not among the present ones.
Ids sortiesAbsentes(const Ids& retenues, const std::vector<EtatSortie>& etats);
// 0 inactive, 1 every output muted, 2 not all muted.
std::uint8_t etatAnnonce(bool actif, bool toutesCoupees);

}  // namespace audio
