/*
 * Exercises protection::proteger and protection::deproteger together with the key file and folder
 * they keep under a temporary local data folder. Most tests protect a text first, which creates
 * the key, then damage the blob or change the key file's presence, mode or owner and expect
 * deproteger to refuse. The last test passes a blob in hex to a child process that switches to
 * another account and reports through its exit code.
 */
#include "agent/protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "trust_octets.h"
#include "support.h"
#include "trust_dossier_local.h"

namespace {

namespace fs = std::filesystem;
using test::hex;
using test::Octets;
using test::versHex;

Octets proteger(const Octets& clair) {
  Octets blob;
  EXPECT_TRUE(protection::proteger(clair.data(), clair.size(), u"essai", blob));
  return blob;
}

bool deproteger(const Octets& blob, Octets& clair) {
  return protection::deproteger(blob.data(), blob.size(), clair);
}

class ProtectionTest : public testing::Test {
 protected:
  test::DossierLocalTemporaire local_;
  fs::path dossierCle() const { return local_.chemin() / "OrvaneProtection"; }
  // The name ends in the effective uid, so root uses cle-0 and two accounts sharing a folder would
  // still have separate files.
  fs::path fichierCle() const {
    return dossierCle() / ("cle-" + std::to_string(static_cast<unsigned long>(::geteuid())));
  }
};

TEST_F(ProtectionTest, RoundTripsAndKeepsTheKeyOwnerOnly) {
  for (std::size_t n : {0, 1, 32, 1000}) {
    SCOPED_TRACE(n);
    // retour starts with three stale bytes, so the case n = 0 proves that the output is replaced
    // and not appended to.
    Octets clair(n, 0x5C), retour(3, 9);
    const Octets blob = proteger(clair);
    // The overhead is a fixed 37 bytes: an empty text gives 37, a text of 32 gives 69.
    EXPECT_EQ(blob.size(), n + 9 + 12 + 16);
    ASSERT_TRUE(deproteger(blob, retour));
    EXPECT_EQ(retour, clair);
  }
  struct stat st {};
  ASSERT_EQ(::stat(dossierCle().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(fichierCle().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Two blobs of the same text differ (fresh nonce) and neither shows it.
  const Octets secret(32, 0x77);
  const Octets a = proteger(secret), b = proteger(secret);
  EXPECT_NE(a, b);
  EXPECT_EQ(versHex(a).find(versHex(secret)), std::string::npos);
}

TEST_F(ProtectionTest, RefusesDamagedBlobs) {
  const Octets blob = proteger(Octets(32, 1));
  // 36 bytes is one less than the blob of an empty text, so no valid blob can be that short.
  std::vector<Octets> cas = {{}, Octets(blob.begin(), blob.begin() + 36),
                             Octets(blob.begin(), blob.end() - 1)};
  // Flips one bit at offsets 0, 7, ... 63 of the 69 bytes. Offset 4 is not among them and gets its
  // own case below.
  for (std::size_t i = 0; i < blob.size(); i += 7) {
    Octets b = blob;
    b[i] ^= 0x01;
    cas.push_back(b);
  }
  Octets autreVersion = blob;
  autreVersion[4] = 2;
  cas.push_back(autreVersion);
  Octets allonge = blob;
  allonge.push_back(0);
  cas.push_back(allonge);
  for (std::size_t i = 0; i < cas.size(); ++i) {
    // Starts filled, so the check for empty proves that a refusal clears the caller's buffer.
    Octets clair(4, 4);
    EXPECT_FALSE(deproteger(cas[i], clair)) << i;
    EXPECT_TRUE(clair.empty()) << i;
  }
}

// Without its key nothing opens, and deproteger never makes a new key.
TEST_F(ProtectionTest, LostKeyMeansRefusalNotANewKey) {
  const Octets blob = proteger(Octets(32, 1));
  fs::remove(fichierCle());
  Octets clair;
  EXPECT_FALSE(deproteger(blob, clair));
  EXPECT_FALSE(fs::exists(fichierCle()));
  // A new key is made for new blobs; the old blob stays refused.
  const Octets neuf = proteger(Octets(5, 5));
  EXPECT_TRUE(deproteger(neuf, clair));
  EXPECT_FALSE(deproteger(blob, clair));
}

// A key that other accounts could read, or that another account owns, is not
// trusted.
TEST_F(ProtectionTest, RefusesAKeyOthersCouldReadOrOwn) {
  const Octets blob = proteger(Octets(32, 1));
  Octets clair;
  ASSERT_EQ(::chmod(fichierCle().c_str(), 0644), 0);
  EXPECT_FALSE(deproteger(blob, clair));
  ASSERT_EQ(::chmod(fichierCle().c_str(), 0600), 0);
  // Restoring the mode opens the same blob again, so the refusal came from the mode alone and left
  // the key intact.
  EXPECT_TRUE(deproteger(blob, clair));
  // Only root may give a file away. Root can also still read it afterwards, so this refusal comes
  // from an ownership check and not from a failed read.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(fichierCle().c_str(), 4242, 4242), 0);
    EXPECT_FALSE(deproteger(blob, clair));
  }
}

TEST_F(ProtectionTest, TightensAnExistingFolder) {
  fs::create_directories(dossierCle());
  // Set explicitly because the umask decides what create_directories leaves.
  ASSERT_EQ(::chmod(dossierCle().c_str(), 0755), 0);
  proteger(Octets(1, 1));
  struct stat st {};
  ASSERT_EQ(::stat(dossierCle().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs under another account: its own blobs work, the parent's are refused.
ORVANE_ENFANT(protection_autre_compte) {
  // The group goes first: after setuid the process no longer has the right to change it. Exit
  // codes 3 to 5 mean the setup or own round trip failed, 1 that the foreign blob opened, 0 that
  // it was refused.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
  Octets propre;
  const Octets a(8, 8);
  if (!protection::proteger(a.data(), a.size(), u"x", propre)) return 4;
  Octets clair;
  if (!protection::deproteger(propre.data(), propre.size(), clair) || clair != a) return 5;
  const Octets etranger = hex(args.at(0));
  return protection::deproteger(etranger.data(), etranger.size(), clair) ? 1 : 0;
}

TEST_F(ProtectionTest, AnotherAccountCannotOpenTheBlob) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another account";
  const Octets blob = proteger(Octets(32, 0x31));
  test::DossierTemporaire autre;
  // The child must be able to create its own key in here once it has dropped root.
  ASSERT_EQ(::chown(autre.chemin().c_str(), 65534, 65534), 0);
  test::Enfant enfant("protection_autre_compte", {versHex(blob)},
                      {{"LOCALAPPDATA", autre.chemin().string()}});
  ASSERT_TRUE(enfant.lance());
  EXPECT_EQ(enfant.attendre(), 0);
}

}  // namespace
