/*
 * Composes the crash line in the caller's buffer, with nothing but stack storage and constant
 * tables. Ecrivain enforces the length limit and remembers whether anything was dropped.
 * composerLigne writes the stamp, version and fault directly, but builds each frame in a scratch
 * buffer first, then ends the line with room it set aside at the start.
 */
#include "agent/plantage.h"

namespace plantage {
namespace {

constexpr char kHexMaj[] = "0123456789ABCDEF";
constexpr char kHexMin[] = "0123456789abcdef";

// Appends within a fixed limit. Once something does not fit, the writer
// stays closed: a line never resumes after a gap.
class Ecrivain {
 public:
  Ecrivain(char* tampon, std::size_t limite) : p_(tampon), limite_(limite) {}

  void octet(char c) {
    if (coupe_) return;
    if (n_ >= limite_) {
      coupe_ = true;
      return;
    }
    p_[n_++] = c;
  }
  void texte(const char* s) {
    for (; *s != 0 && !coupe_; ++s) octet(*s);
  }
  // Bytes outside printable ASCII would garble the log for whoever reads it.
  void texteImprimable(const char* s) {
    for (; *s != 0 && !coupe_; ++s) {
      const unsigned char c = static_cast<unsigned char>(*s);
      octet(c >= 32 && c <= 126 ? static_cast<char>(c) : '?');
    }
  }
  void decimal(std::uint32_t v, int chiffresMin) {
    // Ten digits hold the largest 32-bit value, 4294967295. They come out lowest first and are
    // written back in reverse; 7 with chiffresMin 2 gives "07".
    char chiffres[10];
    int k = 0;
    do {
      chiffres[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = k; i < chiffresMin; ++i) octet('0');
    while (k > 0) octet(chiffres[--k]);
  }
  void hexadecimal(std::uint64_t v, int chiffresMin, const char* table) {
    // Sixteen digits hold any 64-bit value, at four bits each.
    char chiffres[16];
    int k = 0;
    do {
      chiffres[k++] = table[v & 0xF];
      v >>= 4;
    } while (v != 0);
    for (int i = k; i < chiffresMin; ++i) octet('0');
    while (k > 0) octet(chiffres[--k]);
  }

  std::size_t longueur() const { return n_; }
  bool coupe() const { return coupe_; }
  void fermer() { coupe_ = true; }

 private:
  char* p_;
  std::size_t n_ = 0;
  std::size_t limite_;
  bool coupe_ = false;
};

// The file name: what follows the last '\', '/' or ':'.
const wchar_t* nomDeFichier(const wchar_t* chemin) {
  const wchar_t* nom = chemin;
  for (const wchar_t* c = chemin; *c != 0; ++c)
    if (*c == L'\\' || *c == L'/' || *c == L':') nom = c + 1;
  return nom;
}

void composerCadre(Ecrivain& e, const Cadre& cadre) {
  const auto pc = reinterpret_cast<std::uintptr_t>(cadre.pc);
  const auto base = reinterpret_cast<std::uintptr_t>(cadre.base);
  // pc below base would make the unsigned offset wrap, so such a frame counts as unknown.
  // Otherwise pc 0x1a2b in a module at 0x1000 ends in "+0xa2b".
  if (cadre.chemin == nullptr || cadre.base == nullptr || pc < base) {
    e.texte("module inconnu");
    return;
  }
  for (const wchar_t* c = nomDeFichier(cadre.chemin); *c != 0 && !e.coupe(); ++c) {
    const auto v = static_cast<std::uint32_t>(*c);
    e.octet(v >= 32 && v <= 126 ? static_cast<char>(v) : '?');
  }
  e.texte("+0x");
  e.hexadecimal(pc - base, 1, kHexMin);
}

}  // namespace

std::size_t composerLigne(char* buffer, std::size_t capacity, const Date& date,
                          const char* version, const Faute& faute, const Cadre* frames,
                          std::size_t count) {
  // This also keeps capacity - 6 below from wrapping.
  if (buffer == nullptr || capacity < kCapaciteMin) return 0;
  // Six bytes stay free for " ..." and CR LF.
  Ecrivain e(buffer, capacity - 6);

  // The stamp has the 20-byte layout that journal_demarrage's horodatage reads, closing space
  // included, so the widths and separators must stay in step with it.
  e.decimal(date.annee, 4);
  e.octet('-');
  e.decimal(date.mois, 2);
  e.octet('-');
  e.decimal(date.jour, 2);
  e.octet(' ');
  e.decimal(date.heure, 2);
  e.octet(':');
  e.decimal(date.minute, 2);
  e.octet(':');
  e.decimal(date.seconde, 2);
  e.octet(' ');

  e.texte("plantage natif: version ");
  e.texteImprimable(version != nullptr ? version : "");
  if (faute.code != 0) {
    e.texte(", exception 0x");
    e.hexadecimal(faute.code, 8, kHexMaj);
  } else {
    e.texte(", fin imposee (std::terminate)");
  }

  e.texte(", pile:");
  if (frames == nullptr || count == 0) {
    e.texte(" vide");
  } else {
    if (count > kCadresMax) count = kCadresMax;
    for (std::size_t i = 0; i < count && !e.coupe(); ++i) {
      // Separator, "+0x" and 16 digits take at most 21 bytes, which leaves 299 for the file name;
      // a longer one can close the item and end the list.
      char brouillon[kBrouillonCadre];
      Ecrivain item(brouillon, sizeof brouillon);
      item.texte(i == 0 ? " " : ", ");
      composerCadre(item, frames[i]);
      // A frame is written whole or not at all, and nothing follows a gap.
      if (item.coupe() || e.longueur() + item.longueur() > capacity - 6) {
        // The line itself has not overflowed here, so it is closed by hand to get the " ..."
        // ending.
        e.fermer();
        break;
      }
      for (std::size_t k = 0; k < item.longueur(); ++k) e.octet(brouillon[k]);
    }
  }

  // At most capacity - 6 bytes are used so far, so four for the ellipsis and two for CR LF fit:
  // with 64, 58 + 4 + 2.
  std::size_t n = e.longueur();
  if (e.coupe()) {
    buffer[n++] = ' ';
    buffer[n++] = '.';
    buffer[n++] = '.';
    buffer[n++] = '.';
  }
  buffer[n++] = '\r';
  buffer[n++] = '\n';
  return n;
}

}  // namespace plantage
