// The sound thread of a session: while the phone is present it mutes the
// PC's outputs, captures the PC's sound and sends it as audio messages of
// 10 ms through the session's sender; silence costs no traffic, and the end
// of a sound is told once. Every 5 s it logs one line of counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sound/capture_audio.h"
#include "sound/contrat_audio.h"
#include "sound/coupure_sur_place.h"

namespace audio {

// Given by the session's video loop; read-only here, and it must outlive
// the thread.
struct ContexteFilSon {
  std::atomic<bool>* running = nullptr;          // the session's active flag
  std::function<bool()> present;                 // true while the phone is present
  std::atomic<std::uint8_t>* etatCoupure = nullptr;  // 0 none, 1 all muted, 2 not all
  EmetteurAudio* sender = nullptr;
};

// What the thread asks of its platform, so that tests can drive it on a
// manual clock.
class PlateformeFilSon {
 public:
  virtual ~PlateformeFilSon() = default;
  // Asks for the multimedia "Audio" class (or a high priority), logged.
  virtual void prioriser() = 0;
  virtual void finPriorite() = 0;
  virtual void dormir(unsigned millisecondes) = 0;
  virtual std::int64_t maintenant() = 0;  // horloge100ns()
  virtual std::unique_ptr<CaptureAudio> capture() = 0;
  virtual std::unique_ptr<CoupureSurPlace> coupure() = 0;
};
std::unique_ptr<PlateformeFilSon> plateformeDuPoste();

// Returns once the running flag reads false.
void tournerFilSon(const ContexteFilSon& contexte);
void tournerFilSon(const ContexteFilSon& contexte, PlateformeFilSon& plateforme);

// The position of a block in 48 kHz samples since t0 (0 before t0), low 32 bits.
std::uint32_t positionDepuis(std::int64_t temps, std::int64_t t0);

// Turns blocks into audio messages: data while sounding, one end-of-sound
// message when the sound falls silent, nothing during silence.
class EmetteurMessages {
 public:
  explicit EmetteurMessages(std::int64_t t0) : t0_(t0) {}
  void surBloc(const std::int16_t* bloc, std::int64_t temps, EmetteurAudio& emetteur);

  std::uint32_t sequence() const { return sequence_; }
  std::uint64_t donnees() const { return donnees_; }
  std::uint64_t fins() const { return fins_; }
  std::uint64_t reculs() const { return reculs_; }
  // The refused sends since the last call.
  std::uint64_t prendreRefus() { return std::exchange(refus_, 0); }

 private:
  std::int64_t t0_;
  std::uint32_t sequence_ = 0;
  std::uint32_t dernierePosition_ = 0;
  bool unMessage_ = false;
  bool sonore_ = false;
  std::uint64_t donnees_ = 0, fins_ = 0, reculs_ = 0, refus_ = 0;
  std::uint8_t message_[kTailleMessageDonnees] = {};
};

struct Releve {
  std::int64_t ecoule = 0;  // 100-ns units since the previous line
  std::uint64_t messages = 0, fins = 0, refus = 0;
  std::uint64_t discontinuites = 0, erreursHeure = 0, reculs = 0;
  std::int64_t retardMax = -1;
  bool arme = true;
};
// The 5-s line, or nothing when no counter moved.
std::optional<std::string> ligneReleve(const Releve& r);

}  // namespace audio
