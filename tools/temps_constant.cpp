// Runs the pairing map on inputs that valgrind's memcheck is told are
// undefined. Memcheck then reports every conditional jump and every memory
// address that depends on them: a clean run means no branch and no table
// lookup on the secret. Built and run by tools/verifier_temps_constant.sh.
//
//   temps_constant          the map, the reduction and the generator
//   temps_constant temoin   a deliberate branch on the secret, which memcheck
//                           must report (proves the check can fail)
#include <valgrind/memcheck.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "trust/cpace.h"
#include "trust/elligator.h"

int main(int argc, char** argv) {
  const bool temoin = argc > 1 && std::strcmp(argv[1], "temoin") == 0;
  std::mt19937_64 alea(42);
  std::uint8_t somme = 0;
  for (int tour = 0; tour < 64; ++tour) {
    std::uint8_t in[32], out[32];
    for (auto& b : in) b = static_cast<std::uint8_t>(alea());
    if (tour < 8) std::memset(in, tour & 1 ? 0xFF : 0x00, sizeof in);  // edge values
    VALGRIND_MAKE_MEM_UNDEFINED(in, sizeof in);
    if (temoin) {
      // A table lookup and a branch on the secret, which no optimiser can
      // turn into straight-line code.
      static volatile std::uint8_t table[256];
      out[0] = table[in[0]];
      if (in[1] & 1) std::puts("impair");
    } else {
      crypto_elligator_map(out, in);
      cpace::reduire_pour_la_carte(out, in);
      cpace::carte(out, in);
      const std::uint8_t ci[] = {'c', 'i'};
      const std::uint8_t sid[16] = {};
      cpace::generateur(out, ci, sizeof ci, in, sizeof in, sid, sizeof sid);
    }
    // The results are public once computed.
    VALGRIND_MAKE_MEM_DEFINED(out, sizeof out);
    somme = static_cast<std::uint8_t>(somme + out[0]);
  }
  std::printf("%u\n", somme);
  return 0;
}
