#include "local/local_api.h"

#include <chrono>
#include <thread>

#include "agent/journal_agent.h"
#include "port/json.h"
#include "session/session.h"

namespace {

class SourceSocket final : public api_locale::SourceLigne {
 public:
  SourceSocket(const port::SocketTcp& s, const port::Horloge& h) : s_(s), h_(h) {}
  int attendre(int ms) override { return port::attendreLisible(s_, ms); }
  long regarder(std::uint8_t* t, std::size_t n) override { return port::regarder(s_, t, n); }
  long prendre(std::uint8_t* t, std::size_t n) override { return port::recevoir(s_, t, n); }
  std::int64_t maintenantMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(h_.maintenant().time_since_epoch())
        .count();
  }

 private:
  const port::SocketTcp& s_;
  const port::Horloge& h_;
};

}  // namespace

LocalApiServer::LocalApiServer(SessionHolder* detenteur, api_locale::Services services)
    : LocalApiServer(detenteur, std::move(services), Options{}) {}

LocalApiServer::LocalApiServer(SessionHolder* detenteur, api_locale::Services services,
                               Options options)
    : detenteur_(detenteur), services_(std::move(services)), options_(std::move(options)) {
  if (!options_.horloge) options_.horloge = &port::horlogeSysteme();
  if (!options_.dormir)
    options_.dormir = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

std::uint64_t LocalApiServer::maintenantMs() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        options_.horloge->maintenant().time_since_epoch())
                                        .count());
}

bool LocalApiServer::ouvrirEcoute() {
  int erreur = 0;
  port::SocketTcp s = port::ecouter(port::kBoucleLocale, options_.port, erreur);
  if (!s.valide()) {
    if (refus_ % 60 == 0)
      agentLog("local API: 127.0.0.1:%u refuse (erreur %d, essai %u) : port tenu par un autre "
               "programme ou pas encore libere, nouvel essai chaque seconde",
               static_cast<unsigned>(options_.port), erreur, refus_ + 1);
    ++refus_;
    return false;
  }
  if (refus_ != 0) agentLog("local API: ecoute posee apres %u refus", refus_);
  ecoute_ = std::move(s);
  portEcoute_ = port::portLocal(ecoute_);
  agentLog("local API listening on 127.0.0.1:%u (agent-tasks only)",
           static_cast<unsigned>(portEcoute_));
  borne_ = {};
  releve_ = {};
  return true;
}

void LocalApiServer::ecouterAvecReprise() {
  while (!ouvrirEcoute()) options_.dormir(options_.repriseMs);
}

void LocalApiServer::run() {
  ecouterAvecReprise();
  for (;;) servirUne(-1);
}

bool LocalApiServer::envoyer(const port::SocketTcp& connexion, std::string_view reponse) {
  std::size_t envoyes = 0;
  const port::Envoi e =
      port::envoyerTout(connexion, reinterpret_cast<const std::uint8_t*>(reponse.data()),
                        reponse.size(), options_.delaiEnvoiMs, envoyes);
  if (e == port::Envoi::kDelaiEcoule)
    agentLog("local API: reponse abandonnee apres %d ms (%zu octets sur %zu pris) : le client ne "
             "lit pas",
             options_.delaiEnvoiMs, envoyes, reponse.size());
  return e == port::Envoi::kComplet;
}

void LocalApiServer::terminer(const port::SocketTcp& connexion) {
  // Closing with unread bytes from the client (a second line, say) makes the
  // system reset the connection, which can destroy the reply in transit:
  // end our side first and take what the client still sends, briefly.
  port::fermerEnvoi(connexion);
  std::uint8_t poubelle[4096];
  for (int tours = 0; tours < 16 && port::attendreLisible(connexion, 250) == 1; ++tours)
    if (port::recevoir(connexion, poubelle, sizeof poubelle) <= 0) break;
}

void LocalApiServer::controlerIdentite(std::uint16_t portClient, const port::SocketTcp& connexion) {
  const std::int32_t sessions = detenteur_ ? detenteur_->ouvertes.load() : 0;
  const std::uint64_t maintenant = maintenantMs();
  if (releve_.valide && sessions == releve_.sessionsVues &&
      maintenant - releve_.dernierControle < 600000)
    return;
  if (releve_.valide && sessions != releve_.sessionsVues) releve_.force = true;
  releve_.valide = true;
  releve_.dernierControle = maintenant;
  releve_.sessionsVues = sessions;
  const auto t0 = std::chrono::steady_clock::now();
  appelant_local::Identite appelant = appelant_local::identiteDuPair(portClient, portEcoute_);
  const auto t1 = std::chrono::steady_clock::now();
  if (port::attendreLisible(connexion, 0) != 0) appelant = {};
  const appelant_local::Identite attendu = appelant_local::identiteDuServiceDesTaches();
  releve_.noter(appelant_local::juger(appelant, attendu), appelant, attendu);
  if (!releve_.ligne.empty()) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
    agentLog("%s (lecture %llu us)", releve_.ligne.c_str(), static_cast<unsigned long long>(us));
    releve_.ligne.clear();
  }
}

bool LocalApiServer::servirUne(int attenteMs) {
  if (!ecoute_.valide()) return false;
  if (attenteMs >= 0 && port::attendreLisible(ecoute_, attenteMs) != 1) return false;
  port::Pair pair;
  port::SocketTcp connexion = port::accepter(ecoute_, pair);
  if (!connexion.valide()) return true;

  const appelant_local::Identite appelant =
      appelant_local::identiteDuPair(pair.port, portEcoute_);
  if (!appelant_local::connexionAdmise(appelant, appelant_local::compteDuServiceInscrit())) {
    const bool complet = envoyer(connexion, api_locale::kRefus);
    const auto verdict =
        appelant_local::juger(appelant, appelant_local::identiteDuServiceDesTaches());
    appelant_local::journaliserRefus(borne_, "connexion", verdict, appelant, maintenantMs());
    if (complet) terminer(connexion);
    return true;
  }

  SourceSocket source(connexion, *options_.horloge);
  std::string ligne;
  if (api_locale::lireLigne(source, options_.lecture, source.maintenantMs(), ligne) !=
      api_locale::Lecture::kLigne)
    return true;  // slow, oversized or closed: dropped without a reply

  const std::string op = json::jsonField(ligne, "op");
  if (op == "agent_identity") {
    controlerIdentite(pair.port, connexion);
  } else {
    appelant_local::Identite encore = appelant_local::identiteDuPair(pair.port, portEcoute_);
    // Anything readable now (more bytes, or the client's half close) breaks
    // the one-line contract: the caller is treated as unknown.
    if (port::attendreLisible(connexion, 0) != 0) encore = {};
    const auto verdict =
        appelant_local::juger(encore, appelant_local::identiteDuServiceDesTaches());
    if (verdict >= appelant_local::kAutreSession) {
      const bool complet = envoyer(connexion, api_locale::kRefus);
      appelant_local::journaliserRefus(borne_, op, verdict, encore, maintenantMs());
      if (complet) terminer(connexion);
      return true;
    }
  }
  const api_locale::Contexte contexte{detenteur_, &services_};
  if (envoyer(connexion, api_locale::traiter(op, ligne, contexte))) terminer(connexion);
  return true;
}
