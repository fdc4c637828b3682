// The gamepads on the ViGEmBus driver. Each session's PiloteVigem deposits
// its requests and states in a record shared with one process-wide driver
// service, whose thread owns the link to the bus and serves the sessions one
// after the other. Every call into the bus (plugging blocks) happens on that
// thread, never on a session's command thread.
//
// Lock order: the service's `mutex`, never held around a bus call or a log
// call; `mutexJournal` alone around log calls.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/journal_agent.h"
#include "input/manettes.h"
#include "input/vigem_client.h"
#include "port/horloge.h"

class PiloteVigem;

namespace manettes_vigem {

struct Emplacement {
  std::uint8_t voulue = 0;    // the session wants the pad plugged
  std::uint32_t demande = 0;  // generation of the latest request, plug or unplug
  std::uint32_t repondu = 0;  // generation of the latest answered plug request
  std::uint8_t branchee = 0;  // on the bus, as the driver thread knows it
  std::uint8_t debranchementRefuse = 0;
  manettes::Etat etat;
  std::uint8_t etatNeuf = 0;
  manettes::Branchement resultat = manettes::kRefusee;
};

// What a session shares with the service; freed with its last holder.
struct SessionPilote {
  Emplacement places[manettes::kNombre];
  std::uint8_t finie = 0;
  std::uint8_t close = 0;
  std::int32_t prochaine = 0;
  std::uint8_t enFile = 0;
  std::int64_t depotNs[manettes::kNombre] = {};
  std::uint64_t envoyes = 0;
  std::uint64_t remplaces = 0;
  std::int64_t delaiMaxUs = 0;
  std::int64_t delaiTotalUs = 0;
  std::int64_t prochaineConnexionNs = 0;
  std::int64_t prochaineFermetureNs = 0;
};

// The driver service. The process has one (service()); tests build their own
// over a manual clock and a fake bus.
class Service {
 public:
  // Starts a thread running `corps`; throws std::system_error when the
  // system refuses one (the default uses std::thread).
  using CreateurFil = std::function<std::thread(std::function<void()> corps)>;

  Service(port::Horloge& horloge, vigem::Systeme& bus, CreateurFil creerFil = {});
  // Never destroyed while its thread may run: the process's service lives
  // for the process; a test's outlives its thread (attendreFinDuFil).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stops the service: silences its log, finishes every queued session,
  // waits at most `ms` for the thread. False only when the thread runs on
  // (it is then detached).
  bool arreter(int ms);
  // Tests: waits without limit for a started thread to end.
  void attendreFinDuFil();

  // The vibration of a pad once per change (command thread).
  bool vibration(int pad, std::uint8_t& large, std::uint8_t& petit);

 private:
  friend class ::PiloteVigem;
  struct Lien;
  enum class Travail { fermer, acquitter, envoyer, brancher, debrancher };

  std::int64_t maintenantNs() const;
  void journal(const char* fmt, ...) ORVANE_FORMAT_PRINTF(2, 3);
  // Under `mutex`.
  void repondreTout(SessionPilote& s, int pad);
  void demanderBranchement(const std::shared_ptr<SessionPilote>& s, int pad);
  void tourner();
  bool choisir(SessionPilote& s, Travail& travail, int& pad);
  manettes::Branchement brancher(Lien& lien, SessionPilote& s, int pad);
  bool retirerDuBus(Lien& lien, int pad);
  void fermerLien(Lien& lien);
  static void surNotification(PVIGEM_CLIENT, PVIGEM_TARGET, std::uint8_t large,
                              std::uint8_t petit, std::uint8_t led, void* donnees);

  port::Horloge& horloge_;
  vigem::Systeme& bus_;
  CreateurFil creerFil_;

  std::mutex mutex;
  std::condition_variable reveil;
  std::condition_variable fin;
  std::deque<std::shared_ptr<SessionPilote>> file;
  std::thread fil;
  std::uint8_t filLance = 0;
  std::int64_t prochainEssaiFilNs = 0;
  std::uint8_t echecFilNote = 0;
  std::uint8_t arret = 0;
  std::uint8_t filTermine = 0;
  std::mutex mutexJournal;
  std::uint8_t journalMuet = 0;
  // A callback's user data: the pad index first, then its service.
  struct Indice {
    std::int32_t pad;
    Service* service;
  };
  Indice indices[manettes::kNombre];
  std::atomic<std::uint16_t> vibration_[manettes::kNombre] = {};
  std::atomic<std::uint8_t> vibrationNeuve[manettes::kNombre] = {};
};

// The process's service (the steady clock, the target's bus), built on first
// use and never destroyed.
Service& service();

// The driver thread's priority on the target (above normal on Windows).
void releverPriorite();

}  // namespace manettes_vigem

// A session's gamepad driver. Its operations take the service's mutex
// briefly and wake the driver thread; none calls the bus.
class PiloteVigem final : public manettes::Pilote {
 public:
  explicit PiloteVigem(manettes_vigem::Service& service = manettes_vigem::service());
  ~PiloteVigem() override;

  void demanderBranchement(int pad) override;
  bool resultat(int pad, manettes::Branchement& out) override;
  void envoyer(int pad, const manettes::Etat& etat) override;
  void debrancher(int pad) override;
  bool vibration(int pad, std::uint8_t& large, std::uint8_t& petit);

  // Stops the process's driver service (the exit handler passes 2000).
  static bool arreterService(int ms);

  const std::shared_ptr<manettes_vigem::SessionPilote>& partage() const { return session_; }

 private:
  manettes_vigem::Service& service_;
  std::shared_ptr<manettes_vigem::SessionPilote> session_;
};
