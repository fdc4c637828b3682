// ViGEmClient: the agent's client of the ViGEmBus virtual gamepad bus driver.
// C-style functions over two records, one open bus (_VIGEM_CLIENT_T) and one
// virtual pad (_VIGEM_TARGET_T). Every failure is a result code; nothing is
// logged here (the caller logs the codes in hexadecimal).
//
// The bus is reached through vigem::Systeme (device discovery, events) and
// vigem::Transport (one open bus device: one request in, its answer out), so
// the client's logic runs over a fake bus in tests; on Windows they are
// SetupAPI, CreateFileW and overlapped DeviceIoControl.
//
// Threads: the client functions are called from one thread at a time per
// client. Beside it run the client's DualShock 4 output thread and one
// notification thread per registered target. Both end before the function
// that takes their subject away returns: vigem_disconnect waits for every
// thread of the client, vigem_target_x360_unregister_notification and
// vigem_target_free wait for the target's thread. A notification callback
// must therefore not withdraw its own registration nor free its target.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vigem {

// _VIGEM_ERRORS as this client uses them.
enum Code : std::uint32_t {
  kSucces = 0x20000000,
  kBusAbsent = 0xE0000001,           // no bus interface, or not connected
  kPlusDeNumero = 0xE0000002,        // every serial number 1..65535 refused
  kCibleInvalide = 0xE0000003,       // no target, never plugged, or access denied
  kRetraitRefuse = 0xE0000004,
  kDejaBranchee = 0xE0000005,
  kNonInitialisee = 0xE0000006,
  kNonBranchee = 0xE0000007,
  kVersionRefusee = 0xE0000008,
  kOuvertureImpossible = 0xE0000009,
  kDejaInscrit = 0xE0000010,
  kDejaConnecte = 0xE0000012,
  kClientAbsent = 0xE0000013,
  // A request the bus failed for a reason the codes above do not name (the
  // system's error is not kept): a report that did not reach the pad.
  kRequeteEchouee = 0xE0000017,
};

// The bus driver's requests (DeviceIoControl codes).
inline constexpr std::uint32_t kIoVersion = 0x2AA00C;
inline constexpr std::uint32_t kIoBrancher = 0x2AA004;
inline constexpr std::uint32_t kIoDebrancher = 0x2AA008;
inline constexpr std::uint32_t kIoAttendrePret = 0x2AA010;
inline constexpr std::uint32_t kIoRapportX360 = 0x2AA808;
inline constexpr std::uint32_t kIoNotificationX360 = 0x2AE804;
inline constexpr std::uint32_t kIoSortieDs4 = 0x2AE820;

// Their buffer sizes; every buffer starts with its own size (32-bit LE).
inline constexpr std::size_t kTailleVersion = 8;
inline constexpr std::size_t kTailleBrancher = 16;
inline constexpr std::size_t kTailleAttendrePret = 8;
inline constexpr std::size_t kTailleDebrancher = 8;
inline constexpr std::size_t kTailleRapportX360 = 20;
inline constexpr std::size_t kTailleNotificationX360 = 12;
inline constexpr std::size_t kTailleSortieDs4 = 72;
inline constexpr std::uint32_t kVersionInterface = 1;
inline constexpr std::size_t kNombreNumeros = 65536;  // entry 0 unused

// The Windows errors the client looks at.
namespace erreur {
inline constexpr std::uint32_t kAccesRefuse = 5;          // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kHandleInvalide = 6;       // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t kParametreInvalide = 87;   // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kOperationAbandonnee = 995;  // ERROR_OPERATION_ABORTED
inline constexpr std::uint32_t kPeripheriqueRetire = 1617;  // ERROR_DEVICE_REMOVED
}  // namespace erreur

// A manual-reset or auto-reset event.
class Evenement {
 public:
  virtual ~Evenement() = default;
  virtual void signaler() = 0;
  virtual void reinitialiser() = 0;
  // True when signalled within `ms` (an auto-reset event is then reset).
  virtual bool attendre(std::uint32_t ms) = 0;
};

struct Reponse {
  bool ok = false;
  std::uint32_t erreur = 0;  // the system's error when not ok
  std::uint32_t octets = 0;  // bytes returned
};

// One open bus device. Closing it (destroying the last reference) makes the
// driver remove the pads plugged through it. Callable from several threads.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and waits for its answer. `tampon` is the input; when
  // `enRetour` the driver writes its answer into the same bytes. When one of
  // `abandons` is signalled first, the request is cancelled and, once the
  // cancel completed, answered {false, kOperationAbandonnee}.
  virtual Reponse demander(std::uint32_t code, std::span<std::uint8_t> tampon, bool enRetour,
                           std::span<Evenement* const> abandons) = 0;
};

// The present device interfaces of the bus class, in enumeration order;
// released with the object.
class Interfaces {
 public:
  virtual ~Interfaces() = default;
  virtual std::size_t nombre() = 0;
  // Its device path; false when it cannot be read.
  virtual bool chemin(std::size_t i, std::wstring& chemin) = 0;
};

class Systeme {
 public:
  virtual ~Systeme() = default;
  // Null when the system refuses an event.
  virtual std::unique_ptr<Evenement> creerEvenement(bool manuel) = 0;
  // Null when the list cannot be made (then no bus is found).
  virtual std::unique_ptr<Interfaces> lister() = 0;
  // Null when the device cannot be opened.
  virtual std::shared_ptr<Transport> ouvrir(const std::wstring& chemin) = 0;
  // Waits until one of `evenements` (all made by this system) is signalled,
  // at most `ms`; whether one was.
  virtual bool attendreUn(std::span<Evenement* const> evenements, std::uint32_t ms) = 0;
};

// The target's bus (Windows), or on Linux a system without any bus.
Systeme& systeme();

// An event of the stand-ins and fakes. Every such event shares one mutex and
// one condition variable, so that a wait on several of them, or on one of
// them and a fake's own state kept under verrou(), is one plain wait.
class EvenementLocal final : public Evenement {
 public:
  explicit EvenementLocal(bool manuel) : manuel_(manuel) {}
  void signaler() override;
  void reinitialiser() override;
  bool attendre(std::uint32_t ms) override;

  static std::mutex& verrou();
  static std::condition_variable& reveil();
  // Under verrou(): whether one of them is signalled (auto-reset ones are
  // then reset).
  static bool prendreUn(std::span<Evenement* const> evenements);
  // Waits on several (all EvenementLocal).
  static bool attendreUn(std::span<Evenement* const> evenements, std::uint32_t ms);

 private:
  const bool manuel_;
  bool signale_ = false;
};

// The pause before the notification or output thread asks again after a
// failure that may persist (a removed device, an invalid handle): 10 ms,
// doubled up to one second; `echecs` counts the failures in a row, from 1.
std::uint32_t pauseApresEchecs(std::uint32_t echecs);

// The request buffers, little-endian.
std::array<std::uint8_t, kTailleVersion> requeteVersion();
std::array<std::uint8_t, kTailleBrancher> requeteBrancher(std::uint32_t numero, std::uint32_t type,
                                                          std::uint16_t vendeur,
                                                          std::uint16_t produit);
std::array<std::uint8_t, 8> requeteNumero(std::uint32_t numero);  // wait-ready, unplug
std::array<std::uint8_t, kTailleRapportX360> requeteRapportX360(std::uint32_t numero,
                                                                const std::uint8_t (&rapport)[12]);
std::array<std::uint8_t, kTailleNotificationX360> requeteNotificationX360(std::uint32_t numero);
std::array<std::uint8_t, kTailleSortieDs4> requeteSortieDs4();

}  // namespace vigem

struct _VIGEM_CLIENT_T;
struct _VIGEM_TARGET_T;
using PVIGEM_CLIENT = _VIGEM_CLIENT_T*;
using PVIGEM_TARGET = _VIGEM_TARGET_T*;
using VIGEM_ERROR = std::uint32_t;

// The Xbox 360 report: the XINPUT_GAMEPAD layout.
struct XUSB_REPORT {
  std::uint16_t wButtons;
  std::uint8_t bLeftTrigger;
  std::uint8_t bRightTrigger;
  std::int16_t sThumbLX;
  std::int16_t sThumbLY;
  std::int16_t sThumbRX;
  std::int16_t sThumbRY;
};
static_assert(sizeof(XUSB_REPORT) == 12);

// Runs on the target's notification thread.
using PFN_VIGEM_X360_NOTIFICATION = void (*)(PVIGEM_CLIENT client, PVIGEM_TARGET target,
                                             std::uint8_t largeMotor, std::uint8_t smallMotor,
                                             std::uint8_t ledNumber, void* userData);

struct _VIGEM_CLIENT_T {
  vigem::Systeme* systeme = nullptr;
  std::shared_ptr<vigem::Transport> busHandle;  // empty while not connected
  std::thread ds4PickupThread;
  std::shared_ptr<vigem::Evenement> abortEvent;  // manual reset, kept across disconnect
  std::mutex tableLock;                          // guards `targets`
  std::vector<_VIGEM_TARGET_T*> targets;         // by serial number
  // The notification threads still running for this client.
  std::mutex filsLock;
  std::condition_variable filsFinis;
  int filsVivants = 0;
};

struct _VIGEM_TARGET_T {
  std::uint32_t serialNo = 0;
  std::uint32_t state = 0;  // 1 initialised, 2 plugged, 3 removed
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint32_t type = 0;  // 0 Xbox 360, 2 DualShock 4
  // The registration; read by the notification thread under `inscription`.
  std::mutex inscription;
  PFN_VIGEM_X360_NOTIFICATION notification = nullptr;
  void* notificationData = nullptr;
  std::uint8_t waitReadyUnsupported = 0;
  std::shared_ptr<vigem::Evenement> notificationEvent;
  std::array<std::uint8_t, 64> ds4Output{};
  std::unique_ptr<vigem::Evenement> ds4OutputEvent;
  std::mutex lock;
  std::uint8_t disposing = 0;
  std::uint32_t waitReadyError = 0;
  // The notification thread of the current or last registration.
  std::thread filNotification;
};

// A cleared client, or none when the system refuses its abort event.
PVIGEM_CLIENT vigem_alloc(vigem::Systeme& systeme = vigem::systeme());
void vigem_free(PVIGEM_CLIENT client);
VIGEM_ERROR vigem_connect(PVIGEM_CLIENT client);
void vigem_disconnect(PVIGEM_CLIENT client);

PVIGEM_TARGET vigem_target_x360_alloc();
void vigem_target_free(PVIGEM_TARGET target);
// Blocks until the driver has answered.
VIGEM_ERROR vigem_target_add(PVIGEM_CLIENT client, PVIGEM_TARGET target);
VIGEM_ERROR vigem_target_remove(PVIGEM_CLIENT client, PVIGEM_TARGET target);
VIGEM_ERROR vigem_target_x360_update(PVIGEM_CLIENT client, PVIGEM_TARGET target,
                                     XUSB_REPORT report);
VIGEM_ERROR vigem_target_x360_register_notification(PVIGEM_CLIENT client, PVIGEM_TARGET target,
                                                    PFN_VIGEM_X360_NOTIFICATION notification,
                                                    void* userData);
void vigem_target_x360_unregister_notification(PVIGEM_TARGET target);
bool vigem_target_is_waitable_add_supported(PVIGEM_TARGET target);
std::uint32_t vigem_target_wait_ready_error(PVIGEM_TARGET target);
