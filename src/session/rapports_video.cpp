#include "session/rapports_video.h"

#include <algorithm>
#include <cstdio>

namespace rapports_video {

void Temps::compter(std::int64_t maintenant, std::int32_t kbps, std::int32_t ips) {
  if (!demarre) {
    demarre = true;
    derniereMs = maintenant;
    return;
  }
  const std::int64_t dt = std::max<std::int64_t>(maintenant - derniereMs, 0);
  derniereMs = maintenant;
  kbpsMs += static_cast<std::int64_t>(kbps) * dt;
  ipsMs += static_cast<std::int64_t>(ips) * dt;
  if (dt > 0) {
    if (ips >= 60) a60Ms += dt;
    if (demarrage60) demarrageMs += dt;
  }
}

void Temps::reprendreApresPause(std::int64_t maintenant) {
  derniereMs = maintenant;
  demarre = true;
}

void Temps::remettreAZero() {
  kbpsMs = 0;
  ipsMs = 0;
  a60Ms = 0;
  demarrageMs = 0;
}

Verdict juger(const Periode& p) {
  if (p.limiteReseau) return Verdict::reseau;
  if (p.limitePc) return Verdict::pcNeTientPas;
  if (p.limiteTelephone) return Verdict::telephoneNeTientPas;
  const std::uint64_t attendues = static_cast<std::uint64_t>(std::max<std::int64_t>(p.ipsMs, 0) + 500) / 1000;
  if (p.images * 100 >= attendues * 90) return Verdict::tenue;
  const auto duree = static_cast<std::uint64_t>(std::max<std::int64_t>(p.dureeMs, 0));
  if (p.misesAJourRetenues > 0 && duree <= p.misesAJourRetenues * 1000)
    return p.sortiesEnRetard > 0 ? Verdict::encodeurEnRetard : Verdict::captureEnRetard;
  if (duree > p.tramesChangees * 1000) return Verdict::ecranImmobile;
  if (p.sortiesEnRetard > 0) return Verdict::encodeurEnRetard;
  return (p.images + p.creneauxVides) * 100 < attendues * 90 ? Verdict::creneauxPerdus
                                                              : Verdict::limiteeParLEcran;
}

std::string texteVerdict(Verdict v, std::uint64_t retards) {
  switch (v) {
    case Verdict::tenue: return "tenue";
    case Verdict::ecranImmobile: return "ecran immobile";
    case Verdict::limiteeParLEcran: return "limitee par l'ecran";
    case Verdict::pcNeTientPas: return "le PC ne tient pas";
    case Verdict::telephoneNeTientPas: return "le telephone ne tient pas";
    case Verdict::reseau: return "le reseau";
    case Verdict::encodeurEnRetard: {
      char t[64];
      std::snprintf(t, sizeof t, "%s : %lld", "encodeur en retard",
                    static_cast<long long>(retards));
      return t;
    }
    case Verdict::creneauxPerdus: return "creneaux perdus sans cause mesuree";
    case Verdict::captureEnRetard: return "la capture n'a pas suivi l'ecran";
  }
  return "?";
}

void ajouter(Detail& d, const Ajout& a) {
  if (a.dureeMs < 0) return;
  const auto duree = static_cast<std::uint64_t>(a.dureeMs);
  if (d[detail::kMesure] + duree > 0xFFFFFFFFull) return;
  const auto ms = static_cast<std::uint32_t>(duree);
  auto borne = [&](std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, a.dureeMs));
  };
  d[detail::kMesure] += ms;
  switch (a.verdict) {
    case Verdict::tenue: d[detail::kTenue] += ms; break;
    case Verdict::ecranImmobile: d[detail::kImmobile] += ms; break;
    case Verdict::limiteeParLEcran: d[detail::kContenu] += ms; break;
    case Verdict::pcNeTientPas:
    case Verdict::encodeurEnRetard:
    case Verdict::creneauxPerdus:
    case Verdict::captureEnRetard: d[detail::kPc] += ms; break;
    case Verdict::telephoneNeTientPas: d[detail::kTelephone] += ms; break;
    case Verdict::reseau: d[detail::kReseau] += ms; break;
  }
  d[detail::kA60] += borne(a.a60Ms);
  if (a.chaineLogicielle) d[detail::kProcesseur] += ms;
  if (a.reduitParLePalier) d[detail::kReduit] += ms;
  d[detail::kDemarrage] += borne(a.demarrageMs);
  d[detail::kImage] = a.derniereImage;
}

std::string ligneDetail(std::uint64_t session, const Detail& d, std::uint64_t images,
                        std::uint64_t octets, std::uint64_t reemis) {
  char t[512];
  std::snprintf(t, sizeof t,
                "session %016llx: detail: mesure %u ms, tenue %u, immobile %u, contenu %u, pc %u, "
                "telephone %u, reseau %u, a60 %u, processeur %u, reduit %u, demarrage %u, image "
                "%u, images %llu, octets %llu, reemis %llu",
                static_cast<unsigned long long>(session), d[detail::kMesure], d[detail::kTenue],
                d[detail::kImmobile], d[detail::kContenu], d[detail::kPc], d[detail::kTelephone],
                d[detail::kReseau], d[detail::kA60], d[detail::kProcesseur], d[detail::kReduit],
                d[detail::kDemarrage], d[detail::kImage], static_cast<unsigned long long>(images),
                static_cast<unsigned long long>(octets), static_cast<unsigned long long>(reemis));
  return t;
}

std::string ligneFinEmission(std::uint32_t clesNonRemises, std::int64_t plafondDepart) {
  char plafond[32] = "aucune";
  if (plafondDepart > 0)
    std::snprintf(plafond, sizeof plafond, "%lld kbit/s",
                  static_cast<long long>(plafondDepart / 125));
  char t[160];
  std::snprintf(t, sizeof t,
                "emission video: fin de session — %u image(s) cle(s) non remise(s) au telephone, "
                "plafond de depart %s",
                clesNonRemises, plafond);
  return t;
}

}  // namespace rapports_video
