// The command messages that phone and PC exchange on the session's command
// channel, and the two STUN messages of the command socket. Every reader
// takes the whole plaintext (header included) and accepts only the exact
// length and value ranges its kind allows; anything else is refused with no
// effect. Multi-byte fields are little-endian, STUN big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace contract {

// One negative acknowledgement: the fragments of `image` missing from the
// phone, bit i of `bitmap` standing for fragment `premier` + i.
struct NackTranches {
  std::uint32_t image = 0;
  std::uint16_t premier = 0;
  std::uint64_t bitmap = 0;
  friend bool operator==(const NackTranches&, const NackTranches&) = default;
};

}  // namespace contract

namespace commande {

using Octets = std::span<const std::uint8_t>;
using Tampon = std::span<std::uint8_t>;

inline constexpr std::size_t kTailleEntete = 13;
// A sealed datagram is the plaintext plus 49 bytes; the PC reads datagrams of
// up to 305 bytes, so a phone message is at most 256 bytes of plaintext.
inline constexpr std::size_t kSurcoutScelle = 49;
inline constexpr std::size_t kDatagrammeMax = 305;
inline constexpr std::size_t kClairMax = kDatagrammeMax - kSurcoutScelle;

namespace nature {
inline constexpr std::uint8_t kMolette = 3;
inline constexpr std::uint8_t kTouche = 4;
inline constexpr std::uint8_t kCombinaison = 5;
inline constexpr std::uint8_t kChoixEcran = 6;
inline constexpr std::uint8_t kStatut = 7;
inline constexpr std::uint8_t kRapport = 8;
inline constexpr std::uint8_t kCaractere = 10;
inline constexpr std::uint8_t kFormats = 15;
inline constexpr std::uint8_t kCapacite = 16;
inline constexpr std::uint8_t kFenetrePointeur = 17;
inline constexpr std::uint8_t kRapportPointeur = 18;
inline constexpr std::uint8_t kManette = 19;
inline constexpr std::uint8_t kVibration = 20;
inline constexpr std::uint8_t kRafraichir = 21;
inline constexpr std::uint8_t kReparation = 22;
inline constexpr std::uint8_t kCurseurTexte = 23;
inline constexpr std::uint8_t kEcho = 24;
inline constexpr std::uint8_t kCaractereCombinaison = 25;
inline constexpr std::uint8_t kDetail = 26;
inline constexpr std::uint8_t kLettres = 27;
inline constexpr std::uint8_t kFormeCurseur = 28;
}  // namespace nature

struct Entete {
  std::uint64_t session = 0;
  std::uint32_t sequence = 0;
  std::uint8_t nature = 0;
  friend bool operator==(const Entete&, const Entete&) = default;
};

// Nothing when the plaintext is shorter than the header.
std::optional<Entete> lireEntete(Octets clair);
// False (nothing written) when `sortie` is shorter than the header.
bool ecrireEntete(Tampon sortie, const Entete& e);

// The phone-to-PC catalogue: whether a plaintext of `longueur` bytes
// (header included) is acceptable for `nature`. False for unknown kinds and
// for anything beyond kClairMax. Kind 22 admits 22 and 28 here; which one
// goes with which sub-kind is checked by lireReparation and messageAdmis.
bool longueurAdmise(std::uint8_t nature, std::size_t longueur);
// Header present and the catalogue's length rule, sub-kind of 22 included.
bool messageAdmis(Octets clair);
// Whether the PC still handles a kind while the phone has paused its image.
bool traiteePendantPause(std::uint8_t nature);
// The PC-to-phone catalogue: the plaintext length of a kind, 0 when the PC
// never sends it.
std::size_t longueurEmise(std::uint8_t nature);

// Kind 7, PC to phone, 19 bytes.
namespace drapeau {
inline constexpr std::uint8_t kTenueReseau = 0x01;
inline constexpr std::uint8_t kPiloteManettesInjoignable = 0x02;
inline constexpr std::uint8_t kMasqueMontre = 0x04;
inline constexpr std::uint8_t kMasqueRefuse = 0x08;
inline constexpr std::uint8_t kToutMuet = 0x10;
inline constexpr std::uint8_t kPartiellementMuet = 0x20;
}  // namespace drapeau
inline constexpr std::size_t kTailleStatut = 19;
struct Statut {
  std::uint8_t alimentation = 0;  // 0 awake, 1 shutting down, 2 going to sleep
  std::int32_t echo = 0;
  std::uint8_t drapeaux = 0;
  friend bool operator==(const Statut&, const Statut&) = default;
};
// etatMasque: the masking screen's state (1 shown, 2 refused); etatCoupure:
// the published mute state (1 all muted, 2 not all). Other values set nothing.
std::uint8_t drapeauxStatut(bool tenueReseau, bool piloteInjoignable, std::uint8_t etatMasque,
                            std::uint8_t etatCoupure);
std::size_t ecrireStatut(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                         const Statut& s);
std::optional<Statut> lireStatut(Octets clair);

// Kind 8, phone to PC, exactly 29 bytes.
inline constexpr std::size_t kTailleRapport = 29;
struct Rapport {
  std::uint8_t pertesLien = 0;         // percent, at most 100
  std::int32_t echo = 0;
  std::uint16_t allerRetourMs = 0;     // 0: none
  std::uint32_t derniereImageVue = 0;
  std::uint8_t imagesPerdues = 0;      // at most `images`
  std::uint8_t images = 0;             // not 255
  std::uint8_t drapeaux = 0;           // bit 0 mask wanted, bit 1 image paused; at most 3
  std::uint8_t imagesTelephone = 0;    // not 255
  std::uint8_t retardsTelephone = 0;   // at most `imagesTelephone`
  bool masqueDemande() const { return (drapeaux & 1) != 0; }
  bool enPause() const { return (drapeaux & 2) != 0; }
  friend bool operator==(const Rapport&, const Rapport&) = default;
};
std::optional<Rapport> lireRapport(Octets clair);
std::size_t ecrireRapport(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                          const Rapport& r);

// Kind 15, phone to PC, at least 14 bytes: the video formats the app accepts
// (bit 1 HEVC); bytes after the first payload byte are not read.
inline constexpr std::uint8_t kFormatsParDefaut = 0x01;
std::optional<std::uint8_t> lireFormats(Octets clair);
std::size_t ecrireFormats(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                          std::uint8_t formats);

// Kind 16, phone to PC, exactly 23 bytes.
inline constexpr std::size_t kTailleCapacite = 23;
struct Capacite {
  std::uint16_t lignes = 1080;                   // above 1
  std::uint32_t pixelsParSeconde = 62'208'000;   // not 0
  friend bool operator==(const Capacite&, const Capacite&) = default;
};
std::optional<Capacite> lireCapacite(Octets clair);
std::size_t ecrireCapacite(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                           const Capacite& c);

// Kind 22, phone to PC: sub-kind 1 (exactly 28 bytes) a negative
// acknowledgement, sub-kind 2 (exactly 22 bytes) a lost-image report.
inline constexpr std::size_t kTailleNack = 28;
inline constexpr std::size_t kTaillePertes = 22;
struct PertesImages {
  std::uint32_t premierePerdue = 0;
  std::uint32_t derniereBonne = 0;  // below premierePerdue
  friend bool operator==(const PertesImages&, const PertesImages&) = default;
};
struct Reparation {
  std::uint8_t sousNature = 0;  // 1 or 2
  contract::NackTranches nack;  // sub-kind 1
  PertesImages pertes;          // sub-kind 2
};
std::optional<Reparation> lireReparation(Octets clair);
std::size_t ecrireNack(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                       const contract::NackTranches& n);
std::size_t ecrirePertes(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                         const PertesImages& p);

// Kind 24, both directions, exactly 21 bytes: 8 bytes the phone chose.
inline constexpr std::size_t kTailleEcho = 21;
using Echo = std::array<std::uint8_t, 8>;
std::optional<Echo> lireEcho(Octets clair);
std::size_t ecrireEcho(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                       const Echo& e);

// Kind 26, PC to phone, 81 bytes: seventeen counters.
inline constexpr std::size_t kTailleDetail = 81;
inline constexpr std::size_t kNombreCompteursDetail = 17;
using Detail = std::array<std::uint32_t, kNombreCompteursDetail>;
std::size_t ecrireDetail(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                         const Detail& d);
std::optional<Detail> lireDetail(Octets clair);

// The PC's four numbering streams, each from 1: kind 7; kinds 18, 20, 23, 27
// and 28 together; kind 26; kind 24. Used by the command thread alone.
class CompteursSequence {
 public:
  // The number for the next message of `nature`; 0 (never a valid number)
  // for a kind the PC does not send. A stream that wraps skips 0.
  std::uint32_t suivant(std::uint8_t nature);

 private:
  std::uint32_t statut_ = 0, rapports_ = 0, detail_ = 0, echo_ = 0;
};

}  // namespace commande

namespace stun {

inline constexpr std::uint32_t kCookie = 0x2112A442;
inline constexpr std::uint16_t kRequete = 0x0001;
inline constexpr std::uint16_t kSucces = 0x0101;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::size_t kTailleEntete = 20;
inline constexpr std::size_t kTailleReponse = 32;
inline constexpr std::uint16_t kPortStun = 3478;

using Transaction = std::array<std::uint8_t, 12>;

// At least 20 bytes, first byte at most 63, the magic cookie at bytes 4 to 7,
// and a total length of exactly 20 plus the length field.
bool estStun(commande::Octets d);
// Meaningful only when estStun holds.
std::uint16_t typeDe(commande::Octets d);
Transaction transactionDe(commande::Octets d);

// Binding Request, 20 bytes; 0 when `sortie` is too short.
std::size_t ecrireRequete(commande::Tampon sortie, const Transaction& t);
// Binding Success Response, 32 bytes, with one XOR-MAPPED-ADDRESS of
// `adresse`:`port` (both in host order); 0 when `sortie` is too short.
std::size_t ecrireReponse(commande::Tampon sortie, const Transaction& t, std::uint32_t adresse,
                          std::uint16_t port);

struct AdresseMappee {
  std::uint32_t adresse = 0;  // host order
  std::uint16_t port = 0;
  friend bool operator==(const AdresseMappee&, const AdresseMappee&) = default;
};
// Walks the attributes of a STUN message (estStun must hold) and un-XORs the
// first XOR-MAPPED-ADDRESS. Nothing when there is none, when an attribute
// runs past the end, or when the first one is shorter than 8 or not IPv4.
std::optional<AdresseMappee> lireAdresseMappee(commande::Octets d);

}  // namespace stun
