/*
 * Reads one line by peeking at a block, looking for the line feed, then taking only the bytes up
 * to it. Each turn waits for one slice at most, so the overall deadline is checked even when the
 * client is silent.
 */
#include "local/ligne_requete.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace api_locale {

namespace {
constexpr std::size_t kBloc = 65536;
}

Lecture lireLigne(SourceLigne& source, const ReglesLecture& regles, std::int64_t debutMs,
                  std::string& ligne) {
  ligne.clear();
  std::vector<std::uint8_t> bloc(kBloc);
  for (;;) {
    const int pret = source.attendre(regles.trancheMs);
    if (pret < 0) return Lecture::kFermee;
    if (pret == 0) {
      // Measured from debutMs, not from the last byte, so a client sending slowly gains no time.
      if (source.maintenantMs() - debutMs >= regles.delaiMs) return Lecture::kDelaiEcoule;
      continue;
    }
    // One byte more than the line may still hold, so an overlong line is seen.
    const std::size_t place = regles.longueurMax - ligne.size() + 1;
    const long vus = source.regarder(bloc.data(), std::min(kBloc, place));
    if (vus <= 0) return Lecture::kFermee;
    if (source.maintenantMs() - debutMs >= regles.delaiMs) return Lecture::kDelaiEcoule;
    const auto n = static_cast<std::size_t>(vus);
    const void* fin = std::memchr(bloc.data(), '\n', n);
    const std::size_t aPrendre =
        fin ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(fin) - bloc.data()) + 1 : n;
    const std::size_t utiles = fin ? aPrendre - 1 : aPrendre;
    // Refused before anything of this block is taken. With a limit of 10 and 8 bytes held, place
    // is 3: three bytes without a line feed make 11.
    if (ligne.size() + utiles > regles.longueurMax) return Lecture::kTropLongue;
    const long pris = source.prendre(bloc.data(), aPrendre);
    if (pris != static_cast<long>(aPrendre)) return Lecture::kFermee;
    ligne.append(reinterpret_cast<const char*>(bloc.data()), utiles);
    if (fin) return Lecture::kLigne;
  }
}

}  // namespace api_locale
