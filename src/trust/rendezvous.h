// The PC's side of phone pairing: one process-wide rendezvous that the local
// client (agent-tasks, through the local API) opens, feeds with the phone's
// messages and closes.
//
//   ouvrir      draws a 5-character code and a 16-byte QR secret to show;
//   echange     runs the responder side of CPace with the code (3 tries per
//               opening) or the QR secret, answers Yb || the PC card sealed;
//   acceptation opens the phone's sealed card, remembers its key and label;
//   epingler    has the accepted key pinned and returns its fingerprint;
//   fermer      wipes everything.
//
// No lock of its own: every call, reads of ouvert()/essais_restants()
// included, runs with muRendezVous() held by the caller. The log sink takes
// the log's mutex inside, and the pin callable of epingler takes the pairing
// store's: the rendezvous mutex comes first. Nothing is written to disk.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appairage {

// The CPace channel identifier of pairing.
inline constexpr std::string_view kCanal = "Orvane/pair/cpace/v1";
inline constexpr std::int32_t kEssaisParOuverture = 3;
inline constexpr std::size_t kEchangesGardes = 7;

struct CleAcceptee {
  std::vector<std::uint8_t> cle;  // the phone's public key, 32 bytes
  std::string libelle;            // its label, strict UTF-8
};

struct Ouverture {
  bool ok = false;
  std::string code;                   // 5 upper-case hex digits
  std::vector<std::uint8_t> secret;   // 16 bytes
};

// Refusals of an exchange; the local API sends nomDuRefus.
inline constexpr std::int32_t kAccepte = 0;
inline constexpr std::int32_t kIllisible = 1;
inline constexpr std::int32_t kFerme = 2;
inline constexpr std::int32_t kCodeEpuise = 3;
inline constexpr std::int32_t kRefuse = 4;
// "illisible", "ferme", "code_epuise", "refuse"; "" for 0 or unknown.
const char* nomDuRefus(std::int32_t refus);

struct ReponseEchange {
  std::int32_t refus = kAccepte;
  std::vector<std::uint8_t> b;  // Yb || sealed PC card, empty unless accepted
};

struct Acceptation {
  bool ok = false;
  std::vector<std::uint8_t> cle;  // 32 bytes
  std::string libelle;
  std::vector<std::uint8_t> e;  // the exchange's engagement key, 32 bytes
};

class RendezVousPC {
 public:
  // Fills the buffer with random bytes; false on failure.
  using SourceAleatoire = std::function<bool(std::uint8_t*, std::size_t)>;
  // Writes one log line.
  using Journal = std::function<void(const std::string&)>;
  using Epingle = std::function<bool(const std::vector<std::uint8_t>& cle, const std::string& libelle)>;
  using Empreinte = std::function<std::string(const std::vector<std::uint8_t>& cle)>;

  struct Echange {
    std::vector<std::uint8_t> sid;           // 16 bytes, not secret
    std::vector<std::uint8_t> k_telephone;   // opens the phone's card
    std::vector<std::uint8_t> k_engagement;  // handed back at acceptation
    std::optional<CleAcceptee> cle;
  };

  RendezVousPC(SourceAleatoire aleatoire, Journal journal);
  ~RendezVousPC();
  RendezVousPC(const RendezVousPC&) = delete;
  RendezVousPC& operator=(const RendezVousPC&) = delete;

  // `court`: 1 upper-case hex digit other than 0, or 3 starting with 0, or 6
  // starting with 00. Refused while open, for an empty card, or when the
  // random source fails (nothing changes then).
  Ouverture ouvrir(const std::string& court, const std::vector<std::uint8_t>& carte);
  // `mode` is "code" or "qr"; `sid` 16 bytes, `ya` 32.
  ReponseEchange echange(const std::vector<std::uint8_t>& sid, std::string_view mode,
                         const std::vector<std::uint8_t>& ya);
  // Every refusal logs "appairage: acceptation refusee" and changes nothing.
  Acceptation acceptation(const std::vector<std::uint8_t>& sid, const std::vector<std::uint8_t>& a);
  // The fingerprint once `pin` has stored the accepted key; nothing when
  // there is no accepted key for `sid`, the fingerprint is empty, or `pin`
  // reports a failure (the phone is then not paired and the caller must say
  // so). The exchange stays, so pinning may be asked again.
  std::optional<std::string> epingler(const std::vector<std::uint8_t>& sid, const Epingle& pin,
                                      const Empreinte& empreinte);
  void fermer();
  // Wipes and resets everything; used by fermer and the destructor.
  void effacer();

  // 0x00 0x20 || key (32) || lp16(label), nothing after, label 1 byte or
  // more and accepted by libelle_sain.
  static bool lire_carte(const std::vector<std::uint8_t>& carte, CleAcceptee& out);
  // Strict UTF-8 with no C0 control, DEL or C1 control; empty passes.
  static bool libelle_sain(std::string_view texte);

  bool ouvert() const { return ouvert_; }
  std::int32_t essais_restants() const { return essais_restants_; }
  std::size_t echanges() const { return echanges_.size(); }

 private:
  SourceAleatoire aleatoire_;
  Journal journal_;
  bool ouvert_ = false;
  std::string court_;
  std::string code_;
  std::vector<std::uint8_t> secret_;
  std::vector<std::uint8_t> carte_;
  std::int32_t essais_restants_ = 0;
  bool epuise_ = false;
  std::deque<Echange> echanges_;
};

// The process-wide rendezvous (system random generator, agent log), created
// on first use and wiped at exit, and the mutex that guards it.
RendezVousPC& rendezVous();
std::mutex& muRendezVous();

}  // namespace appairage

namespace reponses_appairage {

// {"ok":true,"cle":"<cle>","libelle":"<escaped label>","e":"<e>"} and a line
// feed; `cle` and `e` are lower-case hex from the caller, inserted as given.
std::string acceptation(std::string_view cle, std::string_view libelle, std::string_view e);
// {"fingerprint":"..","public_key":"..","label":"<escaped>","paired_at":N},
// no line feed.
std::string appareil(std::string_view fingerprint, std::string_view public_key,
                     std::string_view label, std::int64_t paired_at);

}  // namespace reponses_appairage
