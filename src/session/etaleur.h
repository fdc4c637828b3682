// Pacing of one sending thread. A plain class told the time: the emission
// thread and the repair thread each own one and ask it when the next
// datagram is due. Times are steady-clock µs, rates bytes per second.
//
// The schedule is a timeline: datagram k of a burst is due at
// origin + (bytes before it + its bytes) * 10^6 / rate. A new burst starts
// at most kAllocation bytes' worth of time in the past, and never before
// the previous burst's schedule has run out, so back-to-back bursts keep one
// timeline while a burst after a pause may send its first four full
// datagrams at once.
#pragma once

#include <cstdint>

namespace session {

class Etaleur {
 public:
  static constexpr std::int64_t kAllocation = 5096;  // four full datagrams

  // Sets the rate (at least 1) and starts a burst at `maintenant`.
  void debuterRafale(std::int64_t maintenant, std::int64_t debit);
  // When a datagram of `octets` bytes may leave.
  std::int64_t echeance(std::int64_t octets) const;
  // A datagram of `octets` bytes left at `maintenant`.
  void envoye(std::int64_t octets, std::int64_t maintenant);

  std::int64_t debit() const { return debit_; }
  bool demarre() const { return demarre_; }
  std::int64_t origine() const { return origine_; }
  std::int64_t premierEnvoi() const { return premier_; }
  std::int64_t dernierEnvoi() const { return dernier_; }
  std::int64_t octetsRafale() const { return octets_; }
  std::int64_t prochaine() const { return prochaine_; }

 private:
  std::int64_t debit_ = 1;
  bool demarre_ = false;
  std::int64_t origine_ = 0;
  std::int64_t premier_ = 0;
  std::int64_t dernier_ = 0;
  std::int64_t octets_ = 0;
  std::int64_t prochaine_ = 0;
};

// The emission rate of an image of `fil` wire bytes: twice the target
// bitrate, or the image spread over a 30-fps interval when that is faster;
// a key frame with a start cap goes no faster than the cap unless a quarter
// of its 30-fps rate or twice the target is more.
std::int64_t debitEmission(std::int64_t fil, std::int32_t kbps, std::int32_t ips,
                           std::int64_t plafondCle, bool cle);

// Repair rate: half the target bitrate or half the image's own pacing rate,
// whichever is larger.
std::int64_t debitReparation(std::int32_t kbps, std::int64_t debitImage);

}  // namespace session
