// The map against @noble/curves, an implementation not written here, over
// thousands of random inputs and the values where limb carries and the
// reduction modulo p change behaviour.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support.h"
#include "trust/cpace.h"
#include "trust/elligator.h"
#include "trust_octets.h"

namespace {

using test::hex;
using test::Octets;
using test::versHex;

// Values of the whole 256-bit range where a mistake tends to show: around
// 0, p, 2^254, 2^255, limb boundaries, and bytes all set.
std::vector<Octets> bords() {
  std::vector<Octets> v;
  auto petit = [](unsigned x) {
    Octets o(32, 0);
    o[0] = static_cast<std::uint8_t>(x);
    return o;
  };
  for (unsigned x : {0u, 1u, 2u, 3u, 18u, 19u, 20u, 255u}) v.push_back(petit(x));
  const Octets p = hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  for (int delta = -3; delta <= 3; ++delta) {
    Octets o = p;
    o[0] = static_cast<std::uint8_t>(o[0] + delta);
    v.push_back(o);
  }
  for (int octet : {6, 12, 19, 25, 31}) {
    Octets o(32, 0xFF);
    for (int i = octet; i < 32; ++i) o[i] = 0;
    v.push_back(o);
    Octets u(32, 0);
    u[octet] = 0x08;
    v.push_back(u);
  }
  for (std::uint8_t haut : {0x3F, 0x40, 0x7F, 0x80, 0xBF, 0xC0, 0xFF}) {
    Octets o(32, 0xFF);
    o[31] = haut;
    v.push_back(o);
    Octets z(32, 0);
    z[31] = haut;
    v.push_back(z);
  }
  return v;
}

TEST(ElligatorOracle, AgreesWithNobleCurves) {
  std::vector<Octets> entrees = bords();
  std::mt19937_64 alea(0x5eed2108);
  for (int i = 0; i < 4000; ++i) {
    Octets o(32);
    for (auto& b : o) b = static_cast<std::uint8_t>(alea());
    entrees.push_back(o);
  }

  test::DossierTemporaire dossier;
  const auto chemin = dossier / "entrees.txt";
  std::vector<std::string> attendu;
  {
    std::ofstream f(chemin);
    for (const Octets& e : entrees) {
      std::uint8_t brut[32], reduit[32];
      crypto_elligator_map(brut, e.data());
      cpace::carte(reduit, e.data());
      f << "m " << versHex(e) << "\nc " << versHex(e) << "\n";
      attendu.push_back(versHex(brut, 32));
      attendu.push_back(versHex(reduit, 32));
    }
  }
  const std::string cmd = std::string("/usr/bin/node '") + ORVANE_SOURCE_DIR +
                          "/tools/oracle_elligator.mjs' '" + ORVANE_DEPS_DIR +
                          "/npm/node_modules' < '" + chemin.string() + "' > '" +
                          (dossier / "sorties.txt").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::istringstream sorties(test::lireFichier(dossier / "sorties.txt"));
  std::string ligne;
  std::size_t i = 0, ecarts = 0;
  while (std::getline(sorties, ligne)) {
    ASSERT_LT(i, attendu.size());
    if (ligne != attendu[i] && ++ecarts <= 5)
      ADD_FAILURE() << (i % 2 ? "carte " : "map ") << versHex(entrees[i / 2]) << ": oracle "
                    << ligne << ", ici " << attendu[i];
    ++i;
  }
  EXPECT_EQ(i, attendu.size());
  EXPECT_EQ(ecarts, 0u);
}

// The map, the reduction and the generator derivation must not branch on
// or index memory with the pairing password: valgrind's memcheck, told the
// input is undefined, reports any such use (a deliberate one is checked to
// be reported first). All compilers and levels: tools/verifier_temps_constant.sh.
TEST(ElligatorTempsConstant, NoBranchNorLookupOnTheSecret) {
  if (!std::filesystem::exists("/usr/bin/valgrind")) GTEST_SKIP() << "valgrind is not installed";
  test::DossierTemporaire dossier;
  const auto sortie = dossier / "verdict.txt";
  const std::string cmd = std::string("'") + ORVANE_SOURCE_DIR +
                          "/tools/verifier_temps_constant.sh' g++:-O2 > '" + sortie.string() +
                          "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << test::lireFichier(sortie).substr(0, 4000);
}

}  // namespace
