/*
 * Turns a session's decoded messages into keyboard and mouse input, and reports the pointer back.
 * Key and character messages go through the planner, which fills a Sortie that is then injected;
 * pointer windows go to the pointer model, which drives the injector, and wheel steps go to the
 * injector directly. The planner also needs tour to be called regularly, since that is where its
 * timed work is served. Calls come in the order demarrer, then turns and messages, then terminer,
 * which plays a last turn before logging the totals.
 */
#include "input/entree_session.h"

#include <cinttypes>

#include "agent/journal_agent.h"
#include "session/messages_commande.h"

namespace entree {

EntreeSession::EntreeSession()
    : EntreeSession(InputInjector::posteSysteme(), clavierWindows::systeme(), repere::systeme()) {}

// Members are built in declaration order, not in the order of this list: the planner must exist
// before the injector that keeps a reference to it, and the injector before the pointer model that
// is given it.
EntreeSession::EntreeSession(InputInjector::Poste& poste, clavierWindows::Systeme& clavier,
                             repere::Systeme& fenetres)
    : injecteur(planificateur, poste, clavier, fenetres),
      pointeur(injecteur, {}),
      clavier_(clavier),
      fenetres_(fenetres) {}

void EntreeSession::ecrans(std::vector<pointeur::Ecran> liste) { pointeur.ecrans(std::move(liste)); }

void EntreeSession::ecranInitial(std::int32_t id) { pointeur.ecranInitial(id); }

void EntreeSession::dire(const std::string& ligne) const {
  agentLog("session %016llx: %s", static_cast<unsigned long long>(session_), ligne.c_str());
}

// Only the session number and the foreground follow-up start afresh; the two "already said" flags
// keep their value, so those lines are logged once per object.
void EntreeSession::demarrer(std::uint64_t session) {
  session_ = session;
  suivi = repere::Suivi{};
}

clavierWindows::Devant EntreeSession::devant() { return clavierWindows::lireDevant(clavier_, fenetres_); }

// Measures the foreground window against the pointer's current screen only; when no listed screen
// has that id, the answer is false.
bool EntreeSession::devantPleinEcran(const clavierWindows::Devant& d) const {
  for (const auto& e : pointeur.ecrans())
    if (e.id == pointeur.ecranCourant()) return repere::pleinEcran(d.plan, e);
  return false;
}

void EntreeSession::noterDisposition(const clavierWindows::Devant& d) {
  // The low 16 bits hold the language identifier, so 0x040C040C is logged as 040c. A zero leaves
  // dispositionDite_ unset, which lets a later key log the layout once it is known.
  const unsigned langue = static_cast<unsigned>(d.langue & 0xFFFF);
  if (dispositionDite_ || langue == 0) return;
  dispositionDite_ = true;
  agentLog("session %016llx: clavier: disposition du PC %04x",
           static_cast<unsigned long long>(session_), langue);
}

void EntreeSession::tour(std::int64_t maintenantMs, bool mainDonnee) {
  // The planner is told whether the ordinary desktop is in front before it is served, so that
  // servir decides on the current state.
  planificateur.compter(clavierWindows::surLeBureauOrdinaire());
  const clavier::Sortie s = planificateur.servir(maintenantMs, mainDonnee);
  injecter(s);
  // When the planner reports that everything was released, mouse buttons must follow. The model is
  // told before the injector sends the up inputs and clears its mask.
  if (s.toutRelache && injecteur.boutonsTenus() != 0) {
    pointeur.boutonsRelachesDOffice();
    injecteur.releaseHeldButtons();
  }
}

// A message without a readable header, of an unknown nature or with an unreadable body leaves
// traite false. Each case only fills s or acts on the pointer; the planner's output is injected
// once, after the switch.
session::EntreeDistante::Effet EntreeSession::message(std::span<const std::uint8_t> clair,
                                                      std::int64_t maintenantMs, bool pause) {
  Effet effet;
  const auto entete = commande::lireEntete(clair);
  if (!entete) return effet;
  const std::uint8_t nature = entete->nature;
  const auto touche = clavier::lireTouche(clair);
  // What the planner wants played ahead of this message goes out first, separately from s. The
  // last argument is true only for a key press; a release passes false, and a message that is no
  // key passes key 0 as well.
  injecter(planificateur.avantEntree(nature, touche ? touche->touche : 0,
                                     touche && !touche->relache));
  clavier::Sortie s;
  switch (nature) {
    case commande::nature::kTouche:
      if (!touche) break;
      effet.traite = true;
      if (touche->relache) {
        // A release needs neither the foreground window nor a key code: the planner gets just the
        // key and its sequence.
        planificateur.relache(touche->touche, touche->sequence, maintenantMs, s);
      } else {
        // Read once per press, so that the layout, the key code and the full-screen test all refer
        // to the same foreground window.
        const clavierWindows::Devant d = devant();
        noterDisposition(d);
        planificateur.appui(touche->touche, clavierWindows::code(touche->touche, d, clavier_),
                            touche->sequence, maintenantMs, devantPleinEcran(d), s);
      }
      break;
    case commande::nature::kCombinaison:
      if (const auto code = clavier::lireCombinaison(clair)) {
        effet.traite = true;
        const clavierWindows::Devant d = devant();
        // The planner asks for codes through this callback; d is captured once, so every key of
        // the combination is translated for the same foreground window.
        planificateur.combinaison(
            *code, [&](std::uint16_t vk) { return clavierWindows::code(vk, d, clavier_); },
            maintenantMs, s);
      }
      break;
    case commande::nature::kCaractere:
    case commande::nature::kCaractereCombinaison:
      if (const auto unite = clavier::lireCaractere(clair)) {
        effet.traite = true;
        const clavierWindows::Devant d = devant();
        noterDisposition(d);
        const clavier::Reponse r = clavierWindows::reponse(*unite, d, clavier_);
        // A plain character always yields a keystroke, chosen partly by whether modifiers are
        // held. A character meant for a combination may yield none: nothing is then typed, yet the
        // message still counts as handled.
        if (nature == commande::nature::kCaractere) {
          planificateur.caractere(
              clavier::frappe(*unite, r, planificateur.modificateursTenus() != 0), maintenantMs,
              devantPleinEcran(d), s);
        } else if (const auto f = clavier::frappeDeCombinaison(*unite, r)) {
          planificateur.caractere(*f, maintenantMs, devantPleinEcran(d), s);
        }
      }
      break;
    case commande::nature::kMolette:
      if (const auto m = pointeur::lireMolette(clair)) {
        effet.traite = true;
        injecteur.scroll(m->horizontal, m->vertical);
      }
      break;
    case commande::nature::kChoixEcran:
      if (const auto c = pointeur::lireChoixEcran(clair)) {
        effet.traite = true;
        effet.ecranChoisi = pointeur.selectionnerEcran(c->ecran, c->numero, !pause);
        effet.ecran = c->ecran;
        effet.rapportImmediat = true;
      }
      break;
    case commande::nature::kFenetrePointeur: {
      pointeur::Ordre ordres[pointeur::kOrdresMax];
      int compte = 0;
      const std::size_t corps = clair.size() - commande::kTailleEntete;
      const pointeur::Lecture l = pointeur::lireFenetrePointeur(
          clair.data() + commande::kTailleEntete, corps, ordres, compte);
      if (l != pointeur::kLue) {
        effet.refuse = true;
        // Each refused window sets effet.refuse, but only the first one is logged, so a stream of
        // bad windows cannot flood the log.
        if (!refusFenetreDit_) {
          refusFenetreDit_ = true;
          agentLog("session %016llx: fenetre du pointeur refusee (%s, %d octets) — chacune se "
                   "compte dans la ligne des commandes",
                   static_cast<unsigned long long>(session_), pointeur::raisonDuRefus(l),
                   static_cast<int>(corps));
        }
        break;
      }
      effet.traite = true;
      pointeur.appliquerFenetre(ordres, compte);
      // Taken right after the window is applied, so the episodes it closed are logged near the
      // moment they happened.
      for (const auto& ligne : pointeur.episodes().prendre()) dire(ligne);
      effet.rapportImmediat = true;
      break;
    }
    default:
      break;
  }
  injecter(s);
  return effet;
}

void EntreeSession::pause(bool oui) { pointeur.pause(oui); }

// Without a measurement it returns false and leaves corps untouched. Otherwise the foreground is
// read afresh and suivi picks the reason sent with the measurement, along with the planner's own
// forced-release state.
bool EntreeSession::rapportPointeur(std::int64_t maintenantMs,
                                    std::array<std::uint8_t, 15>& corps) {
  pointeur::Mesure m;
  if (!pointeur.mesurer(m)) return false;
  repere::PremierPlan plan;
  repere::lirePremierPlan(plan, fenetres_);
  const repere::Raison r = suivi.decider(plan, pointeur.ecrans(), m, maintenantMs);
  corps = repere::corpsRapport(repere::surLeFil(m, r, planificateur.relacheDOffice()));
  return true;
}

std::uint8_t EntreeSession::formeCurseur() {
  pointeur::EtatCurseur e;
  // The detailed state is dropped; the returned code is 0 when the cursor cannot be read, is
  // hidden or matches no known shape.
  return injecteur.etatCurseur(e);
}

std::array<std::uint8_t, 4> EntreeSession::lettresDesPlaces() {
  return clavierWindows::lettresDesPlaces(devant(), clavier_);
}

void EntreeSession::terminer(std::int64_t maintenantMs) {
  // Played before the totals are read, with mainDonnee false, so that whatever this last turn
  // releases is already in them.
  tour(maintenantMs, false);
  dire(clavier::ligne(planificateur.bilan(), clavierWindows::refusDuFil()));
  pointeur::Episodes& ep = pointeur.episodes();
  // Must come before prendre and the two counters below, so that they reflect the closed state of
  // the episodes.
  ep.finir();
  for (const auto& ligne : ep.prendre()) dire(ligne);
  agentLog("session %016llx: pointeur: curseur cache %llu episode(s) dit(s), %llu non dit(s)",
           static_cast<unsigned long long>(session_), static_cast<unsigned long long>(ep.dits()),
           static_cast<unsigned long long>(ep.nonDits()));
  dire(pointeur.releve().ligne());
  dire(repere::ligne(suivi.comptes));
}

std::unique_ptr<session::ModelePointeur> creerPointeur() {
  return std::make_unique<EntreeSession>();
}

}  // namespace entree
