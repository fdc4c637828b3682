#include "local/presence.h"

namespace presence {

std::u16string couper(std::u16string texte, std::size_t max) {
  if (texte.size() <= max) return texte;
  std::size_t n = max;
  // Unit max - 1 being a high surrogate means its pair would be cut in two.
  if (n > 0 && texte[n - 1] >= 0xD800 && texte[n - 1] <= 0xDBFF) --n;
  texte.resize(n);
  return texte;
}

std::u16string infobulle(const textes::Textes& t, bool priseEnMain) {
  std::u16string s = t.infobulle;
  if (priseEnMain) {
    s += u'\n';
    s += t.prise_en_main;
  }
  return couper(std::move(s), kInfobulleMax);
}

}  // namespace presence
