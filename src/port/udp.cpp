/*
 * Reads a dotted IPv4 address strictly from left to right into a host-order number.
 */
#include "port/udp.h"

namespace port {

std::optional<std::uint32_t> lireIpv4(std::string_view texte) {
  std::uint32_t resultat = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= texte.size() || texte[i] != '.') return std::nullopt;
      ++i;
    }
    std::uint32_t valeur = 0;
    std::size_t chiffres = 0;
    while (i < texte.size() && texte[i] >= '0' && texte[i] <= '9') {
      valeur = valeur * 10 + static_cast<std::uint32_t>(texte[i] - '0');
      ++i;
      // Checked at each digit, so valeur cannot overflow; leading zeros are accepted and 010 reads
      // as 10.
      if (++chiffres > 3 || valeur > 255) return std::nullopt;
    }
    if (chiffres == 0) return std::nullopt;
    resultat = (resultat << 8) | valeur;
  }
  if (i != texte.size()) return std::nullopt;
  return resultat;
}

}  // namespace port
