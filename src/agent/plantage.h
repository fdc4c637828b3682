// The crash net: when a process of the agent dies of an unhandled native
// fault or through std::terminate, one line goes to the shared log with the
// time, the version, what killed it and the call stack as module offsets.
//
// Everything on the crash path works on storage reserved at load time: no
// allocation, no lock (the crashing thread may hold the log's mutex or the
// heap's), no C runtime formatting.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plantage {

inline constexpr std::size_t kCadresMax = 32;
inline constexpr std::size_t kCheminMax = 1023;    // characters, without the final 0
inline constexpr std::size_t kLigneMax = 4096;     // bytes
inline constexpr std::size_t kCapaciteMin = 64;    // below this nothing is composed
inline constexpr std::size_t kBrouillonCadre = 320;

// The exception code; 0 for a forced end through std::terminate.
struct Faute {
  std::uint32_t code;
};

// One frame: the program counter, the base of the module holding it and that
// module's full path (both null when unknown).
struct Cadre {
  const void* pc;
  const void* base;
  const wchar_t* chemin;
};

// Local time, without milliseconds.
struct Date {
  std::uint32_t annee, mois, jour, heure, minute, seconde;
};

// Installs the unhandled-exception filter and the terminate handler, chaining
// to the ones in place before. Call once, first thing in the entry point; the
// version text must live as long as the process. Later calls do nothing.
void poserFilet(const char* version);

// Composes the crash line (stamp, version, fault, frames, CR LF) into the
// buffer and returns its length; the text is not terminated. Returns 0 and
// writes nothing when the capacity is below 64 bytes. What does not fit is
// left out and the line then ends with " ..." before CR LF. At most 32 frames
// are used; a null frame array counts as no frame. Allocates nothing.
std::size_t composerLigne(char* buffer, std::size_t capacity, const Date& date,
                          const char* version, const Faute& faute, const Cadre* frames,
                          std::size_t count);

}  // namespace plantage
