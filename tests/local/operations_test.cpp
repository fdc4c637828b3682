// The operations of the local API as plain functions, without sockets.
#include <gtest/gtest.h>

#include "agent/relay_config.h"
#include "fake_session_entourage.h"
#include "port/json.h"
#include "local/texte.h"
#include "local/operations.h"
#include "local/textes.h"
#include "session/session.h"
#include "support.h"
#include "trust/fingerprint.h"
#include "trust/identity.h"
#include "trust/pairing_store.h"
#include "port/primitives.h"
#include "trust/rendezvous.h"

namespace {

using api_locale::traiter;

// Sends one request line the way a caller of the local API would: the operation name is read from
// the line's own "op" field, and the whole line is passed along so the operation can read its
// other fields. Holder and services default to null, so a test that omits them runs the operation
// unwired.
std::string op(const std::string& ligne, SessionHolder* d = nullptr,
               const api_locale::Services* services = nullptr) {
  return traiter(json::jsonField(ligne, "op"), ligne, api_locale::Contexte{d, services});
}

// Derives an X25519 public key from a secret of 32 equal bytes, so a given seed gives the same key
// at each call. Tests that pin or revoke use different seeds to keep their entries in the shared
// pairing store apart.
std::vector<std::uint8_t> clePublique(std::uint8_t graine) {
  std::uint8_t secret[32];
  std::fill(std::begin(secret), std::end(secret), graine);
  std::vector<std::uint8_t> cle(32);
  crypto::x25519_public(cle.data(), secret);
  return cle;
}

class Operations : public ::testing::Test {
 protected:
  void TearDown() override {
    // The rendezvous outlives a test because it belongs to the process. Closing it under its mutex
    // lets the next test start from the closed state, even when an assertion ended this one early.
    std::lock_guard<std::mutex> l(appairage::muRendezVous());
    appairage::rendezVous().fermer();
  }
};

TEST_F(Operations, StatusWithoutAndWithAHolder) {
  EXPECT_EQ(op("{\"op\":\"status\"}"),
            "{\"ok\":true,\"prise_en_main\":false,\"sessions_ouvertes\":0,\"sessions_fermees\":0,"
            "\"natif_a_jour\":true}\n");
  SessionHolder h;
  // The counters are set by hand and no session is installed, so the reply must copy them from the
  // holder while prise_en_main stays false.
  h.ouvertes = 3;
  h.fermees = 2;
  EXPECT_EQ(op("{\"op\":\"status\"}", &h),
            "{\"ok\":true,\"prise_en_main\":false,\"sessions_ouvertes\":3,\"sessions_fermees\":2,"
            "\"natif_a_jour\":true}\n");
}

TEST_F(Operations, TextsKeepWhatIsAcceptableAndAnnouncementsAreChecked) {
  // Snapshot of the texts in force, needed because a refused or absent field must leave its text
  // exactly as it was, whatever that was.
  const textes::Textes avant = textes::copie();
  // One good text travels with two bad ones: ouvrir has 121 characters, one over the limit of 120,
  // and infobulle is a control character. The reply is still ok, since each field is judged alone
  // and a refusal is silent. masque_1 is not sent at all.
  EXPECT_EQ(op("{\"op\":\"textes_du_poste\",\"masque_2\":\"Session \\u00e0 distance\",\"ouvrir\":\"" +
               std::string(121, 'o') + "\",\"infobulle\":\"\\u0007\"}"),
            "{\"ok\":true}\n");
  const textes::Textes apres = textes::copie();
  EXPECT_EQ(apres.masque_2, u"Session \u00e0 distance");
  EXPECT_EQ(apres.ouvrir, avant.ouvrir);
  EXPECT_EQ(apres.infobulle, avant.infobulle);
  EXPECT_EQ(apres.masque_1, avant.masque_1);

  std::string accents;
  // Each pass adds one accented letter of two UTF-8 bytes, giving 240 bytes but 120 UTF-16 units.
  // It is accepted, and adding a single "e" makes 121 units and is refused, so the limit counts
  // units and not bytes.
  for (int i = 0; i < 120; ++i) accents += "\xC3\xA9";
  const struct {
    std::string texte;
    bool pris;
  } annonces[] = {{"Mise \\u00e0 jour", true},  {accents, true},
                  {accents + "e", false},       {"ligne\\nsuivante", false},
                  {"", false},                  {"\xC3", false},
                  {"\\u0085", false}};
  // Unlike the texts above, a refused announcement is reported. The refused cases are 121 units,
  // an escaped line feed, an empty text, a UTF-8 sequence cut after its first byte, and the
  // control character U+0085.
  for (const auto& a : annonces)
    EXPECT_EQ(op("{\"op\":\"annonce_du_poste\",\"texte\":\"" + a.texte + "\"}"),
              a.pris ? "{\"ok\":true}\n" : "{\"ok\":false,\"error\":\"texte_refuse\"}\n")
        << a.texte;
}

TEST_F(Operations, PairedDevicesAndRevocationEndTheirSessionAndCountIt) {
  const auto cle = clePublique(9);
  // The label mixes accents and quotes to check the listing's escaping: quotes come back with a
  // backslash, accented letters as their raw UTF-8 bytes.
  ASSERT_TRUE(agent::pairingStore().epingler(cle, "T\xC3\xA9l\xC3\xA9phone \"bureau\""));
  const std::string f = pairing::fingerprint(cle);
  const std::string liste = op("{\"op\":\"paired_devices\"}");
  // Searched for rather than compared whole, because the store may list other devices and
  // paired_at changes from run to run.
  EXPECT_NE(liste.find("{\"fingerprint\":\"" + f + "\",\"public_key\":\"" + texte::toHex(cle) +
                       "\",\"label\":\"T\xC3\xA9l\xC3\xA9phone \\\"bureau\\\"\",\"paired_at\":"),
            std::string::npos)
      << liste;
  EXPECT_EQ(liste.rfind("{\"ok\":true,\"devices\":[{", 0), 0u);

  test::HorlogeManuelle horloge;
  auto ev = std::make_shared<test::Evenements>();
  SessionHolder h(&horloge);
  // The holder's pairing check is replaced by one that accepts any fingerprint.
  h.estAppaire = [](const std::string&) { return true; };
  h.replace(std::make_unique<StreamSession>(0x61, "10.1.1.1", 48200, 48201,
                                            std::vector<DisplayInfo>{}, nullptr,
                                            test::entourageEnregistre(ev, &horloge)));
  // Arming ties the current session to fingerprint f. The revocation below needs that link to find
  // the session it must cut.
  ASSERT_TRUE(h.armerLaCourante(f, StreamSession::Cles{}));
  // Neither an empty nor another fingerprint cuts the session.
  EXPECT_EQ(op("{\"op\":\"revoke_device\",\"fingerprint\":\"\"}", &h), "{\"ok\":false}\n");
  EXPECT_EQ(op("{\"op\":\"revoke_device\",\"fingerprint\":\"0000-0000-0000-0000\"}", &h),
            "{\"ok\":false}\n");
  EXPECT_NE(h.courante, nullptr);
  test::JournalDepuis journal;
  EXPECT_EQ(op("{\"op\":\"revoke_device\",\"fingerprint\":\"" + f + "\"}", &h), "{\"ok\":true}\n");
  // Revoking has to do three things together: take the session out of the holder, count it as
  // closed so that opened and closed are both 1, and drop the key from the store.
  EXPECT_EQ(h.courante, nullptr);
  EXPECT_EQ(h.ouvertes.load(), 1);
  EXPECT_EQ(h.fermees.load(), 1);  // counted, so status never shows a phantom session
  EXPECT_TRUE(journal.contient("session coupee : telephone retire\r\n"));
  EXPECT_TRUE(journal.contient("pairing: device revoked\r\n"));
  EXPECT_FALSE(agent::pairingStore().is_paired(cle));
}

// A removal that cannot be saved stands for this run only: the phone is
// refused now and is back at the next start, and the answer says so.
TEST_F(Operations, ARevocationThatCannotBeSavedIsNotReportedAsDone) {
  const auto cle = clePublique(13);
  ASSERT_TRUE(agent::pairingStore().epingler(cle, "t"));
  // The pairing file sits in the same directory as the identity file, so its path is built from
  // the identity's.
  const std::filesystem::path fichier =
      std::filesystem::path(agent::Identity::storage_path()).parent_path() / "paired-devices.txt";
  const std::string avant = test::lireFichier(fichier);
  // The rewrite goes through a file of the same name plus ".tmp". A directory placed under that
  // name makes the save fail while the real file stays untouched.
  std::filesystem::path temporaire = fichier;
  temporaire += ".tmp";
  std::filesystem::create_directories(temporaire);  // the rewrite cannot even start
  test::JournalDepuis journal;
  const std::string f = pairing::fingerprint(cle);
  EXPECT_EQ(op("{\"op\":\"revoke_device\",\"fingerprint\":\"" + f + "\"}"),
            "{\"ok\":false,\"error\":\"non_enregistre\"}\n");
  // The obstacle is removed before the checks, so that later saves of the store can succeed again.
  std::filesystem::remove_all(temporaire);
  EXPECT_FALSE(agent::pairingStore().is_paired(cle));
  // Memory and disk now differ on purpose: the key is no longer paired in this process, yet the
  // file still holds the bytes read before the call.
  EXPECT_EQ(test::lireFichier(fichier), avant);
  EXPECT_TRUE(journal.contient("pairing: device revoked until the agent restarts "
                               "(paired-devices.txt not saved)\r\n"));
  // The line ending matters here. With "\r\n" the text matches only the plain success line, not
  // the longer one that begins with the same words.
  EXPECT_FALSE(journal.contient("pairing: device revoked\r\n"));
  // Unknown from now on: the plain refusal.
  EXPECT_EQ(op("{\"op\":\"revoke_device\",\"fingerprint\":\"" + f + "\"}"), "{\"ok\":false}\n");
}

// agent-tasks hands this key to phones: it must be the one stored now, also
// after the identity file was made anew (by another process, say).
TEST_F(Operations, TheIdentityServedFollowsTheStoredFile) {
  // Sends the request anew at each call, so two calls compare two separate replies and would
  // reveal a key kept from the first.
  const auto cle = [] {
    const std::string r = op("{\"op\":\"agent_identity\"}");
    return json::jsonField(r, "public_key");
  };
  const std::string premiere = cle();
  EXPECT_EQ(premiere, texte::toHex(agent::Identity::load_or_create().public_key));
  EXPECT_EQ(cle(), premiere);
  // With the file gone, load_or_create has to make a new key pair. The ASSERT below stops the test
  // if the key did not change, because the last comparison would then prove nothing.
  std::filesystem::remove(std::filesystem::path(agent::Identity::storage_path()));
  const std::string nouvelle = texte::toHex(agent::Identity::load_or_create().public_key);
  ASSERT_NE(nouvelle, premiere);
  EXPECT_EQ(cle(), nouvelle);
  const std::string r = op("{\"op\":\"agent_identity\"}");
  EXPECT_EQ(json::jsonField(r, "fingerprint"),
            pairing::fingerprint(agent::Identity::load_or_create().public_key));
}

TEST_F(Operations, TasksKeyRefusesAnythingButAPairedKey) {
  test::JournalDepuis journal;
  const auto cle = clePublique(11);
  agent::pairingStore().revoke(pairing::fingerprint(cle));  // the store outlives a run under wine
  // Four bad values: a well-formed key that is not paired, 62 digits (31 bytes), 63 digits (an odd
  // count) and text that is not hex. All get the same bare refusal, which does not tell the caller
  // which check failed.
  for (const std::string& app : std::vector<std::string>{texte::toHex(cle), texte::toHex(cle).substr(0, 62),
                                texte::toHex(cle).substr(0, 63), std::string("zz")})
    EXPECT_EQ(op("{\"op\":\"cle_taches\",\"app\":\"" + app + "\"}"), "{\"ok\":false}\n");
  EXPECT_EQ(op("{\"op\":\"cle_taches\"}"), "{\"ok\":false}\n");
  ASSERT_TRUE(agent::pairingStore().epingler(cle, "t"));
  const std::string r = op("{\"op\":\"cle_taches\",\"app\":\"" + texte::toHex(cle) + "\"}");
  // The expected length is the empty reply of 21 characters plus 64 hex digits, so 85. The key
  // itself is not compared.
  EXPECT_EQ(r.size(), std::string("{\"ok\":true,\"cle\":\"\"}\n").size() + 64) << r;
  EXPECT_FALSE(journal.contient("cle_taches"));
}

TEST_F(Operations, WorkstationProofRefusals) {
  api_locale::Services branche;
  // Replaces the pin-file reader with one that returns the first line of the content, so
  // "sha256//cle\n" gives "sha256//cle".
  branche.empreinteDuFichier = [](std::string_view c) { return std::string(c.substr(0, c.find('\n'))); };
  std::filesystem::remove(agent::detail::cheminVoisin("relay-empreinte.conf"));
  // Usage names are case-sensitive, and usage is judged before the pin: no pin file exists yet,
  // but the reason given is "usage" and not "sans_cle".
  EXPECT_EQ(op("{\"op\":\"preuve_du_poste\",\"usage\":\"Annonce\"}", nullptr, &branche),
            "{\"ok\":false,\"motif\":\"usage\"}\n");
  EXPECT_EQ(op("{\"op\":\"preuve_du_poste\",\"usage\":\"annonce\"}", nullptr, &branche),
            "{\"ok\":false,\"motif\":\"sans_cle\"}\n");
  // Not wired to the pin-file reader: no pin can be read.
  EXPECT_EQ(op("{\"op\":\"preuve_du_poste\",\"usage\":\"annonce\"}"),
            "{\"ok\":false,\"motif\":\"erreur\"}\n");
  const auto pin = agent::detail::cheminVoisin("relay-empreinte.conf");
  std::filesystem::create_directories(pin.parent_path());
  test::ecrireFichier(pin, "sha256//cle\n");
  // The pin is now present, so the challenge key is what gets refused: 63 digits cannot make 32
  // bytes.
  EXPECT_EQ(op("{\"op\":\"preuve_du_poste\",\"usage\":\"annonce\",\"cle_defi\":\"" +
                   std::string(63, 'a') + "\"}",
               nullptr, &branche),
            "{\"ok\":false,\"motif\":\"illisible\"}\n");
  const std::string r = op("{\"op\":\"preuve_du_poste\",\"usage\":\"succession\",\"cle_defi\":\"" +
                               texte::toHex(clePublique(3)) + "\"}",
                           nullptr, &branche);
  EXPECT_EQ(r.rfind("{\"ok\":true,\"preuve\":\"", 0), 0u) << r;
  // 21 characters up to the opening quote of the proof, 64 hex digits, then the closing quote, the
  // brace and the line feed: 88 in all.
  EXPECT_EQ(r.size(), 21u + 64 + 3);
  std::filesystem::remove(pin);
}

TEST_F(Operations, RendezvousStatesThroughTheOperations) {
  const std::string ferme = "{\"ok\":true,\"ouvert\":false,\"essais_restants\":0,\"epuise\":false}\n";
  EXPECT_EQ(op("{\"op\":\"pair_etat\"}"), ferme);
  const std::string sid = std::string(32, '1'), ya = texte::toHex(clePublique(5));
  // A well-formed exchange is refused as "ferme" while no rendezvous is open. The same line
  // succeeds further down, once one is.
  EXPECT_EQ(op("{\"op\":\"pair_echange\",\"mode\":\"qr\",\"sid\":\"" + sid + "\",\"ya\":\"" + ya + "\"}"),
            "{\"ok\":false,\"refus\":\"ferme\"}\n");
  const std::string ouvrir = "{\"op\":\"pair_ouvrir\",\"court\":\"00A\",\"nom\":\"PC\"}";
  const std::string premier = op(ouvrir);
  EXPECT_EQ(premier.substr(0, 19), "{\"ok\":true,\"code\":\"") << premier;
  // Opening twice is refused and does not replace the running rendezvous. A fresh code has to be
  // asked for with pair_nouveau_code.
  EXPECT_EQ(op(ouvrir), "{\"ok\":false}\n");
  const std::string second = op("{\"op\":\"pair_nouveau_code\",\"court\":\"00A\"}");
  EXPECT_EQ(second.size(), premier.size());
  EXPECT_NE(second, premier);
  EXPECT_EQ(op("{\"op\":\"pair_etat\"}"),
            "{\"ok\":true,\"ouvert\":true,\"essais_restants\":3,\"epuise\":false}\n");
  // A mode in capitals, a sid of 30 digits instead of 32, and an exchange without ya. The state
  // read afterwards still shows 3 tries, so an unreadable request does not use one up.
  for (const std::string& mauvais :
       {"{\"op\":\"pair_echange\",\"mode\":\"QR\",\"sid\":\"" + sid + "\",\"ya\":\"" + ya + "\"}",
        "{\"op\":\"pair_echange\",\"mode\":\"qr\",\"sid\":\"" + sid.substr(2) + "\",\"ya\":\"" + ya + "\"}",
        "{\"op\":\"pair_echange\",\"mode\":\"code\",\"sid\":\"" + sid + "\"}"})
    EXPECT_EQ(op(mauvais), "{\"ok\":false,\"refus\":\"illisible\"}\n") << mauvais;
  EXPECT_EQ(op("{\"op\":\"pair_etat\"}"),
            "{\"ok\":true,\"ouvert\":true,\"essais_restants\":3,\"epuise\":false}\n");
  const std::string b =
      op("{\"op\":\"pair_echange\",\"mode\":\"qr\",\"sid\":\"" + sid + "\",\"ya\":\"" + ya + "\"}");
  EXPECT_EQ(b.substr(0, 16), "{\"ok\":true,\"b\":\"");
  // Exchanged but never accepted; no sid at all.
  EXPECT_EQ(op("{\"op\":\"pair_epingler\",\"sid\":\"" + sid + "\"}"), "{\"ok\":false}\n");
  EXPECT_EQ(op("{\"op\":\"pair_epingler\"}"), "{\"ok\":false}\n");
  EXPECT_EQ(op("{\"op\":\"pair_acceptation\",\"sid\":\"" + sid + "\",\"a\":\"00\"}"), "{\"ok\":false}\n");
  EXPECT_EQ(op("{\"op\":\"pair_fermer\"}"), "{\"ok\":true}\n");
  // Closing a closed rendezvous succeeds too, so a caller may close without asking for the state
  // first.
  EXPECT_EQ(op("{\"op\":\"pair_fermer\"}"), "{\"ok\":true}\n");
  EXPECT_EQ(op("{\"op\":\"pair_etat\"}"), ferme);
}

TEST_F(Operations, OversizedCardFieldIsAFailureOfTheOpening) {
  test::JournalDepuis journal;
  EXPECT_EQ(op("{\"op\":\"pair_ouvrir\",\"court\":\"1\",\"reseau\":\"" + std::string(65536, 'r') + "\"}"),
            "{\"ok\":false}\n");
  EXPECT_TRUE(journal.contient("appairage: ouverture impossible\r\n"));
  // A failed opening must leave nothing half open: the state is the same as before any opening.
  EXPECT_EQ(op("{\"op\":\"pair_etat\"}"),
            "{\"ok\":true,\"ouvert\":false,\"essais_restants\":0,\"epuise\":false}\n");
}

TEST_F(Operations, SuccessionRefusalsNameTheirCauseAndTheKeysShortly) {
  test::JournalDepuis journal;
  // Forgets a sponsor key that an earlier run may have left in the store.
  agent::pairingStore().revoke(pairing::fingerprint(clePublique(21)));
  const auto par = texte::toHex(clePublique(21));
  const auto cle = texte::toHex(clePublique(22));
  EXPECT_EQ(op("{\"op\":\"pair_succeder\",\"par\":\"pas-hex\",\"cle\":\"" + cle + "\"}"),
            "{\"ok\":false,\"motif\":\"parrain\"}\n");
  // A sponsor that is not hex is written as "?" in the journal, while the new key appears under
  // its short name. The three escaped bytes are a dash in UTF-8.
  EXPECT_TRUE(journal.contient("appairage: succession refusee (parrain) \xE2\x80\x94 " +
                               texte::nomCourtDeCle(cle) + " par ?\r\n"));
  // With the sponsor paired, the request passes the first check and fails on its timestamp. The
  // proof is made up as well, yet "heure" is the cause given, so the time is judged before the
  // proof.
  ASSERT_TRUE(agent::pairingStore().epingler(clePublique(21), "parrain"));
  EXPECT_EQ(op("{\"op\":\"pair_succeder\",\"par\":\"" + par + "\",\"cle\":\"" + cle +
               "\",\"libelle\":\"n\",\"horodatage\":\"1000\",\"alea\":\"" + std::string(32, 'a') +
               "\",\"preuve\":\"" + std::string(64, 'b') + "\"}"),
            "{\"ok\":false,\"motif\":\"heure\"}\n");
  EXPECT_TRUE(journal.contient("appairage: succession refusee (heure) \xE2\x80\x94 " +
                               texte::nomCourtDeCle(cle) + " par " + texte::nomCourtDeCle(par)));
}

TEST_F(Operations, UnknownNamesGetTheDefaultReply) {
  // Names must match exactly: the empty name, a capital, a trailing space and a mere prefix of
  // real names all get the default reply.
  for (const char* nom : {"", "Status", "status ", "pair", "presse_papier"})
    EXPECT_EQ(traiter(nom, "{}", {}), api_locale::kReponseParDefaut) << nom;
  // Adding or removing an operation changes this count, so the number has to be updated along with
  // the catalogue.
  EXPECT_EQ(api_locale::catalogue().size(), 18u);
  // Only the first 29 characters are compared, because the clipboard number that follows varies.
  EXPECT_EQ(op("{\"op\":\"presse_papier_session\"}").substr(0, 29), "{\"ok\":true,\"en_session\":false");
}

}  // namespace
