/*
 * Runs the sound thread as an outer loop that makes a working pass while the phone is present and
 * sleeps while it is not. A pass mutes the outputs, opens a capture and lets it call back: onBlock
 * turns blocks into messages, while keepGoing watches for new outputs, publishes the mute state,
 * logs counters and decides whether to go on. The emetteur and the counter baselines live outside
 * the passes, so sequence numbers and positions carry on when the phone leaves and returns.
 */
#include "sound/fil_son.h"

#include <cstdio>
#include <cstring>

#include "agent/journal_agent.h"

namespace audio {

namespace {

constexpr std::int64_t kPeriodeReleve = 49'999'999;  // more than 5 s, 100-ns units
constexpr unsigned kSommeMs = 200;

}  // namespace

std::uint32_t positionDepuis(std::int64_t temps, std::int64_t t0) {
  const std::int64_t rel = temps - t0;
  if (rel <= 0) return 0;
  // Whole seconds and the rest are scaled apart to keep the products small: 10,100,000 units give
  // 48000 + 480 = 48480.
  const std::uint64_t p = static_cast<std::uint64_t>(rel / 10'000'000) * kFrequenceSortie +
                          static_cast<std::uint64_t>(rel % 10'000'000) * kFrequenceSortie / 10'000'000;
  return static_cast<std::uint32_t>(p);
}

void EmetteurMessages::surBloc(const std::int16_t* bloc, std::int64_t temps, EmetteurAudio& emetteur) {
  const bool silence = estSilencieux(bloc, kEchantillonsParBloc);
  // The first silent block after sound goes on as the end message; later ones stop here and use no
  // sequence number.
  if (silence && !sonore_) return;
  std::uint32_t position = positionDepuis(temps, t0_);
  // Positions wrap after 2^32 samples; only a signed step back is a "recul".
  if (unMessage_ && static_cast<std::int32_t>(position - dernierePosition_ - 1) < 0) {
    // Positions must strictly increase: after 4800, another 4800 gives -1 and becomes 4801. Across
    // the wrap, 479 after 4294967295 gives 479 and passes.
    position = dernierePosition_ + 1;
    ++reculs_;
  }
  ecrireEnteteAudio(message_, sequence_, position);
  // Advances before the send, so a refused message leaves a gap in the sequence; it is counted and
  // not sent again.
  ++sequence_;
  dernierePosition_ = position;
  unMessage_ = true;
  sonore_ = !silence;
  std::size_t longueur = kTailleMessageFin;
  if (silence) {
    ++fins_;
  } else {
    ++donnees_;
    for (std::size_t i = 0; i < kEchantillonsParBloc; ++i) {
      const auto v = static_cast<std::uint16_t>(bloc[i]);
      message_[kTailleEntete + 2 * i] = static_cast<std::uint8_t>(v);
      message_[kTailleEntete + 2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    longueur = kTailleMessageDonnees;
  }
  if (!emetteur.sendAudio(message_, longueur)) ++refus_;
}

std::optional<std::string> ligneReleve(const Releve& r) {
  if (r.messages == 0 && r.refus == 0 && r.discontinuites == 0 && r.erreursHeure == 0 && r.reculs == 0)
    return std::nullopt;
  // Half a tenth of a second is added to round: 50,600,000 becomes 51,100,000, printed as 5,1.
  const std::int64_t ecoule = r.ecoule + 500'000;
  const long long secondes = ecoule / 10'000'000;
  const long long dixiemes = (ecoule / 1'000'000) % 10;
  char retard[32];
  if (r.retardMax < 0) std::snprintf(retard, sizeof retard, "non mesure");
  else std::snprintf(retard, sizeof retard, "%lld ms", static_cast<long long>((r.retardMax + 5000) / 10000));
  char ligne[384];
  std::snprintf(ligne, sizeof ligne,
                "audio %lld,%lld s : %llu message(s) dont %llu fin(s) de son, %llu envoi(s) refuse(s), "
                "%llu discontinuite(s) de capture, %llu heure(s) en erreur, %llu recul(s), retard de "
                "lecture max %s",
                secondes, dixiemes, static_cast<unsigned long long>(r.messages),
                static_cast<unsigned long long>(r.fins), static_cast<unsigned long long>(r.refus),
                static_cast<unsigned long long>(r.discontinuites),
                static_cast<unsigned long long>(r.erreursHeure), static_cast<unsigned long long>(r.reculs),
                retard);
  std::string s = ligne;
  if (r.refus > 0 && !r.arme) s += " — CAPTURES MAIS NON EMIS : le chiffrement de la session n'est pas arme";
  return s;
}

void tournerFilSon(const ContexteFilSon& contexte) {
  const std::unique_ptr<PlateformeFilSon> plateforme = plateformeDuPoste();
  tournerFilSon(contexte, *plateforme);
}

void tournerFilSon(const ContexteFilSon& ctx, PlateformeFilSon& plateforme) {
  plateforme.prioriser();
  struct FinPriorite {
    PlateformeFilSon& p;
    ~FinPriorite() { p.finPriorite(); }
  } finPriorite{plateforme};

  const std::int64_t t0 = plateforme.maintenant();
  EmetteurMessages emetteur(t0);
  std::uint64_t donneesVues = 0, finsVues = 0, reculsVus = 0;
  std::int64_t derniereLigne = t0;

  auto publier = [&](std::uint8_t v) { ctx.etatCoupure->exchange(v); };
  auto releve = [&](CaptureAudio* capture, std::int64_t maintenant) {
    Releve r;
    if (capture) {
      const Compteurs c = capture->prendreCompteurs();
      r.discontinuites = c.discontinuites;
      r.erreursHeure = c.erreursHeure;
      r.retardMax = c.retardMax;
    }
    r.refus = emetteur.prendreRefus();
    // The emetteur's counts are running totals, so the last ones seen are subtracted, whereas
    // prendreRefus resets itself. 500 new data messages and 1 end give 501 messages.
    r.fins = emetteur.fins() - finsVues;
    r.messages = emetteur.donnees() - donneesVues + r.fins;
    r.reculs = emetteur.reculs() - reculsVus;
    donneesVues = emetteur.donnees();
    finsVues = emetteur.fins();
    reculsVus = emetteur.reculs();
    r.ecoule = maintenant - derniereLigne;
    derniereLigne = maintenant;
    // The sender is asked only when a send was refused, since ligneReleve looks at arme in that
    // case alone.
    if (r.refus > 0) r.arme = ctx.sender->armed();
    if (const std::optional<std::string> ligne = ligneReleve(r)) agentLog("%s", ligne->c_str());
  };
  auto continuer = [&] { return ctx.running->load() && ctx.present(); };

  for (;;) {
    if (!ctx.running->load()) {
      publier(0);
      return;
    }
    if (!ctx.present()) {
      publier(0);
      plateforme.dormir(kSommeMs);
      continue;
    }
    std::unique_ptr<CoupureSurPlace> coupure = plateforme.coupure();
    std::unique_ptr<CaptureAudio> capture;
    // Whatever way the body is left, the capture goes first and the sound
    // comes back to the room.
    struct Rendu {
      std::unique_ptr<CaptureAudio>& capture;
      std::unique_ptr<CoupureSurPlace>& coupure;
      std::atomic<std::uint8_t>* etat;
      // Runs before capture and coupure are destroyed, being declared after them; capture may
      // still be null here.
      ~Rendu() {
        capture.reset();
        coupure->rendre();
        etat->exchange(0);
      }
    } rendu{capture, coupure, ctx.etatCoupure};

    coupure->couper();
    publier(coupure->etat());
    capture = plateforme.capture();
    if (capture->ouvrir()) {
      auto keepGoing = [&] {
        coupure->surveiller();
        publier(coupure->etat());
        const std::int64_t maintenant = plateforme.maintenant();
        if (maintenant - derniereLigne > kPeriodeReleve) releve(capture.get(), maintenant);
        return continuer();
      };
      auto onBlock = [&](const std::int16_t* bloc, std::int64_t temps) {
        emetteur.surBloc(bloc, temps, *ctx.sender);
      };
      // If this returns while the phone is still present, the outer loop starts a new pass,
      // restoring the outputs and muting them again.
      capture->tourner(keepGoing, onBlock);
      releve(capture.get(), plateforme.maintenant());
      capture->fermer();
    } else {
      agentLog("audio: pas de son — %s", nomRaisonSilence(capture->raison()));
      // Without a capture the outputs stay muted and watched until the phone leaves or the session
      // stops; opening is tried again only on a new pass.
      for (;;) {
        coupure->surveiller();
        publier(coupure->etat());
        const std::int64_t maintenant = plateforme.maintenant();
        if (maintenant - derniereLigne > kPeriodeReleve) releve(capture.get(), maintenant);
        if (!continuer()) break;
        plateforme.dormir(kSommeMs);
      }
    }
  }
}

}  // namespace audio
