#include "local/masquage.h"

#include <atomic>
#include <mutex>

#include "agent/journal_agent.h"
#include "local/fil_detache.h"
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

namespace {
// Never destroyed, like the thread it starts.
std::mutex& verrouDemarrage() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::atomic<bool> g_demarre{false};
}  // namespace

void souhaiter(bool v) {
  const bool avant = fil::voulu().exchange(v);
  if (g_demarre.load()) return;
  std::lock_guard<std::mutex> l(verrouDemarrage());
  if (g_demarre.load()) return;
  if (!v) {
    // Without a thread nobody else publishes: a refused start is over.
    fil::etat().store(kNonMasque);
    return;
  }
  // A thread the system refuses leaves the screen visible and is reported
  // like any other refusal, kept while masking stays wished; the next rise
  // of the wish tries again.
  if (avant && fil::etat().load() == kRefuse) return;
  if (local_fil::demarrerDetache(fil::boucle, "masquage"))
    g_demarre.store(true);
  else
    fil::etat().store(kRefuse);
}

namespace fil {
void preparerAvecReprise(const std::function<bool(bool premiere)>& preparer,
                         const std::function<void()>& attendre) {
  bool premiere = true;
  for (;;) {
    if (preparer(premiere)) {
      if (!premiere) agentLog("masquage: fenetres pretes \xE2\x80\x94 masquage de nouveau disponible");
      return;
    }
    premiere = false;
    for (int i = 0; i < kAttentesEntreEssais; ++i) {
      etat().store(voulu().load() ? kRefuse : kNonMasque);
      attendre();
    }
  }
}
}  // namespace fil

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
