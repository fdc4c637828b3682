/*
 * Pure list work on endpoint ids, with no access to devices or disk. serialiser and deserialiser
 * turn a list into file bytes and back, while the other list functions compare recorded or already
 * seen ids with the outputs present now. Results keep the order of the list they are drawn from;
 * lookups are linear and match ids exactly.
 */
#include "sound/coupure_son.h"

#include <algorithm>

namespace audio {

namespace {

bool contient(const Ids& ids, const std::wstring& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void ajouterUnite(std::string& o, std::uint32_t u) {
  o.push_back(static_cast<char>(u & 0xFF));
  o.push_back(static_cast<char>((u >> 8) & 0xFF));
}

// wchar_t is UTF-16 on Windows and UTF-32 on Linux; the file is UTF-16 on both.
void ajouterUtf16(std::string& o, const std::wstring& s) {
  for (const wchar_t c : s) {
    const std::uint32_t v = static_cast<std::uint32_t>(c);
    // Above 0xFFFF a 32-bit wchar_t is split into a surrogate pair: 0x1F600 leaves 0xF600, hence
    // 0xD83D then 0xDE00.
    if (sizeof(wchar_t) > 2 && v > 0xFFFF && v <= 0x10FFFF) {
      ajouterUnite(o, 0xD800 + ((v - 0x10000) >> 10));
      ajouterUnite(o, 0xDC00 + ((v - 0x10000) & 0x3FF));
    } else {
      ajouterUnite(o, v & 0xFFFF);
    }
  }
}

const EtatSortie* trouver(const std::vector<EtatSortie>& etats, const std::wstring& id) {
  for (const EtatSortie& e : etats)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace

std::string serialiser(const Ids& ids) {
  std::string o;
  for (const std::wstring& id : ids) {
    // An id holding a line feed would come back as two ids.
    if (id.empty() || id.find(L'\n') != std::wstring::npos) continue;
    ajouterUtf16(o, id);
    ajouterUnite(o, L'\n');
  }
  return o;
}

Ids deserialiser(const std::string& octets) {
  Ids ids;
  std::wstring ligne;
  auto finir = [&] {
    if (!ligne.empty() && ligne.back() == L'\r') ligne.pop_back();
    if (!ligne.empty()) ids.push_back(ligne);
    ligne.clear();
  };
  const std::size_t n = octets.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = static_cast<std::uint8_t>(octets[2 * i]) |
                      (static_cast<std::uint32_t>(static_cast<std::uint8_t>(octets[2 * i + 1])) << 8);
    if (u == L'\n') {
      finir();
      continue;
    }
    // Joins a surrogate pair when wchar_t is wider than 16 bits: 0xD83D and 0xDE00 make 0x1F600. A
    // lone surrogate is kept as it is, and the i + 1 < n test keeps the look-ahead inside the
    // bytes.
    if (sizeof(wchar_t) > 2 && u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      const std::uint32_t b = static_cast<std::uint8_t>(octets[2 * i + 2]) |
                              (static_cast<std::uint32_t>(static_cast<std::uint8_t>(octets[2 * i + 3])) << 8);
      if (b >= 0xDC00 && b < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (b - 0xDC00);
        ++i;
      }
    }
    ligne.push_back(static_cast<wchar_t>(u));
  }
  // Takes in a last line that has no line feed; after a final LF it adds nothing.
  finir();
  return ids;
}

Ids fusionner(const Ids& a, const Ids& b) {
  Ids r;
  for (const Ids* l : {&a, &b})
    for (const std::wstring& id : *l)
      if (!id.empty() && !contient(r, id)) r.push_back(id);
  return r;
}

Ids sortiesACouper(const std::vector<EtatSortie>& etats) {
  Ids r;
  for (const EtatSortie& e : etats)
    if (!e.id.empty() && !e.muet) r.push_back(e.id);
  return r;
}

// `vues` is what stops an output from being muted again after the user has turned it back on.
Ids nouvellesACouper(const std::vector<EtatSortie>& etats, const Ids& vues) {
  Ids r;
  for (const EtatSortie& e : etats)
    if (!e.id.empty() && !e.muet && !contient(vues, e.id)) r.push_back(e.id);
  return r;
}

Ids sortiesARendre(const Ids& retenues, const std::vector<EtatSortie>& etats) {
  Ids r;
  for (const std::wstring& id : retenues) {
    const EtatSortie* e = trouver(etats, id);
    // An output that is present but already unmuted needs nothing, and an absent one is left to
    // sortiesAbsentes.
    if (e && e->muet) r.push_back(id);
  }
  return r;
}

Ids sortiesAbsentes(const Ids& retenues, const std::vector<EtatSortie>& etats) {
  Ids r;
  for (const std::wstring& id : retenues)
    if (!id.empty() && !trouver(etats, id)) r.push_back(id);
  return r;
}

std::uint8_t etatAnnonce(bool actif, bool toutesCoupees) {
  if (!actif) return 0;
  return toutesCoupees ? 1 : 2;
}

}  // namespace audio
