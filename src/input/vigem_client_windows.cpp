// The bus as Windows gives it: the device interfaces of the ViGEmBus class
// through SetupAPI, the device opened for overlapped I/O, each request an
// overlapped DeviceIoControl waited for with GetOverlappedResult.
#include <windows.h>
#include <setupapi.h>

#include <vector>

#include "input/vigem_client.h"

namespace vigem {

namespace {

// GUID_DEVINTERFACE_BUSENUM_VIGEM
constexpr GUID kClasseBus = {0x96E42B22, 0xF5E9, 0x42F8,
                             {0xB0, 0x43, 0xED, 0x0F, 0x93, 0x2F, 0x01, 0x4F}};

// demander hands GetLastError() values back unchanged in Reponse, so the portable constants must
// equal the Win32 codes; a mismatch stops the build here.
static_assert(erreur::kAccesRefuse == ERROR_ACCESS_DENIED);
static_assert(erreur::kHandleInvalide == ERROR_INVALID_HANDLE);
static_assert(erreur::kParametreInvalide == ERROR_INVALID_PARAMETER);
static_assert(erreur::kOperationAbandonnee == ERROR_OPERATION_ABORTED);
static_assert(erreur::kPeripheriqueRetire == ERROR_DEVICE_REMOVED);

// Owns its event handle and closes it on destruction, so the object must outlive every wait that
// uses handle().
class EvenementWindows final : public Evenement {
 public:
  explicit EvenementWindows(HANDLE h) : h_(h) {}
  ~EvenementWindows() override { CloseHandle(h_); }
  void signaler() override { SetEvent(h_); }
  void reinitialiser() override { ResetEvent(h_); }
  // A timeout and a failed wait both read as false.
  bool attendre(std::uint32_t ms) override { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
};

// Collects the handles of `evenements` after `premier`; false when there are
// more than one wait can take.
bool handles(HANDLE premier, std::span<Evenement* const> evenements, HANDLE (&sortie)[MAXIMUM_WAIT_OBJECTS],
             DWORD& n) {
  // `premier` takes index 0 when given; demander relies on that to tell completion from an abandon
  // event.
  n = 0;
  if (premier) sortie[n++] = premier;
  for (Evenement* e : evenements) {
    // Null entries leave no gap, so an index in `sortie` may differ from the one in `evenements`.
    if (!e) continue;
    // Tested before writing: the limit is 64, so with `premier` set 63 events fit and one more
    // returns false.
    if (n == MAXIMUM_WAIT_OBJECTS) return false;
    // The cast is unchecked: every event passed in must come from this file's creerEvenement.
    sortie[n++] = static_cast<EvenementWindows*>(e)->handle();
  }
  return true;
}

class TransportWindows final : public Transport {
 public:
  explicit TransportWindows(HANDLE h) : h_(h) {}
  ~TransportWindows() override { CloseHandle(h_); }

  // Blocks until the request completes or one of `abandons` is signalled. The event and the
  // OVERLAPPED belong to the call, so concurrent calls share only the device handle.
  Reponse demander(std::uint32_t code, std::span<std::uint8_t> tampon, bool enRetour,
                   std::span<Evenement* const> abandons) override {
    HANDLE attentes[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    HANDLE fin = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!fin) return {false, GetLastError(), 0};
    // Done before the request starts, so this failure leaves nothing in flight to cancel.
    if (!handles(fin, abandons, attentes, n)) {
      CloseHandle(fin);
      return {false, ERROR_INVALID_PARAMETER, 0};
    }
    OVERLAPPED ov{};
    ov.hEvent = fin;
    DWORD octets = 0;
    const DWORD taille = static_cast<DWORD>(tampon.size());
    // One buffer serves both ways: with `enRetour` the driver's answer overwrites the request in
    // `tampon`.
    if (!DeviceIoControl(h_, code, tampon.data(), taille, enRetour ? tampon.data() : nullptr,
                         enRetour ? taille : 0, &octets, &ov)) {
      const DWORD e = GetLastError();
      // ERROR_IO_PENDING means the request goes on; any other error means it never started. An
      // immediate success takes the same path as a pending request.
      if (e != ERROR_IO_PENDING) {
        CloseHandle(fin);
        return {false, e, 0};
      }
    }
    // With no abandon event n is 1, and the blocking GetOverlappedResult below is wait enough.
    if (n > 1) {
      const DWORD w = WaitForMultipleObjects(n, attentes, FALSE, INFINITE);
      // The lowest signalled index wins, so a request that finishes together with an abandon
      // counts as finished. A failed wait also lands here.
      if (w != WAIT_OBJECT_0) {
        // The buffer and the OVERLAPPED live on this stack: the request must
        // be over before they go.
        CancelIoEx(h_, &ov);
        GetOverlappedResult(h_, &ov, &octets, TRUE);
        CloseHandle(fin);
        // Reported as aborted even if the request completed just before the cancel took effect.
        return {false, ERROR_OPERATION_ABORTED, 0};
      }
    }
    Reponse r;
    r.ok = GetOverlappedResult(h_, &ov, &octets, TRUE) != FALSE;
    // Read before CloseHandle, which could replace the thread's last error.
    r.erreur = r.ok ? 0 : GetLastError();
    r.octets = octets;
    CloseHandle(fin);
    return r;
  }

 private:
  HANDLE h_;
};

class InterfacesWindows final : public Interfaces {
 public:
  // Takes ownership of `info` and counts by probing: with two interfaces present, indexes 0 and 1
  // succeed, 2 fails, and nombre_ stays at 2.
  explicit InterfacesWindows(HDEVINFO info) : info_(info) {
    SP_DEVICE_INTERFACE_DATA donnees{};
    // SetupAPI rejects the structure unless its size is filled in first.
    donnees.cbSize = sizeof donnees;
    while (SetupDiEnumDeviceInterfaces(info_, nullptr, &kClasseBus, nombre_, &donnees)) ++nombre_;
  }
  ~InterfacesWindows() override { SetupDiDestroyDeviceInfoList(info_); }

  std::size_t nombre() override { return nombre_; }

  bool chemin(std::size_t i, std::wstring& chemin) override {
    SP_DEVICE_INTERFACE_DATA donnees{};
    donnees.cbSize = sizeof donnees;
    if (!SetupDiEnumDeviceInterfaces(info_, nullptr, &kClasseBus, static_cast<DWORD>(i), &donnees))
      return false;
    DWORD taille = 0;
    // This call is expected to fail for want of a buffer; only the size it writes to `taille`
    // matters, so its result is ignored.
    SetupDiGetDeviceInterfaceDetailW(info_, &donnees, nullptr, 0, &taille, nullptr);
    if (taille < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return false;
    // 8-byte aligned storage for the variable-length record.
    std::vector<std::uint64_t> stockage((taille + 7) / 8);
    // The division above rounds up: a record of 100 bytes gets 13 elements, 104 bytes.
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(stockage.data());
    // The size of the fixed structure, not of the whole record; the call fails with any other
    // value.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(info_, &donnees, detail, taille, nullptr, nullptr))
      return false;
    chemin = detail->DevicePath;
    return !chemin.empty();
  }

 private:
  HDEVINFO info_;
  DWORD nombre_ = 0;
};

class SystemeWindows final : public Systeme {
 public:
  std::unique_ptr<Evenement> creerEvenement(bool manuel) override {
    // Starts unsignalled. A manual event stays set until reinitialiser; an automatic one is reset
    // by the first wait it releases.
    HANDLE h = CreateEventW(nullptr, manuel ? TRUE : FALSE, FALSE, nullptr);
    if (!h) return nullptr;
    return std::make_unique<EvenementWindows>(h);
  }

  std::unique_ptr<Interfaces> lister() override {
    HDEVINFO info =
        SetupDiGetClassDevsW(&kClasseBus, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // SetupAPI signals failure here with INVALID_HANDLE_VALUE, so a null test would miss it.
    if (info == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<InterfacesWindows>(info);
  }

  std::shared_ptr<Transport> ouvrir(const std::wstring& chemin) override {
    // FILE_FLAG_OVERLAPPED is what lets demander start a request and wait for an abandon event at
    // the same time.
    HANDLE h = CreateFileW(chemin.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING |
                               FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_shared<TransportWindows>(h);
  }

  bool attendreUn(std::span<Evenement* const> evenements, std::uint32_t ms) override {
    HANDLE attentes[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    // With no usable event, or too many, the call still lasts `ms`, so a caller that loops on it
    // does not spin.
    if (!handles(nullptr, evenements, attentes, n) || n == 0) {
      Sleep(ms);
      return false;
    }
    // With n = 3, results 0 to 2 are events; WAIT_TIMEOUT (258) and WAIT_FAILED lie above and give
    // false.
    return WaitForMultipleObjects(n, attentes, FALSE, ms) < WAIT_OBJECT_0 + n;
  }
};

}  // namespace

// Never destroyed: a driver thread left running at exit may still use it.
Systeme& systeme() {
  static SystemeWindows* s = new SystemeWindows;
  return *s;
}

}  // namespace vigem
