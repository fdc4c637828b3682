// Small helpers of the trust tests: hex, and the known-answer files that
// Debian's python3-cryptography-vectors installs.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/primitives.h"
#include "trust_cles.h"
#include "trust_octets.h"

namespace trust_test {

using test::hex;
using test::Octets;
using test::versHex;

// Points of small order on Curve25519, their non-canonical encodings and two
// of them with the top bit set (which X25519 ignores): an X25519 with any of
// them gives zero.
inline constexpr const char* kPetitOrdre[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
};

// Path of a file of the vectors package; the Windows build runs under wine,
// where the Linux root is drive Z:.
inline std::string vecteurs(const std::string& relatif) {
  const std::string base = "/usr/lib/python3/dist-packages/cryptography_vectors/";
  for (const std::string prefixe : {"", "Z:"}) {
    const std::string p = prefixe + base + relatif;
    if (std::ifstream(p).good()) return p;
  }
  throw std::runtime_error("vecteurs introuvables : " + relatif);
}

// "NAME = value" or "NAME= value" records separated by blank lines; a quoted
// value is taken as its ASCII bytes, spelt in hex.
inline std::vector<std::map<std::string, std::string>> enregistrements(const std::string& chemin) {
  std::ifstream f(chemin);
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> cur;
  std::string ligne;
  auto clore = [&] {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  while (std::getline(f, ligne)) {
    if (!ligne.empty() && ligne.back() == '\r') ligne.pop_back();
    if (ligne.empty()) {
      clore();
      continue;
    }
    if (ligne[0] == '#') continue;
    const auto eg = ligne.find('=');
    if (eg == std::string::npos) continue;
    std::string nom = ligne.substr(0, eg);
    while (!nom.empty() && nom.back() == ' ') nom.pop_back();
    std::string v = ligne.substr(eg + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      const std::string brut = v.substr(1, v.size() - 2);
      v = versHex(reinterpret_cast<const std::uint8_t*>(brut.data()), brut.size());
    }
    cur[nom] = v;
  }
  clore();
  return out;
}

// Fresh random bytes from the system generator, a fresh X25519 secret, and
// the public key of a secret.
inline Octets aleatoire(std::size_t n) {
  Octets r(n);
  if (n) crypto::aleatoire(r.data(), n);
  return r;
}
inline Octets aleatoire32() { return test::secretAleatoire(); }
inline Octets publique(const Octets& secret) { return test::publiqueDe(secret); }

// Records of a "name=value" file at the first path that opens (the Linux
// path, then the same through wine's drive Z:).
inline std::vector<std::map<std::string, std::string>> enregistrementsDe(const std::string& chemin) {
  for (const std::string prefixe : {"", "Z:"})
    if (std::ifstream(prefixe + chemin).good()) return enregistrements(prefixe + chemin);
  return {};
}

// The RFC 5869 HKDF-SHA-256 cases; blank lines also split a case of that
// file: a case runs from its COUNT to the next.
inline std::vector<std::map<std::string, std::string>> vecteursHkdf() {
  std::vector<std::map<std::string, std::string>> cas;
  for (auto& r : enregistrements(vecteurs("KDF/rfc-5869-HKDF-SHA256.txt"))) {
    if (r.count("COUNT"))
      cas.push_back(std::move(r));
    else if (!cas.empty())
      cas.back().insert(r.begin(), r.end());
  }
  return cas;
}

}  // namespace trust_test
