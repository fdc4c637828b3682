/*
 * Runs the controller's turn under the regulation's lock at most once a second, then carries its
 * result to the rest of the loop: the log lines, the struggle marker, the number of copies per
 * resent fragment and the encoder's settings. The turn reads the copies count that exemplaires
 * left after an earlier one. appliquer then compares the decision with the bitrate and frame rate
 * held in Etat and either reconfigures the running encoder or asks the caller, through
 * Sortie::reconstruire, to reopen it.
 */
#include "session/fil_video_regulation.h"

#include <iterator>

#include "agent/journal_agent.h"
#include "session/fil_video_rapports.h"

namespace fil_video {

// The number indexes the table directly, so the order of the strings is part of the contract: 4
// gives "lien sain", and 7 or more gives "?" instead of reading past the end.
const char* texteRegle(std::uint8_t r) {
  static const char* const kNoms[] = {"aucune",
                                      "perte apres reparation",
                                      "latence au-dessus du minimum",
                                      "images de reprise non recues",
                                      "lien sain",
                                      "le PC ne tient pas",
                                      "le telephone ne tient pas"};
  return r < std::size(kNoms) ? kNoms[r] : "?";
}

ResultatTour tourDeRegulation(Etat& b, std::int64_t nonConfirmeMs, std::int64_t maintenant) {
  // The lock is held for the turn alone; the lambda returns a copy of the record, so the logging
  // and the encoder work below run without it.
  const ResultatTour t = [&] {
    Verrou l(b.s_.regulation.verrou());
    const std::int64_t ns = b.us() * 1000;
    // The time is stored before the turn runs, so the next one is due at least 1,000,000,000 ns
    // later.
    if (ns - b.s_.regulation.dernierTourNs() >= 1000000000) {
      b.s_.regulation.definirDernierTourNs(ns);
      return b.s_.regulation.unTour(nonConfirmeMs, b.copies_, b.us());
    }
    return b.s_.regulation.sansTour();
  }();
  if (!t.reel) return t;
  const auto& dc = t.decision;
  const auto& st = t.statistiques;
  if (dc.avant != dc.apres)
    agentLog("regulation: marche %d -> %d (%d lignes a %d im/s), regle \"%s\" : perte apres "
             "reparation %d/%d image(s) sur %d s (%d avec perte), perte du lien %d %%, rtt %d ms "
             "(minimum %d ms, exces %d ms), non confirme depuis %lld ms",
             dc.avant, dc.apres, dc.lignes, dc.cadence, texteRegle(dc.regle), st.perdues,
             st.images, st.secondes, st.secondesAvecPerte, st.perteLienMoyenne, st.allerRetour,
             st.allerRetourMin, st.exces, static_cast<ll>(nonConfirmeMs));
  if (t.evenementDifficulte == 1) b.peineDepuisMs_ = maintenant;
  // -1 means that no struggle is under way; event 1 stores the start time and event 2 clears it.
  if (t.evenementDifficulte == 2) b.peineDepuisMs_ = -1;
  lignesPalier(b, t);
  exemplaires(b, t);
  return t;
}

// Doubling needs a steady link: six stable turns, then an average loss of 5 % or more. It ends
// after five turns in a row with a peak loss of at most 1 %, or at once when the link turns
// unstable, since extra copies would load a link that is already queueing.
void exemplaires(Etat& b, const ResultatTour& t) {
  const auto& st = t.statistiques;
  // A negative average means no loss measure: the copies and both counters stay as they are.
  if (st.perteLienMoyenne < 0) return;
  const std::int32_t avant = b.copies_;
  const std::int32_t parSeconde = st.perteLienMax;
  const bool stable = st.exces < 20 && st.baisseMin < 20 && st.secondesAuDela25 < 2;
  if (!stable) {
    b.stables_ = 0;
    b.calmes_ = 0;
    b.copies_ = 1;
  } else {
    // A negative excess passes the stability test but does not advance the count. The sixth
    // counted turn can already raise the copies, because the test below sees the updated value.
    if (st.exces >= 0 && b.stables_ < 6) b.stables_ += 1;
    if (b.stables_ < 6) {
      b.copies_ = 1;
      b.calmes_ = 0;
    } else if (b.copies_ == 1) {
      if (st.perteLienMoyenne >= 5) b.copies_ = 2;
    } else if (parSeconde >= 0) {
      if (parSeconde <= 1) {
        if (++b.calmes_ >= 5) {
          b.copies_ = 1;
          b.calmes_ = 0;
        }
      } else {
        b.calmes_ = 0;
      }
    }
  }
  b.emetteur_.definirExemplaires(b.copies_);
  if (b.copies_ != avant)
    agentLog("renvoi: %d exemplaire(s) (perte du lien %d %% a %d %% par seconde, %d seconde(s) "
             "au-dela de 25 %%, exces %d ms, chute du minimum %d ms)",
             b.copies_, st.perteLienMoyenne, parSeconde, st.secondesAuDela25, st.exces, st.baisseMin);
}

Sortie appliquer(Etat& b, const ResultatTour& t, bool annonce, const char* finRetenue) {
  if (!t.reel && !annonce) return Sortie::rien;
  const bool hauteurChangee = t.reel && t.hauteurChangee;
  // When the height changes in the same turn, the branch below reopens the encoder, so one
  // reopening serves both.
  if (annonce && !hauteurChangee) {
    b.reconstruire(true, "format ou definition annonces par le telephone",
                 RaisonImageCle::nouvelEncodeur);
    return Sortie::reconstruire;
  }
  if (!t.reel) return Sortie::rien;
  const bool marcheChangee = t.decision.avant != t.decision.apres;
  if (hauteurChangee) {
    std::string pourquoi;
    // The first matching cause wins: a PC tier event, then a network step, then the caller's
    // finRetenue, and last the controller's bounds.
    if (t.palier.evenement == palier_pc::kAbaissee)
      pourquoi = texte("le PC ne tient pas %d images par seconde en %d lignes", t.palier.cadence,
                        t.palier.hauteur);
    else if (t.palier.evenement == palier_pc::kEssaiRate)
      pourquoi = "la definition ne soulage pas ce PC";
    else if (t.palier.evenement == palier_pc::kRelevee)
      pourquoi = "marge mesuree du PC";
    else if (marcheChangee)
      pourquoi = texteRegle(t.decision.regle);
    else if (finRetenue)
      pourquoi = finRetenue;
    else
      pourquoi = "bornes de la regulation";
    b.finRetenue_ = nullptr;
    b.reconstruire(true, texte("nouvelle definition %dp (%s)", t.hauteur, pourquoi.c_str()),
                 RaisonImageCle::nouvelleDefinition);
    return Sortie::reconstruire;
  }
  bool refusee = false;
  if (t.cadence != b.ips_) {
    bool fait = false;
    // A refused hot change is counted, then falls through to the reopening, as for an encoder that
    // cannot change its rate while running.
    if (b.encodeur_->cadenceAChaud()) {
      fait = b.encodeur_->reconfigurer(t.cadence, t.debit);
      if (!fait) {
        b.c_.reconfigurationsRefusees += 1;
        b.politique_.reconfigurationsRefusees += 1;
      }
    }
    if (!fait) {
      b.reconstruire(true,
                   texte("nouvelle cadence %d im/s (%s)", t.cadence,
                          marcheChangee ? texteRegle(t.decision.regle) : "borne de la cadence"),
                   RaisonImageCle::nouvelleCadence);
      return Sortie::reconstruire;
    }
    b.ips_ = t.cadence;
    b.kbps_ = t.debit;
    b.politique_.veilleDebit = 2;
  } else if (t.debit != b.kbps_) {
    if (b.encodeur_->reconfigurer(b.ips_, t.debit)) {
      b.kbps_ = t.debit;
      b.politique_.veilleDebit = 2;
    } else {
      // kbps_ keeps the old value, so a later turn with the same target sees the difference and
      // tries again.
      refusee = true;
      b.c_.reconfigurationsRefusees += 1;
      b.politique_.reconfigurationsRefusees += 1;
    }
  } else {
    return Sortie::rien;
  }
  // The sender receives the values in force, which after a refusal are still the old ones, while
  // the log line shows the bitrate that was asked for.
  b.emetteur_.definirConsigne(b.kbps_, b.ips_);
  const auto& st = t.statistiques;
  agentLog("rate: %d kbps @ %d fps%s (perte apres reparation %d/%d image(s), perte du lien %d %%, "
           "rtt %d ms, exces %d ms)",
           t.debit, b.ips_, refusee ? ", refusee par l'encodeur" : "", st.perdues, st.images,
           st.perteLienMoyenne, st.allerRetour, st.exces);
  return Sortie::rien;
}

}  // namespace fil_video
