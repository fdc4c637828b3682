// The few WTS names that the mingw-w64 headers lack, as Microsoft documents
// them (WTS_INFO_CLASS WTSSessionInfoEx, WTSINFOEXW, WTSINFOEX_LEVEL1_W).
#pragma once

#include <windows.h>
#include <wtsapi32.h>

#include <cstddef>

namespace wts_complements {

inline constexpr WTS_INFO_CLASS kSessionInfoEx = static_cast<WTS_INFO_CLASS>(25);
inline constexpr LONG kEtatVerrouille = 0;  // WTS_SESSIONSTATE_LOCK
inline constexpr LONG kEtatDeverrouille = 1;  // WTS_SESSIONSTATE_UNLOCK

struct InfoExNiveau1 {
  ULONG SessionId;
  WTS_CONNECTSTATE_CLASS SessionState;
  LONG SessionFlags;
  WCHAR WinStationName[33];
  WCHAR UserName[21];
  WCHAR DomainName[18];
  LARGE_INTEGER LogonTime;
  LARGE_INTEGER ConnectTime;
  LARGE_INTEGER DisconnectTime;
  LARGE_INTEGER LastInputTime;
  LARGE_INTEGER CurrentTime;
  DWORD IncomingBytes;
  DWORD OutgoingBytes;
  DWORD IncomingFrames;
  DWORD OutgoingFrames;
  DWORD IncomingCompressedBytes;
  DWORD OutgoingCompressedBytes;
};

struct InfoEx {
  DWORD Level;
  union {
    InfoExNiveau1 WTSInfoExLevel1;
  } Data;
};

// The fields the lock check reads all lie in the first 24 bytes.
inline constexpr std::size_t kOctetsLus = 24;
static_assert(offsetof(InfoEx, Data) + offsetof(InfoExNiveau1, SessionFlags) + sizeof(LONG) <=
              kOctetsLus);

}  // namespace wts_complements
