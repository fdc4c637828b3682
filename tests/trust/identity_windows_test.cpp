/*
 * Covers identity and pairing storage where it depends on Windows: the known folder, DPAPI, and
 * files held open by another program. Handles with chosen sharing modes make reads or replacements
 * fail on demand, and closing them shows that nothing was lost. The identity and the pairing list
 * both write a temporary file and move it into place, but after a failed move the first deletes it
 * and the second keeps it.
 */
#include <windows.h>
#include <dpapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "outils_trust.h"
#include "support.h"
#include "trust/identity.h"
#include "trust/pairing_store.h"
#include "agent/protection.h"
#include "trust_dossier_local.h"

namespace {

namespace fs = std::filesystem;
using trust_test::Octets;
using trust_test::versHex;

std::wstring dossierConnu() {
  PWSTR p = nullptr;
  // The path is allocated by the shell and must be released with CoTaskMemFree, which accepts
  // null, so it is copied into a string first.
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &p), S_OK);
  std::wstring d = p ? p : L"";
  CoTaskMemFree(p);
  return d;
}

// Holds a file open with the given sharing, as another program would.
struct Tenu {
  // CreateFileW reports failure with INVALID_HANDLE_VALUE and not null, hence the test in the
  // destructor. The file stays held until the end of the enclosing block.
  HANDLE h;
  Tenu(const fs::path& p, DWORD partage)
      : h(CreateFileW(p.c_str(), GENERIC_READ, partage, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~Tenu() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

class IdentityWindows : public testing::Test {
 protected:
  test::DossierLocalTemporaire local_;
  fs::path fichier() const { return local_.orvane() / "agent-identity.bin"; }
};

TEST_F(IdentityWindows, FolderIsTheKnownLocalAppDataFolder) {
  EXPECT_EQ(fs::path(dossierConnu()), local_.chemin());
  EXPECT_EQ(agent::Identity::dossier(), dossierConnu() + L"\\Orvane");
  EXPECT_EQ(agent::Identity::storage_path(), dossierConnu() + L"\\Orvane\\agent-identity.bin");
}

// The file is exactly what DPAPI returned, with its description inside.
TEST_F(IdentityWindows, FileIsADpapiBlobOfTheSecret) {
  const agent::Identity id = agent::Identity::load_or_create();
  const std::string brut = test::lireFichier(fichier());
  // The structure takes a non-const pointer even for input; the call only reads these bytes.
  DATA_BLOB entree{static_cast<DWORD>(brut.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(brut.data()))};
  DATA_BLOB sortie{};
  LPWSTR description = nullptr;
  ASSERT_TRUE(CryptUnprotectData(&entree, &description, nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN, &sortie));
  EXPECT_EQ(Octets(sortie.pbData, sortie.pbData + sortie.cbData), id.secret);
  EXPECT_STREQ(description, L"Orvane agent identity");
  // The clear secret is wiped before its memory is released. Both this buffer and the description
  // were allocated by DPAPI and belong to the caller, who frees them with LocalFree.
  SecureZeroMemory(sortie.pbData, sortie.cbData);
  LocalFree(sortie.pbData);
  LocalFree(description);
  EXPECT_EQ(agent::Identity::charger()->public_key, id.public_key);
}

// An antivirus or a backup holding the file must not cost the PC its key.
TEST_F(IdentityWindows, LockedFileIsReportedNotReplaced) {
  const agent::Identity id = agent::Identity::load_or_create();
  const std::string avant = test::lireFichier(fichier());
  {
    // With no sharing at all, any other open of the file fails with error 32, a sharing violation,
    // which the message below carries.
    Tenu verrou(fichier(), 0);
    ASSERT_NE(verrou.h, INVALID_HANDLE_VALUE);
    try {
      agent::Identity::load_or_create();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "lecture du fichier d'identite impossible (32)");
    }
    EXPECT_FALSE(agent::Identity::charger().has_value());
    // Unlike an absent file, one that cannot be deleted is reported as a failed erasure.
    EXPECT_FALSE(agent::Identity::effacer());
  }
  EXPECT_EQ(test::lireFichier(fichier()), avant);
  EXPECT_EQ(agent::Identity::load_or_create().secret, id.secret);
  EXPECT_TRUE(agent::Identity::effacer());
}

TEST_F(IdentityWindows, FailedMoveDeletesTheTemporaryFile) {
  fs::create_directories(local_.orvane());
  // An empty file sends load_or_create into creation, so it gets as far as the move.
  test::ecrireFichier(fichier(), "");
  {
    // Readable, but not replaceable while this handle stays open.
    Tenu verrou(fichier(), FILE_SHARE_READ | FILE_SHARE_WRITE);
    try {
      agent::Identity::load_or_create();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "remplacement du fichier d'identite impossible");
    }
  }
  EXPECT_FALSE(fs::exists(local_.orvane() / "agent-identity.bin.tmp"));
  EXPECT_EQ(test::lireFichier(fichier()), "");
}

TEST_F(IdentityWindows, StoreFileIsReplacedWholeOrNotAtAll) {
  // The injected clock always returns 5, which makes the second column of each line predictable.
  auto store = agent::PairingStore::load([] { return std::int64_t{5}; });
  Octets k(32, 0x21);
  ASSERT_TRUE(store.epingler(k, "un"));
  const fs::path f = local_.orvane() / "paired-devices.txt";
  // One line per device: key in hex, tab, time, tab, name, then CR and LF.
  const std::string un = versHex(k) + "\t5\tun\r\n";
  EXPECT_EQ(test::lireFichier(f), un);
  {
    // FILE_SHARE_DELETE is left out, so the list can be read but not replaced by the move.
    Tenu verrou(f, FILE_SHARE_READ | FILE_SHARE_WRITE);
    Octets k2(32, 0x22);
    EXPECT_FALSE(store.epingler(k2, "deux"));
    EXPECT_EQ(test::lireFichier(f), un);
    // A failed move leaves the new content in the temporary file.
    EXPECT_EQ(test::lireFichier(local_.orvane() / "paired-devices.txt.tmp"),
              un + versHex(k2) + "\t5\tdeux\r\n");
    EXPECT_FALSE(store.is_paired(k2));  // the unsaved pin was undone
  }
  EXPECT_TRUE(store.epingler(Octets(32, 0x23), "trois"));
  // Two entries, un and trois: had the failed pin stayed in memory, this successful save would
  // have written deux as well.
  EXPECT_EQ(agent::PairingStore::lireFichier().size(), 2u);
  EXPECT_FALSE(fs::exists(local_.orvane() / "paired-devices.txt.tmp"));
}

TEST(ProtectionWindows, DpapiRoundTripAndRefusals) {
  const Octets clair = {1, 2, 3, 4, 5};
  Octets blob, retour;
  ASSERT_TRUE(protection::proteger(clair.data(), clair.size(), u"essai", blob));
  ASSERT_TRUE(protection::deproteger(blob.data(), blob.size(), retour));
  EXPECT_EQ(retour, clair);
  Octets abime = blob;
  // A single flipped bit near the end of the blob is enough for DPAPI's integrity check to refuse
  // it.
  abime[abime.size() - 3] ^= 0x40;
  EXPECT_FALSE(protection::deproteger(abime.data(), abime.size(), retour));
  // retour still held the clear bytes of the first call, so a refusal must empty it.
  EXPECT_TRUE(retour.empty());
  EXPECT_FALSE(protection::deproteger(blob.data(), 0, retour));
  EXPECT_FALSE(protection::deproteger(blob.data(), 10, retour));
}

}  // namespace
