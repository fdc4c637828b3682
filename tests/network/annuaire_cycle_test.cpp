// One announcement cycle against a scripted relay: challenges and proofs,
// tickets, the relay's requests and where their answers go.
#include <gtest/gtest.h>

#include "network/canal_annuaire.h"
#include "network/codecs.h"
#include "network/directory_client.h"
#include "outils_reseau.h"
#include "trust/identity.h"
#include "port/primitives.h"

namespace {

using reseau_test::RelaiScripte;
using reseau_test::Reponse;

// Runs single announcement cycles of DirectoryClient against a scripted relay. A test fills
// relai.reponses in the order the replies are to be served, calls cycle(), then checks the posts
// kept in relai.appels, the callbacks and the log. The client lives as long as the fixture, so its
// proofState and its proven flag carry over from one cycle to the next within a test. The two
// tests without the fixture fix the exact JSON bodies and the rules by which a reply changes
// EtatPreuve, which the cycle tests build on.
agent::Identity identiteDeTest() {
  agent::Identity id;
  // A constant secret keeps the identity the same in each test; the public key is derived from it
  // so that the two halves match.
  id.secret.assign(32, 0x41);
  id.public_key.resize(32);
  crypto::x25519_public(id.public_key.data(), id.secret.data());
  return id;
}

// Gives the public half of a new key pair as 64 hex characters. The secret is dropped, so a test
// cannot check a proof from the relay's side and recomputes it with agent::prouver instead.
std::string cleDefi() {
  std::uint8_t s[32], p[32];
  crypto::x25519_generate_secret(s);
  crypto::x25519_public(p, s);
  return agent::enHex(std::vector<std::uint8_t>(p, p + 32));
}

std::string b64(const std::string& s) {
  return agent::base64Encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct Cycle : ::testing::Test {
  RelaiScripte relai;
  agent::DirectoryClient client;
  agent::Identity id = identiteDeTest();
  agent::RelayConfig config;
  void SetUp() override {
    // Must be set before the first cycle, because it routes the client's posts to the script.
    client.poste = relai.poste();
    config.host = "relai";
    config.token = "jeton";
    config.port = 48103;
  }
  bool cycle() { return client.releverUneFois(config, id); }
};

TEST(CorpsAnnuaire, FormesExactes) {
  EXPECT_EQ(agent::canal::corpsReleve("ab", "", "", 25000),
            "{\"cle\":\"ab\",\"defi\":\"\",\"preuve\":\"\",\"attente_ms\":25000}");
  EXPECT_EQ(agent::canal::corpsDepart("ab", "d\"x", "p"),
            "{\"cle\":\"ab\",\"defi\":\"d\\\"x\",\"preuve\":\"p\",\"depart\":true}");
  EXPECT_EQ(agent::canal::corpsReponse("QUJD"), "{\"payload\":\"QUJD\"}");
  // The reader does not undo escapes: it ends at the first quote, even an escaped one, and keeps
  // the backslash before it.
  EXPECT_EQ(agent::canal::champTexte("{\"a\":\"x\\\"y\"}", "a"), "x\\");  // cut at the escaped quote
  EXPECT_EQ(agent::canal::champTexte("{\"a\": 12}", "a"), "");
}

TEST(ApresAnnonce, ReglesDuDefiEtDuTicket) {
  agent::canal::EtatPreuve e;
  // True asks the caller to announce again at once. It takes a 403 whose error is preuve_refusee
  // and which brings both defi and cle_defi; both are then stored for the next proof.
  EXPECT_TRUE(agent::canal::apresAnnonce(e, 403, "{\"error\":\"preuve_refusee\",\"defi\":\"d1\",\"cle_defi\":\"k1\"}", false));
  EXPECT_EQ(e.defi, "d1");
  EXPECT_EQ(e.cle_defi, "k1");
  EXPECT_FALSE(agent::canal::apresAnnonce(e, 403, "{\"error\":\"preuve_refusee\"}", true));
  // A ticket is taken from a 200 if it is lowercase hex: "ab12" is stored, and "AB12" below leaves
  // it in place.
  EXPECT_FALSE(agent::canal::apresAnnonce(e, 200, "{\"ticket\":\"ab12\",\"defi\":\"d2\"}", false));
  EXPECT_EQ(e.ticket, "ab12");
  EXPECT_EQ(e.defi, "d1");  // one half alone changes nothing
  EXPECT_FALSE(agent::canal::apresAnnonce(e, 200, "{\"ticket\":\"AB12\"}", false));
  EXPECT_EQ(e.ticket, "ab12");
  // A complete challenge is ignored when it comes with another status, or below with another
  // error, so d1 survives both.
  EXPECT_FALSE(agent::canal::apresAnnonce(e, 500, "{\"defi\":\"d3\",\"cle_defi\":\"k3\"}", false));
  EXPECT_EQ(e.defi, "d1");
  EXPECT_FALSE(agent::canal::apresAnnonce(e, 403, "{\"error\":\"jeton_refuse\",\"defi\":\"d3\",\"cle_defi\":\"k3\"}", false));
  EXPECT_EQ(e.defi, "d1");
}

TEST_F(Cycle, PremierContactPuisAnnonceProuvee) {
  reseau_test::Journal journal;
  const std::string k = cleDefi();
  relai.reponses = {{403, "{\"error\":\"preuve_refusee\",\"defi\":\"d1\",\"cle_defi\":\"" + k + "\"}"},
                    {200, "{\"ok\":true,\"ticket\":\"00ff\"}"}};
  EXPECT_TRUE(cycle());
  ASSERT_EQ(relai.appels.size(), 2u);
  const std::string cle = agent::enHex(id.public_key);
  // Nothing is known of the relay yet, so the first post carries an empty challenge and an empty
  // proof. The relay is asked to hold the request for up to 25,000 ms, which has to stay under the
  // 40,000 ms timeout or a held reply would be cut off.
  EXPECT_EQ(relai.appels[0].body, agent::canal::corpsReleve(cle, "", "", 25000));
  EXPECT_EQ(relai.appels[0].path, "/directory/agent");
  EXPECT_EQ(relai.appels[0].timeoutMs, 40000u);
  EXPECT_EQ(relai.appels[0].totalMs, 70000u);
  EXPECT_EQ(relai.appels[0].ticket, "");
  EXPECT_TRUE(relai.appels[0].statusVoulu);
  // Can be recomputed after the cycle because the 200 brought only a ticket: proofState still
  // holds d1 and its key, and prouver gives the same text for the same input.
  const std::string preuve = agent::prouver(id, client.proofState, "annonce", "");
  EXPECT_EQ(preuve.size(), 64u);
  EXPECT_EQ(relai.appels[1].body, agent::canal::corpsReleve(cle, "d1", preuve, 25000));
  EXPECT_EQ(client.proofState.ticket, "00ff");
  EXPECT_TRUE(client.proven);
  EXPECT_NE(journal.nouveau().find("directory: annonce prouvee (premier contact, defi remis)"), std::string::npos);

  // Proven already: nothing more is logged for the next accepted cycle.
  reseau_test::Journal ensuite;
  relai.reponses = {{200, "{\"ok\":true}"}};
  EXPECT_TRUE(cycle());
  EXPECT_EQ(ensuite.nouveau().find("annonce prouvee"), std::string::npos);
}

TEST_F(Cycle, DeuxRefusDePreuveFontDeuxPostsEtFaux) {
  const std::string refus = "{\"error\":\"preuve_refusee\",\"defi\":\"d\",\"cle_defi\":\"" + cleDefi() + "\"}";
  // The 200 is there to stay unserved. A client that tried a third time would receive it and
  // return true.
  relai.reponses = {{403, refus}, {403, refus}, {200, "{}"}};
  EXPECT_FALSE(cycle());
  EXPECT_EQ(relai.appels.size(), 2u);
  EXPECT_FALSE(client.proven);
}

TEST_F(Cycle, JetonRefuseNoteUneFois) {
  reseau_test::Journal journal;
  relai.reponses = {{403, "{\"error\":\"jeton_refuse\"}"}, {403, "{\"error\":\"jeton_refuse\"}"}};
  EXPECT_FALSE(cycle());
  EXPECT_FALSE(cycle());
  // A refused token brings no challenge to answer, so each cycle stops after one post; the line is
  // still logged once over the two.
  EXPECT_EQ(relai.appels.size(), 2u);
  EXPECT_EQ(reseau_test::occurrences(journal.nouveau(), "directory: jeton refuse par le relai (jeton_refuse) - nouvel essai toutes les 20 s, relay.conf surveille"), 1);
}

TEST_F(Cycle, SansReponseNiStatut) {
  // With no reply scripted, the cycle fails after one post and does not retry by itself.
  EXPECT_FALSE(cycle());
  EXPECT_EQ(relai.appels.size(), 1u);
}

TEST_F(Cycle, CommandeDuRelaiSansGestionnaire) {
  // Set by hand because the reply below gives no ticket; the answer to the command has to carry
  // the one already held.
  client.proofState.ticket = "abcd";
  relai.reponses = {{200, "{\"request\":\"" + b64("{\"cmd\":\"probe\"}") + "\",\"kind\":4}"}, {200, "{}"}};
  EXPECT_TRUE(cycle());
  ASSERT_EQ(relai.appels.size(), 2u);
  EXPECT_EQ(relai.appels[1].path, "/directory/commande/reponse");
  // Without a handler the relay still gets an answer, {"ok":false}, and the cycle counts as
  // successful.
  EXPECT_EQ(relai.appels[1].body, agent::canal::corpsReponse(b64("{\"ok\":false}\n")));
  EXPECT_EQ(relai.appels[1].ticket, "abcd");
  // This post is not a held request, so its limits are shorter than the announcement's 40,000 and
  // 70,000 ms.
  EXPECT_EQ(relai.appels[1].timeoutMs, 15000u);
  EXPECT_EQ(relai.appels[1].totalMs, 30000u);
  EXPECT_FALSE(relai.appels[1].statusVoulu);
}

TEST_F(Cycle, CommandeDuRelaiRepondueEtNonRemise) {
  reseau_test::Journal journal;
  std::string recu;
  client.onRelayCommand = [&](const std::string& t) {
    recu = t;
    return std::string("{\"ok\":true}\n");
  };
  // The space before the 4 is accepted. The 500 answers the second post: the lost answer is logged
  // but does not make the cycle fail.
  relai.reponses = {{200, "{\"request\":\"" + b64("{\"cmd\":\"probe\"}") + "\",\"kind\": 4}"}, {500, ""}};
  EXPECT_TRUE(cycle());
  EXPECT_EQ(recu, "{\"cmd\":\"probe\"}");
  ASSERT_EQ(relai.appels.size(), 2u);
  EXPECT_EQ(relai.appels[1].body, agent::canal::corpsReponse(b64("{\"ok\":true}\n")));
  EXPECT_NE(journal.nouveau().find("directory: reponse a une commande du relai non remise"), std::string::npos);
}

TEST_F(Cycle, NaturesInconnuesEtReponsesSansSucces) {
  struct Cas {
    std::string reponse;
    int status;
    std::string ligne;  // expected in the log, "" for none
  } cas[] = {
      {"{\"request\":\"QUJD\",\"kind\":\"3\"}", 200, "directory: demande de nature 0 inconnue, ecartee sans reponse"},
      {"{\"request\":\"QUJD\",\"kind\":7}", 200, "directory: demande de nature 7 inconnue, ecartee sans reponse"},
      {"{\"request\":\"QUJD\"}", 200, "directory: demande de nature 0 inconnue, ecartee sans reponse"},
      {"{\"request\":\"QUJD\",\"kind\":4}", 404, ""},
      {"{\"request\":\"\",\"kind\":2}", 200, ""},
  };
  for (const Cas& c : cas) {
    // The relay and the client are shared by the rows, so the recorded posts are cleared for the
    // count of one to hold.
    relai.appels.clear();
    relai.reponses = {{c.status, c.reponse}};
    reseau_test::Journal journal;
    client.onRelayCommand = [](const std::string&) -> std::string {
      ADD_FAILURE() << "no command expected";
      return {};
    };
    cycle();
    EXPECT_EQ(relai.appels.size(), 1u) << c.reponse;
    if (!c.ligne.empty()) {
      EXPECT_NE(journal.nouveau().find(c.ligne), std::string::npos) << c.reponse;
    }
  }
}

TEST_F(Cycle, CandidatsDuTelephoneEtReponseDuPoste) {
  reseau_test::Journal journal;
  std::vector<ice::Candidate> recus;
  client.onRemoteCandidates = [&](const std::vector<ice::Candidate>& l) { recus = l; };
  client.localCandidates = [] {
    return std::vector<ice::Candidate>{{ice::CandidateType::host, "192.168.1.5", 48101, 1, 60000},
                                       {ice::CandidateType::srflx, "203.0.113.9", 5000, 1, 0}};
  };
  client.proofState.ticket = "77";
  // The middle line is not a candidate and is skipped without losing the one after it, so two of
  // the three lines are delivered.
  relai.reponses = {{200, "{\"request\":\"" + b64("host 1 10.0.0.2 40000\nfoo\r\nsrflx 1 198.51.100.1 9\n") +
                              "\",\"kind\":3}"},
                    {200, "{}"}};
  EXPECT_TRUE(cycle());
  ASSERT_EQ(recus.size(), 2u);
  EXPECT_EQ(recus[1].to_string(), "srflx 1 198.51.100.1 9");
  ASSERT_EQ(relai.appels.size(), 2u);
  EXPECT_EQ(relai.appels[1].path, "/directory/pair/reply");
  EXPECT_EQ(relai.appels[1].ticket, "77");
  EXPECT_EQ(relai.appels[1].body, agent::canal::corpsReponse(b64("host 1 192.168.1.5 48101\nsrflx 1 203.0.113.9 5000")));
  const std::string j = journal.nouveau();
  EXPECT_NE(j.find("ice: 2 remote candidate(s) received"), std::string::npos);
  EXPECT_NE(j.find("ice: 2 candidat(s) local(aux) publie(s)"), std::string::npos);
  EXPECT_NE(j.find("directory: candidates reply delivered"), std::string::npos);
}

TEST_F(Cycle, UneDemandeDeDixMilleLignesNeLivreQueLaLimite) {
  reseau_test::Journal journal;
  std::vector<ice::Candidate> recus;
  int appels = 0;
  client.onRemoteCandidates = [&](const std::vector<ice::Candidate>& l) {
    ++appels;
    recus = l;
  };
  // Every line valid: repeats, multicast and distinct private addresses.
  std::string lignes;
  // The ranks split into 3334, 3333 and 3333. The first group keeps one line and has 3333 repeats;
  // the second is multicast, all unusable. The third gives 3333 distinct addresses, since i / 256
  // stays below 40: seven fill the remaining places up to 8, and 3333 - 7 = 3326 are over the
  // limit.
  for (int i = 0; i < 10000; ++i) {
    if (i % 3 == 0) lignes += "host 1 10.0.0.2 40000\n";
    else if (i % 3 == 1) lignes += "host 1 239.1.2." + std::to_string(i % 200) + " 40000\n";
    else lignes += "host 1 10.1." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + " 40000\n";
  }
  relai.reponses = {{200, "{\"request\":\"" + b64(lignes) + "\",\"kind\":3}"}};
  EXPECT_TRUE(cycle());
  ASSERT_EQ(appels, 1);
  ASSERT_EQ(recus.size(), ice::kMaxCandidats);
  // Candidates are kept in the order they arrive, so the very first line holds the first place.
  EXPECT_EQ(recus[0].to_string(), "host 1 10.0.0.2 40000");
  for (const ice::Candidate& c : recus) EXPECT_EQ(c.address.rfind("239.", 0), std::string::npos);
  const std::string j = journal.nouveau();
  EXPECT_EQ(reseau_test::occurrences(j, "ice: 8 remote candidate(s) received"), 1);
  EXPECT_EQ(reseau_test::occurrences(j, "ice: candidats de l'app ecartes : 3333 en double, 3333 "
                                        "inutilisable(s), 3326 au-dela des 8 retenus"),
            1);
}

TEST_F(Cycle, SansCandidatLocalRienNEstPoste) {
  reseau_test::Journal journal;
  // The check inside the callback proves nothing if it is never called, hence the flag. An
  // unreadable request still reaches the callback, with an empty list.
  bool appele = false;
  client.onRemoteCandidates = [&](const std::vector<ice::Candidate>& l) {
    appele = true;
    EXPECT_TRUE(l.empty());
  };
  relai.reponses = {{200, "{\"request\":\"" + b64("nonsense") + "\",\"kind\":3}"}};
  EXPECT_TRUE(cycle());
  EXPECT_TRUE(appele);
  // No localCandidates is set, so there is nothing to answer with and the announcement stays the
  // only post.
  EXPECT_EQ(relai.appels.size(), 1u);
  EXPECT_NE(journal.nouveau().find("directory: candidates request refused"), std::string::npos);
}

}  // namespace
