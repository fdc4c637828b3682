// How the local API judges a caller against the expected identity, and the
// two log records it keeps on its thread: the refusal limiter (one line per
// verdict per minute) and the record of the "agent_identity" checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/appelant_local.h"

namespace appelant_local {

using Verdict = std::uint32_t;
inline constexpr Verdict kLibre = 0;
inline constexpr Verdict kReconnu = 1;
inline constexpr Verdict kAutreSession = 2;
inline constexpr Verdict kAutreCompte = 3;
inline constexpr Verdict kIllisible = 4;
// The owner's account, but a sandboxed or Low-integrity process of it.
inline constexpr Verdict kRestreint = 5;
inline constexpr std::size_t kVerdicts = 6;

// "libre", "reconnu", "autre_session", "autre_compte", "illisible",
// "restreint"; "illisible" above.
const char* texteDuVerdict(Verdict v);

// Unreadable on either side, then another session, then another account,
// then a restricted caller (restreint(), agent/appelant_local.h).
Verdict juger(const Identite& appelant, const Identite& attendu);

// Whether a connection gets in at all: the caller is readable and not
// restricted, the registered account exists and is valid, and the SIDs are
// equal. Sessions are compared later, per operation.
bool connexionAdmise(const Identite& appelant, const std::optional<std::string>& compteInscrit);

struct Borne {
  bool note[kVerdicts] = {};
  std::uint64_t dernier[kVerdicts] = {};  // ms of the monotonic clock
};

// The refusal line "local API: <op> refusee (<verdict>, session de
// l'appelant <n|illisible>)", at most once per verdict per minute. The
// operation is shown only when it is 1 to 40 of [a-z0-9_], else "?".
void journaliserRefus(Borne& borne, std::string_view operation, Verdict verdict,
                      const Identite& appelant, std::uint64_t maintenantMs);
// The operation name as the refusal line shows it.
std::string nomAffichable(std::string_view operation);

struct Releve {
  bool valide = false;
  std::uint64_t dernierControle = 0;  // ms
  std::int32_t sessionsVues = 0;
  bool force = false;
  bool note = false;
  Verdict dernier = 0;
  std::string ligne;  // pending; the server takes it

  // Prepares the line of one check unless the verdict repeats the last one
  // and force is off.
  void noter(Verdict verdict, const Identite& appelant, const Identite& attendu);
};

}  // namespace appelant_local
