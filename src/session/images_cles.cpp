/*
 * Decides when the video encoder must produce a key picture and why, and follows the order until a
 * picture comes out. Requests meet in demander, which holds some back during the window after a
 * served key picture and keeps one pending reason; ordonner turns it into a forced key picture or
 * a reopening, and suivre closes or retries it. Loss reports enter through pertes and are settled
 * by choisirReparation, which prefers cheaper repairs to a key picture. classer and the
 * fingerprints tell when a still screen deserves a refined picture, which raffiner submits.
 * Findings about encoders that ignore orders are shared through constatsDesChaines under its
 * mutex.
 */
#include "session/images_cles.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace images_cles {

// The second argument matters for reasons 8 and 10 alone, where the text also says whether the
// bitrate was cut for that picture.
const char* texteRaison(std::uint8_t raison, Allegement a) {
  switch (raison) {
    case 0: return "sans demande";
    case 1: return "ecran redemande";
    case 2: return "telephone non confirme";
    case 3: return "raffinement";
    case 4: return "nouvel encodeur";
    case 5: return "nouvelle definition";
    case 6: return "nouvelle cadence";
    case 7: return "cles renouvelees";
    case 8:
      // No default here: a value outside the three cases leaves the inner switch and gives "?".
      switch (a) {
        case Allegement::allegee: return "image trop grosse refusee, image cle allegee";
        case Allegement::refusee:
          return "image trop grosse refusee, budget entier (allegement refuse)";
        case Allegement::borneeParLePlafond:
          return "image trop grosse refusee, budget entier borne par le plafond par image";
      }
      return "?";
    case 9: return "raffinement non pris, budget ordinaire";
    case 10:
      switch (a) {
        case Allegement::allegee: return "image perdue, image cle allegee";
        case Allegement::refusee: return "image perdue, budget entier (allegement refuse)";
        case Allegement::borneeParLePlafond:
          return "image perdue, budget entier borne par le plafond par image";
      }
      return "?";
    default: return "?";
  }
}

// Reasons 4 to 8 pass through an active window and replace a light pending reason. A lost picture,
// 10, is light.
bool raisonLourde(RaisonImageCle r) {
  const auto v = static_cast<std::uint8_t>(r);
  return v >= 4 && v <= 8;
}

// The key packs two numbers: the chain in the low 32 bits, the format in the high 32 bits.
const char* texteChaine(std::uint64_t cf) {
  return agent::codeChaine(static_cast<agent::ChaineEncodage>(static_cast<std::int32_t>(
      static_cast<std::uint32_t>(cf & 0xFFFFFFFFu))));
}
const char* texteFormat(std::uint64_t cf) {
  return agent::codeFormat(
      static_cast<agent::FormatVideo>(static_cast<std::int32_t>(static_cast<std::uint32_t>(cf >> 32))));
}

const char* texteDecision(GenreReprise g) {
  switch (g) {
    case GenreReprise::invalidation: return "invalidation";
    case GenreReprise::referenceLongue: return "reference longue";
    case GenreReprise::imageCle: return "image cle";
  }
  return "?";
}

// Gives the milliseconds left on a finding for this adapter and this chain and format, or 0 when
// none is still running. It takes no lock: a caller reading the shared memory must hold its mutex.
std::int64_t restantRetenu(const Memoire& m, std::uint64_t luid, std::uint64_t chaineFormat,
                           std::int64_t maintenantMs) {
  for (const auto& e : m.entrees)
    if (e.utilisee && e.luid == luid && e.chaineFormat == chaineFormat && e.jusquA > maintenantMs)
      return e.jusquA - maintenantMs;
  return 0;
}

// One instance for the whole process, so a finding outlives the Politique that made it.
Constats& constatsDesChaines() {
  static Constats c;
  return c;
}

Politique::Politique(Environnement& env, Journal journal)
    : env_(env), journal_(std::move(journal)) {}

void Politique::journaliser(const char* fmt, ...) {
  char tampon[1024];
  std::va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(tampon, sizeof tampon, fmt, args);
  va_end(args);
  // vsnprintf returns the full length even when it cut the text. The copy is therefore limited to
  // 1023 characters, and a formatting error or a missing journal drops the line.
  if (n < 0 || !journal_) return;
  journal_(std::string(tampon, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof tampon - 1)));
}

// One and a half round trips, with a floor of 500 ms: 300 ms gives 500, 400 ms gives 1200 / 2 =
// 600.
std::int64_t Politique::attenteConfirmation(std::uint32_t rttMs) {
  const std::int64_t triple = 3 * static_cast<std::int64_t>(rttMs);
  return triple > 1001 ? triple / 2 : 500;
}

std::int64_t Politique::attenteReparation(std::uint32_t rttMs) {
  // An unknown round-trip time must not make the wait shorter than a measured small one.
  if (rttMs == 0) return 150;
  const std::int64_t r = rttMs;
  // The margin is a second round trip but at least 50 ms: 20 ms gives 70, 80 ms gives 160.
  return r + std::max<std::int64_t>(r, 50);
}

bool Politique::fenetreEnCours(std::int64_t maintenant) {
  if (!demandes.fenetreActive) return false;
  // If the clock reads earlier than the start, the window restarts from now; otherwise it would
  // last longer by the size of the jump.
  if (maintenant < demandes.debutFenetre) demandes.debutFenetre = maintenant;
  return maintenant - demandes.debutFenetre < demandes.fenetre;
}

// Returns true when the request is accepted, including when it joins one already pending, and
// false when the window holds it back or the reason is out of range.
bool Politique::demander(RaisonImageCle r, std::int64_t maintenant) {
  const auto i = static_cast<std::size_t>(r);
  if (i >= kRaisonsImageCle) return false;
  const bool lourde = raisonLourde(r);
  if (r != RaisonImageCle::clesRenouvelees && r != RaisonImageCle::imageTropGrosse &&
      fenetreEnCours(maintenant) && !lourde && !demandes.enAttente) {
    demandes.retenues[i] += 1;
    return false;
  }
  demandes.acceptees[i] += 1;
  // One reason is kept for all requests waiting on the same picture. A pending 1 followed by 5
  // becomes 5, while a pending 5 followed by 1 or 4 stays 5.
  if (!demandes.enAttente) {
    demandes.enAttente = true;
    demandes.raison = r;
  } else if (lourde && !raisonLourde(demandes.raison)) {
    demandes.raison = r;
  }
  // Outside the idle state an order or a reopening is already under way, and its picture will
  // serve this request too.
  if (suivi.etat == EtatOrdre::repos) ordonner(r);
  return true;
}

void Politique::ordonner(RaisonImageCle r) {
  // Without an encoder the pending request waits for the next opening,
  // whose first picture is a key picture anyway.
  if (!encodeur_) return;
  // The last opening with this adapter, chain and format began with an ordinary picture, so
  // reopening would not bring a key picture either.
  const bool reouvrirInutile = suivi.ouvertureSansCle && suivi.luidSansCle == suivi.luid &&
                               suivi.chaineFormatSansCle == suivi.chaineFormat;
  // Reopening is kept for an encoder known to ignore orders, and never done for a refinement,
  // which is merely an improvement.
  if (!suivi.ignoreOrdre || r == RaisonImageCle::raffinement || reouvrirInutile) {
    encodeur_->forcerIdr();
    suivi.etat = EtatOrdre::ordonne;
  } else {
    demanderReouverture();
  }
}

// Raises a flag for the owner of the encoder; the reopening itself happens elsewhere and ends in
// ouverture, which clears the flag.
void Politique::demanderReouverture() {
  suivi.etat = EtatOrdre::reouverture;
  suivi.reouvertures += 1;
  reouvrir = true;
}

// To be called once the new encoder is in place. It reloads what is known about this chain, resets
// the order tracking and files the opening as a request.
void Politique::ouverture(std::uint64_t luid, RaisonImageCle cause, std::int64_t maintenant) {
  if (!encodeur_) return;
  const std::uint64_t cf = chaineEtFormat(encodeur_->chaine(), encodeur_->format());
  std::int64_t restant = 0;
  {
    auto& c = constatsDesChaines();
    std::lock_guard<std::mutex> verrou(c.mutex);
    restant = restantRetenu(c.memoire, luid, cf, maintenant);
  }
  if (restant > 0) {
    suivi.ignoreOrdre = true;
    // Logged at the first of a run of openings under a retained finding. The time left is rounded
    // up, so 1500 ms shows as 2 s.
    if (!retenuALOuverture)
      journaliser(
          "session: la chaine %s en %s n'honore pas l'ordre d'image cle, constat retenu encore "
          "%lld s — l'encodeur sera rouvert a chaque demande d'image cle",
          texteChaine(cf), texteFormat(cf), static_cast<long long>((restant + 999) / 1000));
    retenuALOuverture = true;
  } else {
    suivi.ignoreOrdre = false;
    retenuALOuverture = false;
  }
  // The order had gone in with a submitted picture, but the old encoder was replaced before that
  // picture was seen.
  if (suivi.etat == EtatOrdre::porte) suivi.nonVues += 1;
  // Both findings hold for one adapter, chain and format, so a change of any of them discards the
  // flag here and the count below.
  if (suivi.ouvertureSansCle && (suivi.luidSansCle != luid || suivi.chaineFormatSansCle != cf))
    suivi.ouvertureSansCle = false;
  if (suivi.luid != luid || suivi.chaineFormat != cf) suivi.ordinairesDeSuite = 0;
  suivi.luid = luid;
  suivi.chaineFormat = cf;
  // No forcerIdr is needed for a first picture. Leaving the idle state also keeps demander, called
  // at the end, from sending an order.
  suivi.etat = EtatOrdre::ordonne;
  suivi.nouvelEncodeur = true;
  suivi.copie = false;
  suivi.derniere = {};
  suivi.marqueRaffinement = false;
  reouvrir = false;
  // The pending reason outlives the reopening; a definite cause replaces a
  // light one (the request's own rule).
  RaisonImageCle r = cause;
  if (cause == RaisonImageCle::nouvelEncodeur && demandes.enAttente) r = demandes.raison;
  demander(r, maintenant);
}

void Politique::oublierEmpreintes() {
  for (auto& e : raffinements.empreintes) e = {};
  raffinements.empreinteEnCoursValide = false;
  raffinements.retenueEnCours = false;
}

// Advances the order by one submission. The steps depend on their order: mark the order as
// carried, close the request if a key picture was sent, judge the picture that came out, then
// record the verdict on the encoder.
void Politique::suivre(bool soumis, bool copie, std::int64_t maintenant) {
  // Kept for the log: an order already carried before this call means that the key picture came
  // out late.
  const EtatOrdre avant = suivi.etat;
  if (suivi.etat == EtatOrdre::ordonne && soumis) {
    suivi.etat = EtatOrdre::porte;
    suivi.copie = copie;
  }
  bool servie = false;
  if (suivi.nombreBilans > 0) {
    const seau_jetons::Bilan b = suivi.bilans[0];
    RaisonImageCle montree = demandes.raison;
    if (!demandes.enAttente)
      montree = RaisonImageCle::sansDemande;
    else if (demandes.raison == RaisonImageCle::raffinement && !(b.reponseALOrdre && suivi.copie))
      montree = RaisonImageCle::raffinementNonPris;
    demandes.servies += 1;
    // Each served key picture restarts the window, including one the encoder made by itself.
    demandes.fenetreActive = true;
    demandes.debutFenetre = maintenant;
    demandes.enAttente = false;
    auto& rf = raffinements;
    if (montree == RaisonImageCle::raffinement) {
      // Stops the stillness clock, so no new refinement starts until a change or an ordinary key
      // picture restarts it.
      rf.immobileEnCours = false;
      for (auto& z : rf.zones) z.entier = false;
      if (rf.empreinteEnCoursValide) {
        // The fingerprint goes into a free slot, or replaces the oldest one when all are in use.
        auto* place = &rf.empreintes[0];
        bool libre = false;
        for (auto& e : rf.empreintes)
          if (!e.valide) {
            place = &e;
            libre = true;
            break;
          }
        if (!libre)
          for (auto& e : rf.empreintes)
            if (e.quandMs < place->quandMs) place = &e;
        *place = {rf.empreinteEnCours, maintenant, true};
        rf.empreinteEnCoursValide = false;
      }
      rf.faits += 1;
    } else {
      // An ordinary key picture replaced the refined image, so stillness is counted anew and the
      // fingerprints are dropped, letting the same screen be refined again.
      rf.immobileEnCours = true;
      rf.immobileDepuis = maintenant;
      oublierEmpreintes();
    }
    char plafond[48] = "";
    // Rates here are in bytes per second, and dividing by 125 gives kbit/s: 1,250,000 becomes
    // 10,000. Without a positive ceiling the suffix stays empty.
    const std::int64_t depart = env_.plafondDepart();
    if (depart > 0)
      std::snprintf(plafond, sizeof plafond, ", plafond %lld kbit/s",
                    static_cast<long long>(depart / 125));
    journaliser(
        "image cle (%s)%s%s : %llu octets, %u datagramme(s), %u abandonne(s), etalee en %lld us a "
        "%lld kbit/s pour %d%s",
        texteRaison(static_cast<std::uint8_t>(montree), allegement),
        b.reponseALOrdre && avant == EtatOrdre::porte ? ", sortie en retard" : "",
        b.reponseALOrdre ? "" : ", faite par l'encodeur de lui-meme",
        static_cast<unsigned long long>(b.octets), b.datagrammes, b.abandonnes,
        static_cast<long long>(b.etalementUs), static_cast<long long>(b.debit / 125),
        env_.debitKbps(), plafond);
    // One key picture answers the request and the others are surplus: three records add 2.
    suivi.clesEnTrop += static_cast<std::uint32_t>(suivi.nombreBilans - 1);
    suivi.nombreBilans = 0;
    servie = true;
  }

  if (suivi.derniere.vue && suivi.etat != EtatOrdre::reouverture) {
    // Read before it is cleared, because the first picture of an encoder is judged differently
    // from an answer to an order.
    const bool ouvertureDEncodeur = suivi.nouvelEncodeur;
    suivi.etat = EtatOrdre::repos;
    suivi.nouvelEncodeur = false;
    if (suivi.derniere.cle) {
      suivi.ordinairesDeSuite = 0;
      // A key picture right after an opening proves nothing about obedience, since an encoder
      // normally starts with one.
      if (!ouvertureDEncodeur) suivi.verdict = VerdictOrdre::honore;
      if (!suivi.derniere.remise && suivi.copie) suivi.marqueRaffinement = true;
    } else {
      suivi.ordresOrdinaires += 1;
      if (ouvertureDEncodeur) {
        // Remembers the combination whose opening gave no key picture; ordonner then forces
        // instead of reopening in a loop.
        suivi.luidSansCle = suivi.luid;
        suivi.chaineFormatSansCle = suivi.chaineFormat;
        suivi.ouvertureSansCle = true;
      }
      suivi.ordinairesDeSuite += 1;
      // Three ordinary answers in a row condemn the encoder. The verdict is set at the third
      // alone, while the flag is renewed on later ones; a key picture resets the count.
      if (suivi.ordinairesDeSuite >= 3) {
        if (suivi.ordinairesDeSuite == 3) suivi.verdict = VerdictOrdre::ignore;
        suivi.ignoreOrdre = true;
      }
    }
    suivi.derniere = {};
    // The ordered picture came out ordinary and the request is still open. A refinement is given
    // up and marked so that it is not tried again at once; other reasons are retried by a
    // reopening or a new order.
    if (demandes.enAttente && !servie) {
      if (demandes.raison == RaisonImageCle::raffinement) {
        suivi.marqueRaffinement = true;
        demandes.raffinementsRetires += 1;
        demandes.enAttente = false;
      } else {
        const bool reouvrirInutile = suivi.ouvertureSansCle &&
                                     suivi.luidSansCle == suivi.luid &&
                                     suivi.chaineFormatSansCle == suivi.chaineFormat;
        if (suivi.ignoreOrdre && !reouvrirInutile)
          demanderReouverture();
        else
          ordonner(demandes.raison);
      }
    }
  }

  std::int64_t maintien = 0;
  {
    // The lock covers the update of the shared memory alone; the line is written after its
    // release.
    auto& c = constatsDesChaines();
    std::lock_guard<std::mutex> verrou(c.mutex);
    maintien = retenir(suivi, c.memoire, maintenant);
  }
  if (maintien > 0)
    journaliser(
        "session: la chaine %s en %s n'honore pas l'ordre d'image cle — constat retenu %lld s : "
        "l'encodeur sera rouvert a chaque demande d'image cle",
        texteChaine(suivi.chaineFormat), texteFormat(suivi.chaineFormat),
        static_cast<long long>(maintien / 1000));

  // The reason is a heavy one, so the window does not hold it back while the stream stays broken.
  if (env_.fluxRompu()) demander(RaisonImageCle::imageTropGrosse, maintenant);
}

// Asks for a key picture for a phone that confirms nothing, at most once a second and not during
// the window.
void Politique::telephoneNonConfirme(std::int64_t maintenant, std::uint32_t rttMs) {
  if (fenetreEnCours(maintenant)) return;
  if (telephone.demande && maintenant >= telephone.demandeMs &&
      maintenant - telephone.demandeMs < 1000)
    return;
  // With an encoder that ignores orders, a request usually costs a reopening, so the wait grows
  // with the key pictures already counted. At a 200 ms round trip it is 1200 ms for one and 4800
  // ms for four or more, measured from the later of the recorded time and the last resend.
  if (suivi.ignoreOrdre && telephone.derniere) {
    std::int64_t depuis = telephone.quandMs;
    const std::int64_t renvoi = std::min(env_.dernierRenvoiMs(telephone.image), maintenant);
    if (renvoi > depuis) depuis = renvoi;
    const std::int64_t n = telephone.cles == 0 ? 1 : std::min<std::int64_t>(telephone.cles, 4);
    if (maintenant - depuis < (static_cast<std::int64_t>(rttMs) + 1000) * n) return;
  }
  telephone.demande = true;
  telephone.demandeMs = maintenant;
  demander(RaisonImageCle::telephoneNonConfirme, maintenant);
}

// Returns the back-off to its shortest step; -1 stands for no time recorded.
void Politique::telephoneConfirme() {
  telephone.cles = 0;
  telephone.demande = false;
  telephone.derniere = false;
  telephone.depuisMs = -1;
}

// Halves the bitrate before a key picture that follows a lost or refused picture, for example 8000
// to 4000 kbit/s. restaurerApresAllegement must follow with the full value, and allegement keeps
// the outcome for the log line in suivre.
void Politique::alleger(int fps, int kbps, bool plafondBloque) {
  allegementEnCours = false;
  if (!demandes.enAttente) return;
  if ((demandes.raison != RaisonImageCle::imagePerdue && !env_.fluxRompu()) || plafondBloque ||
      !encodeur_) {
    allegement = Allegement::borneeParLePlafond;
    return;
  }
  if (encodeur_->reconfigurer(fps, kbps / 2)) {
    allegement = Allegement::allegee;
    allegementEnCours = true;
    veilleDebit = 2;
  } else {
    allegement = Allegement::refusee;
    reconfigurationsRefusees += 1;
  }
}

void Politique::restaurerApresAllegement(int fps, int kbps) {
  // Does nothing unless alleger really lowered the rate, so it can be called after any submission.
  if (!allegementEnCours) return;
  allegementEnCours = false;
  if (encodeur_ && encodeur_->reconfigurer(fps, kbps))
    veilleDebit = 2;
  else
    reconfigurationsRefusees += 1;
}

// Files a loss report without repairing anything; choisirReparation acts on it later. Reports
// already answered by a recent key picture or recovery are counted and dropped.
void Politique::pertes(std::uint64_t avis, std::int64_t avisUs, std::uint32_t rttMs,
                       std::int64_t maintenant, std::int64_t maintenantUs) {
  (void)maintenantUs;
  if (avis == 0) return;
  // The report packs the first lost picture in the high half and the last good one in the low
  // half: 0x0000000C0000000A means 12 lost, 10 good. Zero means no report.
  const auto premiere = static_cast<std::uint32_t>(avis >> 32);
  const auto bonne = static_cast<std::uint32_t>(avis & 0xFFFFFFFFu);
  auto& r = reparation;
  attenteReparationMs = attenteReparation(rttMs);
  r.rapports += 1;
  // A report on a picture later than the last one handed over cannot be matched to anything sent.
  if (!r.valide || premiere > r.derniereRemise) {
    r.inconnus += 1;
    return;
  }
  // The age counts from the handover or from a later resend, ignoring a resend dated in the
  // future. With a wait of 160 ms, a picture sent 100 ms ago is still given time to arrive.
  auto recente = [&](std::uint32_t image, std::int64_t remiseMs) {
    std::int64_t t = remiseMs;
    const std::int64_t renvoi = env_.dernierRenvoiMs(image);
    if (renvoi > t && renvoi <= maintenant) t = renvoi;
    return maintenant - t < attenteReparationMs;
  };
  if (r.cle.valide && premiere < r.cle.image && recente(r.cle.image, r.cle.quandMs)) {
    r.dejaCouverts += 1;
    return;
  }
  // Unlike a key picture, a recovery picture leans on an earlier one, so it covers the loss only
  // if the phone's last good picture reaches that mark.
  if (r.reprise.valide && premiere < r.reprise.image && bonne >= r.reprise.marque &&
      recente(r.reprise.image, r.reprise.quandMs)) {
    r.dejaCouverts += 1;
    return;
  }
  const bool dejaDemandee = r.demandee;
  r.demandee = true;
  r.premierePerdue = premiere;
  r.derniereBonne = bonne;
  // The last good picture precedes the key picture, so that one did not arrive. The stored number
  // makes it count once however many reports mention it.
  if (r.cle.valide && bonne < r.cle.image && r.derniereCleNonRemise != r.cle.image) {
    r.derniereCleNonRemise = r.cle.image;
    r.clesNonRemises += 1;
    const std::int64_t plafond = env_.cleNonRemise(r.cle.debit);
    journaliser(
        "emission video: image cle %u non remise au telephone (partie a %lld kbit/s) — plafond de "
        "depart %lld kbit/s",
        r.cle.image, static_cast<long long>(r.cle.debit / 125),
        static_cast<long long>(plafond / 125));
  }
  // The repair under way builds on a picture the phone does not have; dropping it lets
  // choisirReparation decide again.
  if (r.enCours && r.genre != GenreReprise::imageCle && r.marque > bonne) {
    r.enCours = false;
    r.nonTenues += 1;
  }
  // The report's clock starts at the first notice of an episode, and -1 marks a decision not yet
  // made.
  if (!dejaDemandee && !rapport.ouvert) rapport = RapportReparation{true, avisUs, -1, nullptr, 0, 0};
}

// Tries invalidation, then the long-term reference, then a key picture. An early return leaves the
// request standing, so a later call can try again.
void Politique::choisirReparation(std::int64_t maintenant, std::int64_t maintenantUs) {
  auto& r = reparation;
  if (!r.demandee || r.enCours || demandes.enAttente || !encodeur_) return;
  const agent::CapacitesReprise cap = encodeur_->capacitesReprise();
  bool decide = false;
  // The first two repairs need a picture the phone already holds, at or after the last key
  // picture.
  if (r.cle.valide && r.derniereBonne >= r.cle.image && cap.repriseSansCle) {
    // Everything after the last good picture must still be in the ring with a timestamp. With 10
    // good and 13 last sent, 11, 12 and 13 are looked up; the test on 0 stops the loop if the
    // number wraps.
    bool toutes = cap.invalidation && r.derniereRemise >= r.derniereBonne &&
                  r.derniereRemise - r.derniereBonne <= r.anneau.size();
    for (std::uint32_t k = r.derniereBonne + 1; toutes && k <= r.derniereRemise && k != 0; ++k) {
      const auto& a = r.anneau[k % r.anneau.size()];
      if (a.image != k || a.horodatage == 0) toutes = false;
    }
    if (toutes) {
      for (std::uint32_t k = r.derniereBonne + 1; k <= r.derniereRemise && k != 0; ++k)
        if (!encodeur_->invalider(r.anneau[k % r.anneau.size()].horodatage)) return;
      r.enCours = true;
      r.genre = GenreReprise::invalidation;
      // The encoder now predicts from the last good picture or an earlier one, so this is the mark
      // the phone must have.
      r.marque = r.derniereBonne;
      // The reference must lie between the last key picture and the last good one, otherwise the
      // phone may lack it.
      decide = true;
    } else if (cap.referenceLongue && r.referenceLongue != 0 &&
               r.referenceLongue >= r.cle.image && r.referenceLongue <= r.derniereBonne) {
      if (!encodeur_->reprendreSurReferenceLongue()) return;
      r.enCours = true;
      r.genre = GenreReprise::referenceLongue;
      r.marque = r.referenceLongue;
      decide = true;
    }
  }
  if (!decide) {
    // Checked before demander so that a loss during the window is not counted as a held request on
    // every call.
    if (fenetreEnCours(maintenant)) return;
    if (!demander(RaisonImageCle::imagePerdue, maintenant)) return;
    r.enCours = true;
    r.genre = GenreReprise::imageCle;
    // A key picture needs no earlier one, hence no mark.
    r.marque = 0;
  }
  r.decisions[static_cast<std::size_t>(r.genre)] += 1;
  if (rapport.ouvert) {
    rapport.decisionUs = maintenantUs;
    rapport.decision = texteDecision(r.genre);
  }
}

namespace {

// A rectangle with equal or reversed edges is empty and is skipped by classer.
bool rectNonVide(const video::Rect& r) { return r.left < r.right && r.top < r.bottom; }
bool contient(const video::Rect& a, const video::Rect& b) {
  return a.left <= b.left && a.top <= b.top && a.right >= b.right && a.bottom >= b.bottom;
}

}  // namespace

// Sorts a captured frame into pointer, flicker or change. Small areas that change are remembered
// as zones, and later repaints inside them count as flicker, so a blinking caret does not keep the
// screen from being seen as still.
ClasseTrame Politique::classer(const video::Rect* rects, std::size_t n, bool pointeurSeul,
                               std::int64_t maintenant) {
  auto& rf = raffinements;
  auto compter = [&](ClasseTrame c) {
    rf.trames[static_cast<std::size_t>(c)] += 1;
    // A change alone restarts the stillness clock and lifts the fingerprint hold; pointer moves
    // and flicker let the clock run on.
    if (c == ClasseTrame::changement) {
      rf.immobileEnCours = true;
      rf.immobileDepuis = maintenant;
      rf.retenueEnCours = false;
    }
    return c;
  };
  if (pointeurSeul) return compter(ClasseTrame::pointeur);

  bool unNonVide = false;
  bool tousDansUneZone = true;
  video::Rect bb{};
  std::array<bool, 4> touchees{};
  for (std::size_t i = 0; i < n; ++i) {
    const video::Rect& r = rects[i];
    if (!rectNonVide(r)) continue;
    if (!unNonVide) {
      bb = r;
      unNonVide = true;
    } else {
      bb.left = std::min(bb.left, r.left);
      bb.top = std::min(bb.top, r.top);
      bb.right = std::max(bb.right, r.right);
      bb.bottom = std::max(bb.bottom, r.bottom);
    }
    bool dedans = false;
    for (std::size_t z = 0; z < rf.zones.size(); ++z) {
      // Sequence 0 marks an unused zone; a higher number is a more recent use.
      if (rf.zones[z].sequence != 0 && contient(rf.zones[z].agrandie, r)) {
        touchees[z] = true;
        dedans = true;
        break;
      }
    }
    if (!dedans) tousDansUneZone = false;
  }

  // A frame with no non-empty rectangle skips this branch and the next, and ends as a change.
  if (unNonVide && tousDansUneZone) {
    for (std::size_t z = 0; z < rf.zones.size(); ++z)
      if (touchees[z]) rf.zones[z].sequence = ++rf.sequence;
    bool changement = false;
    bool exacte = false;
    // A repaint is exact when it covers the zone's original box and stays inside the enlarged one.
    // With a box of 100 to 110 and a margin of 4, 98 to 112 is exact and 102 to 105 is partial.
    for (auto& z : rf.zones)
      if (z.sequence != 0 && contient(z.agrandie, bb) && contient(bb, z.boite)) exacte = true;
    if (exacte) {
      // Repeating the same kind of repaint is flicker. A full repaint after a partial one, or a
      // partial one after a full one, means that the content really changed.
      for (auto& z : rf.zones) {
        if (z.sequence == 0 || !contient(z.agrandie, bb) || !contient(bb, z.boite)) continue;
        if (z.partiel)
          changement = true;
        else
          z.entier = true;
      }
    } else {
      for (auto& z : rf.zones) {
        if (z.sequence == 0 || !contient(z.agrandie, bb)) continue;
        if (z.entier) changement = true;
        z.partiel = true;
        z.entier = false;
      }
    }
    return compter(changement ? ClasseTrame::changement : ClasseTrame::clignotement);
  }

  if (unNonVide) {
    // Computed in 64 bits so that neither the sides nor their product overflow 32.
    const std::int64_t l = static_cast<std::int64_t>(bb.right) - bb.left;
    const std::int64_t h = static_cast<std::int64_t>(bb.bottom) - bb.top;
    if (l <= rf.coteMax && h <= rf.coteMax && l * h <= rf.aireMax) {
      // Reuses the zone with the lowest sequence, so unused zones go first and then the least
      // recently touched. The frame that creates a zone is still a change.
      Zone* place = &rf.zones[0];
      for (auto& z : rf.zones)
        if (z.sequence < place->sequence) place = &z;
      const std::int32_t m = rf.marge;
      place->agrandie = {bb.left - m, bb.top - m, bb.right + m, bb.bottom + m};
      place->boite = bb;
      place->sequence = ++rf.sequence;
      place->partiel = false;
      place->entier = false;
    }
  }
  return compter(ClasseTrame::changement);
}

bool Politique::raffinementPossible(bool confirme, bool pcPeine, std::int64_t maintenant) const {
  const auto& rf = raffinements;
  const auto& r = reparation;
  if (demandes.enAttente) return false;
  // A repair by invalidation or long-term reference must finish first.
  if (r.enCours && r.genre != GenreReprise::imageCle) return false;
  if (!confirme || suivi.ignoreOrdre || suivi.marqueRaffinement || pcPeine) return false;
  if (!rf.immobileEnCours || maintenant - rf.immobileDepuis < rf.immobiliteMs) return false;
  if (rf.retenueEnCours && maintenant >= rf.retenueDebut && maintenant < rf.retenueFin)
    return false;
  return true;
}

// Returns true when the refinement should go ahead. A screen already refined recently returns
// false and sets a hold, which raffinementPossible then honours.
bool Politique::empreinteARaffiner(const agent::Empreinte& e, std::int64_t dureeUs,
                                   std::int64_t maintenant) {
  auto& rf = raffinements;
  rf.lectureMaxUs = std::max(rf.lectureMaxUs, dureeUs);
  // Without a fingerprint the screen cannot be compared, so it is refined and nothing is
  // remembered.
  if (!e.connue) {
    rf.illisibles += 1;
    rf.empreinteEnCoursValide = false;
    return true;
  }
  for (auto& m : rf.empreintes) {
    if (!m.valide) continue;
    // Entries that are too old, or dated after now because the clock moved back, are discarded.
    if (maintenant - m.quandMs >= kValiditeEmpreinteMs || maintenant < m.quandMs) {
      m.valide = false;
      continue;
    }
    if (m.valeur == e.valeur) {
      rf.evites += 1;
      rf.retenueEnCours = true;
      rf.retenueDebut = maintenant;
      rf.retenueFin = maintenant + kValiditeEmpreinteMs;
      return false;
    }
  }
  // Only a candidate for now: suivre stores it once the refined key picture has been served.
  rf.empreinteEnCours = e.valeur;
  rf.empreinteEnCoursValide = true;
  return true;
}

// Restarting the stillness clock spaces out the attempts: the next one waits the full still time
// again.
void Politique::raffinementRefuse(std::int64_t maintenant) {
  reconfigurationsRefusees += 1;
  raffinements.immobileEnCours = true;
  raffinements.immobileDepuis = maintenant;
  raffinements.empreinteEnCoursValide = false;
}

// Runs one refinement in a fixed order: raise the rate, obtain the request, wait for the slot,
// submit, restore the rate, then follow the order. Once the rate is raised, both ways out restore
// it.
Raffinement raffiner(Politique& p, std::int64_t maintenant, const std::function<bool()>& debit,
                     const std::function<bool()>& demande, const std::function<void()>& creneau,
                     const std::function<bool()>& soumettre,
                     const std::function<bool()>& restaurer,
                     const std::function<void(bool soumis)>& suivre) {
  // Tested before the encoder is touched, since a request made during the window could be held
  // back after the rate had already changed.
  if (p.fenetreEnCours(maintenant)) return {Raffinement::Issue::fenetre};
  if (!debit()) {
    p.raffinementRefuse(maintenant);
    return {Raffinement::Issue::debitRefuse};
  }
  p.veilleDebit = 2;
  auto remettre = [&] {
    if (restaurer())
      p.veilleDebit = 2;
    else
      p.reconfigurationsRefusees += 1;
  };
  if (!demande()) {
    remettre();
    return {Raffinement::Issue::retenu};
  }
  // demander normally sends the order itself; the idle state shows that none is out, so a second
  // one is not forced.
  if (p.suivi.etat == EtatOrdre::repos && p.encodeur()) {
    p.encodeur()->forcerIdr();
    p.suivi.etat = EtatOrdre::ordonne;
  }
  creneau();
  const bool soumis = soumettre();
  // Restored straight after the submission so that the raised rate does not carry over to the next
  // pictures.
  remettre();
  // Called even when nothing was submitted; the order then stays pending for the next submission.
  suivre(soumis);
  return {soumis ? Raffinement::Issue::soumis : Raffinement::Issue::nonSoumis};
}

}  // namespace images_cles
