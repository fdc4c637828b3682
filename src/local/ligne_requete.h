// Reading the one request line of a local API connection. The bytes are read
// in blocks, yet nothing past the line feed is taken from the connection, so
// the server can still tell a client that sent more (or closed its sending
// side) from one that waits for its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace api_locale {

// What the reader needs of a connection and of time; the server gives the
// socket and the monotonic clock, tests and the fuzzer give scripts.
class SourceLigne {
 public:
  virtual ~SourceLigne() = default;
  // 1 readable, 0 nothing within `ms`, -1 failure.
  virtual int attendre(int ms) = 0;
  // Waiting bytes without taking them / taking them: > 0 count, 0 end of
  // stream, -1 failure.
  virtual long regarder(std::uint8_t* tampon, std::size_t n) = 0;
  virtual long prendre(std::uint8_t* tampon, std::size_t n) = 0;
  virtual std::int64_t maintenantMs() = 0;
};

struct ReglesLecture {
  std::int64_t delaiMs = 5000;        // from acceptance to the end of the line
  std::size_t longueurMax = 16777216;  // line feed not counted
  int trancheMs = 500;                 // one readiness wait
};

enum class Lecture { kLigne, kDelaiEcoule, kTropLongue, kFermee };

// The line without its line feed (a carriage return before it stays).
// `debutMs` is when the caller was accepted.
Lecture lireLigne(SourceLigne& source, const ReglesLecture& regles, std::int64_t debutMs,
                  std::string& ligne);

}  // namespace api_locale
