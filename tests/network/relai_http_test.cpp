// httpPostJson and the TLS session against the test relay over loopback;
// also run by the Windows build under wine against the native relay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/journal_agent.h"
#include "network/canal_annuaire.h"
#include "network/directory_client.h"
#include "network/tls_relai.h"
#include "outils_reseau.h"
#include "port/tcp.h"
#include "port/tcp_serveur.h"
#include "relai_test_commun.h"

namespace {

using reseau_test::AvecRelai;

// poster sends one poll with an empty proof, allowing 5 s for each receive and 30 s for the whole
// exchange. Only the token varies, so the tests change the relay's behaviour or the retained key
// and watch what the same request gives.
class HttpRelai : public AvecRelai {
 protected:
  port::DemarrageReseau reseau;
  std::string cle = std::string(64, 'a');
  std::string poster(const std::string& jeton, bool& ok, int& status) {
    return agent::httpPostJson("127.0.0.1", relai.port, "/directory/agent", jeton,
                               agent::canal::corpsReleve(cle, "", "", 25000), ok, 5000, &status, "",
                               30000);
  }
};

// A poll without proof is refused with 403, but the body still reaches the caller, because it
// carries the challenge and the key needed to answer it. A caller must therefore read the body
// even when ok is false.
TEST_F(HttpRelai, PremierContactEtJetonRefuse) {
  // ok starts with the opposite of the expected result, so a call that left it unwritten would be
  // noticed.
  bool ok = true;
  int status = 0;
  const std::string r = poster(relai.jeton, ok, status);
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(agent::canal::champTexte(r, "error"), "preuve_refusee");
  EXPECT_EQ(agent::canal::champTexte(r, "cle_defi").size(), 64u);
  EXPECT_FALSE(agent::canal::champTexte(r, "defi").empty());
  const std::string recu = relai.attendre("/directory/agent", 1);
  EXPECT_NE(recu.find("\"X-Control-Token\": \"" + relai.jeton + "\""), std::string::npos);
  EXPECT_NE(recu.find("\"Host\": \"127.0.0.1\""), std::string::npos);
  EXPECT_NE(recu.find("\"Connection\": \"close\""), std::string::npos);

  // An unknown token gets the same 403 status with another error text, so the status alone cannot
  // tell the two refusals apart.
  EXPECT_EQ(agent::canal::champTexte(poster("mauvais", ok, status), "error"), "jeton_refuse");
  EXPECT_EQ(status, 403);
}

// Any 2xx status sets ok, and a 204 has no body. An empty result is thus not a failure in itself:
// ok and status have to be read with it.
TEST_F(HttpRelai, ReponseSansCorpsEt204) {
  relai.commande("{\"op\":\"status\",\"path\":\"/directory/agent\",\"status\":204,\"body\":\"\"}");
  bool ok = false;
  int status = 0;
  EXPECT_EQ(poster(relai.jeton, ok, status), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(status, 204);
}

// The relay offers 3 MiB and the client stops reading at its limit. A reply cut this way still
// counts as a success, with ok true and status 200.
TEST_F(HttpRelai, ReponseCoupeeJusteAuDelaDe1Mio) {
  const std::string gros(3 * 1024 * 1024, 'x');
  relai.commande("{\"op\":\"status\",\"path\":\"/directory/agent\",\"status\":200,\"body\":\"" + gros + "\"}", 20000);
  bool ok = false;
  int status = 0;
  const std::string corps = poster(relai.jeton, ok, status);
  EXPECT_TRUE(ok);
  EXPECT_EQ(status, 200);
  // The limit can be passed by less than one read chunk, since the size is compared with it
  // between reads.
  EXPECT_LT(corps.size(), agent::kReponseMax + agent::kMorceauLecture);
  EXPECT_GT(corps.size(), agent::kReponseMax - 1024);
}

// The retained key is checked once the handshake has shown the relay's key and before any request
// is written. With another key the relay sees a connection but no request; with no key the call
// fails as well, so the token never leaves.
TEST_F(HttpRelai, CleEtrangereOuAbsenteRienNEstEnvoye) {
  const int avant = compte("/directory/agent");
  const int vides = compte("null");
  const std::string autre = "sha256//BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
  // Replaces the retained fingerprint with a well-formed one that is not the relay's.
  test::ecrireFichier(agent::detail::cheminEmpreinte(), "empreinte=" + autre + "\n");
  bool ok = true;
  int status = -1;
  EXPECT_EQ(poster(relai.jeton, ok, status), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, 0);
  // The relay records the empty connection on its own time, so the test waits for the entry before
  // reading the count.
  relai.attendre("null", vides + 1);
  EXPECT_EQ(compte("null"), vides + 1);  // a connection that carried no request
  EXPECT_EQ(compte("/directory/agent"), avant);
  const std::string journal = test::lireFichier(cheminJournalAgent());
  EXPECT_NE(journal.find("relai : cle presentee " + relai.pin + ", retenue " + autre +
                         " — rien n'est envoye (serveur reinstalle, ou un tiers s'interpose sur le "
                         "reseau du PC)."),
            std::string::npos);

  // A missing file is no permission to accept the first key seen: the call ends with status 0 and
  // a log line of its own.
  std::filesystem::remove(agent::detail::cheminEmpreinte());
  EXPECT_EQ(poster(relai.jeton, ok, status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(compte("/directory/agent"), avant);
  EXPECT_NE(test::lireFichier(cheminJournalAgent()).find("relai : aucune cle du serveur retenue — rien n'est envoye."),
            std::string::npos);
}

// The two halves of an exchange that a slow peer could stretch for ever,
// one byte per receive time-out: each ends at the exchange's deadline. The
// per-receive time-out (2 s) is never reached; without the deadline each
// would last well over 10 s.
constexpr std::uint32_t kParReception = 2000;
constexpr std::uint32_t kEchange = 1500;

// The relay sends its reply one piece every 100 ms, so no single receive comes near its 2 s limit.
// Only the 1500 ms set for the whole exchange can end it.
TEST_F(HttpRelai, UneReponseAuCompteGouttesSArreteALEcheance) {
  // Asserted because a relay still in normal mode would answer at once, and the times below would
  // measure nothing.
  ASSERT_EQ(relai.commande(R"({"op":"mode","mode":"trickle","trickle_ms":100})"), R"({"ok": true})");
  bool ok = true;
  int status = -1;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string r = agent::httpPostJson(
      "127.0.0.1", relai.port, "/directory/agent", relai.jeton,
      agent::canal::corpsReleve(cle, "", "", 25000), ok, kParReception, &status, "", kEchange);
  const auto duree = std::chrono::steady_clock::now() - t0;
  relai.commande(R"({"op":"mode","mode":"normal"})");
  EXPECT_EQ(r, "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, 0);  // a cut reply reads as no reply at all
  // The lower bound shows that the deadline ended the exchange and not an earlier error. The 4 s
  // above it leave room for a slow machine.
  EXPECT_GE(duree, std::chrono::milliseconds(kEchange - 50));
  EXPECT_LT(duree, std::chrono::milliseconds(kEchange + 4000));
  EXPECT_NE(test::lireFichier(cheminJournalAgent())
                .find("relai : echange /directory/agent abandonne apres 1500 ms"),
            std::string::npos);
}

// The same deadline has to cover the TLS handshake, which runs before any HTTP byte is exchanged.
TEST_F(HttpRelai, UnePoigneeDeMainAuCompteGouttesSArreteALEcheance) {
  // A peer on the relay's address that answers the TLS hello with a record
  // header and then one byte every 50 ms, before any key could be checked.
  int erreur = 0;
  // Port 0 lets the system choose a free port, which is read back just after for the client to
  // use.
  port::SocketTcp ecoute = port::ecouter(0x7F000001u, 0, erreur);
  ASSERT_TRUE(ecoute.valide()) << erreur;
  const std::uint16_t portTrou = port::portLocal(ecoute);
  // Atomic because the trickling thread writes it and the test thread reads it.
  std::atomic<int> donnes{0};
  // Nothing between here and the join may leave the test early: a std::thread destroyed while
  // still joinable ends the whole program. The checks in that stretch are therefore left until
  // after the join.
  std::thread goutte([&] {
    port::Pair pair;
    port::SocketTcp c = port::accepter(ecoute, pair);
    if (!c.valide()) return;
    // A TLS handshake record header announcing 0x4000, or 16384, bytes. At most 400 follow, so the
    // record is never complete and the client keeps waiting for the rest.
    const std::uint8_t entete[5] = {0x16, 0x03, 0x03, 0x40, 0x00};
    std::size_t n = 0;
    if (port::envoyerTout(c, entete, sizeof entete, 1000, n) != port::Envoi::kComplet) return;
    // 400 bytes at most: 20 s of trickle when nothing cuts it.
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::uint8_t o = 0x42;
      // Once the client has closed its end, a send soon fails and the thread stops without
      // finishing its 400 rounds.
      if (port::envoyerTout(c, &o, 1, 1000, n) != port::Envoi::kComplet) return;
      ++donnes;
    }
  });
  bool ok = true;
  int status = -1;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string r =
      agent::httpPostJson("127.0.0.1", portTrou, "/directory/agent", relai.jeton, "{}", ok,
                          kParReception, &status, "", kEchange);
  const auto duree = std::chrono::steady_clock::now() - t0;
  // The thread uses the listening socket and the counter by reference, so it must be over before
  // they are destroyed, and before the count is judged.
  goutte.join();
  EXPECT_EQ(r, "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, 0);
  EXPECT_GE(duree, std::chrono::milliseconds(kEchange - 50));
  EXPECT_LT(duree, std::chrono::milliseconds(kEchange + 4000));
  // At one byte every 50 ms, about 30 go out in 1500 ms, far below the 400 of an uncut trickle.
  EXPECT_LT(donnes.load(), 400);  // the trickle was cut by the PC closing
}

// Runs the session without httpPostJson, once with the relay's key retained and once with another,
// to show what each call returns in the two states.
TEST_F(HttpRelai, SessionTlsDirecte) {
  for (const bool bonne : {true, false}) {
    port::ConnexionTcp tcp;
    ASSERT_TRUE(tcp.connecter("127.0.0.1", relai.port, 5000));
    agent::tls::Canal canal;
    // The channel's functions hold tcp by reference. The connection is declared before the session
    // and so is destroyed after it.
    canal.envoyer = [&](const std::uint8_t* p, std::size_t n) { return tcp.envoyer(p, n); };
    canal.recevoir = [&](std::uint8_t* p, std::size_t n) { return tcp.recevoir(p, n); };
    agent::tls::Session s;
    // The other value keeps the first 51 characters and changes what follows, so a comparison that
    // looked only at the beginning would let it through.
    const std::string retenue = bonne ? relai.pin : relai.pin.substr(0, 51) + "x";
    ASSERT_EQ(s.ouvrir(std::move(canal), "127.0.0.1", retenue),
              bonne ? agent::tls::Session::ouverte : agent::tls::Session::autreCle);
    // The key presented by the server is available after a refusal too, which is what lets the log
    // name both keys.
    EXPECT_EQ(s.empreinteVue(), relai.pin);
    const std::string req = agent::http::requete("127.0.0.1", "/ailleurs", relai.jeton, "{}", "");
    // On a session refused for its key the write returns false, so the request with its token is
    // not sent.
    EXPECT_EQ(s.ecrireTout(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()), bonne);
    std::uint8_t b[4096];
    std::string rep;
    // Reads until 0 or a negative value. With the other key the first read already returns -1 and
    // rep stays empty.
    for (std::int32_t n; (n = s.lire(b, sizeof b)) > 0;) rep.append(reinterpret_cast<char*>(b), static_cast<std::size_t>(n));
    if (bonne) {
      // The path does not exist on the relay, so a 404 proves that the request arrived and the
      // answer came back through the session.
      EXPECT_EQ(rep.rfind("HTTP/1.1 404", 0), 0u) << rep;
    } else {
      EXPECT_EQ(s.lire(b, sizeof b), -1);
    }
    s.fermer();
  }
}

// One client serves all the polls of a test, so the challenge received in one reply can be
// answered in the next poll.
class AnnuaireRelai : public AvecRelai {
 protected:
  port::DemarrageReseau reseau;
  agent::DirectoryClient client;
  agent::Identity id = agent::Identity::load_or_create();
};

// Two requests are queued before the first poll, and each poll serves one: the candidates first,
// then the command. Both replies are read back from the relay's own record, so what is checked is
// what it received.
TEST_F(AnnuaireRelai, PremierContactPreuveEtDemandesDesNatures3Et4) {
  // Counts are compared with this starting value instead of with fixed numbers.
  const int preuves = preuvesBonnes();
  const std::string lignes = "host 1 10.1.2.3 40000\nsrflx 1 198.51.100.7 41000";
  relai.livrer(3, agent::base64Encode(reinterpret_cast<const std::uint8_t*>(lignes.data()), lignes.size()));
  const std::string cmd = "{\"cmd\":\"probe\"}";
  relai.livrer(4, agent::base64Encode(reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size()));

  std::vector<ice::Candidate> distants;
  client.onRemoteCandidates = [&](const std::vector<ice::Candidate>& l) { distants = l; };
  // What this returns becomes the reply to the phone's candidates. Its preference of 60000 does
  // not appear in the line expected below.
  client.localCandidates = [] {
    return std::vector<ice::Candidate>{{ice::CandidateType::host, "192.168.7.7", 48101, 1, 60000}};
  };
  std::string commande;
  client.onRelayCommand = [&](const std::string& t) {
    commande = t;
    return std::string("{\"ok\":true,\"pong\":1}\n");
  };
  const agent::RelayConfig config = agent::loadRelayConfig();
  ASSERT_TRUE(config.utilisable());
  EXPECT_TRUE(client.releverUneFois(config, id));
  EXPECT_TRUE(client.proven);
  EXPECT_EQ(distants.size(), 2u);
  EXPECT_EQ(preuvesBonnes(), preuves + 1);  // the relay's own check of the proof
  const std::string reponse = relai.attendre("/directory/pair/reply", 1);
  EXPECT_NE(reponse.find("\"status\": 200"), std::string::npos) << reponse;  // ticket accepted
  const std::string attendu = "host 1 192.168.7.7 48101";
  // The reply carries the candidate line as the hex of its bytes, so the expected text is encoded
  // the same way.
  EXPECT_NE(reponse.find("\"payload_hex\": \"" + agent::enHex(std::vector<std::uint8_t>(attendu.begin(), attendu.end())) + "\""),
            std::string::npos);

  // The second poll adds a single good proof and takes the command left in the queue.
  EXPECT_TRUE(client.releverUneFois(config, id));
  EXPECT_EQ(commande, cmd);
  EXPECT_EQ(preuvesBonnes(), preuves + 2);  // the challenge of the last reply served
  const std::string rep4 = relai.attendre("/directory/commande/reponse", 1);
  const std::string texte = "{\"ok\":true,\"pong\":1}\n";
  EXPECT_NE(rep4.find("\"status\": 200"), std::string::npos) << rep4;
  // The callback's text is sent back whole, including its final line feed.
  EXPECT_NE(rep4.find(agent::enHex(std::vector<std::uint8_t>(texte.begin(), texte.end()))), std::string::npos);
}

// The relay refuses every proof. The client sends one request, tries once more with the challenge
// it was given, then gives up: two requests in all, so a lasting refusal cannot turn into an
// endless loop.
TEST_F(AnnuaireRelai, UnSeulNouvelEssaiApresPreuveRefusee) {
  relai.commande("{\"op\":\"mode\",\"mode\":\"refuse-proof\"}");
  const int avant = compte("/directory/agent");
  EXPECT_FALSE(client.releverUneFois(agent::loadRelayConfig(), id));
  EXPECT_EQ(compte("/directory/agent"), avant + 2);
  // proven stays false, since no proof was accepted.
  EXPECT_FALSE(client.proven);
}

}  // namespace
