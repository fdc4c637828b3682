/*
 * Turns the control messages exchanged in a session into bytes and back, and does the same for the
 * small part of STUN needed to learn a mapped address. Each control message starts with the
 * session in bytes 0 to 7, the sequence in 8 to 11 and the kind in 12, and its own fields follow
 * from byte 13. Writers return the length written, or 0 when the buffer is too short; readers
 * return nothing when size, kind or values do not fit. Control messages are little-endian and STUN
 * is big-endian, so each namespace has its own byte helpers under the same names. The sequence
 * counters are the only state kept between calls.
 */
#include "session/messages_commande.h"

namespace commande {
namespace {

// Low byte first: the bytes 0x34 0x12 read as 0x1234.
std::uint16_t lit16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t lit32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before the shift; otherwise a top byte of 128 or more would
  // be shifted into the sign bit of an int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t lit64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(lit32(p)) | (static_cast<std::uint64_t>(lit32(p + 4)) << 32);
}
void ecrit16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void ecrit32(std::uint8_t* p, std::uint32_t v) {
  // Writing byte by byte keeps the layout independent of the host's byte order and of the
  // alignment of p.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void ecrit64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The header of a message of `nature` and `taille` bytes; false when the
// buffer cannot hold it.
bool commencer(Tampon sortie, std::size_t taille, std::uint64_t session, std::uint32_t sequence,
               std::uint8_t nature) {
  // The check covers the whole message, not just the header, so callers can fill their fields
  // afterwards without checking again. On false the buffer is left untouched.
  if (sortie.size() < taille) return false;
  ecrit64(sortie.data(), session);
  ecrit32(sortie.data() + 8, sequence);
  sortie[12] = nature;
  return true;
}

// The plaintext when it has exactly `taille` bytes and the given kind.
const std::uint8_t* exact(Octets clair, std::size_t taille, std::uint8_t nature) {
  // The size is compared first, so byte 12 is read only once the length is known to match. The
  // pointer returned points into the caller's buffer and lives no longer than it does.
  if (clair.size() != taille || clair[12] != nature) return nullptr;
  return clair.data();
}

}  // namespace

// Accepts any length from the bare header up and does not judge the kind; that is left to
// longueurAdmise and messageAdmis.
std::optional<Entete> lireEntete(Octets clair) {
  if (clair.size() < kTailleEntete) return std::nullopt;
  return Entete{lit64(clair.data()), lit32(clair.data() + 8), clair[12]};
}

bool ecrireEntete(Tampon sortie, const Entete& e) {
  if (sortie.size() < kTailleEntete) return false;
  ecrit64(sortie.data(), e.session);
  ecrit32(sortie.data() + 8, e.sequence);
  sortie[12] = e.nature;
  return true;
}

// Judges a length, header included, from the kind alone. An unknown kind is refused, and the
// header size and kClairMax bound even the kinds that return true below.
bool longueurAdmise(std::uint8_t n, std::size_t l) {
  if (l < kTailleEntete || l > kClairMax) return false;
  switch (n) {
    case nature::kMolette: return l >= 21;
    case nature::kTouche: return l == 20;
    case nature::kCombinaison: return l == 15;
    case nature::kChoixEcran: return l >= 16;
    case nature::kStatut: return true;
    case nature::kRapport: return l == kTailleRapport;
    case nature::kCaractere: return l == 19;
    case nature::kFormats: return l >= 14;
    case nature::kCapacite: return l == kTailleCapacite;
    case nature::kFenetrePointeur: {
      // Without this test the unsigned subtraction below would wrap for a message holding only the
      // header.
      if (l < kTailleEntete + 1) return false;
      const std::size_t reste = l - kTailleEntete - 1;
      // After the header and one more byte come one to six whole records of 18 bytes, so the
      // remainder is between 18 and 108 bytes; 0, 20 or 126 is refused.
      return reste % 18 == 0 && reste / 18 >= 1 && reste / 18 <= 6;
    }
    case nature::kManette: return l == 29;
    case nature::kRafraichir: return true;
    // Both repair sizes pass here because the sub-kind is not known from the kind; messageAdmis
    // ties each size to its sub-kind.
    case nature::kReparation: return l == kTailleNack || l == kTaillePertes;
    case nature::kEcho: return l == kTailleEcho;
    case nature::kCaractereCombinaison: return l == 19;
    default: return false;
  }
}

bool messageAdmis(Octets clair) {
  if (clair.size() < kTailleEntete) return false;
  const std::uint8_t n = clair[12];
  if (!longueurAdmise(n, clair.size())) return false;
  if (n == nature::kReparation) {
    // Byte 13 can be read because longueurAdmise has just limited this kind to the two repair
    // sizes. A sub-kind paired with the other one's size is refused.
    const std::uint8_t sous = clair[13];
    return (sous == 1 && clair.size() == kTailleNack) ||
           (sous == 2 && clair.size() == kTaillePertes);
  }
  return true;
}

// Lists the kinds still handled during a pause; any other, unknown ones included, gives false, so
// a new kind has to be added here to be handled then.
bool traiteePendantPause(std::uint8_t n) {
  switch (n) {
    case nature::kChoixEcran:
    case nature::kRapport:
    case nature::kFormats:
    case nature::kCapacite:
    case nature::kRafraichir:
    case nature::kReparation:
    case nature::kEcho:
      return true;
    default:
      return false;
  }
}

// Fixed full length of each kind that is sent, header included; 0 means the kind has no emitted
// length.
std::size_t longueurEmise(std::uint8_t n) {
  switch (n) {
    case nature::kStatut: return kTailleStatut;
    case nature::kRapportPointeur: return 28;
    case nature::kVibration: return 16;
    case nature::kCurseurTexte: return 23;
    case nature::kEcho: return kTailleEcho;
    case nature::kDetail: return kTailleDetail;
    case nature::kLettres: return 17;
    case nature::kFormeCurseur: return 14;
    default: return 0;
  }
}

std::uint8_t drapeauxStatut(bool tenueReseau, bool piloteInjoignable, std::uint8_t etatMasque,
                            std::uint8_t etatCoupure) {
  std::uint8_t d = 0;
  if (tenueReseau) d |= drapeau::kTenueReseau;
  if (piloteInjoignable) d |= drapeau::kPiloteManettesInjoignable;
  // Each state is a single value, so at most one of its two flags is set; a value other than 1 or
  // 2 sets neither.
  if (etatMasque == 1) d |= drapeau::kMasqueMontre;
  if (etatMasque == 2) d |= drapeau::kMasqueRefuse;
  if (etatCoupure == 1) d |= drapeau::kToutMuet;
  if (etatCoupure == 2) d |= drapeau::kPartiellementMuet;
  return d;
}

std::size_t ecrireStatut(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                         const Statut& s) {
  if (!commencer(sortie, kTailleStatut, session, sequence, nature::kStatut)) return 0;
  sortie[13] = s.alimentation;
  // The signed value travels as its bit pattern: -1 is written as four 0xFF bytes, and lireStatut
  // casts it back to -1.
  ecrit32(sortie.data() + 14, static_cast<std::uint32_t>(s.echo));
  sortie[18] = s.drapeaux;
  return kTailleStatut;
}

std::optional<Statut> lireStatut(Octets clair) {
  const std::uint8_t* p = exact(clair, kTailleStatut, nature::kStatut);
  if (!p) return std::nullopt;
  return Statut{p[13], static_cast<std::int32_t>(lit32(p + 14)), p[18]};
}

std::optional<Rapport> lireRapport(Octets clair) {
  const std::uint8_t* p = exact(clair, kTailleRapport, nature::kRapport);
  if (!p) return std::nullopt;
  Rapport r;
  r.pertesLien = p[13];
  r.echo = static_cast<std::int32_t>(lit32(p + 14));
  r.allerRetourMs = lit16(p + 18);
  r.derniereImageVue = lit32(p + 20);
  r.imagesPerdues = p[24];
  r.images = p[25];
  r.drapeaux = p[26];
  r.imagesTelephone = p[27];
  r.retardsTelephone = p[28];
  // One impossible field rejects the whole report. Losses cannot exceed the images counted, so 5
  // lost out of 4 is refused while 0 out of 0 passes. A count of 255 is refused for both image
  // totals, and only the two low flag bits may be set.
  if (r.pertesLien > 100 || r.imagesPerdues > r.images || r.images == 255 || r.drapeaux > 3 ||
      r.imagesTelephone == 255 || r.retardsTelephone > r.imagesTelephone)
    return std::nullopt;
  return r;
}

// Values are written as given, so the caller must keep them within the limits lireRapport checks
// or the report will be refused on reading.
std::size_t ecrireRapport(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                          const Rapport& r) {
  if (!commencer(sortie, kTailleRapport, session, sequence, nature::kRapport)) return 0;
  std::uint8_t* p = sortie.data();
  p[13] = r.pertesLien;
  ecrit32(p + 14, static_cast<std::uint32_t>(r.echo));
  ecrit16(p + 18, r.allerRetourMs);
  ecrit32(p + 20, r.derniereImageVue);
  p[24] = r.imagesPerdues;
  p[25] = r.images;
  p[26] = r.drapeaux;
  p[27] = r.imagesTelephone;
  p[28] = r.retardsTelephone;
  return kTailleRapport;
}

std::optional<std::uint8_t> lireFormats(Octets clair) {
  // Unlike the fixed-size readers, this one accepts extra bytes after the format byte, up to
  // kClairMax, and ignores them.
  if (clair.size() < 14 || clair.size() > kClairMax || clair[12] != nature::kFormats)
    return std::nullopt;
  return clair[13];
}

std::size_t ecrireFormats(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                          std::uint8_t formats) {
  if (!commencer(sortie, 14, session, sequence, nature::kFormats)) return 0;
  sortie[13] = formats;
  return 14;
}

std::optional<Capacite> lireCapacite(Octets clair) {
  const std::uint8_t* p = exact(clair, kTailleCapacite, nature::kCapacite);
  if (!p) return std::nullopt;
  Capacite c{lit16(p + 13), lit32(p + 15)};
  // A capacity of 0 or 1 line, or of no pixels per second, is treated as no capacity at all.
  if (c.lignes <= 1 || c.pixelsParSeconde == 0) return std::nullopt;
  return c;
}

std::size_t ecrireCapacite(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                           const Capacite& c) {
  if (!commencer(sortie, kTailleCapacite, session, sequence, nature::kCapacite)) return 0;
  ecrit16(sortie.data() + 13, c.lignes);
  ecrit32(sortie.data() + 15, c.pixelsParSeconde);
  // Clears the last four bytes so they do not carry what the buffer held before; lireCapacite does
  // not read them.
  ecrit32(sortie.data() + 19, 0);
  return kTailleCapacite;
}

std::optional<Reparation> lireReparation(Octets clair) {
  // Fourteen bytes are enough to read the sub-kind; the exact size is then checked in each branch
  // before its fields are read.
  if (clair.size() < 14 || clair[12] != nature::kReparation) return std::nullopt;
  const std::uint8_t* p = clair.data();
  Reparation r;
  r.sousNature = p[13];
  if (r.sousNature == 1 && clair.size() == kTailleNack) {
    r.nack = {lit32(p + 14), lit16(p + 18), lit64(p + 20)};
    // Image 0 is not accepted, and an empty bitmap would ask for nothing.
    if (r.nack.image == 0 || r.nack.bitmap == 0) return std::nullopt;
    return r;
  }
  if (r.sousNature == 2 && clair.size() == kTaillePertes) {
    r.pertes = {lit32(p + 14), lit32(p + 18)};
    // The last good image must come strictly before the first lost one: good 41 with lost 42
    // passes, 42 with 42 does not.
    if (!(r.pertes.derniereBonne < r.pertes.premierePerdue)) return std::nullopt;
    return r;
  }
  return std::nullopt;
}

std::size_t ecrireNack(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                       const contract::NackTranches& n) {
  if (!commencer(sortie, kTailleNack, session, sequence, nature::kReparation)) return 0;
  sortie[13] = 1;
  ecrit32(sortie.data() + 14, n.image);
  ecrit16(sortie.data() + 18, n.premier);
  ecrit64(sortie.data() + 20, n.bitmap);
  return kTailleNack;
}

std::size_t ecrirePertes(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                         const PertesImages& pi) {
  if (!commencer(sortie, kTaillePertes, session, sequence, nature::kReparation)) return 0;
  sortie[13] = 2;
  // The first lost image goes before the last good one, the order lireReparation reads them in.
  ecrit32(sortie.data() + 14, pi.premierePerdue);
  ecrit32(sortie.data() + 18, pi.derniereBonne);
  return kTaillePertes;
}

std::optional<Echo> lireEcho(Octets clair) {
  const std::uint8_t* p = exact(clair, kTailleEcho, nature::kEcho);
  if (!p) return std::nullopt;
  Echo e;
  // The bytes are copied as they are, with no byte order applied, so an echo can be sent back
  // unchanged.
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = p[13 + i];
  return e;
}

std::size_t ecrireEcho(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                       const Echo& e) {
  if (!commencer(sortie, kTailleEcho, session, sequence, nature::kEcho)) return 0;
  for (std::size_t i = 0; i < e.size(); ++i) sortie[13 + i] = e[i];
  return kTailleEcho;
}

std::size_t ecrireDetail(Tampon sortie, std::uint64_t session, std::uint32_t sequence,
                         const Detail& d) {
  if (!commencer(sortie, kTailleDetail, session, sequence, nature::kDetail)) return 0;
  // Word i starts at byte 13 + 4 * i, so word 3 starts at byte 25; lireDetail uses the same
  // formula.
  for (std::size_t i = 0; i < d.size(); ++i) ecrit32(sortie.data() + 13 + 4 * i, d[i]);
  return kTailleDetail;
}

std::optional<Detail> lireDetail(Octets clair) {
  const std::uint8_t* p = exact(clair, kTailleDetail, nature::kDetail);
  if (!p) return std::nullopt;
  Detail d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = lit32(p + 13 + 4 * i);
  return d;
}

// Gives the next sequence number for a kind. Status, detail and echo each have a counter, while
// the five kinds grouped below share one: a vibration followed by a letters message gets
// consecutive numbers.
std::uint32_t CompteursSequence::suivant(std::uint8_t n) {
  std::uint32_t* c = nullptr;
  switch (n) {
    case nature::kStatut: c = &statut_; break;
    case nature::kRapportPointeur:
    case nature::kVibration:
    case nature::kCurseurTexte:
    case nature::kLettres:
    case nature::kFormeCurseur: c = &rapports_; break;
    case nature::kDetail: c = &detail_; break;
    case nature::kEcho: c = &echo_; break;
    // 0 marks a kind without a counter, which is why a real sequence number must never be 0.
    default: return 0;
  }
  // After 4294967295 the increment wraps to 0, and the second one moves on to 1.
  if (++*c == 0) ++*c;
  return *c;
}

}  // namespace commande

namespace stun {
namespace {

// Network order, the reverse of the helper above: the bytes 0x12 0x34 read as 0x1234.
std::uint16_t lit16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t lit32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
void ecrit16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void ecrit32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// The length field counts only what follows the header: 0 for a bare request, 12 for the reply
// with its one attribute. The caller must have checked the room.
void entete(std::uint8_t* p, std::uint16_t type, std::uint16_t longueur, const Transaction& t) {
  ecrit16(p, type);
  ecrit16(p + 2, longueur);
  ecrit32(p + 4, kCookie);
  for (std::size_t i = 0; i < t.size(); ++i) p[8 + i] = t[i];
}

}  // namespace

bool estStun(commande::Octets d) {
  if (d.size() < kTailleEntete) return false;
  // The two top bits of a STUN message are zero, so its first byte is at most 63.
  if (d[0] > 63) return false;
  if (lit32(d.data() + 4) != kCookie) return false;
  // The datagram must end exactly where the length field says; trailing bytes make it not STUN.
  return d.size() == kTailleEntete + lit16(d.data() + 2);
}

// Does not check the size, and neither does transactionDe; call estStun first.
std::uint16_t typeDe(commande::Octets d) { return lit16(d.data()); }

Transaction transactionDe(commande::Octets d) {
  Transaction t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = d[8 + i];
  return t;
}

std::size_t ecrireRequete(commande::Tampon sortie, const Transaction& t) {
  if (sortie.size() < kTailleEntete) return 0;
  entete(sortie.data(), kRequete, 0, t);
  return kTailleEntete;
}

std::size_t ecrireReponse(commande::Tampon sortie, const Transaction& t, std::uint32_t adresse,
                          std::uint16_t port) {
  if (sortie.size() < kTailleReponse) return 0;
  std::uint8_t* p = sortie.data();
  // The 12 bytes are the attribute's 4-byte type and length plus its 8-byte value.
  entete(p, kSucces, 12, t);
  ecrit16(p + 20, kXorMappedAddress);
  ecrit16(p + 22, 8);
  p[24] = 0;
  // Address family 1 is IPv4, the only one written here or accepted by lireAdresseMappee.
  p[25] = 1;
  // The port is XORed with the cookie's upper 16 bits. With STUN's standard cookie 0x2112A442,
  // port 0x1234 is sent as 0x3326, and the same XOR on reading restores it.
  ecrit16(p + 26, static_cast<std::uint16_t>(port ^ (kCookie >> 16)));
  ecrit32(p + 28, adresse ^ kCookie);
  return kTailleReponse;
}

std::optional<AdresseMappee> lireAdresseMappee(commande::Octets d) {
  if (!estStun(d)) return std::nullopt;
  std::size_t i = kTailleEntete;
  // The index never passes the end of the datagram, so this subtraction cannot wrap; fewer than 4
  // bytes left cannot hold another attribute.
  while (d.size() - i >= 4) {
    const std::uint16_t type = lit16(d.data() + i);
    const std::size_t longueur = lit16(d.data() + i + 2);
    const std::size_t valeur = i + 4;
    if (longueur > d.size() - valeur) return std::nullopt;
    if (type == kXorMappedAddress) {
      // A mapped address that is too short or not IPv4 ends the search instead of being skipped.
      if (longueur < 8 || d[valeur + 1] != 1) return std::nullopt;
      AdresseMappee a;
      a.port = static_cast<std::uint16_t>(lit16(d.data() + valeur + 2) ^ (kCookie >> 16));
      a.adresse = lit32(d.data() + valeur + 4) ^ kCookie;
      return a;
    }
    // Attributes are padded to a multiple of 4, and the length field leaves the padding out: a
    // length of 5 advances by 8, a length of 8 by 8.
    const std::size_t pas = (longueur + 3) & ~static_cast<std::size_t>(3);
    // The padding must also fit in the datagram, or the next index would pass the end and break
    // the loop's subtraction.
    if (pas > d.size() - valeur) return std::nullopt;
    i = valeur + pas;
  }
  return std::nullopt;
}

}  // namespace stun
