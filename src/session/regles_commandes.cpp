/*
 * Decides which phone messages to apply or hold back, how to treat STUN messages and when periodic
 * messages are due. The aEnvoyer methods only answer; the caller must call envoye after sending,
 * or the same message stays due. The window checks instead record their round themselves when they
 * return true.
 */
#include "session/regles_commandes.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "session/messages_commande.h"

namespace commandes {

bool Doublons::admettre(std::uint32_t n) {
  // Below the floor a number is refused even if it was never seen, since pruning has forgotten
  // which ones were.
  if (n < plancher_) return false;
  if (!vus_.insert(n).second) return false;
  if (vus_.size() > kTailleMax) {
    // Avoids unsigned wrap for small numbers. After 0 to 511, admitting 512 makes 513 entries: the
    // floor becomes 256, 0 to 255 are erased and 257 remain.
    const std::uint32_t candidat = n < kRecul ? 0 : n - kRecul;
    plancher_ = std::max(plancher_, candidat);
    for (auto it = vus_.begin(); it != vus_.end();) {
      if (*it < plancher_) {
        it = vus_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return true;
}

Retenue retenue(std::uint8_t nature, bool pause) {
  // Kind 7 has no effect either way; it passes like the reports.
  if (!pause || nature == commande::nature::kStatut || commande::traiteePendantPause(nature))
    return Retenue::passe;
  switch (nature) {
    case commande::nature::kTouche:
    case commande::nature::kCombinaison:
    case commande::nature::kCaractere:
    case commande::nature::kCaractereCombinaison:
      return Retenue::touches;
    case commande::nature::kFenetrePointeur:
      return Retenue::fenetre;
    case commande::nature::kManette:
      return Retenue::manette;
    default:
      return Retenue::autre;
  }
}

bool Fenetres::stunDu(std::int64_t maintenantNs, bool stunActif) {
  // The window is tested before the cadence, so a call outside it does not use up a round. Exactly
  // 2000 ms after the start is still inside.
  if (!stunActif || maintenantNs - debut_ > kStunNs) return false;
  return stun_.tenter(maintenantNs);
}

bool Fenetres::percementDu(std::int64_t maintenantNs, bool arme) {
  if (!arme || maintenantNs - debut_ > kPercementNs) return false;
  return percement_.tenter(maintenantNs);
}

SuiteStun suiteStun(const MessageStun& m, bool percementOuvert, bool stunActif) {
  // A request is settled here whatever the other flags say.
  if (m.requete) return percementOuvert ? SuiteStun::repondre : SuiteStun::ignorer;
  if (m.succes && stunActif && m.notreTransaction && m.depuisLeServeur)
    return SuiteStun::lireAdresse;
  return SuiteStun::ignorer;
}

bool copieParLeRelais(bool destinationEstLeRelais, std::int64_t dernierSigneMs,
                      std::int64_t maintenantMs) {
  // A negative dernierSigneMs gives no copy. A silence of 2999 ms is not enough; 3000 is.
  return !destinationEstLeRelais && dernierSigneMs >= 0 && maintenantMs - dernierSigneMs > 2999;
}

bool EnvoiForme::aEnvoyer(std::uint8_t forme, std::int64_t maintenantMs) const {
  if (!deja_) return true;
  const std::int64_t age = maintenantMs - dernierMs_;
  // The spacing holds back changes too: a new shape after 10 ms waits until the age reaches 17 ms.
  // The comparison is with the last shape sent, so one that has changed back by then is not sent
  // as a change.
  return age > 16 && (forme != forme_ || age > 500);
}

void EnvoiForme::envoye(std::uint8_t forme, std::int64_t maintenantMs) {
  deja_ = true;
  forme_ = forme;
  dernierMs_ = maintenantMs;
}

bool EnvoiPointeur::aEnvoyer(const Corps& corps, bool force, std::int64_t maintenantMs) const {
  // Unlike the shape, a changed body has no minimum spacing.
  return !deja_ || force || corps != corps_ || maintenantMs - dernierMs_ > 500;
}

void EnvoiPointeur::envoye(const Corps& corps, std::int64_t maintenantMs) {
  deja_ = true;
  corps_ = corps;
  dernierMs_ = maintenantMs;
}

bool EnvoiLettres::aEnvoyer(const Lettres& l, std::int64_t maintenantMs) const {
  return !deja_ || l != lettres_ || maintenantMs - dernierMs_ > 2000;
}

void EnvoiLettres::envoye(const Lettres& l, std::int64_t maintenantMs) {
  deja_ = true;
  lettres_ = l;
  dernierMs_ = maintenantMs;
  ++envoyes_;
}

bool LigneCommandes::vide() const {
  // Covers every field of the struct; a new counter must be added here, or a line where only it
  // moved would count as empty.
  return std::all_of(natures.begin(), natures.end(), [](std::uint64_t n) { return n == 0; }) &&
         fenetresRefusees == 0 && recusDeuxFois == 0 && jamaisRecus == 0 && !touchesInjectees &&
         retenusPointeur == 0 && !touchesRetenues && retenusManette == 0 && retenusAutres == 0;
}

std::string LigneCommandes::texte() const {
  char t[768];
  // %llu needs unsigned long long, which std::uint64_t is not on every platform.
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  // Arguments must follow the order of the format. snprintf cuts the text to fit the buffer,
  // terminator included.
  std::snprintf(
      t, sizeof t,
      "commandes 5 s : pointeur %llu relatif(s), %llu position(s), %llu clic(s), %llu "
      "double(s)-clic(s), %llu appui(s), %llu relache(s), %llu appui(s) ici, %llu relache(s) ici, "
      "%llu clic(s) ici, %llu double(s)-clic(s) ici, %llu fenetre(s) refusee(s) ; %llu recu(s) une "
      "seconde fois, %llu numero(s) jamais recu(s) avant un plus recent ; touches injectees %s ; "
      "ecartes, main retenue : pointeur %llu, touches %s, manette %llu, autres %llu",
      u(natures[0]), u(natures[1]), u(natures[2]), u(natures[3]), u(natures[4]), u(natures[5]),
      u(natures[6]), u(natures[7]), u(natures[8]), u(natures[9]), u(fenetresRefusees),
      u(recusDeuxFois), u(jamaisRecus), touchesInjectees ? "oui" : "non", u(retenusPointeur),
      touchesRetenues ? "oui" : "non", u(retenusManette), u(retenusAutres));
  return t;
}

}  // namespace commandes
