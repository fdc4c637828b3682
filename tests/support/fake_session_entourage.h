// Test doubles for what a session reaches outside itself: every call is
// recorded, in order, into one shared list of words, so a test can check
// "masque non, icone non, fin video, fin commandes, prise fermee, ...".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/session.h"

namespace test {

class Evenements {
 public:
  void noter(std::string e);
  std::vector<std::string> tous() const;
  void vider();
  // Index of the first occurrence of `e`, -1 when absent.
  int position(const std::string& e) const;
  int combien(const std::string& e) const;

 private:
  mutable std::mutex m_;
  std::vector<std::string> liste_;
};

// Builds an Entourage whose every neighbour records into `ev`. Bodies of the
// two threads are left to the caller (empty: the session's own loops).
// `bilanManettes` is what the gamepads answer as refused plug requests.
session::Entourage entourageEnregistre(std::shared_ptr<Evenements> ev, port::Horloge* horloge,
                                       std::string bilanManettes = "");

// A command socket whose closing is recorded as "prise fermee".
class PriseEnregistree final : public session::PriseCommandes {
 public:
  explicit PriseEnregistree(std::shared_ptr<Evenements> ev) : ev_(std::move(ev)) {}
  ~PriseEnregistree() override;

 private:
  std::shared_ptr<Evenements> ev_;
};

// What agent.log gained since construction.
class JournalDepuis {
 public:
  JournalDepuis();
  std::string nouveau() const;
  bool contient(const std::string& s) const { return nouveau().find(s) != std::string::npos; }
  int occurrences(const std::string& s) const;
  // The new lines without their 20-character time stamps.
  std::string sansHorodatage() const;

 private:
  std::uintmax_t debut_ = 0;
};

}  // namespace test
