#include "local/masquage_decisions.h"

#include <array>
#include <utility>

namespace masquage {

Consigne consigneDuRapport(std::uint8_t bit) { return static_cast<Consigne>(2 - (bit & 1)); }

bool doitMasquer(bool actif, Consigne consigne, std::int64_t dernierSigne, std::int64_t maintenant) {
  return consigne != kLaisserVisible && telephonePresent(actif, dernierSigne, maintenant);
}

Etat Masque::appliquer(bool voulu) {
  if (!voulu) {
    if (fenetre_) {
      plateforme_->cacher();
      plateforme_->detruire();
      fenetre_ = false;
    }
    etat_ = kNonMasque;
    return etat_;
  }
  if (etat_ != kNonMasque) return etat_;
  if (!plateforme_->systemeSaitExclure() || !plateforme_->creer()) {
    etat_ = kRefuse;
    return etat_;
  }
  fenetre_ = true;
  if (!plateforme_->exclureDeLaCapture() || !plateforme_->exclusionConfirmee()) {
    plateforme_->detruire();
    fenetre_ = false;
    etat_ = kRefuse;
    return etat_;
  }
  (void)plateforme_->exclureDesApercus();
  (void)plateforme_->montrer();
  if (!plateforme_->transparenceConfirmee()) {
    plateforme_->cacher();
    plateforme_->detruire();
    fenetre_ = false;
    etat_ = kRefuse;
    return etat_;
  }
  etat_ = kMasque;
  return etat_;
}

bool menace(Evenement evenement, std::int32_t idObjet, std::int32_t idEnfant, bool estRacine,
            std::uint32_t styleEtendu, bool memeProcessus) {
  if (memeProcessus) return false;
  if (evenement == kPremierPlanChange) return true;
  if (evenement == kObjetMontre)
    return idObjet == 0 && idEnfant == 0 && estRacine && (styleEtendu & kStyleTopmost) != 0;
  return false;
}

int surface(Evenement evenement, std::string_view classe) {
  static constexpr std::array<std::pair<std::string_view, int>, 5> kConnues{{
      {"TaskListThumbnailWnd", 1},
      {"#32768", 2},
      {"tooltips_class32", 3},
      {"Shell_TrayWnd", 4},
      {"Shell_SecondaryTrayWnd", 4},
  }};
  if (evenement == kPremierPlanChange) return 0;
  for (const auto& [nom, case_] : kConnues)
    if (nom == classe) return case_;
  return 5;
}

std::int64_t Reaffirmation::evenement(std::int64_t maintenant) {
  if (enAttente_) return -1;
  if (!faiteUneFois_) return 0;
  const std::int64_t d = maintenant - derniere_;
  if (d >= 0 && d <= 15) {
    enAttente_ = true;
    return 16 - d;
  }
  return 0;
}

void Reaffirmation::faite(std::int64_t maintenant) {
  derniere_ = maintenant;
  faiteUneFois_ = true;
  enAttente_ = false;
}

}  // namespace masquage
