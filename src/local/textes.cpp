#include "local/textes.h"

namespace textes {
namespace detail {

// Never destroyed: the detached icon and masking threads copy the texts
// and may still do so while the process runs its static destructors.
Textes& courants() {
  static Textes* t = new Textes;
  return *t;
}

std::mutex& verrou() {
  static std::mutex* m = new std::mutex;
  return *m;
}

bool acceptable(const std::u16string& propose) {
  if (propose.empty() || propose.size() > kLongueurMax) return false;
  for (char16_t c : propose)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  return true;
}

void garder(std::u16string& courant, const std::u16string& propose, bool& change) {
  if (!acceptable(propose) || propose == courant) return;
  courant = propose;
  change = true;
}

}  // namespace detail

Textes copie() {
  std::lock_guard<std::mutex> l(detail::verrou());
  return detail::courants();
}

bool remplacer(const Propositions& p) {
  bool change = false;
  std::lock_guard<std::mutex> l(detail::verrou());
  Textes& t = detail::courants();
  detail::garder(t.infobulle, p.infobulle, change);
  detail::garder(t.prise_en_main, p.prise_en_main, change);
  detail::garder(t.ouvrir, p.ouvrir, change);
  detail::garder(t.masque_1, p.masque_1, change);
  detail::garder(t.masque_2, p.masque_2, change);
  return change;
}

}  // namespace textes
