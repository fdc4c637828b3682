/*
 * Lists the IPv4 TCP connections with their owning process and creation time, and turns one chosen
 * row into an account SID, a session and the token's restrictions. A row's process id is only a
 * number, so the process is opened first and its creation time is compared with the row's before
 * its token is read. Failures are not reported as errors: they come back as an empty table, an
 * unreadable identity or no account.
 */
#include "agent/appelant_local.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <vector>

namespace appelant_local {

namespace {

// Closes its handle on every return path of the function that holds it; a handle never obtained
// stays null and is skipped. It must not be copied, as both copies would close the same handle.
struct Poignee {
  HANDLE h = nullptr;
  ~Poignee() {
    if (h) CloseHandle(h);
  }
};

// Joins the two halves into one count of 100 ns units, the scale of a row's creation stamp, so the
// two compare directly: high 1 and low 5 give 4294967301.
std::int64_t enEntier(const FILETIME& f) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) |
                                   f.dwLowDateTime);
}

// The last sub-authority of the token's mandatory label; 0 when unreadable.
std::uint32_t integriteDuJeton(HANDLE jeton) {
  DWORD taille = 0;
  // Called without a buffer, this fails by design and only reports the size needed, which depends
  // on the SID's length.
  GetTokenInformation(jeton, TokenIntegrityLevel, nullptr, 0, &taille);
  if (taille < sizeof(TOKEN_MANDATORY_LABEL)) return 0;
  std::vector<std::uint8_t> tampon(taille, 0);
  if (!GetTokenInformation(jeton, TokenIntegrityLevel, tampon.data(), taille, &taille)) return 0;
  const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(tampon.data())->Label.Sid;
  if (!sid || !IsValidSid(sid)) return 0;
  const UCHAR n = *GetSidSubAuthorityCount(sid);
  if (n == 0) return 0;
  // Indexes start at 0, hence the test for n == 0 above. For S-1-16-8192, n is 1 and index 0 gives
  // 8192, which is kIntegriteMoyenne.
  return static_cast<std::uint32_t>(*GetSidSubAuthority(sid, n - 1u));
}

// An AppContainer token, or one whose kind cannot be told (taken as one).
bool conteneurDuJeton(HANDLE jeton) {
  DWORD conteneur = 1;
  DWORD lu = 0;
  if (!GetTokenInformation(jeton, TokenIsAppContainer, &conteneur, sizeof conteneur, &lu) ||
      lu != sizeof conteneur)
    return true;
  return conteneur != 0;
}

}  // namespace

std::vector<Ligne> lignesDesConnexions() {
  std::vector<Ligne> lignes;
  DWORD taille = 0;
  DWORD r = GetExtendedTcpTable(nullptr, &taille, FALSE, AF_INET,
                                TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0);
  if (r != ERROR_INSUFFICIENT_BUFFER) return lignes;
  std::vector<std::uint8_t> tampon;
  for (int essai = 0; essai < 4; ++essai) {
    // The table may grow between the two calls: ask for some margin.
    tampon.assign(static_cast<std::size_t>(taille) + 2560, 0);
    // Goes in as the buffer's size and comes back as the size needed, so a retry starts from the
    // new figure. After four buffers that were too small, r still holds the error and the list
    // stays empty.
    taille = static_cast<DWORD>(tampon.size());
    r = GetExtendedTcpTable(tampon.data(), &taille, FALSE, AF_INET,
                            TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0);
    if (r != ERROR_INSUFFICIENT_BUFFER) break;
  }
  if (r != NO_ERROR) return lignes;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_MODULE*>(tampon.data());
  const std::size_t tete = offsetof(MIB_TCPTABLE_OWNER_MODULE, table);
  // The number of rows that fit after the header; the entry count is capped by it so that the loop
  // stays inside the buffer.
  const std::size_t place = (tampon.size() - tete) / sizeof(MIB_TCPROW_OWNER_MODULE);
  const std::size_t n = table->dwNumEntries < place ? table->dwNumEntries : place;
  lignes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const MIB_TCPROW_OWNER_MODULE& row = table->table[i];
    Ligne l;
    l.adresseLocale = ntohl(row.dwLocalAddr);
    l.adresseDistante = ntohl(row.dwRemoteAddr);
    // The port is in network order in the low 16 bits of a DWORD; the cast drops the upper half
    // before the swap.
    l.portLocal = ntohs(static_cast<u_short>(row.dwLocalPort));
    l.portDistant = ntohs(static_cast<u_short>(row.dwRemotePort));
    l.etablie = row.dwState == MIB_TCP_STATE_ESTAB;
    l.processus = row.dwOwningPid;
    l.horodatage = row.liCreateTimestamp.QuadPart;
    lignes.push_back(l);
  }
  return lignes;
}

Identite identiteDeLaLigne(const Ligne* ligne) {
  if (!ligne) return {};
  Poignee processus;
  processus.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ligne->processus);
  if (!processus.h) return {};
  FILETIME creation{}, fin{}, noyau{}, utilisateur{};
  if (!GetProcessTimes(processus.h, &creation, &fin, &noyau, &utilisateur)) return {};
  // The open handle ties both steps to one process: the one whose creation time is checked here is
  // the one whose token is read below.
  if (!ligneDeConfiance(ligne->horodatage, enEntier(creation))) return {};
  Poignee jeton;
  if (!OpenProcessToken(processus.h, TOKEN_QUERY, &jeton.h)) return {};
  DWORD taille = 0;
  GetTokenInformation(jeton.h, TokenUser, nullptr, 0, &taille);
  if (taille < sizeof(TOKEN_USER)) return {};
  std::vector<std::uint8_t> tampon(taille, 0);
  if (!GetTokenInformation(jeton.h, TokenUser, tampon.data(), taille, &taille)) return {};
  const auto* utilisateurDuJeton = reinterpret_cast<const TOKEN_USER*>(tampon.data());
  LPSTR texte = nullptr;
  if (!ConvertSidToStringSidA(utilisateurDuJeton->User.Sid, &texte) || !texte) return {};
  Identite id;
  id.sid = texte;
  LocalFree(texte);
  DWORD session = 0;
  DWORD lu = 0;
  // Without a session the account is still returned but lisible stays false, so callers must test
  // lisible and not just look for an empty sid.
  if (!GetTokenInformation(jeton.h, TokenSessionId, &session, sizeof session, &lu)) return id;
  id.session = session;
  id.lisible = true;
  // Unread, these stay at "unknown integrity": the caller is then restricted.
  id.integrite = integriteDuJeton(jeton.h);
  id.conteneur = conteneurDuJeton(jeton.h);
  return id;
}

std::optional<std::string> compteDuServiceInscrit() {
  HKEY cle = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", 0, KEY_WOW64_64KEY | KEY_QUERY_VALUE,
                    &cle) != ERROR_SUCCESS)
    return std::nullopt;
  char tampon[256] = {};
  // One byte less than the buffer, so its last byte stays zero. A longer value makes the query
  // fail and gives no account.
  DWORD taille = 255;
  DWORD type = 0;
  const LONG r = RegQueryValueExA(cle, "CompteDuService", nullptr, &type,
                                  reinterpret_cast<BYTE*>(tampon), &taille);
  RegCloseKey(cle);
  if (r != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return texteDuCompte(tampon, taille > 255 ? 255 : taille);
}

std::optional<std::uint32_t> sessionDuProcessus() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return std::nullopt;
  return static_cast<std::uint32_t>(session);
}

}  // namespace appelant_local
