// A lossy link on loopback, for tests and benchmarks: an in-process UDP relay
// that drops datagrams (independently, or in bursts with a two-state
// Gilbert-Elliott chain), holds each for a fixed one-way delay and sends some
// late so they overtake nothing but are overtaken. Every decision comes from
// one seeded generator, in arrival order, so a seed gives the same fate to
// the same datagram sequence. The way back (the phone's messages) is a
// delayed call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "port/udp.h"

namespace test {

struct ReglagesLien {
  std::uint64_t graine = 1;
  double perte = 0.0;  // independent loss, when not Gilbert-Elliott
  bool gilbert = false;
  double bonVersMauvais = 0.0;
  double mauvaisVersBon = 1.0;
  double perteBon = 0.0;
  double perteMauvais = 1.0;
  std::int64_t delaiUs = 0;  // one way
  double reordre = 0.0;      // share of datagrams held longer
  std::int64_t retardReordreUs = 2000;
};

class LienPerte {
 public:
  LienPerte(const ReglagesLien& r, port::AdresseUdp destination);
  ~LienPerte();
  LienPerte(const LienPerte&) = delete;
  LienPerte& operator=(const LienPerte&) = delete;

  bool pret() const { return prise_ != port::kPriseUdpInvalide; }
  // Where the sender sends.
  port::AdresseUdp entree() const { return entree_; }
  // Runs `f` on the link's thread after the one-way delay.
  void retour(std::function<void()> f);

  // While cut, every datagram is lost (a burst the test places itself).
  void couper(bool coupe) { coupe_ = coupe; }

  std::uint64_t recus() const;
  std::uint64_t perdus() const;
  std::uint64_t octetsPerdus() const;

 private:
  struct EnVol {
    std::int64_t echeance;
    std::uint64_t ordre;
    std::vector<std::uint8_t> octets;
    std::function<void()> appel;
    bool operator>(const EnVol& o) const {
      return echeance != o.echeance ? echeance > o.echeance : ordre > o.ordre;
    }
  };
  bool perdre();
  double tirer();
  void boucle();

  ReglagesLien r_;
  port::AdresseUdp destination_;
  port::DemarrageReseau reseau_;
  port::PriseUdp prise_ = port::kPriseUdpInvalide;
  port::AdresseUdp entree_;
  std::mt19937_64 alea_;
  bool mauvais_ = false;
  std::atomic<bool> coupe_{false};
  mutable std::mutex m_;
  std::priority_queue<EnVol, std::vector<EnVol>, std::greater<EnVol>> file_;
  std::uint64_t ordre_ = 0;
  std::uint64_t recus_ = 0;
  std::uint64_t perdus_ = 0;
  std::uint64_t octetsPerdus_ = 0;
  bool fin_ = false;
  std::thread fil_;
};

}  // namespace test
