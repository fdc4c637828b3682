/*
 * Checks the list of paired phones against a real file in a temporary local directory. Tests
 * either pin and revoke through a store and compare the file byte for byte, or write the file by
 * hand and look at what is loaded. A line holds the key in lowercase hex, a tab, the pairing time,
 * a tab and the label, and is written with CR LF. The store keeps its own copy in memory, so
 * several tests check memory and file separately, above all when a rewrite fails. The clock is a
 * fixture variable, which makes the written times predictable.
 */
#include "trust/pairing_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "outils_trust.h"
#include "support.h"
#include "trust/fingerprint.h"
#include "trust_dossier_local.h"

namespace {

namespace fs = std::filesystem;
using trust_test::hex;
using trust_test::Octets;
using trust_test::versHex;

// Consecutive bytes from graine * 7, wrapping at 256: cle(1) is 7, 8, up to 38. As 7 is odd, two
// different seeds never share a first byte, so their keys differ.
Octets cle(std::uint8_t graine) {
  Octets k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(graine * 7 + i);
  return k;
}

class PairingStoreTest : public testing::Test {
 protected:
  test::DossierLocalTemporaire local_;
  std::int64_t maintenant_ = 1700000000;

  fs::path fichier() const { return local_.orvane() / "paired-devices.txt"; }
  fs::path temporaire() const { return local_.orvane() / "paired-devices.txt.tmp"; }
  // The store reads the clock through this, so a test can change maintenant_ after loading and the
  // next pin sees it. The store must not outlive the fixture.
  agent::PairingStore charger() {
    return agent::PairingStore::load([this] { return maintenant_; });
  }
  // Replaces the file without going through a store. The directory is created first because no pin
  // may have done so yet.
  void ecrire(const std::string& contenu) {
    fs::create_directories(local_.orvane());
    test::ecrireFichier(fichier(), contenu);
  }
};

TEST_F(PairingStoreTest, WithoutAFileTheStoreIsEmptyAndTheFirstPinWritesOneLine) {
  auto store = charger();
  EXPECT_TRUE(store.devices().empty());
  EXPECT_FALSE(store.is_paired(cle(1)));
  // Loading and asking must not create the file; only a change does.
  EXPECT_FALSE(fs::exists(fichier()));

  ASSERT_TRUE(store.epingler(cle(1), "Pixel de Zoé"));
  EXPECT_EQ(test::lireFichier(fichier()),
            versHex(cle(1)) + "\t1700000000\tPixel de Zo\xc3\xa9\r\n");
  // The temporary file used for the rewrite must be gone once the pin has succeeded.
  EXPECT_FALSE(fs::exists(temporaire()));
  EXPECT_TRUE(store.is_paired(cle(1)));
  EXPECT_FALSE(store.is_paired(cle(2)));
  // The first 31 bytes of a paired key: a comparison over the shorter length would wrongly match.
  Octets court = cle(1);
  court.pop_back();
  EXPECT_FALSE(store.is_paired(court));
}

TEST_F(PairingStoreTest, PinningAgainRenewsTheEntryInPlace) {
  auto store = charger();
  ASSERT_TRUE(store.epingler(cle(1), "A"));
  maintenant_ += 5;
  ASSERT_TRUE(store.epingler(cle(2), "autre"));
  // An earlier, negative time shows that the value is stored signed and that the renewed entry
  // keeps its place instead of being sorted by date.
  maintenant_ = -42;
  ASSERT_TRUE(store.epingler(cle(1), "B"));
  const auto d = store.devices();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].public_key, cle(1));
  EXPECT_EQ(d[0].label, "B");
  EXPECT_EQ(d[0].paired_at, -42);
  EXPECT_EQ(d[1].label, "autre");
  EXPECT_EQ(test::lireFichier(fichier()), versHex(cle(1)) + "\t-42\tB\r\n" + versHex(cle(2)) +
                                              "\t1700000005\tautre\r\n");
}

TEST_F(PairingStoreTest, RefusedPinsChangeNothing) {
  auto store = charger();
  Octets court = cle(1);
  court.pop_back();
  EXPECT_FALSE(store.epingler(court, "x"));
  EXPECT_FALSE(store.epingler(Octets(33, 1), "x"));
  // A line break would write a line, hence a phone, of the label's choosing.
  EXPECT_FALSE(store.epingler(cle(1), "a\n" + versHex(cle(9)) + "\t0\tintrus"));
  EXPECT_FALSE(store.epingler(cle(1), "a\rb"));
  EXPECT_TRUE(store.devices().empty());
  EXPECT_FALSE(fs::exists(fichier()));
}

// A key no session could use is never pinned, so a phone is never told it is
// paired with one: the same keys succession refuses.
TEST_F(PairingStoreTest, ZeroAndLowOrderKeysAreRefused) {
  auto store = charger();
  for (const char* point : trust_test::kPetitOrdre) {
    SCOPED_TRACE(point);
    EXPECT_FALSE(store.epingler(hex(point), "petit ordre"));
    EXPECT_FALSE(store.is_paired(hex(point)));
  }
  EXPECT_TRUE(store.devices().empty());
  EXPECT_FALSE(fs::exists(fichier()));
  // Shows that the refusals above come from the keys and not from a store that refuses everything.
  EXPECT_TRUE(store.epingler(cle(1), "un"));
}

TEST_F(PairingStoreTest, ReadsEachLineOnItsOwn) {
  const std::string k1 = versHex(cle(1)), k2 = versHex(cle(2));
  std::string majuscules = k1;
  for (auto& c : majuscules) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The time is read as a leading integer: "  -5x" gives -5, while text without a number or a
  // value outside 64 bits gives 0 and keeps the line. The key is strict: exactly 64 lowercase hex
  // digits at the start of the line, and not zero. The label may be absent after a time, but a key
  // followed by nothing, or by a lone tab, is dropped.
  const struct {
    std::string ligne;
    bool charge;
    std::int64_t paired_at;
    std::string label;
  } cas[] = {
      {k1 + "\t12\tPhone", true, 12, "Phone"},
      {k1 + "\tabc\tPhone", true, 0, "Phone"},
      {k1 + "\t17", true, 17, ""},
      {k1 + "\t17\t", true, 17, ""},
      {k1 + "\t5\tun\tdeux\t", true, 5, "un\tdeux\t"},
      {k1 + "\t  -5x\tL", true, -5, "L"},
      {k1 + "\t+7\tL", true, 7, "L"},
      {k1 + "\t-9223372036854775808\tL", true, INT64_MIN, "L"},
      {k1 + "\t9223372036854775807\tL", true, INT64_MAX, "L"},
      {k1 + "\t9223372036854775808\tL", true, 0, "L"},
      {k1 + "\t-99999999999999999999\tL", true, 0, "L"},
      {k1 + "\t\tL", true, 0, "L"},
      {k1 + "\t- 3\tL", true, 0, "L"},
      {majuscules + "\t1\tL", false, 0, ""},
      {k1.substr(1) + "\t1\tL", false, 0, ""},
      {k1 + "ab\t1\tL", false, 0, ""},
      {k1.substr(2) + "\t1\tL", false, 0, ""},
      {std::string(64, '0') + "\t1\tL", false, 0, ""},
      {k1.substr(0, 62) + "g0\t1\tL", false, 0, ""},
      {k1, false, 0, ""},
      {k1 + "\t", false, 0, ""},
      {"\t1\tL", false, 0, ""},
      {" " + k1 + "\t1\tL", false, 0, ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.ligne);
    // The line sits between two good ones, so a bad line never costs the others.
    ecrire(k2 + "\t1\tavant\r\n" + c.ligne + "\r\n" + k2 + "\t2\tapres\r\n");
    const auto d = agent::PairingStore::lireFichier();
    // Three entries when the middle line is accepted, two when it is dropped.
    ASSERT_EQ(d.size(), c.charge ? 3u : 2u);
    EXPECT_EQ(d.front().label, "avant");
    EXPECT_EQ(d.back().label, "apres");
    if (c.charge) {
      EXPECT_EQ(d[1].public_key, cle(1));
      EXPECT_EQ(d[1].paired_at, c.paired_at);
      EXPECT_EQ(d[1].label, c.label);
    }
  }
}

TEST_F(PairingStoreTest, AcceptsBareLineFeedsBlankLinesAndAMissingLastNewline) {
  // The file opens with two blank lines, one of each line ending, and its last line ends with the
  // file.
  ecrire("\r\n\n" + versHex(cle(1)) + "\t1\tun\n\n" + versHex(cle(2)) + "\t2\tdeux");
  const auto d = agent::PairingStore::lireFichier();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].label, "un");
  EXPECT_EQ(d[1].label, "deux");
}

// Whatever the file holds, reading it yields only plausible keys and never
// reads past a line.
TEST_F(PairingStoreTest, GarbageNeverYieldsAnImplausibleKey) {
  const std::string alphabet = "0123456789abcdefABC\t\t\r\n\n -+x\xff";
  // A fixed seed gives the same 200 contents on each run, so a failure can be reproduced.
  std::uint32_t x = 12345;
  std::size_t charges = 0;
  // A linear congruential generator; the 32-bit unsigned type wraps, which is its modulus.
  auto suivant = [&] { return x = x * 1103515245u + 12345u; };
  for (int essai = 0; essai < 200; ++essai) {
    std::string contenu;
    const std::size_t n = suivant() % 600;
    for (std::size_t i = 0; i < n; ++i) {
      // Now and then a whole valid key, so that lines get past the key check.
      if (suivant() % 50 == 0) contenu += versHex(cle(static_cast<std::uint8_t>(i)));
      else contenu += alphabet[(suivant() >> 8) % alphabet.size()];
    }
    ecrire(contenu);
    for (const auto& d : agent::PairingStore::lireFichier()) {
      ++charges;
      ASSERT_EQ(d.public_key.size(), 32u);
      EXPECT_EQ(d.label.find('\n'), std::string::npos);
      // A label longer than the whole file would mean that the reader went past its data.
      ASSERT_LE(d.label.size(), contenu.size());
    }
  }
  // Without this the checks in the loop could pass by never running.
  EXPECT_GT(charges, 0u) << "no line ever got past the key check";
}

TEST_F(PairingStoreTest, LoadKeepsDuplicatesAndRewritesTheListInOrder) {
  const std::string contenu = versHex(cle(3)) + "\t3\ttrois\r\n" + versHex(cle(1)) +
                              "\t1\tun\r\n" + versHex(cle(3)) + "\t4\ttrois bis\r\n";
  ecrire(contenu);
  auto store = charger();
  ASSERT_EQ(store.devices().size(), 3u);
  // Both pins below take this time: the new key goes to the end of the list, the known one is
  // renewed where it stands.
  maintenant_ = 9;
  ASSERT_TRUE(store.epingler(cle(2), "deux"));
  // Renewal touches the first of the duplicates only.
  ASSERT_TRUE(store.epingler(cle(3), "neuf"));
  EXPECT_EQ(test::lireFichier(fichier()),
            versHex(cle(3)) + "\t9\tneuf\r\n" + versHex(cle(1)) + "\t1\tun\r\n" +
                versHex(cle(3)) + "\t4\ttrois bis\r\n" + versHex(cle(2)) + "\t9\tdeux\r\n");
}

TEST_F(PairingStoreTest, RevokeTakesTheExactFingerprintAndEveryDuplicate) {
  ecrire(versHex(cle(3)) + "\t3\ttrois\r\n" + versHex(cle(1)) + "\t1\tun\r\n" + versHex(cle(3)) +
         "\t4\ttrois bis\r\n");
  auto store = charger();
  const std::string fp = pairing::fingerprint(cle(3));
  std::string minuscules = fp, sansTirets;
  for (auto& c : minuscules) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : fp)
    if (c != '-') sansTirets += c;
  const std::string avant = test::lireFichier(fichier());
  // The match is exact: changed case, dropped dashes, a trailing space, an empty text and an
  // unpaired phone's fingerprint are all refused and leave the file as it was.
  for (const auto& faux : {minuscules, sansTirets, std::string(), fp + " ",
                           pairing::fingerprint(cle(7))}) {
    SCOPED_TRACE(faux);
    EXPECT_FALSE(store.revoke(faux));
    EXPECT_EQ(test::lireFichier(fichier()), avant);
  }
  EXPECT_TRUE(store.revoke(fp));
  EXPECT_FALSE(store.is_paired(cle(3)));
  EXPECT_EQ(test::lireFichier(fichier()), versHex(cle(1)) + "\t1\tun\r\n");
  // Both entries went with the first call, so the same fingerprint now finds nothing.
  EXPECT_FALSE(store.revoke(fp));
  EXPECT_FALSE(charger().is_paired(cle(3)));
}

TEST_F(PairingStoreTest, FingerprintsComeFromTheFileNotFromMemory) {
  auto store = charger();
  ASSERT_TRUE(store.epingler(cle(1), "un"));
  // The file changes behind the store's back. The static call reports the new content, duplicates
  // included, while the loaded store keeps answering from memory.
  ecrire(versHex(cle(2)) + "\t1\tdeux\r\n" + versHex(cle(2)) + "\t1\tdeux\r\n");
  EXPECT_EQ(agent::PairingStore::empreintesDuFichier(),
            (std::vector<std::string>{pairing::fingerprint(cle(2)), pairing::fingerprint(cle(2))}));
  EXPECT_TRUE(store.is_paired(cle(1)));
  EXPECT_FALSE(store.is_paired(cle(2)));
}

TEST_F(PairingStoreTest, EffacerFichierRemovesBothFiles) {
  // Having nothing to erase counts as success.
  EXPECT_TRUE(agent::PairingStore::effacerFichier());
  ecrire(versHex(cle(1)) + "\t1\tun\r\n");
  // Stands for a temporary file left by an interrupted rewrite; erasing the list has to remove it
  // as well, since it can hold keys.
  test::ecrireFichier(temporaire(), "reste");
  EXPECT_TRUE(agent::PairingStore::effacerFichier());
  EXPECT_FALSE(fs::exists(fichier()));
  EXPECT_FALSE(fs::exists(temporaire()));
  EXPECT_TRUE(agent::PairingStore::empreintesDuFichier().empty());
}

// A rewrite that cannot happen is reported and the stored list is not
// damaged. A pin that was not saved is undone (the phone was told pairing
// failed); a removal stands in memory (the revoked phone is refused now) and
// is reported apart from an unknown phone.
TEST_F(PairingStoreTest, FailedRewritesAreReported) {
  ecrire(versHex(cle(1)) + "\t1\tun\r\n");
  auto store = charger();
  // A directory at that path makes opening the temporary file fail.
  fs::create_directories(temporaire());  // the temporary file cannot be opened
  EXPECT_FALSE(store.epingler(cle(2), "deux"));
  EXPECT_FALSE(store.is_paired(cle(2)));
  // Another time than the stored one, so that an undone renewal shows in paired_at as well as in
  // the label.
  maintenant_ = 1800000000;
  EXPECT_FALSE(store.epingler(cle(1), "renomme"));  // a renewal is undone too
  ASSERT_EQ(store.devices().size(), 1u);
  EXPECT_EQ(store.devices()[0].label, "un");
  EXPECT_EQ(store.devices()[0].paired_at, 1);
  EXPECT_EQ(store.revoquer(pairing::fingerprint(cle(7))), agent::PairingStore::Revocation::aucunTelephone);
  EXPECT_EQ(store.revoquer(pairing::fingerprint(cle(1))),
            agent::PairingStore::Revocation::retireNonEnregistre);
  EXPECT_FALSE(store.is_paired(cle(1)));
  // The phone is gone from memory but its line is still in the file, which is what
  // retireNonEnregistre reports.
  EXPECT_EQ(test::lireFichier(fichier()), versHex(cle(1)) + "\t1\tun\r\n");

  fs::remove(temporaire());
  // The rewrite writes the whole list from memory, so the removal that could not be saved earlier
  // reaches the file now: only cle(3) remains.
  EXPECT_TRUE(store.epingler(cle(3), "trois"));
  EXPECT_EQ(test::lireFichier(fichier()), versHex(cle(3)) + "\t1800000000\ttrois\r\n");
  EXPECT_EQ(store.revoquer(pairing::fingerprint(cle(3))), agent::PairingStore::Revocation::retire);
}

// A file that exists but cannot be read when the store is built must not be
// overwritten by the next change; the store picks it up once it is readable.
TEST_F(PairingStoreTest, UnreadableFileIsNeverOverwritten) {
  // A directory in place of the file exists but cannot be read as a list.
  fs::create_directories(fichier());
  auto store = charger();
  EXPECT_TRUE(store.devices().empty());
  EXPECT_FALSE(store.epingler(cle(2), "deux"));
  EXPECT_FALSE(store.is_paired(cle(2)));
  EXPECT_TRUE(fs::is_directory(fichier()));
  // The pin is refused before a rewrite leaves anything behind.
  EXPECT_FALSE(fs::exists(temporaire()));

  fs::remove(fichier());
  ecrire(versHex(cle(1)) + "\t1\tun\r\n");
  // The same store object is asked, with no new load: it has to read the file by itself now that
  // it can.
  EXPECT_TRUE(store.is_paired(cle(1)));
  EXPECT_TRUE(store.epingler(cle(2), "deux"));
  // The entry read from the file and the new pin are both kept, in memory and on disk.
  EXPECT_EQ(store.devices().size(), 2u);
  EXPECT_EQ(agent::PairingStore::lireFichier().size(), 2u);
}

}  // namespace
