/*
 * Follows the agent's key pair through its life on disk: created on first use, protected, read
 * back, erased and made anew. Creation writes a temporary file and then puts it in place of the
 * real one, so the tests block either path and look at what remains. load_or_create creates only
 * when the file is absent or empty and throws on one it cannot read, whereas charger reports every
 * such case as no identity. A damaged or locked file must never be overwritten, because the key in
 * it could not be recovered.
 */
#include "trust/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "outils_trust.h"
#include "support.h"
#include "trust/fingerprint.h"
#include "port/primitives.h"
#include "agent/protection.h"
#include "trust_dossier_local.h"

namespace {

namespace fs = std::filesystem;
using trust_test::Octets;

constexpr char kIllisible[] =
    "CryptUnprotectData a echoue : fichier d'identite corrompu, ou produit sous un autre "
    "compte Windows";

// Each test gets its own local folder through local_, so no identity carries over from one test to
// the next.
class IdentityTest : public testing::Test {
 protected:
  test::DossierLocalTemporaire local_;
  fs::path fichier() const { return local_.orvane() / "agent-identity.bin"; }
  fs::path temporaire() const { return local_.orvane() / "agent-identity.bin.tmp"; }

  // load_or_create must fail with `message` and leave the file as it was.
  void attendreEchec(const char* message) {
    const std::string avant = test::lireFichier(fichier());
    try {
      agent::Identity::load_or_create();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // rfind with position 0 only matches at the start, so the message may go on with details
      // such as an error code.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
    EXPECT_EQ(test::lireFichier(fichier()), avant);
    // charger meets the same bad file without throwing and reports no identity.
    EXPECT_FALSE(agent::Identity::charger().has_value());
  }

  // Writes a file that the protection layer opens correctly, whatever the size of its content, so
  // that the check made after decryption can be reached.
  void ecrireProtege(const Octets& clair) {
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(protection::proteger(clair.data(), clair.size(), u"test", blob));
    fs::create_directories(local_.orvane());
    test::ecrireFichier(fichier(), std::string(blob.begin(), blob.end()));
  }
};

TEST_F(IdentityTest, PathsAreUnderTheAccountsLocalFolder) {
  EXPECT_EQ(fs::path(agent::Identity::dossier()), local_.orvane());
  // Must come before the call to storage_path, which does create the folder.
  EXPECT_FALSE(fs::exists(local_.orvane())) << "dossier() must not create the folder";
  EXPECT_EQ(fs::path(agent::Identity::storage_path()), fichier());
  EXPECT_TRUE(fs::is_directory(local_.orvane()));
}

TEST_F(IdentityTest, CreatesOnceThenLoadsTheSamePair) {
  const agent::Identity a = agent::Identity::load_or_create();
  ASSERT_TRUE(fs::exists(fichier()));
  EXPECT_FALSE(fs::exists(temporaire()));
  ASSERT_EQ(a.secret.size(), 32u);
  ASSERT_EQ(a.public_key.size(), 32u);
  Octets attendu(32);
  // Derived again here from the secret, so a stored or returned public key that did not match it
  // would be noticed.
  crypto::x25519_public(attendu.data(), a.secret.data());
  EXPECT_EQ(a.public_key, attendu);
  // The file holds only the protected secret, never the secret in the clear.
  const std::string brut = test::lireFichier(fichier());
  EXPECT_EQ(brut.find(std::string(a.secret.begin(), a.secret.end())), std::string::npos);

  const agent::Identity b = agent::Identity::load_or_create();
  EXPECT_EQ(b.secret, a.secret);
  EXPECT_EQ(b.public_key, a.public_key);
  // A plain load must not rewrite the file, not even with an equivalent protected form.
  EXPECT_EQ(test::lireFichier(fichier()), brut);
  const auto c = agent::Identity::charger();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->public_key, a.public_key);
  EXPECT_EQ(c->fingerprint(), pairing::fingerprint(a.public_key));
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
}

// An empty file holds no key to lose, so it is treated as absent: charger leaves it alone and
// load_or_create replaces it.
TEST_F(IdentityTest, EmptyFileIsReplacedByANewIdentity) {
  fs::create_directories(local_.orvane());
  test::ecrireFichier(fichier(), "");
  EXPECT_FALSE(agent::Identity::charger().has_value());
  EXPECT_EQ(test::lireFichier(fichier()), "");
  const agent::Identity a = agent::Identity::load_or_create();
  EXPECT_FALSE(test::lireFichier(fichier()).empty());
  EXPECT_EQ(agent::Identity::load_or_create().public_key, a.public_key);
}

TEST_F(IdentityTest, StaleTemporaryFileDoesNotStopACreation) {
  fs::create_directories(local_.orvane());
  // Deliberately long leftover: if creation wrote over it without cutting it short, the remaining
  // x characters would end up in the identity file and the reload would fail.
  test::ecrireFichier(temporaire(), std::string(5000, 'x'));
  const agent::Identity a = agent::Identity::load_or_create();
  EXPECT_FALSE(fs::exists(temporaire()));
  EXPECT_EQ(agent::Identity::charger()->secret, a.secret);
}

TEST_F(IdentityTest, DamagedFilesAreReportedAndKept) {
  agent::Identity::load_or_create();
  // Kept from a valid file in order to cut it in half, a blob whose beginning is right but which
  // is incomplete.
  const std::string bon = test::lireFichier(fichier());
  // Bit flips inside a blob are the protection's business (tested with it);
  // wine's DPAPI does not catch all of them.
  const std::string cas[] = {
      std::string(1, '\x01'),
      "pas un blob du tout",
      bon.substr(0, bon.size() / 2),
  };
  for (const auto& contenu : cas) {
    SCOPED_TRACE(contenu.size());
    test::ecrireFichier(fichier(), contenu);
    attendreEchec(kIllisible);
  }
}

// Decryption succeeds here; only the length test on the clear secret stands between a 31 or
// 33-byte value and its use as a key.
TEST_F(IdentityTest, ProtectedSecretOfTheWrongSizeIsReportedAndKept) {
  for (std::size_t n : {31, 33, 1}) {
    SCOPED_TRACE(n);
    ecrireProtege(Octets(n, 0x42));
    attendreEchec("identite stockee illisible : taille inattendue");
  }
}

// A file that exists but cannot be read right now (here: a folder in its
// place) may be the PC's key: it must be reported, never replaced.
TEST_F(IdentityTest, UnreadableFileIsReportedNotReplaced) {
  fs::create_directories(fichier());
  try {
    agent::Identity::load_or_create();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("lecture du fichier d'identite impossible", 0), 0u)
        << e.what();
  }
  EXPECT_TRUE(fs::is_directory(fichier()));
  EXPECT_FALSE(fs::exists(temporaire()));
  EXPECT_FALSE(agent::Identity::charger().has_value());
}

TEST_F(IdentityTest, FailedWriteLeavesNoIdentity) {
  // A folder occupies the temporary path, so the write fails before the real path is touched.
  fs::create_directories(temporaire());
  try {
    agent::Identity::load_or_create();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ecriture de l'identite impossible");
  }
  EXPECT_FALSE(fs::exists(fichier()));
}

// Only the folder appears, as a side effect of working out the path; no key is made.
TEST_F(IdentityTest, ChargerNeverCreates) {
  EXPECT_FALSE(agent::Identity::charger().has_value());
  EXPECT_TRUE(fs::is_directory(local_.orvane()));
  EXPECT_FALSE(fs::exists(fichier()));
  EXPECT_FALSE(fs::exists(temporaire()));
}

TEST_F(IdentityTest, EffacerRemovesBothFilesAndCountsAbsenceAsErased) {
  // Nothing exists yet, and the result is still true: what counts is that no identity remains.
  EXPECT_TRUE(agent::Identity::effacer());
  EXPECT_FALSE(fs::exists(local_.orvane())) << "effacer() must not create the folder";
  const agent::Identity a = agent::Identity::load_or_create();
  test::ecrireFichier(temporaire(), "reste");
  EXPECT_TRUE(agent::Identity::effacer());
  EXPECT_FALSE(fs::exists(fichier()));
  EXPECT_FALSE(fs::exists(temporaire()));
  EXPECT_FALSE(agent::Identity::charger().has_value());
  // The secret must be newly drawn, not kept somewhere in memory and written again.
  EXPECT_NE(agent::Identity::load_or_create().secret, a.secret);
}

// The directory thread and the local API thread may both create the
// identity at start-up; all of them must end up with the one on disk.
TEST_F(IdentityTest, ConcurrentFirstCreationsAgree) {
  constexpr int kFils = 8;
  std::vector<Octets> cles(kFils);
  // The latch holds every thread until the last one has arrived, so that the first creations
  // overlap as much as possible.
  std::latch depart(kFils);
  std::vector<std::thread> fils;
  for (int i = 0; i < kFils; ++i) {
    fils.emplace_back([&, i] {
      depart.arrive_and_wait();
      try {
        // Each thread writes only its own element and the vector is not resized, so no lock is
        // needed; the joins make the results visible to the main thread.
        cles[i] = agent::Identity::load_or_create().public_key;
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the whole process, so it is turned
        // into a test failure.
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& f : fils) f.join();
  // Read after the joins: the file is the reference, and a thread holding another key would be
  // using an identity lost at the next start.
  const auto surDisque = agent::Identity::charger();
  ASSERT_TRUE(surDisque.has_value());
  for (int i = 0; i < kFils; ++i) EXPECT_EQ(cles[i], surDisque->public_key) << i;
}

}  // namespace

namespace {

// Copying is refused at compile time, so the secret changes hands only by a move, as further down.
static_assert(!std::is_copy_constructible_v<agent::Identity> &&
                  !std::is_copy_assignable_v<agent::Identity>,
              "the secret is never copied");

TEST_F(IdentityTest, LaPaireStatiqueSuitToujoursLeSecret) {
  // A loaded identity hands over the pair derived when it was read; a secret
  // changed afterwards, or set by hand with a public key that is not its own,
  // never travels with another secret's public key.
  agent::Identity a = agent::Identity::load_or_create();
  const noise::PaireStatique lue = a.paireStatique();
  EXPECT_EQ(lue.secret(), a.secret);
  EXPECT_EQ(lue.publique(), a.public_key);

  // Flips bit 6 of the first byte. X25519 clears only the three lowest bits of that byte, so this
  // change survives and gives another public key.
  a.secret[0] ^= 0x40;
  const noise::PaireStatique changee = a.paireStatique();
  EXPECT_EQ(changee.secret(), a.secret);
  EXPECT_EQ(changee.publique(), trust_test::publique(a.secret));

  agent::Identity aLaMain;
  aLaMain.secret = trust_test::aleatoire32();
  // A public key taken from an unrelated secret; the pair must be computed from the secret and
  // ignore this field.
  aLaMain.public_key = trust_test::publique(trust_test::aleatoire32());
  EXPECT_EQ(aLaMain.paireStatique().publique(), trust_test::publique(aLaMain.secret));

  const agent::Identity preneuse = std::move(a);
  EXPECT_EQ(preneuse.paireStatique().publique(), trust_test::publique(preneuse.secret));
  aLaMain.secret.resize(31);
  // Both hold an unusable secret, a because it was moved from and aLaMain because it is one byte
  // short; each must be refused rather than give a pair.
  for (const agent::Identity* vide : {&a, &aLaMain}) {  // NOLINT(bugprone-use-after-move)
    try {
      (void)vide->paireStatique();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cle statique : taille invalide");
    }
  }
}

TEST_F(IdentityTest, PublicKeyAndFingerprintWithoutTheSecret) {
  // Called before any load, so it has to create the identity itself; the load that follows must
  // find that same one.
  const std::vector<std::uint8_t> cle = agent::Identity::clePublique();
  const agent::Identity a = agent::Identity::load_or_create();
  EXPECT_EQ(cle, a.public_key);
  EXPECT_EQ(agent::Identity::empreinte(), a.fingerprint());

  // The key follows the stored file: damaged, it fails as a load does;
  // put back, it is the same key again.
  const std::string bon = test::lireFichier(fichier());
  // A public key remembered from the earlier call must not hide that the file can no longer be
  // read.
  test::ecrireFichier(fichier(), "abime");
  EXPECT_THROW(agent::Identity::clePublique(), std::runtime_error);
  EXPECT_THROW(agent::Identity::load_or_create(), std::runtime_error);
  test::ecrireFichier(fichier(), bon);
  EXPECT_EQ(agent::Identity::clePublique(), cle);

  // Made anew behind this process's back, or removed through effacer: the
  // next key is the new one.
  fs::remove(fichier());
  const std::vector<std::uint8_t> refaite = agent::Identity::load_or_create().public_key;
  EXPECT_NE(refaite, cle);
  EXPECT_EQ(agent::Identity::clePublique(), refaite);
  EXPECT_EQ(agent::Identity::empreinte(), pairing::fingerprint(refaite));
  EXPECT_TRUE(agent::Identity::effacer());
  // This time clePublique is the first call after the erasure, so it makes the new key and
  // load_or_create then reads it.
  const std::vector<std::uint8_t> nouvelle = agent::Identity::clePublique();
  EXPECT_NE(nouvelle, refaite);
  EXPECT_EQ(agent::Identity::load_or_create().public_key, nouvelle);
  EXPECT_EQ(agent::Identity::clePublique(), nouvelle);
}

}  // namespace
