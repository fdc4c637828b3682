// Random cases checked against python3-cryptography, an implementation
// written elsewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "outils_trust.h"
#include "port/primitives.h"

namespace {

using trust_test::hex;
using trust_test::Octets;
using trust_test::versHex;

// Reads one request per line and prints one answer per line, in order. An x line holds a secret
// and a peer key and yields the public key, a space and the shared secret; an a line holds key,
// nonce, associated data and plaintext, which encrypt takes in another order.
constexpr char kScript[] = R"PY(
import sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization as s
raw = dict(encoding=s.Encoding.Raw, format=s.PublicFormat.Raw)
for line in sys.stdin:
    f = line.rstrip('\n').split(':')
    if f[0] == 'x':
        k = X25519PrivateKey.from_private_bytes(bytes.fromhex(f[1]))
        peer = X25519PublicKey.from_public_bytes(bytes.fromhex(f[2]))
        print(k.public_key().public_bytes(**raw).hex(), k.exchange(peer).hex())
    else:
        out = ChaCha20Poly1305(bytes.fromhex(f[1])).encrypt(
            bytes.fromhex(f[2]), bytes.fromhex(f[4]), bytes.fromhex(f[3]))
        print(out.hex())
)PY";

Octets aleatoire(std::size_t n) {
  Octets o(n);
  crypto::aleatoire(o.data(), n);
  return o;
}

TEST(PrimitivesOracle, AgreeWithPythonCryptography) {
  std::ostringstream entree;
  std::vector<std::string> attendu;
  for (int i = 0; i < 24; ++i) {
    Octets s(32), pair(32), pub(32), partage(32);
    crypto::x25519_generate_secret(s.data());
    crypto::x25519_generate_secret(pair.data());
    crypto::x25519_public(pub.data(), s.data());
    Octets pairPub(32);
    crypto::x25519_public(pairPub.data(), pair.data());
    crypto::x25519(partage.data(), s.data(), pairPub.data());
    // The script derives the public key from the secret itself, so x25519_public is checked as
    // well as the exchange.
    entree << "x:" << versHex(s) << ':' << versHex(pairPub) << '\n';
    attendu.push_back(versHex(pub) + " " + versHex(partage));
  }
  // The sizes sit on and around the 16-byte Poly1305 block and the 64-byte ChaCha20 block. The
  // associated data varies too: n = 300 gives 300 % 37 = 4 bytes. With n = 0 both are empty, and
  // the line still splits into five fields.
  for (std::size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 300, 1400}) {
    const Octets cle = aleatoire(32), nonce = aleatoire(12), ad = aleatoire(n % 37),
                 clair = aleatoire(n);
    Octets chiffre(n), tag(16);
    crypto::aead_encrypt(chiffre.data(), tag.data(), cle.data(), nonce.data(), ad.data(),
                         ad.size(), clair.data(), clair.size());
    entree << "a:" << versHex(cle) << ':' << versHex(nonce) << ':' << versHex(ad) << ':'
           << versHex(clair) << '\n';
    // The Python call returns the tag appended to the ciphertext, hence the joined hex.
    attendu.push_back(versHex(chiffre) + versHex(tag));
  }
  const std::string script = entree.str();
  // popen opened for reading gives only the output side, so the requests go through a file.
  const std::string fichier = testing::TempDir() + "/oracle_entree.txt";
  {
    FILE* f = std::fopen(fichier.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  // The shell expands $ORACLE inside double quotes without parsing the result again, so the quotes
  // in the script need no escaping.
  const std::string commande = "/usr/bin/python3 -c \"$ORACLE\" < '" + fichier + "'";
  ::setenv("ORACLE", kScript, 1);
  FILE* p = ::popen(commande.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string sortie;
  char tampon[4096];
  while (std::fgets(tampon, sizeof tampon, p)) sortie += tampon;
  // The exit status is known only once the output is drained and the pipe closed; a failed script
  // stops the test here, before any line is compared.
  ASSERT_EQ(::pclose(p), 0) << sortie.substr(0, 400);
  std::istringstream lignes(sortie);
  std::string ligne;
  for (std::size_t i = 0; i < attendu.size(); ++i) {
    ASSERT_TRUE(std::getline(lignes, ligne)) << i;
    EXPECT_EQ(ligne, attendu[i]) << i;
  }
}

}  // namespace
