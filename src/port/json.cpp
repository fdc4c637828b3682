/*
 * Handles JSON by scanning bytes, without building a tree. Reading takes two steps: jsonField cuts
 * a value out of the line with its escapes intact, then jsonUnescape turns that raw text into
 * UTF-8. echapper goes the other way and leaves the surrounding quotes to its caller. Nothing is
 * kept between calls, and bad input yields an empty result or replacement characters rather than
 * an error code.
 */
#include "port/json.h"

#include <cstdint>

#include "port/hex.h"
#include "port/utf8.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// How many bytes from i form the longest prefix of a well-formed sequence
// (at least 1): they are replaced together by one U+FFFD.
std::size_t partieMalFormee(std::string_view s, std::size_t i) {
  // char may be signed, so bytes are compared as unsigned; otherwise 0xC2 and above would look
  // negative.
  const auto o = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b = o(i);
  std::size_t n;
  // Range allowed for the second byte. It narrows after E0 and F0 to exclude overlong forms, after
  // ED to exclude surrogates, and after F4 to stay within U+10FFFF.
  std::uint8_t min2 = 0x80, max2 = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) min2 = 0xA0;
    if (b == 0xED) max2 = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) min2 = 0x90;
    if (b == 0xF4) max2 = 0x8F;
  } else {
    return 1;
  }
  // E2 82 41 gives 2, so the 41 is still copied as a letter; F0 80 gives 1, because 80 is below
  // the 0x90 required after F0.
  std::size_t k = 1;
  if (i + k < s.size() && o(i + k) >= min2 && o(i + k) <= max2) {
    ++k;
    while (k < n && i + k < s.size() && (o(i + k) & 0xC0) == 0x80) ++k;
  }
  return k;
}

// The value of the four hex digits at raw[i], or -1.
long quatreHex(std::string_view raw, std::size_t i) {
  // Subtracting after the first test keeps the bounds check from wrapping for a large i.
  if (raw.size() < i || raw.size() - i < 4) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = port::valeurHex(raw[i + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Index of the quote that closes the string opened at `ouvrante`, a
// backslash escaping the byte after it; npos when there is none.
std::size_t finDeChaine(std::string_view s, std::size_t ouvrante) {
  for (std::size_t i = ouvrante + 1; i < s.size(); ++i) {
    // The escaped byte is skipped unseen, so \" does not close the string and \\" does. A
    // backslash at the very end runs past the end and gives npos.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

bool blanc(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string echapper(std::string_view texte) {
  std::string out;
  out.reserve(texte.size() + 8);
  for (std::size_t i = 0; i < texte.size();) {
    const auto b = static_cast<std::uint8_t>(texte[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
      ++i;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
    } else if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
    } else if (char32_t cp; const std::size_t n = port::lireUtf8(texte, i, cp)) {
      out.append(texte.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      // At least one byte is consumed here, so the loop always advances.
      i += partieMalFormee(texte, i);
    }
  }
  return out;
}

std::string jsonField(std::string_view line, std::string_view key) {
  // Find the key as a string in key position: outside every string value,
  // at the object's own level, first or after a comma.
  std::size_t apres = std::string_view::npos;
  int profondeur = 0;
  char precedent = 0;  // last byte outside strings that is not a blank
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      const std::size_t fin = finDeChaine(line, i);
      if (fin == std::string_view::npos) return {};
      // A string value follows a colon, so it fails this test: in {"a":"b"}, a search for b sees
      // ':' before "b" and moves on. Names are compared with their escapes undecoded, and the
      // first match wins.
      const bool placeDeCle =
          profondeur <= 1 && (precedent == 0 || precedent == '{' || precedent == ',');
      if (placeDeCle && line.substr(i + 1, fin - i - 1) == key) {
        apres = fin + 1;
        break;
      }
      precedent = '"';
      // Jumping to the closing quote keeps braces and commas inside strings out of the depth
      // count.
      i = fin;
      continue;
    }
    if (blanc(c)) continue;
    if (c == '{' || c == '[') ++profondeur;
    if (c == '}' || c == ']') --profondeur;
    precedent = c;
  }
  if (apres == std::string_view::npos) return {};

  const std::size_t deuxPoints = line.find(':', apres);
  if (deuxPoints == std::string_view::npos) return {};
  std::size_t i = deuxPoints + 1;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size()) return {};

  if (line[i] == '"') {
    const std::size_t fin = finDeChaine(line, i);
    if (fin == std::string_view::npos) return {};
    return std::string(line.substr(i + 1, fin - i - 1));
  }
  std::size_t fin = i;
  while (fin < line.size()) {
    const char c = line[fin];
    if (c == ',' || c == '}' || c == ']' || blanc(c)) break;
    ++fin;
  }
  return std::string(line.substr(i, fin - i));
}

std::string jsonUnescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c != '\\' || i + 1 == raw.size()) {
      out += c;
      ++i;
      continue;
    }
    const char e = raw[i + 1];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': break;
      default: out += e; break;  // \" \\ \/ and any other byte
    }
    if (e != 'u') {
      i += 2;
      continue;
    }
    const long v = quatreHex(raw, i + 2);
    if (v < 0) {
      out += 'u';
      i += 2;
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      // quatreHex succeeded, so i + 6 is at most raw.size() and the subtraction cannot wrap.
      const bool suite = raw.size() - (i + 6) >= 2 && raw[i + 6] == '\\' && raw[i + 7] == 'u';
      const long w = suite ? quatreHex(raw, i + 8) : -1;
      if (w >= 0xDC00 && w <= 0xDFFF) {
        port::ajouterUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(v) - 0xD800) << 10) +
                             (static_cast<std::uint32_t>(w) - 0xDC00));
        i += 12;
      } else {
        port::ajouterUtf8(out, 0xFFFD);
        // Only the lone high surrogate is consumed; an escape after it is decoded on its own next
        // turn.
        i += 6;
      }
      continue;
    }
    if (v >= 0xDC00 && v <= 0xDFFF) {
      port::ajouterUtf8(out, 0xFFFD);
    } else {
      port::ajouterUtf8(out, static_cast<std::uint32_t>(v));
    }
    i += 6;
  }
  return out;
}

}  // namespace json
