/*
 * Builds fixed-size little-endian requests, sends them over an open bus device and turns the
 * answers into result codes. Connecting comes first: it fills the table of pads by serial number
 * and starts the thread that copies DualShock 4 output into them. Plugging a pad gives it the
 * serial number that later reports, notifications and removal send. Each registration runs its own
 * thread, counted in the client so that a disconnect can wait for it. Threads are stopped by
 * signalling an event that cancels their pending request, then waiting for them.
 */
#include "input/vigem_client.h"

#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

namespace vigem {

namespace {

// Lowest byte first whatever the host's byte order, and with no alignment needed: 20 is written as
// 14 00 00 00 in hexadecimal.
void ecrire32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void ecrire16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The remaining bytes are zero, so a builder writes just the fields it has a value for, from
// offset 4 on. With N = 16 the buffer starts 10 00 00 00.
template <std::size_t N>
std::array<std::uint8_t, N> avecTaille() {
  std::array<std::uint8_t, N> t{};
  ecrire32(t.data(), static_cast<std::uint32_t>(N));
  return t;
}

}  // namespace

// The flag changes under the shared mutex, so a waiter cannot test it, miss the change and then
// sleep through the wake-up. All waiters are woken because they share one condition variable:
// waking a single one could pick a thread that waits on another event.
void EvenementLocal::signaler() {
  {
    std::lock_guard<std::mutex> l(verrou());
    signale_ = true;
  }
  reveil().notify_all();
}

void EvenementLocal::reinitialiser() {
  std::lock_guard<std::mutex> l(verrou());
  signale_ = false;
}

// A wait on a list of one, so an auto-reset event is consumed here just as in a wait on several.
bool EvenementLocal::attendre(std::uint32_t ms) {
  Evenement* moi[] = {this};
  return attendreUn(moi, ms);
}

// Never destroyed, like the threads that may wait on them at exit.
std::mutex& EvenementLocal::verrou() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::condition_variable& EvenementLocal::reveil() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

// Takes the first signalled event in list order and leaves the later ones signalled for a later
// wait. Null entries are skipped. The cast is unchecked, so each entry must really be an
// EvenementLocal.
bool EvenementLocal::prendreUn(std::span<Evenement* const> evenements) {
  for (Evenement* e : evenements) {
    auto* local = static_cast<EvenementLocal*>(e);
    if (local && local->signale_) {
      if (!local->manuel_) local->signale_ = false;
      return true;
    }
  }
  return false;
}

// The condition is tested before sleeping, so 0 ms is a plain poll. The result is that of the last
// test: a signal that arrives right at the timeout still counts. An empty list waits the full time
// and gives false.
bool EvenementLocal::attendreUn(std::span<Evenement* const> evenements, std::uint32_t ms) {
  std::unique_lock<std::mutex> l(verrou());
  return reveil().wait_for(l, std::chrono::milliseconds(ms),
                           [&] { return prendreUn(evenements); });
}

// Failures 1, 2 and 3 give 10, 20 and 40 ms; the 7th gives 640, and the 8th reaches 1280 and is
// cut to 1000. The loop stops once ms passes the limit, so a huge count neither overflows nor
// loops for long.
std::uint32_t pauseApresEchecs(std::uint32_t echecs) {
  if (echecs == 0) return 0;
  std::uint32_t ms = 10;
  for (std::uint32_t i = 1; i < echecs && ms < 1000; ++i) ms *= 2;
  return ms < 1000 ? ms : 1000;
}

std::array<std::uint8_t, kTailleVersion> requeteVersion() {
  auto t = avecTaille<kTailleVersion>();
  ecrire32(t.data() + 4, kVersionInterface);
  return t;
}

// Layout: size at 0, serial number at 4, type at 8, then the two 16-bit ids at 12 and 14, which
// fills the 16 bytes exactly.
std::array<std::uint8_t, kTailleBrancher> requeteBrancher(std::uint32_t numero, std::uint32_t type,
                                                          std::uint16_t vendeur,
                                                          std::uint16_t produit) {
  auto t = avecTaille<kTailleBrancher>();
  ecrire32(t.data() + 4, numero);
  ecrire32(t.data() + 8, type);
  ecrire16(t.data() + 12, vendeur);
  ecrire16(t.data() + 14, produit);
  return t;
}

std::array<std::uint8_t, 8> requeteNumero(std::uint32_t numero) {
  auto t = avecTaille<8>();
  ecrire32(t.data() + 4, numero);
  return t;
}

// The 12 report bytes go unchanged after the size and the serial number: 8 + 12 = 20.
std::array<std::uint8_t, kTailleRapportX360> requeteRapportX360(std::uint32_t numero,
                                                                const std::uint8_t (&rapport)[12]) {
  auto t = avecTaille<kTailleRapportX360>();
  ecrire32(t.data() + 4, numero);
  std::memcpy(t.data() + 8, rapport, 12);
  return t;
}

std::array<std::uint8_t, kTailleNotificationX360> requeteNotificationX360(std::uint32_t numero) {
  auto t = avecTaille<kTailleNotificationX360>();
  ecrire32(t.data() + 4, numero);
  return t;
}

std::array<std::uint8_t, kTailleSortieDs4> requeteSortieDs4() {
  return avecTaille<kTailleSortieDs4>();
}

}  // namespace vigem

using namespace vigem;

namespace {

constexpr std::uint32_t kTypeX360 = 0;
constexpr std::uint32_t kTypeDs4 = 2;

// Inverse of ecrire32. Each byte is widened before its shift, since a byte of 0x80 or more shifted
// by 24 as a signed int would reach the sign bit.
std::uint32_t lire32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// One request waited for without any abandon event.
Reponse demander(const std::shared_ptr<Transport>& bus, std::uint32_t code,
                 std::span<std::uint8_t> tampon, bool enRetour = false) {
  // With an empty abandon list nothing on this side can cut the request short: the caller blocks
  // until the bus answers.
  return bus->demander(code, tampon, enRetour, {});
}

// The DualShock 4 output thread: routes every output the driver reports to
// the DualShock 4 target of that serial number. Ends when the abort event is
// signalled (the pending request is then cancelled) or the bus says the
// request can no longer be made.
void filSortiesDs4(PVIGEM_CLIENT client, std::shared_ptr<Transport> bus,
                   std::shared_ptr<Evenement> abandon) {
  // The raw pointer stays valid because the thread holds its own reference to the event in its
  // parameter.
  Evenement* abandons[] = {abandon.get()};
  std::uint32_t echecs = 0;
  for (;;) {
    // Rebuilt on each pass: the driver's answer overwrites the same bytes, the leading size
    // included.
    auto tampon = requeteSortieDs4();
    const Reponse r = bus->demander(kIoSortieDs4, tampon, true, abandons);
    if (r.ok) {
      echecs = 0;
      const std::uint32_t numero = lire32(tampon.data() + 4);
      // The number comes from the driver and indexes a table of 65536 entries, so 0 and anything
      // past the end are dropped first.
      if (numero == 0 || numero >= kNombreNumeros) continue;
      // Held until the copy is done, so that vigem_target_remove cannot take the target out of the
      // table halfway. The order is tableLock, then the target's lock, as in that function;
      // reversing it in one place could deadlock.
      std::lock_guard<std::mutex> l(client->tableLock);
      PVIGEM_TARGET cible = client->targets[numero];
      if (!cible || cible->type != kTypeDs4) continue;
      std::lock_guard<std::mutex> lc(cible->lock);
      if (cible->disposing) continue;
      // The 64 bytes after the size and the serial number, which is the rest of the 72-byte
      // buffer.
      std::memcpy(cible->ds4Output.data(), tampon.data() + 8, cible->ds4Output.size());
      if (cible->ds4OutputEvent) cible->ds4OutputEvent->signaler();
      continue;
    }
    if (r.erreur == erreur::kOperationAbandonnee || r.erreur == erreur::kParametreInvalide) return;
    // A failure that may persist (the device went away): asking again at
    // once would spin; wait, and end as soon as the client disconnects.
    if (abandon->attendre(pauseApresEchecs(++echecs))) return;
  }
}

// One registration's thread: waits for the driver's vibration and LED values
// and hands them to the callback, until the registration is withdrawn, the
// client disconnects or the bus refuses the request for good.
void filNotification(PVIGEM_CLIENT client, PVIGEM_TARGET cible, std::shared_ptr<Transport> bus,
                     std::shared_ptr<Evenement> retrait, std::shared_ptr<Evenement> abandon) {
  // Either event cancels the request: the first ends this registration alone, the second all the
  // threads of the client.
  Evenement* abandons[] = {retrait.get(), abandon.get()};
  const std::uint32_t numero = cible->serialNo;
  std::uint32_t echecs = 0;
  for (;;) {
    {
      // Tested before each request, so a withdrawal made while the callback ran or during the
      // pause does not start another wait.
      std::lock_guard<std::mutex> l(cible->inscription);
      if (!cible->notification) break;
    }
    auto tampon = requeteNotificationX360(numero);
    const Reponse r = bus->demander(kIoNotificationX360, tampon, true, abandons);
    PFN_VIGEM_X360_NOTIFICATION rappel;
    void* donnees;
    {
      // Read again after the wait, which may have lasted long: a callback replaced meanwhile gets
      // this answer, and a withdrawn one is not called. The copy lets the callback run without the
      // lock, so it can register a replacement without deadlocking.
      std::lock_guard<std::mutex> l(cible->inscription);
      rappel = cible->notification;
      donnees = cible->notificationData;
    }
    if (!rappel) break;
    if (r.ok) {
      echecs = 0;
      rappel(client, cible, tampon[8], tampon[9], tampon[10], donnees);
      continue;
    }
    // Access denied or a cancelled request ends the thread. Other errors are retried after a
    // growing pause.
    if (r.erreur == erreur::kAccesRefuse || r.erreur == erreur::kOperationAbandonnee) break;
    // An invalid handle or a removed device fails again at once: pause, and
    // end as soon as the registration or the client goes away.
    if (client->systeme->attendreUn(abandons, pauseApresEchecs(++echecs))) break;
  }
  // The last use of the client by this thread. Notifying under the lock keeps finirLesFils from
  // returning, and the client from being deleted, before the call is over.
  std::lock_guard<std::mutex> l(client->filsLock);
  --client->filsVivants;
  client->filsFinis.notify_all();
}

// Every thread of the client ends: the abort event cancels their pending
// requests. The caller holds the client alone (one thread per client).
void finirLesFils(PVIGEM_CLIENT client) {
  // The event is manual-reset, so it stays signalled for each thread, including one that has not
  // yet made its next request.
  if (client->abortEvent) client->abortEvent->signaler();
  if (client->ds4PickupThread.joinable()) client->ds4PickupThread.join();
  // Notification threads are owned by their targets, so they cannot be joined from here; the count
  // reaching zero stands for their end.
  std::unique_lock<std::mutex> l(client->filsLock);
  client->filsFinis.wait(l, [&] { return client->filsVivants == 0; });
}

void finirNotification(PVIGEM_TARGET cible) {
  // Nothing to wait for if no thread was started or it was already joined, so repeated calls do no
  // harm.
  if (!cible->filNotification.joinable()) return;
  if (cible->filNotification.get_id() == std::this_thread::get_id()) {
    // Withdrawn from its own callback: the thread sees the withdrawal and
    // ends by itself.
    cible->filNotification.detach();
    return;
  }
  cible->filNotification.join();
}

bool connecte(PVIGEM_CLIENT client) { return client->busHandle != nullptr; }

}  // namespace

// Keeps a pointer to the system, which must therefore outlive the client. Gives null when memory
// or the abort event is refused.
PVIGEM_CLIENT vigem_alloc(Systeme& systeme) {
  auto* client = new (std::nothrow) _VIGEM_CLIENT_T;
  if (!client) return nullptr;
  client->systeme = &systeme;
  // Manual reset, because one signal has to reach several threads.
  client->abortEvent = systeme.creerEvenement(true);
  if (!client->abortEvent) {
    delete client;
    return nullptr;
  }
  return client;
}

void vigem_free(PVIGEM_CLIENT client) {
  if (!client) return;
  // The client's threads use it until they end.
  finirLesFils(client);
  delete client;
}

// Tries the interfaces in order and keeps the first that opens, accepts the version and gets its
// thread. If none does, the result is that of the last one tried: a first that cannot be opened
// and a second that refuses the version give kVersionRefusee. An empty or null list gives
// kBusAbsent.
VIGEM_ERROR vigem_connect(PVIGEM_CLIENT client) {
  if (!client) return kClientAbsent;
  if (connecte(client)) return kDejaConnecte;
  std::unique_ptr<Interfaces> liste = client->systeme->lister();
  VIGEM_ERROR resultat = kBusAbsent;
  const std::size_t n = liste ? liste->nombre() : 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::wstring chemin;
    if (!liste->chemin(i, chemin)) {
      resultat = kBusAbsent;
      continue;
    }
    std::shared_ptr<Transport> bus = client->systeme->ouvrir(chemin);
    if (!bus) {
      resultat = kOuvertureImpossible;
      continue;
    }
    auto version = requeteVersion();
    if (!demander(bus, kIoVersion, version).ok) {
      // Dropping the only reference closes the device; nothing else holds it.
      resultat = kVersionRefusee;
      continue;
    }
    try {
      // The table must have its full size before the thread starts, since the thread indexes it
      // without checking its size.
      client->targets.assign(kNombreNumeros, nullptr);
      client->ds4PickupThread = std::thread(filSortiesDs4, client, bus, client->abortEvent);
    } catch (const std::exception&) {
      client->targets.clear();
      resultat = kRequeteEchouee;
      continue;
    }
    // Set last, because connecte() reads this field: the client counts as connected once
    // everything else has succeeded. The thread already has its own reference.
    client->busHandle = std::move(bus);
    return kSucces;
  }
  return resultat;
}

// The threads end first: they use the client and the table, and their own references to the bus
// would keep the device open after busHandle is dropped.
void vigem_disconnect(PVIGEM_CLIENT client) {
  if (!client) return;
  finirLesFils(client);
  client->busHandle.reset();
  std::lock_guard<std::mutex> l(client->tableLock);
  client->targets.clear();
  client->targets.shrink_to_fit();
}

PVIGEM_TARGET vigem_target_x360_alloc() {
  auto* cible = new (std::nothrow) _VIGEM_TARGET_T;
  if (!cible) return nullptr;
  // State 1 is what lets vigem_target_add accept the target; a record left at 0 is refused as not
  // initialised.
  cible->state = 1;
  cible->vendorId = 0x045E;
  cible->productId = 0x028E;
  cible->type = kTypeX360;
  return cible;
}

void vigem_target_free(PVIGEM_TARGET target) {
  if (!target) return;
  // A registration still running keeps using the target until its thread ends.
  vigem_target_x360_unregister_notification(target);
  finirNotification(target);
  delete target;
}

// Looks for a free serial number by asking the driver to plug at 1, 2, 3 and so on until one is
// accepted. If 1 and 2 are refused and 3 is accepted, the pad keeps 3 and its table entry is
// targets[3].
VIGEM_ERROR vigem_target_add(PVIGEM_CLIENT client, PVIGEM_TARGET target) {
  if (!client) return kClientAbsent;
  if (!target) return kCibleInvalide;
  if (!connecte(client)) return kBusAbsent;
  if (target->state == 0) return kNonInitialisee;
  if (target->state == 2) return kDejaBranchee;
  for (std::uint32_t numero = 1; numero < kNombreNumeros; ++numero) {
    target->serialNo = numero;
    auto branche = requeteBrancher(numero, target->type, target->vendorId, target->productId);
    if (!demander(client->busHandle, kIoBrancher, branche).ok) continue;
    auto pret = requeteNumero(numero);
    const Reponse r = demander(client->busHandle, kIoAttendrePret, pret);
    // Cleared so that a result from an earlier plug does not linger. A failed wait does not fail
    // the call, as the pad is already plugged: an invalid parameter is recorded as the request
    // being unsupported, any other error is kept as it is.
    target->waitReadyUnsupported = 0;
    target->waitReadyError = 0;
    if (!r.ok) {
      if (r.erreur == erreur::kParametreInvalide)
        target->waitReadyUnsupported = 1;
      else
        target->waitReadyError = r.erreur;
    }
    target->state = 2;
    std::lock_guard<std::mutex> l(client->tableLock);
    client->targets[numero] = target;
    return kSucces;
  }
  // No serial number held: a later update must not reach another pad's.
  target->serialNo = 0;
  return kPlusDeNumero;
}

// The driver is asked first. If it refuses, the state and the table are untouched, so the pad
// still counts as plugged and the call can be repeated.
VIGEM_ERROR vigem_target_remove(PVIGEM_CLIENT client, PVIGEM_TARGET target) {
  if (!client) return kClientAbsent;
  if (!target) return kCibleInvalide;
  if (!connecte(client)) return kBusAbsent;
  if (target->state == 0) return kNonInitialisee;
  if (target->state != 2) return kNonBranchee;
  auto retrait = requeteNumero(target->serialNo);
  if (!demander(client->busHandle, kIoDebrancher, retrait).ok) return kRetraitRefuse;
  {
    std::lock_guard<std::mutex> l(client->tableLock);
    if (target->serialNo < client->targets.size()) client->targets[target->serialNo] = nullptr;
    // The output thread tests this flag under the same lock before it writes to the target.
    if (target->type == kTypeDs4) {
      std::lock_guard<std::mutex> lc(target->lock);
      target->disposing = 1;
    }
  }
  target->state = 3;
  return kSucces;
}

// Sends the whole report each time, not a difference from the last one. Serial number 0 means the
// pad was never plugged or found no free number, and is refused before any request.
VIGEM_ERROR vigem_target_x360_update(PVIGEM_CLIENT client, PVIGEM_TARGET target,
                                     XUSB_REPORT report) {
  if (!client) return kClientAbsent;
  if (!target) return kCibleInvalide;
  if (!connecte(client)) return kBusAbsent;
  if (target->serialNo == 0) return kCibleInvalide;
  std::uint8_t octets[12];
  std::memcpy(octets, &report, sizeof octets);
  auto tampon = requeteRapportX360(target->serialNo, octets);
  const Reponse r = demander(client->busHandle, kIoRapportX360, tampon);
  if (r.ok) return kSucces;
  // Access denied is blamed on the target, an invalid handle or a removed device on the bus; what
  // remains is a plain request failure.
  if (r.erreur == erreur::kAccesRefuse) return kCibleInvalide;
  if (r.erreur == erreur::kHandleInvalide || r.erreur == erreur::kPeripheriqueRetire)
    return kBusAbsent;
  return kRequeteEchouee;
}

// The same callback again gives kDejaInscrit and leaves the old userData in place. A different one
// takes over on the running thread. With none registered, a new event and a new thread are made,
// after the old thread is joined: assigning over a joinable std::thread would end the process.
VIGEM_ERROR vigem_target_x360_register_notification(PVIGEM_CLIENT client, PVIGEM_TARGET target,
                                                    PFN_VIGEM_X360_NOTIFICATION notification,
                                                    void* userData) {
  if (!client) return kClientAbsent;
  if (!target) return kCibleInvalide;
  if (!connecte(client)) return kBusAbsent;
  if (target->serialNo == 0 || !notification) return kCibleInvalide;
  {
    std::lock_guard<std::mutex> l(target->inscription);
    if (target->notification == notification) return kDejaInscrit;
    if (target->notification) {
      // Another callback replaces the registered one on the running thread.
      target->notification = notification;
      target->notificationData = userData;
      return kSucces;
    }
  }
  // The previous registration's thread has ended (its withdrawal waited).
  finirNotification(target);
  std::shared_ptr<Evenement> retrait = client->systeme->creerEvenement(true);
  if (!retrait) return kRequeteEchouee;
  {
    // Filled in before the thread starts, because it stops at once when it finds no callback.
    std::lock_guard<std::mutex> l(target->inscription);
    target->notification = notification;
    target->notificationData = userData;
    target->notificationEvent = retrait;
  }
  {
    // Counted before the thread exists; counting inside it would let a disconnect see zero while
    // it is starting. A failed start takes the count back below.
    std::lock_guard<std::mutex> l(client->filsLock);
    ++client->filsVivants;
  }
  try {
    target->filNotification = std::thread(filNotification, client, target, client->busHandle,
                                          retrait, client->abortEvent);
  } catch (const std::exception&) {
    {
      std::lock_guard<std::mutex> l(client->filsLock);
      --client->filsVivants;
    }
    std::lock_guard<std::mutex> l(target->inscription);
    target->notification = nullptr;
    target->notificationData = nullptr;
    target->notificationEvent.reset();
    return kRequeteEchouee;
  }
  return kSucces;
}

// The callback is cleared before the signal, so the woken thread finds none and ends without
// calling it. Moving the event out under the lock makes a second call find nothing to signal.
void vigem_target_x360_unregister_notification(PVIGEM_TARGET target) {
  if (!target) return;
  std::shared_ptr<Evenement> retrait;
  {
    std::lock_guard<std::mutex> l(target->inscription);
    retrait = std::move(target->notificationEvent);
    target->notification = nullptr;
    target->notificationData = nullptr;
  }
  // The signal cancels the thread's pending request; the thread keeps its own
  // reference to the event until it ends.
  if (retrait) retrait->signaler();
  finirNotification(target);
}

// The flag changes in vigem_target_add, so a target not yet plugged also gives true; the answer
// means something after a successful add.
bool vigem_target_is_waitable_add_supported(PVIGEM_TARGET target) {
  return target && target->waitReadyUnsupported == 0;
}

// 0 when the wait succeeded, was unsupported or has not been made, and for a null target.
std::uint32_t vigem_target_wait_ready_error(PVIGEM_TARGET target) {
  return target ? target->waitReadyError : 0;
}
