// The operations of the local API: plain functions from a request line to
// one reply line (ending with a line feed), run one at a time, under the
// server's lock, after the caller was checked. The transport is local_api.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class SessionHolder;

namespace api_locale {

inline constexpr std::string_view kReponseParDefaut = "{\"ok\":false,\"error\":\"unknown_op\"}\n";
inline constexpr std::string_view kRefus = "{\"ok\":false,\"error\":\"appelant_inconnu\"}\n";
// For an operation that ended on an unexpected failure and has no failure
// reply of its own.
inline constexpr std::string_view kReponseInterne = "{\"ok\":false,\"error\":\"interne\"}\n";

// What the operations use from subsystems that sit beside this one; the
// entry point provides them.
struct Services {
  // The pinned relay key text of a pin file's content (the reachability
  // subsystem's pin-file parser). Unset: "preuve_du_poste" answers
  // {"ok":false,"motif":"erreur"}, since no pin can be read.
  std::function<std::string(std::string_view contenu)> empreinteDuFichier;
};

struct Contexte {
  SessionHolder* detenteur = nullptr;  // may be null: no session ever exists
  const Services* services = nullptr;
};

// The 18 operation names, in catalogue order.
const std::vector<std::string_view>& catalogue();

// Runs the operation named `op` (matched byte for byte) on `ligne`; an
// unknown name gives kReponseParDefaut. Exceptions of an operation without
// a failure reply of its own are caught here: logged, kReponseInterne.
std::string traiter(std::string_view op, const std::string& ligne, const Contexte& contexte);

namespace champs {
// Field readers of a request: raw (as jsonField gives it), text (unescaped),
// UTF-16 text (empty when not well-formed UTF-8), hex (empty bytes when
// absent or not hex).
std::string brut(std::string_view ligne, std::string_view cle);
std::string texte(std::string_view ligne, std::string_view cle);
std::u16string texteUtf16(std::string_view ligne, std::string_view cle);
std::vector<std::uint8_t> hex(std::string_view ligne, std::string_view cle);
}  // namespace champs

// The pin file's content as the operation reads it: pieces of 1024 bytes
// until the end, a failure, or more than 65,535 bytes; empty when it cannot
// be opened, or when this LocalSystem process must not trust the data folder.
std::string lireFichierEmpreinte();

}  // namespace api_locale
