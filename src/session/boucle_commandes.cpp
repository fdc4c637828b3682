/*
 * Runs the phone's command channel over one UDP socket. Each turn takes in new screens, keys and
 * pause state, emits the periodic messages that are due, then receives at most one datagram. That
 * datagram enters through traiter, which separates STUN from encrypted traffic, and goes on to
 * message, which checks the session, drops duplicates, applies the pause filter and dispatches by
 * nature. Outgoing messages are built in tampon_, then sealed into envoi_ and sent by sceller.
 * Opening must succeed before the first turn, and finir closes the sequence. Values exchanged with
 * the rest of the session live in StreamSession, partly under its mutexes.
 */
#include "session/boucle_commandes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "agent/bureau_entree.h"
#include "agent/journal_agent.h"
#include "port/octets_le.h"
#include "session/curseur_texte.h"
#include "session/entree_distante.h"
#include "session/manettes_distantes.h"
#include "session/video_sender.h"
#include "port/primitives.h"

namespace session {

namespace {

// Silence, in milliseconds, after which the keyboard turn is told that the phone's hand is gone.
// With a last sign at 10000, `main` is still true at 12499 and false at 12500.
constexpr std::int64_t kMainPerdueMs = 2500;

// std::uint64_t can be unsigned long on some platforms, while the %llu and %016llx formats need
// exactly unsigned long long.
unsigned long long u(std::uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

BoucleCommandes::BoucleCommandes(StreamSession& s, const Entourage& e, port::Horloge& h)
    : s_(s), e_(e), h_(h) {
  // Both pointers are borrowed from the session, which keeps ownership. The cast gives null when
  // the session holds no such object or another implementation, so their uses are guarded by a
  // null test.
  entree_ = dynamic_cast<EntreeDistante*>(s_.modelePointeur.get());
  manettes_ = dynamic_cast<ManettesDistantes*>(s_.manettesSession.get());
  if (e_.creerCurseurTexte) curseur_ = e_.creerCurseurTexte();
}

BoucleCommandes::~BoucleCommandes() = default;

std::int64_t BoucleCommandes::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(h_.maintenant().time_since_epoch())
      .count();
}

// Turns a failing random source into a false return, so that callers skip their STUN exchange
// instead of ending the loop with an exception. A generator supplied by the surroundings takes
// precedence over the crypto one.
bool BoucleCommandes::tirer(std::uint8_t* sortie, std::size_t n) {
  if (e_.aleatoire) return e_.aleatoire(sortie, n);
  try {
    crypto::aleatoire(sortie, n);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool BoucleCommandes::ouvrir() {
  ++essais_;
  unsigned long erreur = 0;
  std::unique_ptr<PriseCommandes> prise;
  if (e_.ouvrirCommandes) prise = e_.ouvrirCommandes(e_.portCommandesLocal, erreur);
  if (!prise) {
    // essais_ is already at least 1 here, so attempts 1, 61, 121 are logged: about one line a
    // minute at one attempt a second.
    if (e_.ouvrirCommandes && (essais_ - 1) % 60 == 0)
      agentLog("session: port de commandes %u refuse (erreur %lu, essai %u) : tenu par un autre "
               "programme, nouvel essai chaque seconde",
               static_cast<unsigned>(e_.portCommandesLocal), erreur, essais_);
    return false;
  }
  // Taken before the move, which empties the local pointer. From then on the session owns the
  // socket and prise_ only borrows it.
  prise_ = prise.get();
  s_.installerPrise(std::move(prise));
  const std::int64_t t = nowNs();
  debutNs_ = t;
  fenetres_ = commandes::Fenetres(t);
  // The same 12-byte transaction serves every request to the STUN server, which lets stunRecu
  // recognise the answer. Without random bytes the server exchange stays off.
  stunActif_ = tirer(transaction_.data(), 12);
  // Both fire on the first turn.
  cadenceStatut_ = commandes::Cadence(1000 * commandes::kNsParMs, t - 1000 * commandes::kNsParMs);
  cadencePointeur_ = commandes::Cadence(16 * commandes::kNsParMs, t - 16 * commandes::kNsParMs);
  cadenceLettres_ = commandes::Cadence(250 * commandes::kNsParMs, t - 250 * commandes::kNsParMs);
  // Starts from now and not one period back, so the first summary covers a full five seconds.
  cadenceLigne_ = commandes::Cadence(5000 * commandes::kNsParMs, t);
  if (entree_) entree_->demarrer(s_.id);
  if (curseur_) curseur_->demarrer(s_.id);
  return true;
}

AdresseIpv4 BoucleCommandes::destination() const { return s_.destinationActuelle().adresse; }

bool BoucleCommandes::sceller(std::size_t n, const AdresseIpv4& vers) {
  if (!prise_) return false;
  std::uint8_t* d = envoi_.data();
  // Checked before the copy, since the message needs room for the channel's overhead as well as
  // its n bytes. The plaintext starts at offset 0 of tampon_ and lands kEntete bytes into envoi_,
  // leaving space in front for the channel header.
  if (n + secure::kSurcout > envoi_.size()) return false;
  std::memcpy(d + secure::kEntete, tampon_.data(), n);
  const std::size_t taille =
      canal_.seal(d, envoi_.size(), n, secure::kCanalCommandes, s_.versDe(vers));
  if (taille == 0) return false;
  return prise_->envoyer(d, taille, vers);
}

bool BoucleCommandes::tour() {
  const std::int64_t ms = nowMs();
  // 1. Screens.
  s_.adopterEcransPublies(generationEcrans_);
  // 2. Keys.
  StreamSession::Cles cles;
  // Keys are taken in before the periodic messages, so the status requested after a successful arm
  // leaves in this same turn.
  if (s_.clesSiNouvelles(generationCles_, cles)) {
    if (canal_.arm(cles.envoi.data(), cles.reception.data(), cles.idLocal, cles.idPair,
                   cles.cleAcheminement.data())) {
      idAttendu_ = cles.idPair;
      agentLog("session %016llx: commandes chiffrees \xe2\x80\x94 le telephone peut piloter",
               u(s_.id));
      s_.statutMaintenant = true;
    } else {
      agentLog("session %016llx: commandes NON armees \xe2\x80\x94 l'etiquette d'acheminement n'a "
               "pas pu etre preparee",
               u(s_.id));
    }
  }
  // 3. The thread follows the input desktop.
  agent::suivreBureauEntree();
  // 4. Pause.
  const bool pause = s_.pauseTelephone.load();
  // Acts on changes only. A report merely sets pauseTelephone; the filter in message reads
  // pauseLocale_, so a pause takes effect at the next turn, together with the release of the
  // gamepads.
  if (pause != pauseLocale_) {
    if (pause && manettes_) manettes_->toutAuRepos();
    if (entree_) entree_->pause(pause);
    pauseLocale_ = pause;
  }
  // 5. Keyboard turn.
  if (entree_) {
    // A negative value counts as no sign of life, whatever the clock says.
    const std::int64_t signe = s_.dernierSigne.load();
    const bool main = !pauseLocale_ && signe >= 0 && ms - signe < kMainPerdueMs;
    entree_->tour(ms, main);
  }
  // 6.-12. Periodic messages.
  statut();
  pointeurEtCurseur(false);
  caret();
  lettres();
  detail();
  cinqSecondes(false);
  manettes();
  // 13. STUN and punching.
  stunEtPercement();
  // 14. One datagram.
  if (!prise_) return true;
  AdresseIpv4 source;
  bool tronque = false;
  const long n = prise_->recevoir(recu_.data(), commande::kDatagrammeMax, source, tronque,
                                  kDelaiReceptionMs);
  if (n < 0) {
    // A socket in error answers at once: the caller paces the next turn.
    if (!echecReceptionDit_)
      agentLog("session %016llx: reception des commandes en echec — nouvel essai toutes les %d ms",
               u(s_.id), kDelaiReceptionMs);
    echecReceptionDit_ = true;
    c_.echecsReception += 1;
    return false;
  }
  if (n > 0) traiter(recu_.data(), static_cast<std::size_t>(n), tronque, source);
  return true;
}

void BoucleCommandes::statut() {
  const std::int64_t t = nowNs();
  // The exchange consumes the request in one step: one raised after it stays for the next turn. It
  // runs before the cadence test so that a forced status also clears the flag and restarts the
  // period.
  const bool force = s_.statutMaintenant.exchange(false);
  if (!force && !cadenceStatut_.due(t)) return;
  cadenceStatut_.passer(t);
  const std::int64_t ms = t / commandes::kNsParMs;
  if (e_.souhaiterMasque && e_.doitMasquer)
    e_.souhaiterMasque(
        e_.doitMasquer(s_.actif.load(), s_.consigne.load(), s_.dernierSigne.load(), ms));
  commande::Statut st;
  st.alimentation = s_.alimentation ? s_.alimentation->load() : 0;
  // Read and cleared together, so an echo value goes out in one status only.
  st.echo = s_.echo.exchange(0);
  bool tenue = false;
  {
    // The lock covers just this read; building, sealing and sending happen after its release, so
    // they do not hold up the regulation.
    std::lock_guard<std::mutex> l(s_.regulation.verrou());
    tenue = s_.regulation.echelle().maintienReseau();
  }
  st.drapeaux = commande::drapeauxStatut(
      tenue, s_.manettesSession && s_.manettesSession->piloteInjoignable(),
      e_.etatMasque ? e_.etatMasque() : 0, s_.etatCoupure.load());
  const AdresseIpv4 vers = destination();
  const std::size_t n =
      commande::ecrireStatut(tampon_, s_.id, sequences_.suivant(commande::nature::kStatut), st);
  sceller(n, vers);
  const AdresseIpv4 relais = s_.adresseDuRelai();
  if (commandes::copieParLeRelais(vers == relais, s_.dernierSigne.load(), ms)) {
    // The relay copy carries no echo, since the first status already answered it. It also takes
    // its own sequence number, which keeps it from looking like a repeat of that first message.
    st.echo = 0;
    const std::size_t m =
        commande::ecrireStatut(tampon_, s_.id, sequences_.suivant(commande::nature::kStatut), st);
    sceller(m, relais);
  }
}

// With `force` the 16 ms cadence is bypassed, yet the send is still noted in it. The cursor shape
// and the pointer report are separate messages, each with its own rule for when to send.
void BoucleCommandes::pointeurEtCurseur(bool force) {
  const std::int64_t t = nowNs();
  if (!force && !cadencePointeur_.due(t)) return;
  cadencePointeur_.passer(t);
  if (!entree_) return;
  const std::int64_t ms = t / commandes::kNsParMs;
  std::array<std::uint8_t, 15> corps{};
  if (!entree_->rapportPointeur(ms, corps)) return;
  const AdresseIpv4 vers = destination();
  const std::uint8_t forme = entree_->formeCurseur();
  if (forme_.aEnvoyer(forme, ms)) {
    commande::ecrireEntete(tampon_, {s_.id, sequences_.suivant(commande::nature::kFormeCurseur),
                                     commande::nature::kFormeCurseur});
    tampon_[commande::kTailleEntete] = forme;
    // Recorded as sent only if sceller succeeded; otherwise a shape that never left would pass for
    // one the phone has. The same holds for the pointer report below, the text caret and the
    // letters.
    if (sceller(commande::kTailleEntete + 1, vers)) forme_.envoye(forme, ms);
  }
  if (pointeur_.aEnvoyer(corps, force, ms)) {
    commande::ecrireEntete(tampon_, {s_.id, sequences_.suivant(commande::nature::kRapportPointeur),
                                     commande::nature::kRapportPointeur});
    std::copy(corps.begin(), corps.end(), tampon_.begin() + commande::kTailleEntete);
    if (sceller(commande::kTailleEntete + corps.size(), vers)) pointeur_.envoye(corps, ms);
  }
}

void BoucleCommandes::caret() {
  if (!curseur_) return;
  const std::int64_t ms = nowMs();
  std::array<std::uint8_t, 10> corps{};
  if (!curseur_->tour(ms, s_.ecransSession, corps)) return;
  commande::ecrireEntete(tampon_, {s_.id, sequences_.suivant(commande::nature::kCurseurTexte),
                                   commande::nature::kCurseurTexte});
  std::copy(corps.begin(), corps.end(), tampon_.begin() + commande::kTailleEntete);
  if (sceller(commande::kTailleEntete + corps.size(), destination())) curseur_->envoye(ms);
}

void BoucleCommandes::lettres() {
  const std::int64_t t = nowNs();
  if (!entree_ || !cadenceLettres_.tenter(t)) return;
  const std::int64_t ms = t / commandes::kNsParMs;
  const auto l = entree_->lettresDesPlaces();
  if (!lettres_.aEnvoyer(l, ms)) return;
  commande::ecrireEntete(tampon_, {s_.id, sequences_.suivant(commande::nature::kLettres),
                                   commande::nature::kLettres});
  std::copy(l.begin(), l.end(), tampon_.begin() + commande::kTailleEntete);
  if (sceller(commande::kTailleEntete + l.size(), destination())) lettres_.envoye(l, ms);
}

void BoucleCommandes::detail() {
  // The flag is cleared before the detail is copied, so a request raised during the copy survives
  // to the next turn. Clearing it afterwards would erase that request.
  if (!s_.detailMaintenant.exchange(false)) return;
  commande::Detail d;
  {
    // Copies under the mutex so that encoding and sending work on a stable detail without holding
    // the lock.
    std::lock_guard<std::mutex> l(s_.mutexDetail);
    d = s_.detail;
  }
  const std::size_t n =
      commande::ecrireDetail(tampon_, s_.id, sequences_.suivant(commande::nature::kDetail), d);
  sceller(n, destination());
}

void BoucleCommandes::manettes() {
  if (!manettes_) return;
  const std::int64_t ms = nowMs();
  manettes_->surveiller(ms);
  for (int pad = 0; pad < 4; ++pad) {
    std::uint8_t large = 0, petit = 0;
    // The two motor values mean something only when the call returns true; a pad with nothing to
    // report sends no message.
    if (!manettes_->vibration(pad, large, petit)) continue;
    commande::ecrireEntete(tampon_, {s_.id, sequences_.suivant(commande::nature::kVibration),
                                     commande::nature::kVibration});
    tampon_[commande::kTailleEntete] = static_cast<std::uint8_t>(pad);
    tampon_[commande::kTailleEntete + 1] = large;
    tampon_[commande::kTailleEntete + 2] = petit;
    sceller(commande::longueurEmise(commande::nature::kVibration), destination());
  }
}

void BoucleCommandes::stunEtPercement() {
  if (!prise_) return;
  const std::int64_t t = nowNs();
  std::array<std::uint8_t, stun::kTailleEntete> requete{};
  if (fenetres_.stunDu(t, stunActif_)) {
    // A reflexive candidate is already known, so the requests to the server stop for good.
    if (!s_.reflexiveCandidates().empty()) {
      stunActif_ = false;
    } else {
      stun::Transaction tr;
      std::copy(transaction_.begin(), transaction_.begin() + 12, tr.begin());
      stun::ecrireRequete(requete, tr);
      // Sent from the command socket itself, because a NAT mapping belongs to the local port that
      // created it: another socket would learn a different one.
      prise_->envoyer(requete.data(), requete.size(),
                      {s_.adresseDuRelai().adresse, e_.portStun});
    }
  }
  if (fenetres_.percementDu(t, canal_.armed())) {
    for (const ice::Candidate& c : s_.candidatsDuTelephone()) {
      stun::Transaction tr;
      // Each candidate gets a fresh transaction, distinct from transaction_, so a reply from the
      // phone is not matched with the server exchange. If the random source fails, the remaining
      // candidates are left for a later round.
      if (!tirer(tr.data(), tr.size())) break;
      const auto a = lireIpv4(c.address);
      // An address that does not parse as IPv4 is skipped without stopping the others.
      if (!a) continue;
      stun::ecrireRequete(requete, tr);
      prise_->envoyer(requete.data(), requete.size(), {*a, c.port});
    }
  }
}

void BoucleCommandes::stunRecu(std::span<const std::uint8_t> d, const AdresseIpv4& source) {
  const std::uint16_t type = stun::typeDe(d);
  const stun::Transaction tr = stun::transactionDe(d);
  commandes::MessageStun recu;
  recu.requete = type == stun::kRequete;
  recu.succes = type == stun::kSucces;
  // The transaction and the source are judged separately, and suiteStun weighs both along with the
  // state of the punching window and of the server exchange.
  recu.notreTransaction = std::equal(tr.begin(), tr.end(), transaction_.begin());
  recu.depuisLeServeur = source == AdresseIpv4{s_.adresseDuRelai().adresse, e_.portStun};
  const commandes::SuiteStun suite =
      commandes::suiteStun(recu, fenetres_.percementOuvert(nowNs(), canal_.armed()), stunActif_);
  if (suite == commandes::SuiteStun::ignorer) {
    // Only ignored requests are counted; stray responses are dropped silently.
    if (recu.requete) ++c_.stunIgnores;
    return;
  }
  if (suite == commandes::SuiteStun::repondre) {
    std::array<std::uint8_t, stun::kTailleReponse> r{};
    // The reply tells the sender the address and port it was seen from, and is counted only once
    // it has been both built and sent.
    if (stun::ecrireReponse(r, tr, source.adresse, source.port) != 0 && prise_ &&
        prise_->envoyer(r.data(), r.size(), source))
      ++c_.stunRepondus;
    return;
  }
  const auto m = stun::lireAdresseMappee(d);
  // An unreadable answer leaves stunActif_ set, so the requests to the server go on.
  if (!m) return;
  ice::Candidate reflexif;
  reflexif.type = ice::CandidateType::srflx;
  reflexif.address = texteIpv4(m->adresse);
  reflexif.port = m->port;
  reflexif.component = 1;
  const bool nouveau =
      !e_.candidatReflexif ||
      e_.candidatReflexif(m->adresse, m->port, prise_ ? prise_->portLocal() : 0, reflexif);
  if (nouveau) {
    const std::string ligne = reflexif.to_string();
    s_.poserReflexif({reflexif});
    agentLog("ice: adresse reflexive %s", ligne.c_str());
  } else {
    agentLog("ice: adresse reflexive identique a une adresse locale");
  }
  // Reached whether or not the address was new: either way the server has answered and need not be
  // asked again.
  stunActif_ = false;
}

void BoucleCommandes::traiter(std::uint8_t* d, std::size_t n, bool tronque,
                              const AdresseIpv4& source) {
  if (tronque) {
    // Longer than any phone message: the same refusal on both targets,
    // whether the system cut it or refused to.
    ++c_.tropLongs;
    return;
  }
  const std::span<const std::uint8_t> brut(d, n);
  // STUN travels outside the encrypted channel, so it has to be recognised before the attempt to
  // open the datagram.
  if (stun::estStun(brut)) {
    stunRecu(brut, source);
    return;
  }
  std::size_t longueur = 0;
  if (!canal_.open(d, n, secure::kCanalCommandes, longueur)) {
    if (canal_.armed()) {
      ++c_.refuses;
      if (!premierRefus_) {
        premierRefus_ = true;
        // The routing label is the first 8 bytes, so a shorter datagram is shown as 0 and not read
        // past its end. Comparing it with idAttendu_ tells the two causes apart in the log: a
        // matching label points to the keys, a different one to the routing.
        const std::uint64_t routage = n >= 8 ? port::lit64le(d) : 0;
        agentLog("commandes: recu routage %016llx, attendu %016llx \xe2\x80\x94 %s", u(routage),
                 u(idAttendu_),
                 routage == idAttendu_ ? "l'acheminement concorde : ce sont les CLES qui different"
                                       : "l'ACHEMINEMENT ne concorde pas");
      }
      if (commandes::aDire(c_.refuses, 200))
        agentLog("commandes: %llu datagramme(s) REFUSES au dechiffrement (%llu acceptes) \xe2\x80\x94 "
                 "les deux bouts ne s'accordent pas",
                 u(c_.refuses), u(c_.acceptes));
    } else if (n > 12 && port::lit64le(d) == s_.id) {
      // Before the channel is armed, a datagram that starts with this session's id is counted and
      // reported once, and its content is never handed to message.
      ++c_.enClair;
      if (!clairDit_) {
        clairDit_ = true;
        agentLog("session %016llx: datagramme EN CLAIR du telephone, ignore \xe2\x80\x94 rien n'est "
                 "applique ni emis avant le chiffrement. Si la session ne s'arme pas, "
                 "l'application doit etre mise a jour, ou le poste associe a nouveau",
                 u(s_.id));
      }
    }
    return;
  }
  ++c_.acceptes;
  if (!premierAccepte_) {
    premierAccepte_ = true;
    agentLog("commandes: premier datagramme chiffre accepte \xe2\x80\x94 les deux bouts s'accordent");
  }
  // Opening works in place: the plaintext sits in the same buffer, just after the channel header,
  // and is valid only until the next receive.
  message(std::span<const std::uint8_t>(d + secure::kEntete, longueur), source);
}

void BoucleCommandes::message(std::span<const std::uint8_t> clair, const AdresseIpv4& source) {
  const auto entete = commande::lireEntete(clair);
  // Decrypting is not enough: the header must also name this session before the message counts as
  // a sign of life.
  if (!entete || entete->session != s_.id) {
    ++c_.autreSession;
    return;
  }
  const std::int64_t ms = nowMs();
  // Set before the duplicate and pause filters, so repeated or withheld messages still keep the
  // phone present.
  s_.dernierSigne = ms;
  const std::uint8_t nature = entete->nature;
  // The source is followed before duplicates are dropped: each authentic
  // copy moves the answers to the path it came by.
  if (nature != commande::nature::kEcho) s_.suivreSource(source);
  // From here on each sequence number is applied once; the network may deliver a datagram twice,
  // and replaying a key or a button would act twice.
  if (!doublons_.admettre(entete->sequence)) {
    ++c_.doublons;
    return;
  }
  // Held messages are dropped, not queued for the end of the pause. They are tallied twice: in c_
  // for the whole loop and in ligne_, which starts afresh every five seconds.
  switch (commandes::retenue(nature, pauseLocale_)) {
    case commandes::Retenue::passe:
      break;
    case commandes::Retenue::touches:
      c_.touchesRetenues = true;
      ligne_.touchesRetenues = true;
      ++c_.retenus;
      return;
    case commandes::Retenue::fenetre:
      ++c_.retenusPointeur;
      ++ligne_.retenusPointeur;
      ++c_.retenus;
      return;
    case commandes::Retenue::manette:
      ++c_.retenusManette;
      ++ligne_.retenusManette;
      ++c_.retenus;
      return;
    case commandes::Retenue::autre:
      ++c_.retenusAutres;
      ++ligne_.retenusAutres;
      ++c_.retenus;
      return;
  }
  if (entree_) {
    // The input model sees every message that passed the filter, and the switch below then handles
    // the natures that concern the session.
    const EntreeDistante::Effet effet = entree_->message(clair, ms, pauseLocale_);
    if (effet.refuse) {
      ++c_.fenetresRefusees;
      ++ligne_.fenetresRefusees;
    }
    for (std::size_t i = 0; i < ligne_.natures.size(); ++i) ligne_.natures[i] += effet.natures[i];
    if (effet.touchesInjectees) ligne_.touchesInjectees = true;
    if (effet.ecranChoisi) s_.ecranDemande = effet.ecran;
    // The phone gets the resulting pointer position at once, without waiting for the cadence.
    if (nature == commande::nature::kChoixEcran || nature == commande::nature::kFenetrePointeur)
      pointeurEtCurseur(true);
  }
  switch (nature) {
    case commande::nature::kRapport:
      rapport(clair);
      break;
    case commande::nature::kFormats:
      if (const auto f = commande::lireFormats(clair)) {
        // Only a different value raises annonceChangee, so a phone that repeats the same formats
        // triggers nothing. formatsAnnonces is set by any readable announcement, even an unchanged
        // one.
        if (*f != s_.formatsApp.load()) {
          s_.formatsApp = *f;
          s_.annonceChangee = true;
          agentLog("session %016llx: formats acceptes par l'app = 0x%02x", u(s_.id),
                   static_cast<unsigned>(*f));
        }
        s_.formatsAnnonces = true;
      }
      break;
    case commande::nature::kCapacite:
      if (const auto c = commande::lireCapacite(clair)) {
        // A change in either limit updates both, and the regulation learns the pair under its own
        // lock.
        if (c->lignes != s_.lignesMax.load() || c->pixelsParSeconde != s_.pixelsParSeconde.load()) {
          s_.lignesMax = c->lignes;
          s_.pixelsParSeconde = c->pixelsParSeconde;
          {
            std::lock_guard<std::mutex> l(s_.regulation.verrou());
            s_.regulation.annoncerTelephone(c->lignes, c->pixelsParSeconde);
          }
          s_.annonceChangee = true;
          agentLog("session %016llx: le telephone decode jusqu'a %d lignes, %lld pixels par seconde",
                   u(s_.id), static_cast<int>(c->lignes), static_cast<long long>(c->pixelsParSeconde));
        }
        s_.capaciteAnnoncee = true;
      } else {
        refus(c_.capacitesRefusees, "capacite(s) de decodage refusee(s)", clair.size());
      }
      break;
    case commande::nature::kManette:
      // 29 bytes are the 13-byte header plus a 16-byte body. The log subtracts the header too: a
      // 25-byte message is reported as 12.
      if (clair.size() == 29) {
        if (manettes_) manettes_->message(clair, ms);
      } else if (!s_.longueurManetteDite) {
        s_.longueurManetteDite = true;
        agentLog("session %016llx: manette : message de longueur %d refuse (%zu octets attendus) "
                 "\xe2\x80\x94 les suivants ne sont pas redits",
                 u(s_.id), static_cast<int>(clair.size()) - 13, static_cast<std::size_t>(16));
      }
      break;
    case commande::nature::kRafraichir:
      s_.demandesRafraichissement.fetch_add(1);
      break;
    case commande::nature::kReparation:
      reparation(clair);
      break;
    case commande::nature::kEcho:
      if (const auto e = commande::lireEcho(clair)) {
        const std::size_t n =
            commande::ecrireEcho(tampon_, s_.id, sequences_.suivant(commande::nature::kEcho), *e);
        // The reply goes back to where the echo came from and not to destination(), because an
        // echo does not move the session's route.
        sceller(n, source);
      }
      break;
    default:
      break;
  }
}

void BoucleCommandes::refus(std::uint64_t& compte, const char* quoi, std::size_t longueur) {
  ++compte;
  if (commandes::aDire(compte, 50))
    agentLog("session %016llx: %llu %s (%d octets) \xe2\x80\x94 l'application ne parle pas le "
             "contrat de ce poste : les mettre a jour ensemble",
             u(s_.id), u(compte), quoi, static_cast<int>(longueur) - 13);
}

void BoucleCommandes::rapport(std::span<const std::uint8_t> clair) {
  const auto r = commande::lireRapport(clair);
  // An unreadable report is refused whole, before any session value changes.
  if (!r) {
    refus(c_.rapportsRefuses, "rapport(s) du telephone refuse(s)", clair.size());
    return;
  }
  const std::int64_t ms = nowMs();
  // The echo is not answered here: it waits for the next turn's status, which the following line
  // forces.
  s_.echo = r->echo;
  s_.statutMaintenant = true;
  // The masking instruction: 1 mask, 2 leave the screen visible.
  const std::uint8_t consigne = r->masqueDemande() ? 1 : 2;
  // The exchange returns the previous instruction, so the line is logged on a change and not at
  // each report.
  if (s_.consigne.exchange(consigne) != consigne)
    agentLog("session %016llx: masquage: le telephone demande %s", u(s_.id),
             consigne == 2 ? "de laisser l'ecran visible" : "de le masquer");
  s_.pauseTelephone = r->enPause();
  const pause_image::Evolution ev = s_.suivi.suivre(r->enPause(), ms);
  if (ev.nature == 1)
    agentLog("session %016llx: image en pause (le telephone ne regarde plus)", u(s_.id));
  else if (ev.nature == 2)
    agentLog("session %016llx: image reprise apres %u s", u(s_.id),
             static_cast<unsigned>(ev.dureeMs / 1000));
  s_.derniereImageVue = r->derniereImageVue;
  s_.allerRetour = r->allerRetourMs;
  // Added to a running total while the neighbouring values are overwritten: reports of 3 then 2
  // lost images leave 5 more in the total.
  s_.imagesPerdues.fetch_add(r->imagesPerdues);
  regulation::RapportDebit somme;
  somme.perteLienPct = r->pertesLien;
  somme.allerRetourMs = r->allerRetourMs;
  somme.images = r->images;
  somme.perduesApresReparation = r->imagesPerdues;
  somme.imagesTelephone = r->imagesTelephone;
  somme.retardsTelephone = r->retardsTelephone;
  std::lock_guard<std::mutex> l(s_.regulation.verrou());
  s_.regulation.noterRapport(somme);
}

void BoucleCommandes::reparation(std::span<const std::uint8_t> clair) {
  const auto r = commande::lireReparation(clair);
  if (!r) {
    refus(c_.reparationsRefusees, "demande(s) de reemission refusee(s)", clair.size());
    return;
  }
  // This kind hands a list of packets to the video sender. The mutex keeps the sender in place
  // during the call, and a request that finds none is dropped without being counted.
  if (r->sousNature == 1) {
    std::lock_guard<std::mutex> l(s_.mutexEmetteur);
    if (s_.emetteur) {
      s_.emetteur->demanderReemission(r->nack);
      ++c_.nacks;
    }
    return;
  }
  const std::int64_t us = nowNs() / 1000;
  // Both numbers share one 64-bit value, the first lost image in the high half: first lost 7 and
  // last good 5 give 0x0000000700000005.
  s_.pertesSignaleesUs = us;
  s_.pertesSignalees = (static_cast<std::uint64_t>(r->pertes.premierePerdue) << 32) |
                       r->pertes.derniereBonne;
  s_.nombrePertesSignalees.fetch_add(1);
}

void BoucleCommandes::cinqSecondes(bool force) {
  if (entree_) {
    std::uint64_t deuxFois = 0, jamais = 0;
    // Collected at each turn, ahead of the cadence test, and added up in ligne_ until the line is
    // due.
    entree_->prendreManques(deuxFois, jamais);
    ligne_.recusDeuxFois += deuxFois;
    ligne_.jamaisRecus += jamais;
  }
  const std::int64_t t = nowNs();
  if (!force && !cadenceLigne_.due(t)) return;
  if (!ligne_.vide())
    agentLog("session %016llx: %s", u(s_.id), ligne_.texte().c_str());
  // Reset even when nothing was logged, so each line describes its own period only.
  ligne_ = {};
  cadenceLigne_.passer(t);
}

void BoucleCommandes::finir() {
  // The releases made by the end of the input model must reach the current input desktop, so the
  // thread joins it first.
  agent::suivreBureauEntree();
  const std::int64_t ms = nowMs();
  if (curseur_) curseur_->terminer();
  agentLog("session %016llx: lettres des places : %llu releve(s) envoye(s)", u(s_.id),
           u(lettres_.envoyes()));
  // Forced, so that an unfinished period is still logged, and placed before terminer so that the
  // last misses are collected from the input model.
  cinqSecondes(true);
  if (entree_) entree_->terminer(ms);
}

}  // namespace session

void StreamSession::cmdLoop() {
  session::BoucleCommandes boucle(*this, entourage(), horloge());
  if (!entourage().ouvrirCommandes) {
    // A session built without a command socket (its neighbours' tests)
    // keeps only its life protocol.
    while (patienter(std::chrono::minutes(1))) {
    }
    return;
  }
  bool ouverte = false;
  while (actif.load()) {
    if (boucle.ouvrir()) {
      ouverte = true;
      break;
    }
    // False means the wait was cut short by the end of the session, so no further attempt is made.
    if (!patienter(std::chrono::milliseconds(1000))) break;
  }
  // Without an opened socket, neither the input model nor the caret was started, so there is
  // nothing for finir to release.
  if (!ouverte) return;
  try {
    // The session's state is checked between turns, so a stop is noticed once the current turn has
    // ended, receive wait included.
    while (actif.load())
      if (!boucle.tour()) patienter(std::chrono::milliseconds(session::kDelaiReceptionMs));
  } catch (...) {
    // Keys and buttons the phone held are released on this path too; the
    // error itself is the thread's to report.
    boucle.finir();
    throw;
  }
  // Reached only on a normal end; the path above rethrows, so finir does not run a second time.
  boucle.finir();
}
