/*
 * Sends one JSON POST over TLS and turns the raw reply into a body, a success flag and a status.
 * httpPostJson connects, checks the server's key through the TLS session, and only then writes the
 * text built by http::requete; the bytes read back go to http::lireReponse. Once connected, the
 * TLS traffic passes through an Echeance, which shrinks the socket's waits as the deadline nears.
 * The failure messages go through aDireMaintenant, whose time points are shared by the process, so
 * a relay that stays down does not flood the log.
 */
#include "network/http_relai.h"

#include <algorithm>
#include <chrono>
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
  // The length counts bytes, as HTTP requires: an accented letter in UTF-8 counts for two.
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size());
  r += "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

// Status and success are read separately. A reply with a good status line but no blank line sets
// `status`, yet leaves `ok` false and the body empty.
std::string lireReponse(const std::string& rep, bool& ok, int* status) {
  ok = false;
  if (status) *status = 0;
  const std::size_t finLigne = rep.find("\r\n");
  if (finLigne == std::string::npos) return {};
  auto chiffre = [&](std::size_t i) { return rep[i] >= '0' && rep[i] <= '9'; };
  // The length test comes first because indexes 8 to 11 are read next. In "HTTP/1.1 204 No
  // Content" the space is at 8 and the digits at 9 to 11, giving 204.
  if (status && finLigne > 11 && rep.compare(0, 5, "HTTP/") == 0 && rep[8] == ' ' && chiffre(9) &&
      chiffre(10) && chiffre(11)) {
    const int code = (rep[9] - '0') * 100 + (rep[10] - '0') * 10 + (rep[11] - '0');
    // Three digits may still read as "099"; such a code leaves the status at 0.
    if (code > 99) *status = code;
  }
  const std::size_t vide = rep.find("\r\n\r\n");
  if (vide == std::string::npos) return {};
  // The first " 2" of the reply must sit right after the version. In "HTTP/1.1 404 2x" it is first
  // found at 12, so `ok` stays false.
  ok = rep.find(" 2") == 8;
  return rep.substr(vide + 4);
}

}  // namespace http

namespace {

// One time point per kind of message, so that one kind of failure does not silence another.
InstantLimiteur g_sansCle;
InstantLimiteur g_autreCle;
InstantLimiteur g_echeance;

// One exchange's deadline over a connection: each send and receive waits
// at most the per-step time-out, and never past the deadline, so a peer
// that trickles its bytes ends the exchange at the deadline.
class Echeance {
 public:
  Echeance(port::ConnexionTcp& tcp, std::uint32_t parEtapeMs, std::uint32_t totalMs)
      : tcp_(tcp),
        parEtapeMs_(parEtapeMs),
        bornePosee_(parEtapeMs),
        fin_(std::chrono::steady_clock::now() + std::chrono::milliseconds(totalMs)) {}

  // What the next step may wait; 0 once the deadline has passed.
  std::uint32_t reste() {
    const auto r = std::chrono::duration_cast<std::chrono::milliseconds>(
                       fin_ - std::chrono::steady_clock::now())
                       .count();
    // The cast drops fractions, so less than one millisecond left already counts as passed.
    // `passee_` is never reset, which lets the caller ask after the fact why a step failed.
    if (r <= 0) {
      passee_ = true;
      return 0;
    }
    return r < parEtapeMs_ ? static_cast<std::uint32_t>(r) : parEtapeMs_;
  }
  std::int32_t envoyer(const std::uint8_t* p, std::size_t n) {
    if (!preparer()) return -1;
    return apres(tcp_.envoyer(p, n));
  }
  std::int32_t recevoir(std::uint8_t* p, std::size_t n) {
    if (!preparer()) return -1;
    return apres(tcp_.recevoir(p, n));
  }
  bool passee() const { return passee_; }

 private:
  bool preparer() {
    const std::uint32_t d = reste();
    // A zero time-out on a socket usually means no limit, so the step is refused here and 0 never
    // reaches borner.
    if (d == 0) return false;
    // The socket is touched only when the wait changes. With 40000 per step and 70000 in all,
    // steps keep 40000 during the first 30 s; at 50 s, 20000 is left and is set before the step.
    if (d != bornePosee_) {
      if (!tcp_.borner(d)) return false;
      bornePosee_ = d;
    }
    return true;
  }
  // A step that failed when the deadline was reached: the deadline ended it.
  std::int32_t apres(std::int32_t r) {
    // Called for its effect on `passee_`. A failure with time still left stays an ordinary network
    // error.
    if (r < 0) reste();
    return r;
  }

  port::ConnexionTcp& tcp_;
  std::uint32_t parEtapeMs_;
  std::uint32_t bornePosee_;  // what the socket's time-outs are now
  std::chrono::steady_clock::time_point fin_;
  bool passee_ = false;
};

}  // namespace

std::string httpPostJson(const std::string& host, std::uint16_t port, const std::string& path,
                         const std::string& token, const std::string& body, bool& ok,
                         std::uint32_t timeoutMs, int* status, const std::string& ticket,
                         std::uint32_t delaiTotalMs) {
  ok = false;
  if (status) *status = 0;
  // Declared before the session on purpose: the channel's callbacks hold references to `echeance`,
  // which refers to `tcp`, and locals are destroyed in reverse order.
  port::ConnexionTcp tcp;
  if (!tcp.connecter(host, port, std::min(timeoutMs, delaiTotalMs))) return {};
  Echeance echeance(tcp, timeoutMs, delaiTotalMs);
  const std::string req = http::requete(host, path, token, body, ticket);
  const std::string retenue = empreinteRetenue();

  tls::Session session;
  tls::Canal canal;
  canal.envoyer = [&echeance](const std::uint8_t* p, std::size_t n) { return echeance.envoyer(p, n); };
  canal.recevoir = [&echeance](std::uint8_t* p, std::size_t n) { return echeance.recevoir(p, n); };
  const auto direEcheance = [&]() {
    if (aDireMaintenant(g_echeance))
      agentLog("relai : echange %s abandonne apres %u ms — le serveur ne repond qu'au "
               "compte-gouttes (ou un tiers retient la connexion).",
               path.c_str(), static_cast<unsigned>(delaiTotalMs));
  };
  const int ouverture = session.ouvrir(std::move(canal), host, retenue);
  // Asked before the switch, so a handshake cut by the deadline is reported as such and not as a
  // key problem.
  if (ouverture != tls::Session::ouverte && echeance.passee()) {
    direEcheance();
    return {};
  }
  switch (ouverture) {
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
      // Zero or a negative count ends the reading alike; since the request asks for "Connection:
      // close", the end of the stream marks the end of the reply.
      const std::int32_t n = session.lire(morceau.data(), morceau.size());
      if (n <= 0) break;
      reponse.append(reinterpret_cast<const char*>(morceau.data()), static_cast<std::size_t>(n));
      // Tested after the append, so the text may pass the limit by one piece, up to 1048576 + 4096
      // = 1052672 bytes. What was read by then is still parsed.
      if (reponse.size() > kReponseMax) break;
    }
  }
  // Read before the close_notify, whose own send may come after the
  // deadline of an exchange that was complete.
  const bool coupe = echeance.passee();
  // The TLS goodbye travels over the TCP connection, so the session closes first.
  session.fermer();
  tcp.fermer();
  if (coupe) {
    direEcheance();
    return {};
  }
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
  // One lock covers the test and the update, so two threads meeting the same failure cannot both
  // get true.
  std::lock_guard<std::mutex> garde(mutexLimiteur());
  // A refused call leaves the time point alone, so the interval runs from the last line written:
  // calls at 0, 300 and 601 s give true, false, true. Exactly 600 s is still too early.
  if (!dernier || maintenant - *dernier > std::chrono::seconds(600)) {
    dernier = maintenant;
    return true;
  }
  return false;
}

bool aDireMaintenant(InstantLimiteur& dernier) {
  // The steady clock does not jump when the system time is set, so the interval holds.
  return aDireMaintenant(dernier, std::chrono::steady_clock::now());
}

}  // namespace agent
