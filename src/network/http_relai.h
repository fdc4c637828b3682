// One HTTP/1.1 POST of a JSON text to the relay over pinned TLS: a fresh
// TCP connection per call, one request, the reply read to the end of the
// stream ("Connection: close"), nothing kept between calls. Any thread may
// call; the process must hold a port::DemarrageReseau.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace agent {

inline constexpr std::size_t kReponseMax = 1048576;  // reading stops past this
inline constexpr std::size_t kMorceauLecture = 4096;

// The reply body; "" with `ok` false on every failure (resolution, connect
// within the time-out, no pinned key or another server key — then nothing is
// sent at all —, TLS, no status line, no blank line). `ok` is true only for
// a 2xx status line. `status`, when given, is set to 0 first and then to the
// code of a readable status line. `timeoutMs` bounds the connect and every
// send and receive. A non-empty `ticket` goes in X-Ticket-Poste.
//
// `delaiTotalMs` bounds the whole exchange — connect, TLS handshake, request
// and reply — however slowly the peer hands its bytes: a peer that trickles
// one byte per receive time-out would otherwise hold the caller for ever.
// An exchange cut by it is a failure ("", `ok` false, `status` 0), whatever
// part of the reply had come.
std::string httpPostJson(const std::string& host, std::uint16_t port, const std::string& path,
                         const std::string& token, const std::string& body, bool& ok,
                         std::uint32_t timeoutMs, int* status, const std::string& ticket,
                         std::uint32_t delaiTotalMs);

// The same signature, for callers that let tests put a fake relay in place.
using PosteHttp = std::function<std::string(
    const std::string& host, std::uint16_t port, const std::string& path,
    const std::string& token, const std::string& body, bool& ok, std::uint32_t timeoutMs,
    int* status, const std::string& ticket, std::uint32_t delaiTotalMs)>;

namespace http {

// The request text, byte for byte.
std::string requete(const std::string& host, const std::string& path, const std::string& token,
                    const std::string& body, const std::string& ticket);

// Reads a whole reply as received: the body (everything after the first
// blank line), `ok` and `status` as httpPostJson sets them.
std::string lireReponse(const std::string& reponse, bool& ok, int* status);

}  // namespace http

// At most one line per caller-owned time point every 600 s, the first always.
// Process-wide lock; `maintenant` lets a test give the time.
using InstantLimiteur = std::optional<std::chrono::steady_clock::time_point>;
bool aDireMaintenant(InstantLimiteur& dernier);
bool aDireMaintenant(InstantLimiteur& dernier, std::chrono::steady_clock::time_point maintenant);

}  // namespace agent
