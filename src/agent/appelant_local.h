// Who is at the other end of a loopback TCP connection: the owning process of
// the connection's row in the system's TCP table, and the account and Windows
// session of that process's token. Serves the local API (only agent-tasks,
// under the registered account in the agent's session, may use it) and the
// agent-tasks watchdog (who holds the server side of its port).
//
// Stateless: tables and identities are read afresh at every call, on the
// caller's thread. Every system failure gives an unreadable identity (or an
// empty table, or no account); nothing throws and nothing is logged here.
//
// Linux stand-in: the table is /proc/net/tcp, the owning process is found
// through the socket's inode in /proc/<pid>/fd, the account is the process's
// effective uid written as the SID-like text "S-1-22-1-<uid>" (the form
// Unix accounts take in Windows domains), the session is the audit session
// of /proc/<pid>/sessionid, and the time stamps are clock ticks since boot.
// Linux has no integrity levels nor AppContainers: a readable process is
// given Medium integrity, so the account alone decides there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appelant_local {

// Mandatory integrity levels: the last sub-authority of a token's label SID
// (S-1-16-<level>).
inline constexpr std::uint32_t kIntegriteBasse = 0x1000;
inline constexpr std::uint32_t kIntegriteMoyenne = 0x2000;
inline constexpr std::uint32_t kIntegriteHaute = 0x3000;

struct Identite {
  bool lisible = false;        // the account and the session were both read
  std::uint32_t session = 0;   // Windows session id; 0 when unreadable
  std::string sid;             // account SID text; empty when unreadable
  // The token's integrity level (0 when it could not be read) and whether it
  // is an AppContainer token. A sandboxed or Low-integrity process runs under
  // the owner's SID too: these say whether it may act for the owner.
  std::uint32_t integrite = 0;
  bool conteneur = false;
};

// A process that must not speak for its account: an AppContainer token, or
// an integrity level below Medium (unknown included).
bool restreint(const Identite& id);

// One row of the IPv4 TCP table; addresses and ports in host order.
struct Ligne {
  std::uint32_t adresseLocale = 0;
  std::uint32_t adresseDistante = 0;
  std::uint16_t portLocal = 0;
  std::uint16_t portDistant = 0;
  bool etablie = false;            // MIB_TCP_STATE_ESTAB
  std::uint32_t processus = 0;     // owning process id; 0 unknown
  std::int64_t horodatage = 0;     // creation of the connection (FILETIME units); 0 unknown
};

inline constexpr std::uint16_t kPortApiLocale = 48105;

std::vector<Ligne> lignesDesConnexions();
Identite identiteDeLaLigne(const Ligne* ligne);

// The established 127.0.0.1 <-> 127.0.0.1 row whose local port is `portLocal`
// and remote port `portDistant`, when exactly one exists.
std::optional<Ligne> ligneUnique(const std::vector<Ligne>& lignes, std::uint16_t portLocal,
                                 std::uint16_t portDistant);

// The client side of a connection to our server on `portServeur` (the
// local API's port unless a test gives another).
Identite identiteDuPair(std::uint16_t portClient, std::uint16_t portServeur = kPortApiLocale);
// Who holds the server side of a loopback connection that this process
// opened from `portClient` to `portServeur`.
Identite identiteDuServeur(std::uint16_t portClient, std::uint16_t portServeur);

// A row is believed only when both stamps are known and the connection is not
// older than the process that owns it now: a process id reused by a younger
// process never inherits an older connection.
bool ligneDeConfiance(std::int64_t horodatageLigne, std::int64_t creationProcessus);

// The account registered at installation: HKLM\SOFTWARE\Orvane value
// "CompteDuService" (REG_SZ, 64-bit view), at most 255 bytes, cut at the
// first NUL. Linux stand-in: ORVANE_COMPTE_DU_SERVICE, else the file
// "compte-du-service" beside relay.conf, with the same rules.
std::optional<std::string> compteDuServiceInscrit();
// The same cut applied to raw value bytes.
std::string texteDuCompte(const char* octets, std::size_t n);

// 5 to 184 characters, "S-1-" then digits and single hyphens, not ending
// with a hyphen, and not one of the built-in service accounts (LocalSystem,
// LocalService, NetworkService).
bool compteValide(std::string_view sid);

// The agent's own session with the registered account; unreadable unless
// both are read and the account is valid.
Identite identiteDuServiceDesTaches();
// This process's Windows session, or nothing.
std::optional<std::uint32_t> sessionDuProcessus();

}  // namespace appelant_local
