/*
 * Compares a caller's identity with the expected one and words the outcome for the log. The
 * judging functions keep no state; the two logging ones update the Borne or Releve they are given
 * and take no lock, so the caller must serialise access to these records.
 */
#include "local/appelant_verdict.h"

#include "agent/journal_agent.h"

namespace appelant_local {

namespace {

std::string sessionLisible(const Identite& id) {
  return id.lisible ? std::to_string(id.session) : std::string("illisible");
}

}  // namespace

const char* texteDuVerdict(Verdict v) {
  switch (v) {
    case kLibre: return "libre";
    case kReconnu: return "reconnu";
    case kAutreSession: return "autre_session";
    case kAutreCompte: return "autre_compte";
    case kRestreint: return "restreint";
    default: return "illisible";
  }
}

// The first difference decides: a caller with both another session and another SID gets
// kAutreSession.
Verdict juger(const Identite& appelant, const Identite& attendu) {
  if (!appelant.lisible || !attendu.lisible) return kIllisible;
  if (appelant.session != attendu.session) return kAutreSession;
  if (appelant.sid != attendu.sid) return kAutreCompte;
  if (restreint(appelant)) return kRestreint;
  return kReconnu;
}

bool connexionAdmise(const Identite& appelant, const std::optional<std::string>& compteInscrit) {
  return appelant.lisible && !restreint(appelant) && compteInscrit &&
         compteValide(*compteInscrit) && appelant.sid == *compteInscrit;
}

std::string nomAffichable(std::string_view operation) {
  // One bad character replaces the whole name, so a line feed in a request cannot split a log
  // line.
  if (operation.empty() || operation.size() > 40) return "?";
  for (char c : operation)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return "?";
  return std::string(operation);
}

void journaliserRefus(Borne& borne, std::string_view operation, Verdict verdict,
                      const Identite& appelant, std::uint64_t maintenantMs) {
  // The verdict indexes the arrays of `borne`, so a value of 6 or more must stop here.
  if (verdict >= kVerdicts) return;
  // A repeat 59999 ms later is dropped, one at 60000 ms is written. `note` lets the first refusal
  // through whatever the clock reads.
  if (borne.note[verdict] && maintenantMs - borne.dernier[verdict] <= 59999) return;
  borne.note[verdict] = true;
  borne.dernier[verdict] = maintenantMs;
  agentLog("local API: %s refusee (%s, session de l'appelant %s)",
           nomAffichable(operation).c_str(), texteDuVerdict(verdict),
           sessionLisible(appelant).c_str());
}

void Releve::noter(Verdict verdict, const Identite& appelant, const Identite& attendu) {
  // dernier starts at 0, a real verdict, so `note` is needed to recognise the first check.
  if (note && verdict == dernier && !force) return;
  dernier = verdict;
  force = false;
  note = true;
  if (verdict == kReconnu) {
    ligne = "appelant de l'API locale : reconnu (session " + sessionLisible(appelant) + ")";
  } else {
    ligne = std::string("appelant de l'API locale : non reconnu (") + texteDuVerdict(verdict) +
            ", session appelant " + sessionLisible(appelant) + ", session attendue " +
            sessionLisible(attendu) + ")";
  }
}

}  // namespace appelant_local
