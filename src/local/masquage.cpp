#include "local/masquage.h"

#include <mutex>
#include <thread>

#include "local/masquage_fil.h"

namespace masquage {

namespace fil {
std::atomic<bool>& voulu() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<Etat>& etat() {
  static std::atomic<Etat> e{kNonMasque};
  return e;
}
}  // namespace fil

void souhaiter(bool v) {
  static std::once_flag demarrage;
  fil::voulu().exchange(v);
  if (v) std::call_once(demarrage, [] { std::thread(fil::boucle).detach(); });
}

Etat etatCourant() { return fil::etat().load(); }

Cadre centrer(const Cadre& ecran, std::int32_t largeur, std::int32_t hauteur) {
  const std::int64_t l = ecran.droite - static_cast<std::int64_t>(ecran.gauche);
  const std::int64_t h = ecran.bas - static_cast<std::int64_t>(ecran.haut);
  const std::int64_t w = largeur < 0 ? 0 : (largeur > l ? l : largeur);
  const std::int64_t v = hauteur < 0 ? 0 : (hauteur > h ? h : hauteur);
  Cadre c;
  c.gauche = static_cast<std::int32_t>(ecran.gauche + (l - w) / 2);
  c.haut = static_cast<std::int32_t>(ecran.haut + (h - v) / 2);
  c.droite = static_cast<std::int32_t>(c.gauche + w);
  c.bas = static_cast<std::int32_t>(c.haut + v);
  return c;
}

}  // namespace masquage
