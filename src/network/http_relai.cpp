#include "network/http_relai.h"

#include <mutex>
#include <vector>

#include "agent/journal_agent.h"
#include "network/tls_relai.h"
#include "port/tcp.h"

namespace agent {
namespace http {

std::string requete(const std::string& host, const std::string& path, const std::string& token,
                    const std::string& body, const std::string& ticket) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: " + host;
  r += "\r\nX-Control-Token: " + token + "\r\n";
  if (!ticket.empty()) r += "X-Ticket-Poste: " + ticket + "\r\n";
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size());
  r += "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

std::string lireReponse(const std::string& rep, bool& ok, int* status) {
  ok = false;
  if (status) *status = 0;
  const std::size_t finLigne = rep.find("\r\n");
  if (finLigne == std::string::npos) return {};
  auto chiffre = [&](std::size_t i) { return rep[i] >= '0' && rep[i] <= '9'; };
  if (status && finLigne > 11 && rep.compare(0, 5, "HTTP/") == 0 && rep[8] == ' ' && chiffre(9) &&
      chiffre(10) && chiffre(11)) {
    const int code = (rep[9] - '0') * 100 + (rep[10] - '0') * 10 + (rep[11] - '0');
    if (code > 99) *status = code;
  }
  const std::size_t vide = rep.find("\r\n\r\n");
  if (vide == std::string::npos) return {};
  ok = rep.find(" 2") == 8;
  return rep.substr(vide + 4);
}

}  // namespace http

namespace {

InstantLimiteur g_sansCle;
InstantLimiteur g_autreCle;

}  // namespace

std::string httpPostJson(const std::string& host, std::uint16_t port, const std::string& path,
                         const std::string& token, const std::string& body, bool& ok,
                         std::uint32_t timeoutMs, int* status, const std::string& ticket) {
  ok = false;
  if (status) *status = 0;
  port::ConnexionTcp tcp;
  if (!tcp.connecter(host, port, timeoutMs)) return {};
  const std::string req = http::requete(host, path, token, body, ticket);
  const std::string retenue = empreinteRetenue();

  tls::Session session;
  tls::Canal canal;
  canal.envoyer = [&tcp](const std::uint8_t* p, std::size_t n) { return tcp.envoyer(p, n); };
  canal.recevoir = [&tcp](std::uint8_t* p, std::size_t n) { return tcp.recevoir(p, n); };
  switch (session.ouvrir(std::move(canal), host, retenue)) {
    case tls::Session::ouverte:
      break;
    case tls::Session::aucuneCleRetenue:
      if (aDireMaintenant(g_sansCle))
        agentLog("relai : aucune cle du serveur retenue — rien n'est envoye.");
      return {};
    case tls::Session::autreCle:
      if (aDireMaintenant(g_autreCle))
        agentLog("relai : cle presentee %s, retenue %s — rien n'est envoye (serveur reinstalle, ou "
                 "un tiers s'interpose sur le reseau du PC).",
                 session.empreinteVue().c_str(), retenue.c_str());
      return {};
    default:
      return {};
  }

  std::string reponse;
  if (session.ecrireTout(reinterpret_cast<const std::uint8_t*>(req.data()), req.size())) {
    std::vector<std::uint8_t> morceau(kMorceauLecture);
    for (;;) {
      const std::int32_t n = session.lire(morceau.data(), morceau.size());
      if (n <= 0) break;
      reponse.append(reinterpret_cast<const char*>(morceau.data()), static_cast<std::size_t>(n));
      if (reponse.size() > kReponseMax) break;
    }
  }
  session.fermer();
  tcp.fermer();
  return http::lireReponse(reponse, ok, status);
}

namespace {
std::mutex& mutexLimiteur() {
  // Never destroyed: callers may log from threads that outlive main.
  static std::mutex* m = new std::mutex;
  return *m;
}
}  // namespace

bool aDireMaintenant(InstantLimiteur& dernier, std::chrono::steady_clock::time_point maintenant) {
  std::lock_guard<std::mutex> garde(mutexLimiteur());
  if (!dernier || maintenant - *dernier > std::chrono::seconds(600)) {
    dernier = maintenant;
    return true;
  }
  return false;
}

bool aDireMaintenant(InstantLimiteur& dernier) {
  return aDireMaintenant(dernier, std::chrono::steady_clock::now());
}

}  // namespace agent
