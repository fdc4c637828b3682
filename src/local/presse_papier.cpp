/*
 * Builds a one-line JSON answer from a remembered clipboard number and the current one.
 * noterOuverture fills the process-wide record under its lock; operation later gathers the
 * holder's state and passes it to reponse, which reads the record under the same lock. The two
 * numbers are reported side by side and not compared here.
 */
#include "local/presse_papier.h"

#include "session/session.h"

namespace presse_papier {

OuvertureDeSession& ouvertureDuProcessus() {
  static OuvertureDeSession o;
  return o;
}

void noterOuverture(OuvertureDeSession& o, std::uint32_t numeroDeSession, std::uint32_t sequence) {
  std::lock_guard<std::mutex> l(o.verrou);
  o.ouverte = true;
  o.numeroDeSession = numeroDeSession;
  o.sequence = sequence;
}

void noterOuvertureMaintenant(std::uint32_t numeroDeSession) {
  noterOuverture(ouvertureDuProcessus(), numeroDeSession, sequenceActuelle());
}

std::string reponse(const OuvertureDeSession& o, bool priseEnMain, std::uint32_t sessionsOuvertes,
                    std::uint32_t courant) {
  bool enSession = false;
  std::uint32_t ouverture = 0;
  if (priseEnMain) {
    std::lock_guard<std::mutex> l(o.verrou);
    // The record counts only for the latest session: if it was noted for number 3 and the holder
    // is now at 4, the answer is en_session false without "ouverture".
    if (o.ouverte && o.numeroDeSession == sessionsOuvertes) {
      enSession = true;
      ouverture = o.sequence;
    }
  }
  std::string r = "{\"ok\":true,\"en_session\":";
  r += enSession ? "true" : "false";
  if (enSession) r += ",\"ouverture\":" + std::to_string(ouverture);
  r += ",\"courant\":" + std::to_string(courant);
  r += "}\n";
  return r;
}

std::string operation(const SessionHolder* detenteur) {
  const std::uint32_t courant = sequenceActuelle();
  std::uint32_t ouvertes = 0;
  bool priseEnMain = false;
  if (detenteur) {
    ouvertes = static_cast<std::uint32_t>(detenteur->ouvertes.load());
    priseEnMain = detenteur->priseEnMainEnCours();
  }
  return reponse(ouvertureDuProcessus(), priseEnMain, ouvertes, courant);
}

}  // namespace presse_papier
