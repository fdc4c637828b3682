// The crash net on Windows x64: an unhandled-exception filter and a terminate
// handler that walk the stack from the fault's context with the unwind data
// of the loaded images, and append one line to the log with a handle of their
// own. All the storage below is reserved at load time.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "agent/journal_agent.h"
#include "agent/plantage.h"

namespace plantage {
namespace {

const char* gVersion = "";
wchar_t gCheminJournal[kCheminMax + 1];
bool gStrict = false;  // the log folder was chosen under the strict rule
LPTOP_LEVEL_EXCEPTION_FILTER gFiltrePrecedent = nullptr;
std::terminate_handler gTerminaisonPrecedente = nullptr;
volatile LONG gDejaEcrit = 0;
volatile LONG gFini = 0;             // set once the recording thread is done
volatile DWORD gFilQuiConsigne = 0;  // the thread taking up the first fault
volatile LONG gPose = 0;
CONTEXT gContexte;
Cadre gCadres[kCadresMax];
wchar_t gChemins[kCadresMax][kCheminMax + 1];
char gLigne[kLigneMax];

// Steps gContexte to its caller. False when the walk must end.
bool remonter(DWORD64 pc, ULONG_PTR bas, ULONG_PTR haut) {
  DWORD64 baseImage = 0;
  PRUNTIME_FUNCTION fonction = RtlLookupFunctionEntry(pc, &baseImage, nullptr);
  if (fonction != nullptr) {
    PVOID donnees = nullptr;
    DWORD64 etablissement = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, baseImage, pc, fonction, &gContexte, &donnees,
                     &etablissement, nullptr);
  } else {
    // A leaf function: its return address is at the top of the stack.
    const DWORD64 sp = gContexte.Rsp;
    if (sp < bas || sp > haut || haut - sp < 8) return false;
    gContexte.Rip = *reinterpret_cast<const DWORD64*>(sp);
    gContexte.Rsp = sp + 8;
  }
  return gContexte.Rsp >= bas && gContexte.Rsp < haut;
}

// Longest wait of a thread that faults while another one records.
constexpr DWORD kAttenteMaxMs = 2000;

// A second thread that faults while the first one records must not pass on
// at once: its earlier handling would end the process before the line is
// written. It waits, boundedly, for the recording to finish. The recording
// thread faulting again inside the net passes on at once.
void attendreLaConsignation() {
  if (gFilQuiConsigne == GetCurrentThreadId()) return;
  const ULONGLONG debut = GetTickCount64();
  while (gFini == 0 && GetTickCount64() - debut < kAttenteMaxMs) Sleep(1);
}

void consignerUneFois(const Faute& faute, const CONTEXT& contexte);

void consigner(const Faute& faute, const CONTEXT& contexte) {
  // Only the first fault of the process is taken up.
  if (InterlockedExchange(&gDejaEcrit, 1) != 0) {
    attendreLaConsignation();
    return;
  }
  gFilQuiConsigne = GetCurrentThreadId();
  consignerUneFois(faute, contexte);
  InterlockedExchange(&gFini, 1);
}

void consignerUneFois(const Faute& faute, const CONTEXT& contexte) {
  if (gCheminJournal[0] == 0) return;

  std::memcpy(&gContexte, &contexte, sizeof gContexte);
  ULONG_PTR bas = 0, haut = 0;
  GetCurrentThreadStackLimits(&bas, &haut);

  std::size_t n = 0;
  while (n < kCadresMax) {
    const DWORD64 pc = gContexte.Rip;
    if (pc == 0) break;
    Cadre& cadre = gCadres[n];
    cadre = Cadre{reinterpret_cast<const void*>(pc), nullptr, nullptr};
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(pc), &module) &&
        module != nullptr) {
      const DWORD lu = GetModuleFileNameW(module, gChemins[n], kCheminMax + 1);
      if (lu >= 1 && lu <= kCheminMax) {
        gChemins[n][lu] = 0;
        cadre.chemin = gChemins[n];
        cadre.base = reinterpret_cast<const void*>(module);
      }
    }
    ++n;
    if (!remonter(pc, bas, haut)) break;
  }

  SYSTEMTIME t;
  GetLocalTime(&t);
  const Date date{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
  const std::size_t longueur = composerLigne(gLigne, sizeof gLigne, date, gVersion, faute, gCadres, n);
  if (longueur == 0) return;

  // Not agentLog: its mutex may be held by the thread that crashed, and it
  // allocates. One write, so the line lands whole between other appends.
  // A LocalSystem process never follows a link planted in place of the log,
  // nor writes into a file that has other names.
  HANDLE h = CreateFileW(gCheminJournal, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | (gStrict ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  if (gStrict) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info.nNumberOfLinks > 1) {
      CloseHandle(h);
      return;
    }
  }
  DWORD ecrit = 0;
  WriteFile(h, gLigne, static_cast<DWORD>(longueur), &ecrit, nullptr);
  CloseHandle(h);
}

LONG WINAPI filet(EXCEPTION_POINTERS* pointeurs) {
  if (pointeurs != nullptr && pointeurs->ExceptionRecord != nullptr &&
      pointeurs->ContextRecord != nullptr)
    consigner(Faute{static_cast<std::uint32_t>(pointeurs->ExceptionRecord->ExceptionCode)},
              *pointeurs->ContextRecord);
  if (gFiltrePrecedent != nullptr) return gFiltrePrecedent(pointeurs);
  return EXCEPTION_CONTINUE_SEARCH;
}

[[noreturn]] void terminaison() {
  static CONTEXT contexte;
  static volatile LONG pris = 0;
  // Two threads ending at once would write the one static context together
  // and the recording thread could walk a torn copy; only the first one in
  // captures, any other waits like a second fault does.
  if (InterlockedExchange(&pris, 1) == 0) {
    RtlCaptureContext(&contexte);
    consigner(Faute{0}, contexte);
  } else {
    attendreLaConsignation();
  }
  if (gTerminaisonPrecedente != nullptr) gTerminaisonPrecedente();
  std::abort();
}

}  // namespace

void poserFilet(const char* version) {
  // A second installation would chain the net to itself, and the filter
  // would then call itself until the stack ran out.
  if (InterlockedExchange(&gPose, 1) != 0) return;
  gVersion = version != nullptr ? version : "";
  const std::wstring& chemin = cheminJournalAgent().native();
  gStrict = journal_agent::detail::dossierChoisi().strict;
  if (!chemin.empty() && chemin.size() <= kCheminMax) {
    std::memcpy(gCheminJournal, chemin.c_str(), (chemin.size() + 1) * sizeof(wchar_t));
  } else {
    gCheminJournal[0] = 0;
  }
  gFiltrePrecedent = SetUnhandledExceptionFilter(filet);
  gTerminaisonPrecedente = std::set_terminate(terminaison);
}

}  // namespace plantage
