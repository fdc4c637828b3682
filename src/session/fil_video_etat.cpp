/*
 * Implements the state shared by the video thread's units and the adapters through which the
 * key-frame policy and the output callback reach the sender and the controller. The adapters take
 * the controller's lock for each read and translate units and clocks; Etat owns the sender they
 * refer to.
 */
#include "session/fil_video_etat.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "agent/journal_agent.h"

namespace fil_video {

void Ligne::operator()(const char* fmt, ...) {
  char b[4096];
  va_list a;
  va_start(a, fmt);
  // Text beyond 4095 characters is cut, not written past the buffer.
  std::vsnprintf(b, sizeof b, fmt, a);
  va_end(a);
  t += b;
}

std::int32_t Environnement::debitKbps() {
  Verrou l(rc_.verrou());
  return rc_.debit();
}

std::int64_t Environnement::dernierRenvoiMs(std::uint32_t image) {
  const std::int64_t us = v_.dernierRenvoiUs(image);
  if (us <= 0) return -1;
  // The sender stamps on the steady clock; the policy runs on the session's.
  const std::int64_t ecart = VideoSender::maintenantUs() - us;
  const std::int64_t ici =
      std::chrono::duration_cast<std::chrono::microseconds>(h_.maintenant().time_since_epoch())
          .count();
  return (ici - ecart) / 1000;
}

std::uint32_t Depot::deposerImage(const std::uint8_t* o, std::size_t n, bool hevc, bool cle,
                                  std::uint32_t marque, bool retenue) {
  if (!e_.imageRemise) return v_.deposerImage(o, n, hevc, cle, marque, retenue);
  const std::int64_t remis =
      std::chrono::duration_cast<std::chrono::microseconds>(h_.maintenant().time_since_epoch())
          .count();
  const std::uint32_t k = v_.deposerImage(o, n, hevc, cle, marque, retenue);
  // The hand-over time was taken before the deposit, so it excludes the deposit's own duration. A
  // zero result reports nothing.
  if (k > 0) e_.imageRemise(k, instants_.acquis, instants_.soumis, remis);
  return k;
}

seau_jetons::Bilan Depot::bilan() {
  const VideoSender::BilanEmission b = v_.bilanAppelant();
  seau_jetons::Bilan r;
  // A negative count would become huge once unsigned: -1 would read 4294967295.
  r.datagrammes = static_cast<std::uint32_t>(std::max(b.datagrammes, 0));
  r.octets = b.octets;
  r.abandonnes = static_cast<std::uint32_t>(std::max(b.echecs, 0));
  r.etalementUs = b.duree;
  r.debit = b.debit;
  return r;
}

bool Depot::retenue() {
  Verrou l(rc_.verrou());
  return sortie_video::imageRetenue(sortie_video::bornes(rc_));
}

Etat::Etat(StreamSession& s)
    : s_(s),
      h_(s.horloge()),
      env_(emetteur_, s.regulation, s.horloge()),
      depot_(emetteur_, s.regulation, confirme_, hauteurOuverte_, instants_, s.entourage(),
             s.horloge()),
      politique_(env_, [](const std::string& l) { agentLog("%s", l.c_str()); }) {}

Etat::~Etat() {
  // The order matters: no other thread may find the sender while it is being destroyed, and the
  // stop must precede the join or the wait might not end.
  oublierEmetteur();
  if (!son_.joinable()) return;
  // Only a failure leaves the sound thread running here: the error itself
  // is reported by the thread's caller.
  s_.demanderArret();
  try {
    son_.join();
  } catch (...) {
    // Nothing else can be done with a thread that cannot be joined; the
    // process must not end on it.
    son_.detach();
  }
}

void Etat::oublierEmetteur() noexcept {
  try {
    Verrou l(s_.mutexEmetteur);
    // A pointer that is not ours is left alone.
    if (s_.emetteur == &emetteur_) s_.emetteur = nullptr;
  } catch (...) {
    s_.emetteur = nullptr;
  }
}

void Etat::dormir(std::chrono::microseconds d) {
  if (s_.entourage().dormir)
    s_.entourage().dormir(d);
  else
    s_.patienter(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

void Etat::reconstruire(bool encodeurSeul, const std::string& raison, RaisonImageCle cle) {
  // This only records the request; the caller must still return Sortie::reconstruire. The log line
  // is written only when lignes_ supplies one.
  encodeurSeul_ = encodeurSeul;
  raison_ = raison;
  raisonCle_ = cle;
  if (auto l = lignes_.ligne(encodeurSeul, raison, ecranDemande_, ecranCapture_, ms()))
    agentLog("%s", l->c_str());
}

}  // namespace fil_video
