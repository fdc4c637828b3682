// The pairing operations of the local API over the process-wide rendezvous
// and the succession judgement. Each holds at most one of the rendezvous
// mutex and the succession mutex; the pairing store's lock is taken inside.
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "agent/journal_agent.h"
#include "port/json.h"
#include "local/operations.h"
#include "local/texte.h"
#include "trust/cle_taches.h"
#include "trust/cpace.h"
#include "trust/fingerprint.h"
#include "trust/identity.h"
#include "trust/pairing_store.h"
#include "port/primitives.h"
#include "trust/rendezvous.h"
#include "trust/succession.h"

namespace api_locale {

namespace {

// Overwrites the bytes in place and keeps the length; copies made earlier are not touched. The
// empty case is skipped because data() may then be null.
void effacer(std::vector<std::uint8_t>& v) {
  if (!v.empty()) crypto::wipe(v.data(), v.size());
}
void effacer(std::string& s) {
  if (!s.empty()) crypto::wipe(s.data(), s.size());
}

}  // namespace

// Opens the rendezvous with a card describing this PC and returns the code and secret it drew up.
// The identity is loaded for its public key alone, so its secret is erased at once.
std::string pairOuvrir(const std::string& ligne, bool nouveauCode) {
  try {
    agent::Identity id = agent::Identity::load_or_create();
    effacer(id.secret);
    // carte_du_pc receives the key as a bare pointer, so its length has to be checked first.
    if (id.public_key.size() != 32) return "{\"ok\":false}\n";
    const auto carte = cpace::carte_du_pc(id.public_key.data(), champs::texte(ligne, "nom"),
                                          champs::texte(ligne, "systeme"),
                                          champs::texte(ligne, "reseau"));
    // Taken after the identity and the card are ready, which keeps the load out of the locked
    // part.
    std::lock_guard<std::mutex> l(appairage::muRendezVous());
    // Closing and opening under the same lock leaves no moment in which another request could find
    // the rendezvous closed or open one of its own.
    if (nouveauCode) appairage::rendezVous().fermer();
    appairage::Ouverture o = appairage::rendezVous().ouvrir(champs::brut(ligne, "court"), carte);
    if (!o.ok) return "{\"ok\":false}\n";
    std::string r = "{\"ok\":true,\"code\":\"" + o.code + "\",\"secret\":\"" +
                    texte::toHex(o.secret) + "\"}\n";
    // The reply now holds its own copy of both values, so those in o can go.
    effacer(o.code);
    effacer(o.secret);
    return r;
  } catch (const std::exception&) {
    agentLog("appairage: ouverture impossible");
    return "{\"ok\":false}\n";
  }
}

// Malformed hex arrives here as empty bytes; it is not tested in this function but left to echange
// to judge.
std::string pairEchange(const std::string& ligne) {
  try {
    const auto sid = champs::hex(ligne, "sid");
    const auto ya = champs::hex(ligne, "ya");
    std::lock_guard<std::mutex> l(appairage::muRendezVous());
    const appairage::ReponseEchange r =
        appairage::rendezVous().echange(sid, champs::brut(ligne, "mode"), ya);
    switch (r.refus) {
      case appairage::kAccepte: return "{\"ok\":true,\"b\":\"" + texte::toHex(r.b) + "\"}\n";
      case appairage::kIllisible: return "{\"ok\":false,\"refus\":\"illisible\"}\n";
      case appairage::kFerme: return "{\"ok\":false,\"refus\":\"ferme\"}\n";
      case appairage::kCodeEpuise: return "{\"ok\":false,\"refus\":\"code_epuise\"}\n";
      // A refusal code without a case of its own reaches the caller as "refuse".
      default: return "{\"ok\":false,\"refus\":\"refuse\"}\n";
    }
  } catch (const std::exception&) {
    agentLog("appairage: echange impossible");
    // An exception is reported like an unreadable request, so the caller always finds a "refus"
    // beside a false "ok".
    return "{\"ok\":false,\"refus\":\"illisible\"}\n";
  }
}

std::string pairAcceptation(const std::string& ligne) {
  try {
    const auto sid = champs::hex(ligne, "sid");
    const auto a = champs::hex(ligne, "a");
    std::lock_guard<std::mutex> l(appairage::muRendezVous());
    appairage::Acceptation acc = appairage::rendezVous().acceptation(sid, a);
    if (!acc.ok) return "{\"ok\":false}\n";
    std::string r = reponses_appairage::acceptation(texte::toHex(acc.cle), acc.libelle,
                                                    texte::toHex(acc.e));
    // The reply needed acc.e in hex, so the wipe can only follow it.
    effacer(acc.e);
    return r;
  } catch (const std::exception&) {
    agentLog("appairage: acceptation impossible");
    return "{\"ok\":false}\n";
  }
}

// Asks the rendezvous to pin the phone it has accepted under this sid. The two callbacks supply
// the store and the fingerprint format. The store's lock is taken while the rendezvous mutex is
// held, so code holding the store's lock must not wait for that mutex.
std::string pairEpingler(const std::string& ligne) {
  try {
    const auto sid = champs::hex(ligne, "sid");
    std::lock_guard<std::mutex> l(appairage::muRendezVous());
    // Covers a missing sid as well as one that is not hex, since both read as empty.
    if (sid.empty()) return "{\"ok\":false}\n";
    const auto empreinte = appairage::rendezVous().epingler(
        sid,
        [](const std::vector<std::uint8_t>& cle, const std::string& libelle) {
          return agent::pairingStore().epingler(cle, libelle);
        },
        [](const std::vector<std::uint8_t>& cle) { return pairing::fingerprint(cle); });
    if (!empreinte) return "{\"ok\":false}\n";
    return "{\"ok\":true,\"empreinte\":\"" + json::echapper(*empreinte) + "\"}\n";
  } catch (const std::exception&) {
    agentLog("appairage: epinglage impossible");
    return "{\"ok\":false}\n";
  }
}

// Answers ok even if nothing was open. There is no catch here: an exception would go up to
// traiter, which replies with kReponseInterne.
std::string pairFermer() {
  std::lock_guard<std::mutex> l(appairage::muRendezVous());
  appairage::rendezVous().fermer();
  return "{\"ok\":true}\n";
}

std::string pairEtat() {
  bool ouvert;
  std::int32_t essais;
  {
    // Both values are read under one lock so that they describe the same moment; the reply is put
    // together after its release.
    std::lock_guard<std::mutex> l(appairage::muRendezVous());
    ouvert = appairage::rendezVous().ouvert();
    essais = ouvert ? appairage::rendezVous().essais_restants() : 0;
  }
  // A closed rendezvous also reports 0 tries, so the count alone is not enough: open with 0 left
  // gives true, closed with 0 gives false.
  const bool epuise = ouvert && essais <= 0;
  return std::string("{\"ok\":true,\"ouvert\":") + (ouvert ? "true" : "false") +
         ",\"essais_restants\":" + std::to_string(essais) +
         ",\"epuise\":" + (epuise ? "true" : "false") + "}\n";
}

// Lets a request signed for by one key, "par", pin another, "cle". succession::juger decides from
// the proof, the pairing store, the clock and the process-wide record of aleas; only an accepted
// verdict reaches the store.
std::string pairSucceder(const std::string& ligne) {
  succession::Demande d;
  d.par = champs::brut(ligne, "par");
  d.cle = champs::brut(ligne, "cle");
  // The label is free text and may hold escapes; the other fields are handed over as they stand.
  d.libelle = champs::texte(ligne, "libelle");
  d.horodatage = champs::brut(ligne, "horodatage");
  d.alea = champs::brut(ligne, "alea");
  d.preuve = champs::brut(ligne, "preuve");
  try {
    agent::Identity id = agent::Identity::load_or_create();
    // Milliseconds since the epoch. The integer division drops the remainder: 1,999,999 ns becomes
    // 1 ms.
    const std::int64_t maintenant =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count() /
        1000000;
    // Held from the judgement to the pinning, so requests are handled one after another and share
    // the aleas record without a race.
    std::lock_guard<std::mutex> l(succession::muSuccession());
    succession::Jugement j = succession::juger(
        crypto::hmac_sha256, id.secret, id.public_key, d,
        [](const std::vector<std::uint8_t>& cle) { return agent::pairingStore().is_paired(cle); },
        maintenant, succession::aleasDeLaSuccession());
    // Only the judgement needs the secret; it is erased before the verdict splits the path.
    effacer(id.secret);
    if (j.code != succession::kAcceptee) {
      const char* w = succession::nomDuVerdict(j.code);
      // Building a std::string from a null pointer is undefined, so a verdict without a name
      // becomes "?".
      const std::string motif = (w && *w) ? w : "?";
      agentLog("appairage: succession refusee (%s) \xE2\x80\x94 %s par %s", motif.c_str(),
               texte::nomCourtDeCle(d.cle).c_str(), texte::nomCourtDeCle(d.par).c_str());
      return "{\"ok\":false,\"motif\":\"" + motif + "\"}\n";
    }
    // Has to be asked before epingler: afterwards the key would be found whether it was new or
    // not.
    const bool deja = agent::pairingStore().is_paired(j.cle);
    if (!agent::pairingStore().epingler(j.cle, d.libelle))
      return "{\"ok\":false,\"motif\":\"erreur\"}\n";
    const std::string f = json::echapper(pairing::fingerprint(j.cle));
    agentLog("appairage: succession acceptee \xE2\x80\x94 %s epingle par %s%s",
             texte::nomCourtDeCle(d.cle).c_str(), texte::nomCourtDeCle(d.par).c_str(),
             deja ? " (deja epingle)" : "");
    return "{\"ok\":true,\"empreinte\":\"" + f + "\",\"deja\":" + (deja ? "true" : "false") +
           "}\n";
  } catch (const std::exception&) {
    agentLog("appairage: succession impossible");
    return "{\"ok\":false,\"motif\":\"erreur\"}\n";
  }
}

}  // namespace api_locale
