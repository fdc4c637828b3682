// The relay link is trusted through one thing only: the SHA-256 of the
// public key that the relay's certificate carries must equal the key text
// pinned on the PC in relay-empreinte.conf. Chains, dates and names are not
// checked, so a self-signed or expired certificate with the right key is
// accepted, and no application byte leaves before the key matched.
//
// Pin file relay-empreinte.conf, beside relay.conf, read only by the agent:
// lines split at LF; trailing spaces and CRs dropped, then a leading UTF-8
// byte-order mark; the first line that starts with "empreinte=" and whose
// value starts with "sha256//" gives the pinned text, whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace agent {
namespace tls {

// A byte transport under a session. `envoyer` returns the bytes sent,
// negative on failure; `recevoir` the bytes received, 0 at the end of the
// stream, negative on failure (a transport time-out counts as a failure).
struct Canal {
  std::function<std::int32_t(const std::uint8_t*, std::size_t)> envoyer;
  std::function<std::int32_t(std::uint8_t*, std::size_t)> recevoir;
};

inline constexpr std::string_view kPrefixeEmpreinte = "sha256//";

// One TLS 1.2-1.3 client conversation over a Canal; used for one request
// and reply, then dropped. Belongs to the thread that made it.
class Session {
 public:
  enum Resultat : int {
    ouverte = 0,
    aucuneCleRetenue = 1,  // nothing attempted, no byte exchanged
    autreCle = 2,          // handshake done, the server's key is not the pinned one
    echecPoigneeDeMain = 3,
    echecMiseEnPlace = 4,
  };

  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes the channel over; `hote` (when not empty) is sent as the server
  // name. Call once.
  int ouvrir(Canal canal, const std::string& hote, const std::string& retenue);
  // False unless open and every byte went out.
  bool ecrireTout(const std::uint8_t* octets, std::size_t n);
  // > 0 bytes read; 0 at the end of the conversation; -1 on error or when
  // the session is not open.
  std::int32_t lire(std::uint8_t* tampon, std::size_t capacite);
  // Sends close_notify when open; the session is not open afterwards.
  void fermer();
  // The presented key's text, empty until a handshake got that far.
  const std::string& empreinteVue() const;

 private:
  struct Bloc;
  std::unique_ptr<Bloc> bloc_;
};

// "sha256//" + base64(SHA-256(der)); "" when hashing fails.
std::string empreinteCle(const std::uint8_t* der, std::size_t n);
// The pinned text of a pin file's content, or "".
std::string empreinteDuFichier(std::string_view contenu);

}  // namespace tls

// The pinned text, read afresh from relay-empreinte.conf; "" when the file
// is missing, holds no valid line, or lies in a data folder this process
// must not trust (the LocalSystem agent reads it like relay.conf).
std::string empreinteRetenue();

namespace detail {
std::filesystem::path cheminEmpreinte();
// The same path as a wide text (for the local API).
std::wstring relayEmpreintePath();
}  // namespace detail

}  // namespace agent
