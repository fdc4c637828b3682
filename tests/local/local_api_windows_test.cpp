// The Windows side under wine: the server on real Winsock loopback sockets,
// the registered account in the registry, what wine's TCP table tells about
// a connection's owner, and the masking and icon windows found by class.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "agent/appelant_local.h"
#include "agent/securite_noyau.h"
#include "local/appelant_verdict.h"
#include "fake_session_entourage.h"
#include "ligne_boucle.h"
#include "local/masquage.h"
#include "local/presence.h"
#include "serveur_api.h"

namespace {

using std::chrono::milliseconds;

// Sets HKLM\SOFTWARE\Orvane\CompteDuService for the test, then removes it.
class CompteEnregistre {
 public:
  // The key opens in the 64-bit registry view, so a 32-bit build writes to the same place. cle_
  // stays null when the key can't be created or opened, for instance without the rights for HKLM;
  // pose() lets a test stop there.
  CompteEnregistre(const std::string& valeur, DWORD type = REG_SZ) {
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", 0, nullptr, 0,
                    KEY_WOW64_64KEY | KEY_SET_VALUE, nullptr, &cle_, nullptr);
    // A registry string's size includes its ending null, hence size() + 1; std::string guarantees
    // that this byte is there to read.
    if (cle_)
      RegSetValueExA(cle_, "CompteDuService", 0, type,
                     reinterpret_cast<const BYTE*>(valeur.data()),
                     static_cast<DWORD>(valeur.size() + 1));
  }
  // Deletes the value but leaves the key, so whatever reads it next finds no registered account.
  // Two of these alive at once would share the one value, and the first to go would remove it for
  // both.
  ~CompteEnregistre() {
    if (cle_) {
      RegDeleteValueA(cle_, "CompteDuService");
      RegCloseKey(cle_);
    }
  }
  bool pose() const { return cle_ != nullptr; }

 private:
  HKEY cle_ = nullptr;
};

std::string echanger(std::uint16_t port, const std::string& ligne) {
  return test::echangerLigne(port, ligne);
}

// Each block ends the life of its CompteEnregistre, so the value is gone again before the next
// read.
TEST(ApiLocaleWindows, RegisteredAccountIsAPlainStringValueOfTheSixtyFourBitView) {
  {
    CompteEnregistre c("S-1-5-21-1-2-3-1001");
    ASSERT_TRUE(c.pose());
    EXPECT_EQ(appelant_local::compteDuServiceInscrit(), "S-1-5-21-1-2-3-1001");
  }
  EXPECT_FALSE(appelant_local::compteDuServiceInscrit());
  {
    // Same text, other type: only the type can explain the empty result.
    CompteEnregistre c("S-1-5-21-1-2-3-1001", REG_EXPAND_SZ);
    EXPECT_FALSE(appelant_local::compteDuServiceInscrit());
  }
  {
    // The length is given because a literal would otherwise stop at its first null: 10 characters,
    // the null, then 5 more make 16. All of them reach the registry, and the reader must end the
    // account at the inner null.
    CompteEnregistre c(std::string("S-1-5-21-9\0reste", 16));
    EXPECT_EQ(appelant_local::compteDuServiceInscrit(), "S-1-5-21-9");
  }
  EXPECT_TRUE(appelant_local::sessionDuProcessus().has_value());
}

// The account is registered before the server object is built and, being declared first, is
// removed after it is destroyed.
TEST(ApiLocaleWindows, ServerAnswersANativeClientOrFailsClosed) {
  ASSERT_TRUE(port::demarrerReseau());
  const auto moi = agent::compteDuProcessus();
  ASSERT_TRUE(moi);
  CompteEnregistre c(*moi);
  test::ServeurApiEnFond s;
  ASSERT_TRUE(s.pret());

  // What this system's TCP table says about one of our own connections.
  int erreur = 0;
  // This connection stays open until its owner has been looked up, since the lookup relies on its
  // row in the table.
  port::SocketTcp client = port::connecterBoucle(s.port(), erreur);
  ASSERT_TRUE(client.valide());
  const auto lignes = appelant_local::lignesDesConnexions();
  std::uint16_t portClient = 0;
  // Both ends of a loopback connection are on this machine. The client's row is the one whose
  // remote port is the server's, and it gives the local port that the system picked.
  for (const auto& l : lignes)
    if (l.portDistant == s.port() && l.adresseLocale == port::kBoucleLocale) {
      portClient = l.portLocal;
      std::cout << "table TCP: " << l.portLocal << " -> " << l.portDistant << " etablie "
                << l.etablie << " processus " << l.processus << " (nous " << GetCurrentProcessId()
                << ") horodatage " << l.horodatage << "\n";
    }
  // Port 0 means that no row matched; a default Identite then takes the place of a lookup.
  const auto id = portClient ? appelant_local::identiteDuPair(portClient, s.port())
                             : appelant_local::Identite{};
  std::cout << "identite lue: lisible " << id.lisible << " sid '" << id.sid << "' session "
            << id.session << "\n";
  client.fermer();

  const std::string r = echanger(s.port(), "{\"op\":\"status\"}\n");
  // The expected answer follows from what the lookup above could tell on this system, so the test
  // holds both where the owner is readable and where it isn't.
  if (id.lisible && id.sid == *moi) {
    EXPECT_EQ(r, "{\"ok\":true,\"prise_en_main\":false,\"sessions_ouvertes\":0,"
                 "\"sessions_fermees\":0,\"natif_a_jour\":true}\n");
  } else {
    // The owner cannot be read here: the server must refuse, never guess.
    EXPECT_EQ(r, "{\"ok\":false,\"error\":\"appelant_inconnu\"}\n");
  }
}

// A row that names `processus` and is stamped now, so that it is never
// older than the process.
appelant_local::Ligne ligneDe(DWORD processus) {
  // FILETIME holds a 64-bit count in two halves. The high one is widened before the shift, as
  // shifting a 32-bit value by 32 is undefined: high 1 and low 5 give 4294967301.
  FILETIME maintenant{};
  GetSystemTimeAsFileTime(&maintenant);
  appelant_local::Ligne l;
  l.processus = processus;
  l.horodatage = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(maintenant.dwHighDateTime) << 32) | maintenant.dwLowDateTime);
  return l;
}

// A suspended child whose primary token was lowered to Low integrity, when
// this system lets one be made; its process handle, or null.
HANDLE enfantDeBasseIntegrite(std::string& pourquoi) {
  // On success the caller owns the returned handle and must end the child, which never runs by
  // itself. On null, pourquoi names the call that failed and its error code.
  HANDLE nous = nullptr, jeton = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | TOKEN_ASSIGN_PRIMARY,
                        &nous)) {
    pourquoi = "OpenProcessToken " + std::to_string(GetLastError());
    return nullptr;
  }
  // The level is lowered on a copy, so this process keeps its own. The copy must be a primary
  // token for a process to be started with it.
  const BOOL duplique = DuplicateTokenEx(nous, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                                         TokenPrimary, &jeton);
  CloseHandle(nous);
  if (!duplique) {
    pourquoi = "DuplicateTokenEx " + std::to_string(GetLastError());
    return nullptr;
  }
  SID_IDENTIFIER_AUTHORITY etiquette = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID basse = nullptr;
  AllocateAndInitializeSid(&etiquette, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0, &basse);
  TOKEN_MANDATORY_LABEL tml{};
  tml.Label.Attributes = SE_GROUP_INTEGRITY;
  tml.Label.Sid = basse;
  // The size covers the structure and the SID it points to. The call copies the label, so the SID
  // can be freed straight after, whether it worked or not.
  const BOOL pose = SetTokenInformation(jeton, TokenIntegrityLevel, &tml,
                                        sizeof tml + GetLengthSid(basse));
  FreeSid(basse);
  if (!pose) {
    pourquoi = "SetTokenInformation(TokenIntegrityLevel) " + std::to_string(GetLastError());
    CloseHandle(jeton);
    return nullptr;
  }
  wchar_t systeme[MAX_PATH];
  GetSystemDirectoryW(systeme, MAX_PATH);
  // The quotes keep a system path with spaces in one piece. The line is a mutable string because
  // CreateProcessAsUserW may write into its buffer.
  std::wstring ligne = L"\"" + std::wstring(systeme) + L"\\cmd.exe\" /c exit 0";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Suspended, the child can't finish before its token has been read.
  const BOOL lance = CreateProcessAsUserW(jeton, nullptr, ligne.data(), nullptr, nullptr, FALSE,
                                          CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                                          &si, &pi);
  CloseHandle(jeton);
  if (!lance) {
    pourquoi = "CreateProcessAsUserW " + std::to_string(GetLastError());
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

TEST(ApiLocaleWindows, TheCallersTokenGivesItsIntegrityAndKind) {
  const auto moi = agent::compteDuProcessus();
  ASSERT_TRUE(moi);
  // A hand-made row goes straight to the token reading, with no connection or TCP table involved.
  const appelant_local::Ligne nous = ligneDe(GetCurrentProcessId());
  const auto id = appelant_local::identiteDeLaLigne(&nous);
  std::cout << "jeton de ce processus: lisible " << id.lisible << " sid '" << id.sid
            << "' integrite 0x" << std::hex << id.integrite << std::dec << " conteneur "
            << id.conteneur << "\n";
  ASSERT_TRUE(id.lisible);
  EXPECT_EQ(id.sid, *moi);
  // An ordinary desktop program: at least Medium, not a sandbox, so it
  // passes as its account.
  EXPECT_GE(id.integrite, appelant_local::kIntegriteMoyenne);
  EXPECT_FALSE(id.conteneur);
  EXPECT_TRUE(appelant_local::connexionAdmise(id, *moi));

  std::string pourquoi;
  const HANDLE enfant = enfantDeBasseIntegrite(pourquoi);
  // Not every system allows such a child; the checks above still count when the test ends here.
  if (!enfant) {
    std::cout << "pas de processus de basse integrite ici: " << pourquoi << "\n";
    return;
  }
  const appelant_local::Ligne sienne = ligneDe(GetProcessId(enfant));
  const auto lui = appelant_local::identiteDeLaLigne(&sienne);
  // Ended only after its token was read, and before the early return below, so that no suspended
  // process is left behind.
  TerminateProcess(enfant, 0);
  CloseHandle(enfant);
  std::cout << "jeton abaisse: lisible " << lui.lisible << " integrite 0x" << std::hex
            << lui.integrite << std::dec << " conteneur " << lui.conteneur << "\n";
  // Without the Low level the refusal below would prove nothing.
  if (lui.integrite != appelant_local::kIntegriteBasse) {
    std::cout << "le systeme n'a pas donne le jeton abaisse a l'enfant\n";
    return;
  }
  // The account is the right one, so a matching SID alone must not be enough to be admitted.
  EXPECT_EQ(lui.sid, *moi);
  EXPECT_FALSE(appelant_local::connexionAdmise(lui, *moi));
}

// No CompteEnregistre here: the test counts on the registry holding no account.
TEST(ApiLocaleWindows, WithoutARegisteredAccountTheServerRefuses) {
  ASSERT_TRUE(port::demarrerReseau());
  test::ServeurApiEnFond s;
  ASSERT_TRUE(s.pret());
  EXPECT_EQ(echanger(s.port(), "{\"op\":\"agent_identity\"}\n"),
            "{\"ok\":false,\"error\":\"appelant_inconnu\"}\n");
}

TEST(ApiLocaleWindows, ExclusiveBindKeepsASecondServerOut) {
  int erreur = 0;
  // Port 0 lets the system choose a free port; the second bind then asks for that very one while
  // the first socket still holds it.
  port::SocketTcp premier = port::ecouter(port::kBoucleLocale, 0, erreur);
  ASSERT_TRUE(premier.valide());
  port::SocketTcp second = port::ecouter(port::kBoucleLocale, port::portLocal(premier), erreur);
  EXPECT_FALSE(second.valide());
  EXPECT_NE(erreur, 0);
}

// Looks every 50 ms, up to 100 times, so about 5 seconds before null. HWND_MESSAGE as parent
// searches the message-only windows, null the top-level ones.
HWND attendreFenetre(HWND parent, const wchar_t* classe) {
  for (int i = 0; i < 100; ++i) {
    if (HWND f = FindWindowExW(parent, nullptr, classe, nullptr)) return f;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return nullptr;
}

TEST(MasqueWindows, ThreadWindowIsFoundAndAnOldSystemIsRefusedWithItsLine) {
  test::JournalDepuis journal;
  masquage::souhaiter(true);
  EXPECT_NE(attendreFenetre(HWND_MESSAGE, L"OrvaneMasquageEcran"), nullptr);
  // Waits up to 3 seconds for the other thread to leave the unmasked state; the check that follows
  // decides whether it went to the right one.
  for (int i = 0; i < 60 && masquage::etatCourant() == masquage::kNonMasque; ++i)
    std::this_thread::sleep_for(milliseconds(50));
  // wine reports a Windows older than 10 2004: exclusion cannot be trusted.
  EXPECT_EQ(masquage::etatCourant(), masquage::kRefuse);
  EXPECT_TRUE(journal.contient("masquage: Windows anterieur a 10 2004"));
  masquage::redessiner();
  // Dropping the wish also clears the refusal, so the state has to come back to unmasked.
  masquage::souhaiter(false);
  for (int i = 0; i < 60 && masquage::etatCourant() != masquage::kNonMasque; ++i)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(masquage::etatCourant(), masquage::kNonMasque);
  std::cout << "journal du masque sous wine:\n" << journal.nouveau();
}

TEST(PresenceWindows, IconWindowIsFoundAndTheAppIsLaunchedAsTheCurrentUser) {
  test::JournalDepuis journal;
  // Announced before the icon exists, then again once its window is there, to go through both
  // paths.
  presence::annoncer(u"Bonjour");
  presence::demarrer();
  const HWND f = attendreFenetre(nullptr, L"OrvanePresence");
  ASSERT_NE(f, nullptr);
  presence::priseEnMain(true);
  presence::textesChanges();
  presence::annoncer(u"Mise \u00e0 jour");
  // Not LocalSystem: started directly, without a session user token.
  wchar_t systeme[MAX_PATH];
  GetSystemDirectoryW(systeme, MAX_PATH);
  const std::wstring cmd = std::wstring(systeme) + L"\\cmd.exe";
  const std::wstring ligne = L"\"" + cmd + L"\" /c exit 0";
  // wchar_t and char16_t are both 16 bits on Windows, so copying unit by unit keeps the text
  // intact.
  EXPECT_TRUE(presence::lancerSousLaPersonne(std::u16string(cmd.begin(), cmd.end()),
                                             std::u16string(ligne.begin(), ligne.end()), u"",
                                             CREATE_NO_WINDOW));
  EXPECT_FALSE(journal.contient("lancement: rien n'est lance"));
  // The shell restarting: the icon is added again.
  PostMessageW(f, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  // PostMessageW returns without waiting, so the icon's window gets time to handle the message
  // before the icon is removed.
  std::this_thread::sleep_for(milliseconds(200));
  presence::retirer();
  // A test binary has no icon resources: logged, and the icon goes on without them.
  EXPECT_TRUE(journal.contient("presence: icone 1 des ressources (ressources.h) non chargee en "));
  std::cout << "journal de l'icone sous wine:\n" << journal.nouveau();
}

}  // namespace
