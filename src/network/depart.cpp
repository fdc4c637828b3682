/*
 * Tells the relay that this PC is leaving, in two ways. annoncerDepart posts a departure notice on
 * the caller's thread, while declarerDepartDuPoste posts an empty phone list from a detached
 * thread and waits a limited time for the result. Both begin with an empty challenge state and
 * loop through prouver, httpPostJson and apresAnnonce, so a refusal that brings a challenge is
 * followed by one more try.
 */
#include "network/depart.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/relay_config.h"
#include "network/canal_annuaire.h"
#include "network/codecs.h"
#include "network/http_relai.h"
#include "port/tcp.h"
#include "trust/identity.h"
#include "trust/preuve_poste.h"

namespace agent {
namespace depart {
namespace {

bool hexMinuscule(const std::string& s) {
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string corpsDeclaration(const std::string& defi, const std::string& preuve) {
  // The values are joined without JSON escaping, so anything that is not lower-case hex is
  // replaced by an empty text.
  return "{\"telephones\":[],\"defi\":\"" + (hexMinuscule(defi) ? defi : std::string()) +
         "\",\"preuve\":\"" + (hexMinuscule(preuve) ? preuve : std::string()) + "\"}";
}

}  // namespace depart

// Returns 0 when there is no usable relay configuration, 1 when the last request succeeded and 2
// for every other failure.
std::int32_t annoncerDepart() {
  const RelayConfig config = loadRelayConfig();
  if (!config.utilisable()) return 0;
  const std::optional<Identity> id = Identity::charger();
  if (!id) return 2;
  port::DemarrageReseau reseau;
  if (!reseau.ok()) return 2;

  const auto debut = std::chrono::steady_clock::now();
  const std::string cle = enHex(id->public_key);
  canal::EtatPreuve etat;
  bool retente = false;
  bool ok = false;
  for (;;) {
    // The retry is given up when the first request used two seconds or more, and ok then keeps
    // that request's result.
    if (retente && std::chrono::steady_clock::now() - debut >= std::chrono::seconds(2)) break;
    const std::string preuve = prouver(*id, etat, crypto::preuve_poste::kUsageAnnonce, "");
    int status = 0;
    const std::string reponse =
        httpPostJson(config.host, config.port, "/directory/agent", config.token,
                     canal::corpsDepart(cle, etat.defi, preuve), ok, 2000, &status, "", 4000);
    if (!canal::apresAnnonce(etat, status, reponse, retente)) break;
    retente = true;
  }
  return ok ? 1 : 2;
}

namespace {

struct Remise {
  std::mutex mutex;
  std::condition_variable cv;
  bool fini = false;
  int statut = 0;
};

}  // namespace

declaration::Issue declarerDepartDuPoste(const std::vector<std::string>& telephones, int& status) {
  using declaration::Issue;
  // Set first, so every early return and the timeout leave the caller with 0.
  status = 0;
  // The list only decides whether there is anything to declare; its entries are not sent.
  if (telephones.empty()) return Issue::aucunTelephone;
  RelayConfig config = loadRelayConfig();
  if (!config.utilisable()) return Issue::sansJeton;
  std::optional<Identity> id = Identity::charger();
  if (!id) return Issue::sansIdentite;

  auto remise = std::make_shared<Remise>();
  // The thread owns copies of everything it touches and its share of the
  // hand-over, so it may finish after this call has returned.
  std::thread([remise, config = std::move(config), id = std::move(*id)] {
    int statut = 0;
    {
      // The inner block closes the network before the result is handed over. If the network cannot
      // start, statut stays 0.
      port::DemarrageReseau reseau;
      if (reseau.ok()) {
        canal::EtatPreuve etat;
        bool retente = false;
        for (;;) {
          const std::string preuve = prouver(id, etat, crypto::preuve_poste::kUsageDeclaration, "");
          bool ok = false;
          const std::string reponse = httpPostJson(
              config.host, config.port, "/directory/telephones", config.token,
              depart::corpsDeclaration(etat.defi, preuve), ok, 3000, &statut, "", 6000);
          if (!canal::apresAnnonce(etat, statut, reponse, retente)) break;
          retente = true;
        }
      }
    }
    std::lock_guard<std::mutex> garde(remise->mutex);
    remise->statut = statut;
    remise->fini = true;
    remise->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> verrou(remise->mutex);
  // The predicate covers a thread that finished before the wait began, as well as spurious
  // wake-ups. After three seconds the call gives up, but the thread goes on and its request may
  // still arrive.
  if (!remise->cv.wait_for(verrou, std::chrono::seconds(3), [&] { return remise->fini; }))
    return Issue::injoignable;
  status = remise->statut;
  // Zero means that no HTTP status was obtained, which is reported like a timeout and not as a
  // refusal.
  if (status == 0) return Issue::injoignable;
  return status == 200 ? Issue::envoyee : Issue::refusee;
}

}  // namespace agent
