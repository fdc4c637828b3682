/*
 * Carries pad requests from sessions to the ViGEmBus driver through one worker thread. A
 * PiloteVigem writes what it wants into its shared record under the service's mutex and wakes the
 * thread; tourner picks one piece of work with choisir, releases the mutex for the bus call, then
 * takes it again to write the outcome back. Only the session at the front of the queue is served,
 * until it is finished and closed. Rumble travels the other way through atomics, without the
 * mutex. Request generations tell a current answer from an outdated one.
 */
#include "input/manettes_vigem.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace manettes_vigem {

namespace {

constexpr std::int64_t kTrenteSecondesNs = 30'000'000'000LL;

bool padValide(int pad) { return pad >= 0 && pad < manettes::kNombre; }

// The copy is byte for byte and the assertion compares sizes only, so the fields of Etat have to
// stay in the report's order.
XUSB_REPORT rapport(const manettes::Etat& e) {
  XUSB_REPORT r;
  static_assert(sizeof r == sizeof e);
  std::memcpy(&r, &e, sizeof r);
  return r;
}

}  // namespace

// What the driver thread holds: the bus client and one target per pad index.
struct Service::Lien {
  PVIGEM_CLIENT client = nullptr;
  PVIGEM_TARGET cibles[manettes::kNombre] = {};
  // Tells brancher whether the link can be closed without taking another pad away with it.
  bool aucuneCible() const {
    for (PVIGEM_TARGET c : cibles)
      if (c) return false;
    return true;
  }
};

Service::Service(port::Horloge& horloge, vigem::Systeme& bus, CreateurFil creerFil)
    : horloge_(horloge), bus_(bus), creerFil_(std::move(creerFil)) {
  // The callbacks receive the addresses of these entries, so they must stay put as long as a
  // notification can arrive.
  for (int p = 0; p < manettes::kNombre; ++p) indices[p] = {p, this};
  if (!creerFil_) creerFil_ = [](std::function<void()> corps) { return std::thread(std::move(corps)); };
}

Service::~Service() {
  // A test's service: its thread has ended or never started.
  if (fil.joinable()) fil.join();
}

std::int64_t Service::maintenantNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             horloge_.maintenant().time_since_epoch())
      .count();
}

void Service::journal(const char* fmt, ...) {
  char ligne[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(ligne, sizeof ligne, fmt, args);
  va_end(args);
  // Only the log call is under this lock. Since arreter sets journalMuet under the same lock, no
  // line is written once it has done so. Text beyond 511 characters is cut.
  std::lock_guard<std::mutex> l(mutexJournal);
  if (!journalMuet) agentLog("%s", ligne);
}

// Makes the answered generation equal to the requested one, so the session's next resultat call
// returns true with a refusal instead of waiting for a thread that will not serve it.
void Service::repondreTout(SessionPilote& s, int pad) {
  Emplacement& e = s.places[pad];
  e.branchee = 0;
  e.repondu = e.demande;
  e.resultat = manettes::kRefusee;
}

void Service::demanderBranchement(const std::shared_ptr<SessionPilote>& s, int pad) {
  bool noterEchec = false;
  {
    std::lock_guard<std::mutex> l(mutex);
    Emplacement& e = s->places[pad];
    e.voulue = 1;
    ++e.demande;
    // A queued session needs no second entry: the thread finds the new generation in the record
    // when it reaches that session.
    if (s->enFile) {
      reveil.notify_all();
      return;
    }
    if (arret) {
      repondreTout(*s, pad);
      reveil.notify_all();
      return;
    }
    if (!filLance) {
      const std::int64_t maintenant = maintenantNs();
      // After a failed thread start, requests in the next 30 s are refused at once without another
      // attempt.
      if (maintenant < prochainEssaiFilNs) {
        repondreTout(*s, pad);
        reveil.notify_all();
        return;
      }
      try {
        // The mutex is held here, so the new thread cannot look at the queue before the session
        // has been added below.
        fil = creerFil_([this] { tourner(); });
        filLance = 1;
      } catch (const std::system_error&) {
        prochainEssaiFilNs = maintenant + kTrenteSecondesNs;
        repondreTout(*s, pad);
        reveil.notify_all();
        // Only the first failure is logged, and only after the mutex is released, as the lock
        // order demands.
        noterEchec = !echecFilNote;
        echecFilNote = 1;
      }
    }
    if (filLance) {
      file.push_back(s);
      s->enFile = 1;
      reveil.notify_all();
    }
  }
  if (noterEchec)
    journal("manettes: fil du pilote non cree : les manettes sont refusees, nouvel essai dans 30 s");
}

bool Service::vibration(int pad, std::uint8_t& large, std::uint8_t& petit) {
  if (!padValide(pad)) return false;
  // The flag is taken before the value is read. If a notification lands in between, it raises the
  // flag again and the next call reports it, so the latest value is not lost.
  if (!vibrationNeuve[pad].exchange(0)) return false;
  const std::uint16_t v = vibration_[pad].load();
  large = static_cast<std::uint8_t>(v >> 8);
  petit = static_cast<std::uint8_t>(v);
  return true;
}

void Service::surNotification(PVIGEM_CLIENT, PVIGEM_TARGET, std::uint8_t large,
                              std::uint8_t petit, std::uint8_t, void* donnees) {
  if (!donnees) return;
  const auto* indice = static_cast<const Indice*>(donnees);
  const std::int32_t pad = indice->pad;
  if (!padValide(pad) || !indice->service) return;
  // Both motors share one atomic, so a reader cannot mix two notifications: large 0x12 and small
  // 0x34 are stored as 0x1234. The value goes in before the flag that announces it.
  indice->service->vibration_[pad].store(static_cast<std::uint16_t>(large << 8 | petit));
  indice->service->vibrationNeuve[pad].store(1);
}

// Compares what the session wants with what is on the bus and names the one step that brings them
// closer. The scan starts after the pad served last (from 3 it goes 3, 0, 1, 2), so a busy pad
// cannot starve the others. A plug already refused is not retried until a new request changes the
// generation.
bool Service::choisir(SessionPilote& s, Travail& travail, int& pad) {
  for (int k = 0; k < manettes::kNombre; ++k) {
    const int p = (s.prochaine + k) % manettes::kNombre;
    const Emplacement& e = s.places[p];
    bool trouve = false;
    if (e.voulue && e.branchee) {
      // An unplug followed by a new plug before the thread got to either leaves the pad on the
      // bus; the request then only needs an answer, given ahead of any waiting state.
      if (e.demande != e.repondu) {
        travail = Travail::acquitter;
        trouve = true;
      } else if (e.etatNeuf) {
        travail = Travail::envoyer;
        trouve = true;
      }
    } else if (e.voulue && !e.branchee) {
      if (e.demande != e.repondu) {
        travail = Travail::brancher;
        trouve = true;
      }
    } else if (!e.voulue && e.branchee) {
      if (!e.debranchementRefuse) {
        travail = Travail::debrancher;
        // The bus refused to remove this pad, so it still accepts states, and the removal is not
        // tried again until debrancher clears the mark.
        trouve = true;
      } else if (e.etatNeuf) {
        travail = Travail::envoyer;
        trouve = true;
      }
    }
    if (trouve) {
      pad = p;
      s.prochaine = (p + 1) % manettes::kNombre;
      return true;
    }
  }
  return false;
}

void Service::fermerLien(Lien& lien) {
  if (lien.client) {
    vigem_disconnect(lien.client);
    vigem_free(lien.client);
    lien.client = nullptr;
  }
  // Disconnecting ended every notification thread, so the targets are no
  // longer in use; the bus removed their pads when its handle closed.
  for (int p = 0; p < manettes::kNombre; ++p) {
    vigem_target_free(lien.cibles[p]);
    lien.cibles[p] = nullptr;
    vibrationNeuve[p].store(0);
  }
}

bool Service::retirerDuBus(Lien& lien, int pad) {
  PVIGEM_TARGET cible = lien.cibles[pad];
  if (!cible) return true;
  // Notifications stop before the removal, so none is active on a target about to be freed.
  vigem_target_x360_unregister_notification(cible);
  const VIGEM_ERROR code = vigem_target_remove(lien.client, cible);
  if (code != vigem::kSucces) {
    journal("manettes: manette %d : le pilote refuse de la debrancher (code 0x%08lx), gardee",
            pad + 1, static_cast<unsigned long>(code));
    // The target stays in the link, since the pad is still on the bus; closing the link disposes
    // of it later.
    return false;
  }
  vigem_target_free(cible);
  lien.cibles[pad] = nullptr;
  vibrationNeuve[pad].store(0);
  journal("manettes: manette %d debranchee", pad + 1);
  return true;
}

// Opens the bus link if there is none, then adds one target. Runs on the driver thread without the
// mutex, because the add can block. The link is kept for later pads and later sessions.
manettes::Branchement Service::brancher(Lien& lien, SessionPilote& s, int pad) {
  if (!lien.client) {
    const std::int64_t maintenant = maintenantNs();
    // The delay belongs to the session: after a failure at 10 s its requests get kInjoignable
    // until 40 s without touching the bus, while a new session may try at once.
    if (maintenant < s.prochaineConnexionNs) return manettes::kInjoignable;
    PVIGEM_CLIENT client = vigem_alloc(bus_);
    bool joint = false;
    if (!client) {
      journal("manettes: memoire refusee pour le client du pilote");
    } else {
      const VIGEM_ERROR code = vigem_connect(client);
      if (code == vigem::kSucces) {
        joint = true;
        journal("manettes: pilote ViGEmBus joint");
      } else {
        journal("manettes: pilote ViGEmBus %s (code 0x%08lx)",
                code == vigem::kBusAbsent ? "absent" : "injoignable",
                static_cast<unsigned long>(code));
      }
    }
    if (!joint) {
      if (client) {
        vigem_disconnect(client);
        vigem_free(client);
      }
      s.prochaineConnexionNs = maintenant + kTrenteSecondesNs;
      return manettes::kInjoignable;
    }
    lien.client = client;
  }
  PVIGEM_TARGET cible = vigem_target_x360_alloc();
  if (!cible) return manettes::kRefusee;
  const std::int64_t t0 = maintenantNs();
  const VIGEM_ERROR code = vigem_target_add(lien.client, cible);
  const long long ms = (maintenantNs() - t0) / 1'000'000;
  if (code == vigem::kSucces) {
    {
      std::lock_guard<std::mutex> l(mutex);
      // The session may have ended or withdrawn its request during the add. Checking under the
      // mutex keeps both flags fixed until the registration is done; an unwanted pad gets no
      // callback and is removed in a later round.
      if (!s.finie && s.places[pad].voulue)
        vigem_target_x360_register_notification(lien.client, cible, &Service::surNotification,
                                                &indices[pad]);
    }
    // A pad plugged by a session before keeps its own target; there is one
    // per pad index and a session's CLOSE removed the last one's.
    if (lien.cibles[pad]) vigem_target_free(lien.cibles[pad]);
    lien.cibles[pad] = cible;
    // A failed wait changes only the log line: the bus accepted the pad, so the answer is still
    // kBranchee.
    const std::uint32_t e = vigem_target_wait_ready_error(cible);
    if (e != 0)
      journal("manettes: manette %d branchee sans confirmation du pilote en %lld ms (attente : "
              "code 0x%08lx)",
              pad + 1, ms, static_cast<unsigned long>(e));
    else if (vigem_target_is_waitable_add_supported(cible))
      journal("manettes: manette %d branchee en %lld ms", pad + 1, ms);
    else
      journal("manettes: manette %d branchee (pilote anterieur a 1.17, sans confirmation) en %lld "
              "ms",
              pad + 1, ms);
    return manettes::kBranchee;
  }
  vigem_target_free(cible);
  journal("manettes: manette %d refusee par le pilote en %lld ms (code 0x%08lx)", pad + 1, ms,
          static_cast<unsigned long>(code));
  // With no other pad on the link, a refusal closes it so that the next request reconnects. This
  // happens at most once per 30 s for a session.
  if (lien.aucuneCible() && t0 >= s.prochaineFermetureNs) {
    s.prochaineFermetureNs = t0 + kTrenteSecondesNs;
    fermerLien(lien);
    journal("manettes: lien avec le pilote referme apres un refus : la demande suivante le rouvre");
  }
  return manettes::kRefusee;
}

void Service::tourner() {
  releverPriorite();
  Lien lien;
  for (;;) {
    std::shared_ptr<SessionPilote> s;
    Travail travail = Travail::fermer;
    int pad = 0;
    std::uint32_t generation = 0;
    manettes::Etat etat;
    std::int64_t depotNs = 0;
    {
      std::unique_lock<std::mutex> l(mutex);
      for (;;) {
        if (file.empty()) {
          // The stop flag counts only once the queue is empty, so the sessions still queued get
          // their pads removed first.
          if (arret) break;
          reveil.wait(l);
          continue;
        }
        SessionPilote& front = *file.front();
        // A finished session is closed before any of its remaining work is considered.
        if (front.finie && !front.close) {
          travail = Travail::fermer;
          s = file.front();
          break;
        }
        if (!front.finie && choisir(front, travail, pad)) {
          Emplacement& e = front.places[pad];
          // Remembers which request this work answers. If an unplug and a new plug arrive during
          // the call, demande goes from 1 to 3 while repondu becomes 1, so request 3 still gets
          // its own answer.
          generation = e.demande;
          if (travail == Travail::envoyer) {
            etat = e.etat;
            depotNs = front.depotNs[pad];
            // Cleared along with the copy, so a state deposited during the bus call raises it
            // again and is sent next.
            e.etatNeuf = 0;
          }
          // This reference keeps the record alive if the session's driver object is destroyed
          // during the bus call.
          s = file.front();
          break;
        }
        reveil.wait(l);
      }
    }
    if (!s) break;  // stop requested and nothing left to close

    manettes::Branchement issue = manettes::kRefusee;
    bool retire = true;
    switch (travail) {
      case Travail::envoyer:
        if (lien.cibles[pad]) vigem_target_x360_update(lien.client, lien.cibles[pad], rapport(etat));
        break;
      case Travail::acquitter:
        break;
      case Travail::brancher:
        issue = brancher(lien, *s, pad);
        break;
      case Travail::debrancher:
        retire = retirerDuBus(lien, pad);
        break;
      case Travail::fermer: {
        bool refus = false;
        for (int p = 0; p < manettes::kNombre; ++p)
          if (lien.cibles[p] && !retirerDuBus(lien, p)) refus = true;
        // Closing the link makes the bus drop a pad it would not remove. Without a refusal the
        // link stays open for the next session.
        if (refus) {
          journal("manettes: lien avec le pilote ferme : il retire la manette qu'il a refuse de "
                  "debrancher");
          fermerLien(lien);
        }
        break;
      }
    }

    std::uint64_t envoyes = 0, remplaces = 0;
    std::int64_t delaiMaxUs = 0, delaiTotalUs = 0;
    {
      std::lock_guard<std::mutex> l(mutex);
      Emplacement& e = s->places[pad];
      switch (travail) {
        case Travail::envoyer: {
          ++s->envoyes;
          // Measured from the deposit to the end of the update call: 1,500,000 ns count as 1500 us
          // and appear as 1.5 ms in the summary.
          const std::int64_t d = (maintenantNs() - depotNs) / 1000;
          s->delaiTotalUs += d;
          if (d > s->delaiMaxUs) s->delaiMaxUs = d;
          break;
        }
        case Travail::acquitter:
          e.resultat = manettes::kBranchee;
          e.repondu = generation;
          break;
        case Travail::brancher:
          e.branchee = issue == manettes::kBranchee ? 1 : 0;
          e.resultat = issue;
          e.repondu = generation;
          break;
        case Travail::debrancher:
          if (retire)
            e.branchee = 0;
          else
            e.debranchementRefuse = 1;
          break;
        case Travail::fermer:
          for (Emplacement& x : s->places) x.branchee = 0;
          s->close = 1;
          if (!file.empty() && file.front() == s) file.pop_front();
          s->enFile = 0;
          // The counters are copied out so that the summary can be logged after the mutex is
          // released.
          envoyes = s->envoyes;
          remplaces = s->remplaces;
          delaiMaxUs = s->delaiMaxUs;
          delaiTotalUs = s->delaiTotalUs;
          break;
      }
    }
    if (travail == Travail::fermer) {
      const double moyenne =
          envoyes ? static_cast<double>(delaiTotalUs) / 1000.0 / static_cast<double>(envoyes) : 0.0;
      journal("manettes: bilan : %llu etats envoyes au pilote, %llu remplaces avant envoi, delai "
              "depot-envoi %.1f ms au plus, %.1f en moyenne",
              static_cast<unsigned long long>(envoyes), static_cast<unsigned long long>(remplaces),
              static_cast<double>(delaiMaxUs) / 1000.0, moyenne);
    }
  }
  if (lien.client) fermerLien(lien);
  // Signalled under the mutex: once a waiter sees filTermine, this thread
  // no longer touches the service (a detached thread may outlive a wait).
  std::lock_guard<std::mutex> l(mutex);
  filTermine = 1;
  fin.notify_all();
}

bool Service::arreter(int ms) {
  {
    std::lock_guard<std::mutex> l(mutexJournal);
    journalMuet = 1;
  }
  std::unique_lock<std::mutex> l(mutex);
  // Each queued session is marked finished, which leads the thread to close them one by one and
  // then leave its loop.
  for (const auto& s : file) s->finie = 1;
  arret = 1;
  if (!filLance) return true;
  reveil.notify_all();
  if (!fin.wait_for(l, std::chrono::milliseconds(ms < 0 ? 0 : ms), [&] { return filTermine != 0; })) {
    // A std::thread destroyed or assigned while joinable ends the process, so a thread that
    // overran the wait is detached.
    if (fil.joinable()) fil.detach();
    return false;
  }
  l.unlock();
  if (fil.joinable()) fil.join();
  return true;
}

void Service::attendreFinDuFil() {
  std::unique_lock<std::mutex> l(mutex);
  // Without a started thread nothing would set filTermine, and the wait would not end.
  if (!filLance) return;
  fin.wait(l, [&] { return filTermine != 0; });
}

Service& service() {
  static Service* s = new Service(port::horlogeSysteme(), vigem::systeme());
  return *s;
}

}  // namespace manettes_vigem

using manettes_vigem::Service;

// The record joins the service's queue only with the first plug request, so a session that never
// uses a pad does not hold up the others.
PiloteVigem::PiloteVigem(Service& service)
    : service_(service), session_(std::make_shared<manettes_vigem::SessionPilote>()) {}

// Returns without waiting for the pads to go. The queue holds its own reference to the record, and
// the thread removes the pads and closes the session afterwards.
PiloteVigem::~PiloteVigem() {
  {
    std::lock_guard<std::mutex> l(service_.mutex);
    session_->finie = 1;
  }
  service_.reveil.notify_all();
}

void PiloteVigem::demanderBranchement(int pad) {
  if (pad < 0 || pad >= manettes::kNombre) return;
  service_.demanderBranchement(session_, pad);
}

bool PiloteVigem::resultat(int pad, manettes::Branchement& out) {
  if (pad < 0 || pad >= manettes::kNombre) return false;
  std::lock_guard<std::mutex> l(service_.mutex);
  const auto& e = session_->places[pad];
  // A plug or unplug requested since the last answer makes the generations differ. They are also
  // equal before any request, so the answer has meaning only after demanderBranchement.
  if (e.demande != e.repondu) return false;
  out = e.resultat;
  return true;
}

void PiloteVigem::envoyer(int pad, const manettes::Etat& etat) {
  if (pad < 0 || pad >= manettes::kNombre) return;
  {
    std::lock_guard<std::mutex> l(service_.mutex);
    auto& e = session_->places[pad];
    // Only the newest state is kept: three deposits before the thread wakes give one update and
    // add 2 to remplaces.
    if (e.etatNeuf) ++session_->remplaces;
    e.etat = etat;
    e.etatNeuf = 1;
    session_->depotNs[pad] = service_.maintenantNs();
  }
  service_.reveil.notify_all();
}

void PiloteVigem::debrancher(int pad) {
  if (pad < 0 || pad >= manettes::kNombre) return;
  {
    std::lock_guard<std::mutex> l(service_.mutex);
    auto& e = session_->places[pad];
    // The new generation outdates the answer to an earlier plug, even one still running; if that
    // plug succeeds, choisir then sees an unwanted pad and removes it.
    ++e.demande;
    e.voulue = 0;
    // Allows a fresh removal attempt after an earlier refusal, and the next line drops a state not
    // yet sent.
    e.debranchementRefuse = 0;
    e.etatNeuf = 0;
  }
  service_.reveil.notify_all();
}

bool PiloteVigem::vibration(int pad, std::uint8_t& large, std::uint8_t& petit) {
  return service_.vibration(pad, large, petit);
}

bool PiloteVigem::arreterService(int ms) { return manettes_vigem::service().arreter(ms); }
