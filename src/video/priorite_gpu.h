// The GPU scheduling priority of the agent while it captures from a hardware
// graphics adapter: the process's GPU scheduling class (HIGH, once per
// process) and the capture device's GPU thread priority (the maximum).
// Nothing here can fail the capture; every outcome lands in a Statut.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent/poignees.h"

namespace priorite_gpu {

struct Statut {
  // 0 read; 1 no adapter or description unreadable; 2 a kernel thunk missing;
  // 3 opening the adapter by LUID failed; 4 the type query failed.
  std::uint8_t lecture = 1;
  std::int32_t codeLecture = 0;      // HRESULT or NTSTATUS of the failing read step
  std::uint32_t typeAdaptateur = 0;  // D3DKMT_ADAPTERTYPE bits: 0 render, 2 software
  std::uint32_t vendeur = 0;
  std::uint32_t peripherique = 0;
  std::uint32_t drapeaux = 0;        // DXGI_ADAPTER_DESC1::Flags
  std::int32_t statutClasse = 0;     // NTSTATUS of the process-class step, 0 when none
  std::int32_t statutFil = 0;        // HRESULT of the thread-priority step, 0 when none
  std::uint8_t classeRendue = 0;     // the class was put back to NORMAL (or tried)
  friend bool operator==(const Statut&, const Statut&) = default;
};

inline constexpr std::int32_t kStatusProcedureNotFound = static_cast<std::int32_t>(0xC000007Au);
inline constexpr std::int32_t kEPointer = static_cast<std::int32_t>(0x80004003u);
inline constexpr std::int32_t kClasseNormale = 2;  // D3DKMT_SCHEDULINGPRIORITYCLASS_NORMAL
inline constexpr std::int32_t kClasseHaute = 4;    // D3DKMT_SCHEDULINGPRIORITYCLASS_HIGH
inline constexpr std::int32_t kPrioriteFilMax = 7;

// Rendering supported and not a software device.
bool renduMateriel(const Statut& s);

std::string ligneJournal(const Statut& s);
void journaliser(const Statut& s);

// The adapter as its DXGI description shows it.
struct DescriptionAdaptateur {
  std::uint32_t vendeur = 0;
  std::uint32_t peripherique = 0;
  std::uint32_t drapeaux = 0;
  std::uint64_t luid = 0;  // low part in the low 32 bits
};

// The gdi32 kernel thunks. Each target supplies the real ones (or the
// stand-in's); tests supply their own.
class Noyau {
 public:
  virtual ~Noyau() = default;
  // The three adapter thunks (open by LUID, query, close) were all found.
  virtual bool fonctionsAdaptateur() = 0;
  virtual std::int32_t ouvrirParLuid(std::uint64_t luid, std::uint32_t& adaptateur) = 0;
  virtual std::int32_t typeAdaptateur(std::uint32_t adaptateur, std::uint32_t& type) = 0;
  virtual void fermer(std::uint32_t adaptateur) = 0;
  // Sets the process's scheduling class; kStatusProcedureNotFound when the
  // entry point is missing.
  virtual std::int32_t poserClasse(std::int32_t classe) = 0;
};

// What the process has done to its scheduling class. One per process in the
// product (etatProcessus()); tests build their own.
class EtatProcessus {
 public:
  bool hauteAccordee() {
    std::lock_guard<std::mutex> g(verrou);
    return hauteAccordee_;
  }

 private:
  friend Statut poserAvec(const DescriptionAdaptateur*, std::int32_t, Noyau&, EtatProcessus&,
                          const std::function<std::int32_t()>&);
  std::mutex verrou;
  bool hauteAccordee_ = false;
  std::int32_t statutHaute_ = 0;
};
EtatProcessus& etatProcessus();

// Reads the adapter: `adaptateur` null means no adapter; otherwise
// `hrDescription` is the result of reading its description (negative: failed).
Statut lire(const DescriptionAdaptateur* adaptateur, std::int32_t hrDescription, Noyau& noyau);

// The whole decision. `poserPrioriteFil` is called only for a hardware render
// adapter and returns the HRESULT of raising the device's thread priority
// (E_POINTER without a device).
Statut poserAvec(const DescriptionAdaptateur* adaptateur, std::int32_t hrDescription, Noyau& noyau,
                 EtatProcessus& etat, const std::function<std::int32_t()>& poserPrioriteFil);

// The capture's call, once per initialised capture, right after its device was
// created: the real thunks and the process's state. Either may be null.
Statut poser(video::Adaptateur* adaptateur, video::Appareil* appareil);

}  // namespace priorite_gpu
