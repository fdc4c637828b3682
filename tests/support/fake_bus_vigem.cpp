/*
 * Plays the driver side of the gamepad bus in memory. Opening an enumerated path yields a
 * transport whose requests all funnel into one dispatcher, which logs, validates and answers them
 * from the script fields. A single lock and a single condition variable serve every parked request
 * and every test-side wait, so each state change a waiter depends on is followed by notify_all,
 * and each waiter rechecks its own predicate.
 */
#include "fake_bus_vigem.h"

#include <chrono>

namespace test {

using vigem::EvenementLocal;
using vigem::Reponse;

namespace {

// Little-endian whatever the host: bytes 10 00 00 00 (hex) give 16. Each byte is widened before
// shifting, so a top byte of 0x80 or more never shifts into a signed int.
std::uint32_t lire32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr auto kPatience = std::chrono::seconds(5);
constexpr std::uint32_t kRefusDuBus = 31;  // ERROR_GEN_FAILURE

// An unreadable index still counts in nombre(), so the caller meets a gap rather than a shorter
// list. The set is copied when the list is made; later script changes affect only later lists.
class ListeFake final : public vigem::Interfaces {
 public:
  ListeFake(std::size_t n, std::set<std::size_t> illisibles) : n_(n), illisibles_(std::move(illisibles)) {}
  std::size_t nombre() override { return n_; }
  bool chemin(std::size_t i, std::wstring& chemin) override {
    if (i >= n_ || illisibles_.count(i)) return false;
    chemin = L"\\\\?\\bus#" + std::to_wstring(i);
    return true;
  }

 private:
  std::size_t n_;
  std::set<std::size_t> illisibles_;
};

}  // namespace

// Keeps a reference to the bus, which must therefore outlive every transport. Its own address is
// the handle recorded beside each pad it plugs.
class TransportFake final : public vigem::Transport {
 public:
  TransportFake(FakeBusVigem& bus, std::size_t interface) : bus_(bus), interface_(interface) {}
  ~TransportFake() override {
    // The mutex is not recursive: dropping the last reference to a transport while holding
    // verrou() would deadlock here.
    std::lock_guard<std::mutex> l(EvenementLocal::verrou());
    ++bus_.fermes_;
    // As the bus does: the pads plugged through a handle go with it.
    std::erase_if(bus_.branches_, [this](const auto& b) { return b.second == this; });
  }
  Reponse demander(std::uint32_t code, std::span<std::uint8_t> tampon, bool enRetour,
                   std::span<vigem::Evenement* const> abandons) override {
    return bus_.demander(code, tampon, enRetour, abandons, interface_, this);
  }

 private:
  FakeBusVigem& bus_;
  std::size_t interface_;
};

std::unique_ptr<vigem::Evenement> FakeBusVigem::creerEvenement(bool manuel) {
  if (evenementsRefuses) return nullptr;
  return std::make_unique<EvenementLocal>(manuel);
}

std::unique_ptr<vigem::Interfaces> FakeBusVigem::lister() {
  return std::make_unique<ListeFake>(interfaces, cheminsIllisibles);
}

std::shared_ptr<vigem::Transport> FakeBusVigem::ouvrir(const std::wstring& chemin) {
  // Recovers the index that ListeFake wrote after '#': a path ending in "bus#2" gives 2. Text
  // without a number there makes stoul throw.
  const std::size_t i = std::stoul(chemin.substr(chemin.find(L'#') + 1));
  // Refused opens return before the counter, so ouverts() counts successes only.
  if (ouverturesRefusees.count(i)) return nullptr;
  std::lock_guard<std::mutex> l(EvenementLocal::verrou());
  ++ouverts_;
  return std::make_shared<TransportFake>(*this, i);
}

bool FakeBusVigem::attendreUn(std::span<vigem::Evenement* const> evenements, std::uint32_t ms) {
  {
    // Scoped so the lock is free again before the waits below; the notification then wakes
    // attendrePauses. A requested 2000 ms is logged as 2000 but waits at most 5.
    std::lock_guard<std::mutex> l(EvenementLocal::verrou());
    pauses_.push_back(ms);
  }
  EvenementLocal::reveil().notify_all();
  // The pause itself is not waited for: a test sees the back-off it asked.
  return EvenementLocal::attendreUn(evenements, 0) ||
         EvenementLocal::attendreUn(evenements, ms < 5 ? ms : 5);
}

Reponse FakeBusVigem::demander(std::uint32_t code, std::span<std::uint8_t> tampon, bool enRetour,
                               std::span<vigem::Evenement* const> abandons, std::size_t interface,
                               const void* poignee) {
  std::unique_lock<std::mutex> l(EvenementLocal::verrou());
  // Logged before validation and before parking, so a test sees malformed requests too, and sees a
  // parked one while it is still waiting.
  requetes_.push_back({code, {tampon.begin(), tampon.end()}, enRetour});
  // Every buffer starts with its own size.
  if (tampon.size() < 8 || lire32(tampon.data()) != tampon.size()) return {false, 87, 0};
  // The second word is the version for kIoVersion and the serial number for the pad requests. The
  // size test above keeps this read in bounds.
  const std::uint32_t numero = lire32(tampon.data() + 4);
  switch (code) {
    case vigem::kIoVersion:
      if (tampon.size() != 8 || numero != 1 || versionsRefusees.count(interface)) return {false, 87, 0};
      return {true, 0, 0};
    case vigem::kIoBrancher:
      if (tampon.size() != 16) return {false, 87, 0};
      ++branchementsBloques_;
      EvenementLocal::reveil().notify_all();
      // Waiting releases the lock, so other requests proceed meanwhile. Abandon events are not
      // consulted: only bloquerBranchements(false) lets the plug go on. The refusals are tested
      // afterwards, so a serial taken during the wait is noticed.
      EvenementLocal::reveil().wait(l, [&] { return !bloque_; });
      --branchementsBloques_;
      if (branchementsRefuses || numerosPris.count(numero) || branches_.count(numero)) return {false, kRefusDuBus, 0};
      branches_[numero] = poignee;
      return {true, 0, 0};
    case vigem::kIoAttendrePret:
      if (tampon.size() != 8) return {false, 87, 0};
      // pretInconnu wins when erreurPret is set as well.
      if (pretInconnu) return {false, 87, 0};
      if (erreurPret) return {false, erreurPret, 0};
      return {true, 0, 0};
    case vigem::kIoDebrancher:
      if (tampon.size() != 8) return {false, 87, 0};
      if (erreurRetrait) return {false, erreurRetrait, 0};
      if (!branches_.erase(numero)) return {false, kRefusDuBus, 0};
      return {true, 0, 0};
    case vigem::kIoRapportX360:
      if (tampon.size() != 20) return {false, 87, 0};
      if (erreurRapport) return {false, erreurRapport, 0};
      return {true, 0, 0};
    case vigem::kIoNotificationX360: {
      if (tampon.size() != 12 || !enRetour) return {false, 87, 0};
      if (erreurNotifications_) return {false, erreurNotifications_, 0};
      // Keyed by a fresh id rather than by serial, so several requests for the same pad can be
      // parked at once.
      const int id = prochaineAttente_++;
      attentes_[id] = {numero};
      EvenementLocal::reveil().notify_all();
      // The abandon events come last: once the request is answered or failed, the short-circuit
      // leaves them untouched.
      EvenementLocal::reveil().wait(l, [&] {
        return attentes_[id].repondu || erreurNotifications_ ||
               EvenementLocal::prendreUn(abandons);
      });
      const Attente a = attentes_[id];
      attentes_.erase(id);
      EvenementLocal::reveil().notify_all();
      // An answer wins over a failure or an abandon arriving at the same time. After notifier(1,
      // 255, 0, 2), bytes 8 to 10 hold 255, 0, 2 and 12 bytes are reported.
      if (a.repondu) {
        tampon[8] = a.large;
        tampon[9] = a.petit;
        tampon[10] = a.led;
        return {true, 0, 12};
      }
      if (erreurNotifications_) return {false, erreurNotifications_, 0};
      return {false, vigem::erreur::kOperationAbandonnee, 0};
    }
    case vigem::kIoSortieDs4:
      if (tampon.size() != 72 || !enRetour) return {false, 87, 0};
      // No script answers this one; it stays parked until an abandon event ends it.
      EvenementLocal::reveil().wait(l, [&] { return EvenementLocal::prendreUn(abandons); });
      return {false, vigem::erreur::kOperationAbandonnee, 0};
    default:
      return {false, 1, 0};  // ERROR_INVALID_FUNCTION
  }
}

void FakeBusVigem::bloquerBranchements(bool oui) {
  {
    // Changed under the lock so that a waiter cannot test the old value and then miss the
    // notification.
    std::lock_guard<std::mutex> l(EvenementLocal::verrou());
    bloque_ = oui;
  }
  EvenementLocal::reveil().notify_all();
}

bool FakeBusVigem::notifier(std::uint32_t numero, std::uint8_t large, std::uint8_t petit,
                            std::uint8_t led) {
  {
    std::lock_guard<std::mutex> l(EvenementLocal::verrou());
    // Ids grow, so the oldest request for this serial is answered first. One already answered,
    // whose thread has not yet removed it, is skipped, so two quick calls answer two different
    // requests.
    auto it = attentes_.begin();
    while (it != attentes_.end() && (it->second.numero != numero || it->second.repondu)) ++it;
    if (it == attentes_.end()) return false;
    it->second.repondu = true;
    it->second.large = large;
    it->second.petit = petit;
    it->second.led = led;
  }
  EvenementLocal::reveil().notify_all();
  return true;
}

void FakeBusVigem::echouerNotifications(std::uint32_t erreur) {
  {
    std::lock_guard<std::mutex> l(EvenementLocal::verrou());
    // The error stays set for later requests. Resetting it to 0 before a parked thread has woken
    // and seen it leaves that thread parked.
    erreurNotifications_ = erreur;
  }
  EvenementLocal::reveil().notify_all();
}

bool FakeBusVigem::attendreNotifications(std::size_t n) {
  std::unique_lock<std::mutex> l(EvenementLocal::verrou());
  return EvenementLocal::reveil().wait_for(l, kPatience, [&] {
    std::size_t k = 0;
    for (const auto& [id, a] : attentes_) k += a.repondu ? 0 : 1;
    return k >= n;
  });
}

bool FakeBusVigem::attendreBranchementBloque() {
  std::unique_lock<std::mutex> l(EvenementLocal::verrou());
  return EvenementLocal::reveil().wait_for(l, kPatience, [&] { return branchementsBloques_ > 0; });
}

bool FakeBusVigem::attendrePauses(std::size_t n) {
  std::unique_lock<std::mutex> l(EvenementLocal::verrou());
  // Counts pauses since construction, so a second phase must ask for the cumulative total.
  return EvenementLocal::reveil().wait_for(l, kPatience, [&] { return pauses_.size() >= n; });
}

std::vector<FakeBusVigem::Requete> FakeBusVigem::requetes() const {
  std::lock_guard<std::mutex> l(EvenementLocal::verrou());
  return requetes_;
}

std::vector<FakeBusVigem::Requete> FakeBusVigem::requetes(std::uint32_t code) const {
  std::vector<Requete> r;
  // Iterates over a copy taken under the lock by the other overload; locking here as well would
  // deadlock.
  for (const Requete& q : requetes())
    if (q.code == code) r.push_back(q);
  return r;
}

std::vector<std::uint32_t> FakeBusVigem::pauses() const {
  std::lock_guard<std::mutex> l(EvenementLocal::verrou());
  return pauses_;
}

std::set<std::uint32_t> FakeBusVigem::branches() const {
  std::lock_guard<std::mutex> l(EvenementLocal::verrou());
  std::set<std::uint32_t> r;
  for (const auto& [numero, poignee] : branches_) r.insert(numero);
  return r;
}

// No notification is needed, since an unplug request reads this once and never waits.
void FakeBusVigem::refuserRetraits(std::uint32_t erreur) {
  std::lock_guard<std::mutex> l(EvenementLocal::verrou());
  erreurRetrait = erreur;
}

// A running total that closing does not lower; subtract fermes() to get the handles still open.
int FakeBusVigem::ouverts() const {
  std::lock_guard<std::mutex> l(EvenementLocal::verrou());
  return ouverts_;
}

int FakeBusVigem::fermes() const {
  std::lock_guard<std::mutex> l(EvenementLocal::verrou());
  return fermes_;
}

std::size_t FakeBusVigem::notificationsEnAttente() const {
  std::lock_guard<std::mutex> l(EvenementLocal::verrou());
  std::size_t k = 0;
  for (const auto& [id, a] : attentes_) k += a.repondu ? 0 : 1;
  return k;
}

}  // namespace test
