// The session's virtual gamepads: up to four Xbox 360 pads that follow the
// phone's controllers. Manettes decides when a pad is plugged, fed, put at
// rest and unplugged; it talks to the bus only through a Pilote, whose
// requests return at once. Command thread only; times are steady-clock ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace manettes {

inline constexpr int kNombre = 4;
inline constexpr std::size_t kLongueurMessage = 29;    // kind 19 plaintext
inline constexpr std::size_t kLongueurCorps = 16;
inline constexpr std::size_t kLongueurVibration = 16;  // kind 20 plaintext
inline constexpr std::int64_t kReposMs = 2000;         // silent this long: neutral state
inline constexpr std::int64_t kDebranchementMs = 3000; // disconnected this long: unplugged

// One pad state, the layout of the Xbox 360 report (XINPUT_GAMEPAD).
struct Etat {
  std::uint16_t boutons = 0;
  std::uint8_t gachetteGauche = 0;
  std::uint8_t gachetteDroite = 0;
  std::int16_t gaucheX = 0;
  std::int16_t gaucheY = 0;
  std::int16_t droiteX = 0;
  std::int16_t droiteY = 0;
  bool neutre() const { return *this == Etat{}; }
  friend bool operator==(const Etat&, const Etat&) = default;
};
static_assert(sizeof(Etat) == 12);

struct Message {
  std::uint16_t numero = 0;
  int manette = 0;  // 0..3
  bool connectee = false;
  Etat etat;
};

enum Branchement : std::uint32_t {
  kBranchee = 0,
  kInjoignable = 1,  // the driver cannot be reached
  kRefusee = 2,
};

// What Manettes needs of a driver. Pad indices outside 0..3 are ignored
// (answered false). Every operation returns at once.
class Pilote {
 public:
  virtual ~Pilote() = default;
  virtual void demanderBranchement(int pad) = 0;
  // True, with the answer, once the pad's latest plug request was answered.
  virtual bool resultat(int pad, Branchement& out) = 0;
  virtual void envoyer(int pad, const Etat& etat) = 0;
  virtual void debrancher(int pad) = 0;
};

bool longueurAdmise(int longueurClair);
// A kind-19 plaintext (header included): nothing unless it is exactly 29
// bytes of kind 19. The pad index is not checked here (recevoir ignores it).
std::optional<Message> lireMessage(std::span<const std::uint8_t> clair);
// A kind-20 plaintext into `sortie` (at least 16 bytes); its length, 0 when
// `sortie` is too short.
std::size_t ecrireVibration(std::span<std::uint8_t> sortie, std::uint64_t session,
                            std::uint32_t sequence, std::uint8_t pad, std::uint8_t large,
                            std::uint8_t petit);

struct Place {
  std::int32_t phase = 0;  // 0 free, 1 plug asked, 2 plugged
  std::uint8_t numeroConnu = 0;
  std::uint16_t dernierNumero = 0;
  std::int64_t dernierEtatMs = 0;
  Etat etat;
  std::uint8_t auRepos = 1;
  std::int64_t debranchementMs = 0;  // 0: none
  std::uint32_t refuses = 0;
};

class Manettes {
 public:
  explicit Manettes(Pilote& pilote) : pilote_(&pilote) {}

  void recevoir(const Message& m, std::int64_t maintenantMs);
  void surveiller(std::int64_t maintenantMs);
  void mettreAuRepos(int pad);
  void oublierLesNumeros();
  void toutAuRepos();
  void toutDebrancher();
  std::string bilanRefus() const;

  bool piloteInjoignable() const { return piloteInjoignable_ != 0; }
  const Place& place(int pad) const { return places_[pad]; }

 private:
  Pilote* pilote_;
  Place places_[kNombre];
  std::uint8_t piloteInjoignable_ = 0;
};

}  // namespace manettes
