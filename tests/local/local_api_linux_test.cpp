// The local API server on real loopback sockets, with a Python client
// (tools/client_api_locale.py) and the real caller check over /proc.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <new>
#include <thread>
#include <vector>

#include "agent/appelant_local.h"
#include "agent/relay_config.h"
#include "fake_session_entourage.h"
#include "ligne_boucle.h"
#include "serveur_api.h"
#include "support.h"
#include "trust/pairing_store.h"
#include "port/primitives.h"
#include "trust_python.h"

namespace {

using std::chrono::milliseconds;

// The account in the form the caller check gives to a Linux user: the uid follows a fixed prefix,
// so uid 0 gives S-1-22-1-0. Registering it makes clients started by this test the admitted
// caller.
std::string monCompte() { return "S-1-22-1-" + std::to_string(geteuid()); }

// What the Python client printed: its first line lists the keys of the reply in order, separated
// by commas, and the rest is the reply as received.
struct Reponse {
  std::string cles;  // "-" when not one JSON object on one line
  std::string brut;
};

// Quotes a text for the shell. Inside single quotes only the single quote is special, so it closes
// the quoting, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string guillemets(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'') r += "'\\''";
    else r += c;
  }
  return r + "'";
}

// Runs one client to its end and returns what it printed. The prefix goes in front of the command,
// which lets a test start the same client under another uid or in another session.
Reponse client(std::uint16_t port, const std::string& mode, const std::string& ligne = "",
               const std::string& prefixe = "") {
  const std::string cmd = prefixe + "/usr/bin/python3 " + test::outil("client_api_locale.py") +
                          " " + std::to_string(port) + " " + mode + " " + guillemets(ligne);
  FILE* f = popen(cmd.c_str(), "r");
  std::string sortie;
  if (f) {
    char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) sortie.append(b, n);
    pclose(f);
  }
  Reponse r;
  const auto nl = sortie.find('\n');
  // No line at all means the client failed before reporting; "?" then matches none of the expected
  // key lists and the raw output is kept for the message.
  if (nl == std::string::npos) return {"?", sortie};
  r.cles = sortie.substr(0, nl);
  // Only the first line feed is removed, so the reply keeps its own and the tests can compare
  // whole lines.
  r.brut = sortie.substr(nl + 1);
  return r;
}

class ApiLocale : public ::testing::Test {
 protected:
  // A member of the fixture, so the account is registered before the test body starts any server.
  test::VariableEnvironnement compte{"ORVANE_COMPTE_DU_SERVICE", monCompte()};
};

const std::string kRefus = "{\"ok\":false,\"error\":\"appelant_inconnu\"}\n";
const std::string kInconnue = "{\"ok\":false,\"error\":\"unknown_op\"}\n";

// The operations are sent without their other fields, so many may fail; even then the reply must
// be one JSON object whose first key is "ok". The catalogue drives the loop, so an operation added
// there is covered at once.
TEST_F(ApiLocale, EveryOperationAnswersOneJsonLineWithOkFirst) {
  test::ServeurApiEnFond s;
  ASSERT_TRUE(s.pret());
  for (std::string_view op : api_locale::catalogue()) {
    const Reponse r = client(s.port(), "une", "{\"op\":\"" + std::string(op) + "\"}");
    EXPECT_EQ(r.cles.substr(0, 2), "ok") << op << ": " << r.brut;
  }
  EXPECT_EQ(client(s.port(), "une", "{\"op\":\"status\"}").brut,
            "{\"ok\":true,\"prise_en_main\":false,\"sessions_ouvertes\":0,\"sessions_fermees\":0,"
            "\"natif_a_jour\":true}\n");
  // An operation must match exactly, including case and trailing spaces. A missing field, an empty
  // line and text that is not JSON all end in the same reply as an unknown name.
  for (const char* ligne : {"{\"op\":\"Status\"}", "{\"op\":\"\"}", "{}", "", "pas du json",
                            "{\"opx\":\"status\"}", "{\"op\":\"status \"}"})
    EXPECT_EQ(client(s.port(), "une", ligne).brut, kInconnue) << ligne;
}

// The refusal uses the same text as for an unknown caller. The identity operation is the
// exception: sent in the same mode as the refused status request, it is answered in full.
TEST_F(ApiLocale, MoreThanOneLineOrAHalfCloseIsRefusedButIdentityStillAnswers) {
  test::ServeurApiEnFond s;
  ASSERT_TRUE(s.pret());
  EXPECT_EQ(client(s.port(), "demi", "{\"op\":\"status\"}").brut, kRefus);
  EXPECT_EQ(client(s.port(), "encore", "{\"op\":\"pair_etat\"}").brut, kRefus);
  const Reponse id = client(s.port(), "demi", "{\"op\":\"agent_identity\"}");
  EXPECT_EQ(id.cles, "ok,fingerprint,public_key") << id.brut;
}

TEST_F(ApiLocale, LongLinesInBlocksAndTheLimitPlusOneDropped) {
  test::ServeurApiEnFond s;
  ASSERT_TRUE(s.pret());
  // The longest line allowed arrives well within the time limit.
  const auto debut = std::chrono::steady_clock::now();
  // 16777216 bytes is the last length served: the line is read in full and only then found to hold
  // no known operation. One byte more and the connection ends without any reply.
  EXPECT_EQ(client(s.port(), "trop", "16777216").brut, kInconnue);
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(5));
  EXPECT_EQ(client(s.port(), "trop", "16777217").brut, "");
}

// The server's limit is 300 ms; the 3 seconds allowed also cover starting Python.
TEST_F(ApiLocale, SilentClientIsDroppedWithoutReply) {
  LocalApiServer::Options o;
  o.lecture.delaiMs = 300;
  test::ServeurApiEnFond s(o);
  ASSERT_TRUE(s.pret());
  const auto debut = std::chrono::steady_clock::now();
  EXPECT_EQ(client(s.port(), "rien").brut, "");
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(3));
}

TEST_F(ApiLocale, AClientThatNeverReadsCannotHoldTheServer) {
  LocalApiServer::Options o;
  o.delaiEnvoiMs = 300;
  test::ServeurApiEnFond s(o);
  ASSERT_TRUE(s.pret());
  test::JournalDepuis journal;
  // Paired phones with long labels of quotes (escaped, so twice as long)
  // make a list of about 6 MB, more than the sockets can hold in transit.
  const std::string libelle(65535, '"');
  // Each secret is filled with a different value, giving 48 distinct public keys and so 48
  // entries. A label of 65535 quotes takes 131070 bytes once escaped, about 6.29 million in all; a
  // list that fitted in the socket buffers would be sent in full and never reach the send limit.
  for (std::uint8_t i = 1; i <= 48; ++i) {
    std::uint8_t secret[32];
    std::fill(std::begin(secret), std::end(secret), i);
    std::vector<std::uint8_t> cle(32);
    crypto::x25519_public(cle.data(), secret);
    ASSERT_TRUE(agent::pairingStore().epingler(cle, libelle));
  }
  const std::string liste = "{\"op\":\"paired_devices\"}";
  // Runs on its own thread because this client stays connected without reading, while the test has
  // to watch the log and make another request.
  auto muet = std::async(std::launch::async, [&] { return client(s.port(), "muet", liste); });
  // Waits up to 3 seconds, in steps of 50 ms, for a limit set at 300 ms.
  for (int i = 0; i < 60 && !journal.contient("local API: reponse abandonnee"); ++i)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(journal.contient("local API: reponse abandonnee apres 300 ms"));
  // Served while the silent client is still connected.
  EXPECT_EQ(client(s.port(), "une", "{\"op\":\"pair_fermer\"}").brut, "{\"ok\":true}\n");
  // A zero wait that times out shows that the silent client was still running when the other
  // request was answered. Without it, the test could pass merely because that client had already
  // left.
  EXPECT_EQ(muet.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  muet.get();
}

// The two operations have different keys, so a reply sent to the wrong client would be noticed.
TEST_F(ApiLocale, TwoClientsAtOnceAreBothServed) {
  test::ServeurApiEnFond s;
  ASSERT_TRUE(s.pret());
  auto a = std::async(std::launch::async, [&] { return client(s.port(), "une", "{\"op\":\"pair_etat\"}"); });
  auto b = std::async(std::launch::async, [&] { return client(s.port(), "une", "{\"op\":\"status\"}"); });
  EXPECT_EQ(a.get().cles, "ok,ouvert,essais_restants,epuise");
  EXPECT_EQ(b.get().cles, "ok,prise_en_main,sessions_ouvertes,sessions_fermees,natif_a_jour");
}

// True when the server ended the connection (end of stream or reset)
// within `attenteMs`, having sent nothing on it.
bool fermeeSansReponse(const port::SocketTcp& c, int attenteMs) {
  // An ended connection also counts as readable, so the wait alone does not tell; receiving 0 or
  // an error does. Any byte received means that the server replied, and gives false. With a wait
  // of 0 only the present state is looked at.
  if (port::attendreLisible(c, attenteMs) != 1) return false;
  std::uint8_t b[64];
  return port::recevoir(c, b, sizeof b) <= 0;
}

// One byte to each connection every `pasMs` until the object goes.
class Goutte {
 public:
  // Keeps a reference to the vector and walks it from another thread: the vector must outlive this
  // object and must not grow or shrink meanwhile.
  Goutte(std::vector<port::SocketTcp>& connexions, int pasMs)
      : fil_([&connexions, pasMs, this] {
          while (!fin_.load()) {
            for (auto& c : connexions) {
              std::size_t n = 0;
              const std::uint8_t a = 'a';
              port::envoyerTout(c, &a, 1, 0, n);  // a dropped one just fails
            }
            std::this_thread::sleep_for(milliseconds(pasMs));
          }
        }) {}
  // Joining here guarantees that no send is under way once the object is gone, so the sockets can
  // then be destroyed.
  ~Goutte() {
    fin_.store(true);
    fil_.join();
  }

 private:
  // Declared before the thread because members are built in that order: the thread reads this flag
  // as soon as it starts.
  std::atomic<bool> fin_{false};
  std::thread fil_;
};

// Six stalled lines compete for four places, then a normal caller arrives. It must be served
// quickly, by dropping the oldest lines and not by waiting for them.
TEST_F(ApiLocale, StalledConnectionsNeitherHoldANormalCallerNorOutnumberThePlaces) {
  LocalApiServer::Options o;
  o.lecture.delaiMs = 20000;  // only the bound on places ends a stalled line here
  test::ServeurApiEnFond s(o);
  ASSERT_TRUE(s.pret());
  test::JournalDepuis journal;
  // More trickling lines than there are places, in a known order.
  constexpr int kLentes = 6;
  std::vector<port::SocketTcp> lentes;
  // Connected one after the other, so that the index in the vector is also the order of age that
  // the final check relies on.
  for (int i = 0; i < kLentes; ++i) {
    int erreur = 0;
    lentes.push_back(port::connecterBoucle(s.port(), erreur));
    ASSERT_TRUE(lentes.back().valide()) << erreur;
  }
  std::vector<bool> fermees(kLentes);
  {
    // The inner block stops the trickle before the results are checked, and well before the
    // connections are destroyed.
    Goutte goutte(lentes, 100);
    const auto debut = std::chrono::steady_clock::now();
    const std::string r = test::echangerLigne(s.port(), "{\"op\":\"status\"}\n");
    const auto duree = std::chrono::steady_clock::now() - debut;
    EXPECT_EQ(r.substr(0, 11), "{\"ok\":true,") << r;
    // Meant to take a few milliseconds; one place served at a time made it
    // wait for the first stalled line's whole deadline.
    EXPECT_LT(duree, std::chrono::seconds(2));
    // Looked at while the bytes still trickle. The three oldest get up to 2 seconds each to show
    // their end; the three newest are checked at once, since they must still be open.
    for (int i = 0; i < kLentes; ++i) fermees[i] = fermeeSansReponse(lentes[i], i < 3 ? 2000 : 0);
  }
  // Four places: the fifth and the sixth stalled line, then the caller, each
  // took the place of the oldest; the three newest are still being read.
  for (int i = 0; i < kLentes; ++i) EXPECT_EQ(fermees[i], i < 3) << i;
  // Three connections were dropped but the message appears once: it is not repeated for every drop
  // in a burst.
  EXPECT_EQ(journal.occurrences("local API: 4 connexions en cours, la plus ancienne est abandonnee"), 1);
}

TEST_F(ApiLocale, WhatAClientSendsAfterItsReplyHoldsItsPlaceABoundedTime) {
  test::ServeurApiEnFond s;
  ASSERT_TRUE(s.pret());
  int erreur = 0;
  const port::SocketTcp c = port::connecterBoucle(s.port(), erreur);
  ASSERT_TRUE(c.valide());
  const std::string ligne = "{\"op\":\"status\"}\n";
  std::size_t n = 0;
  ASSERT_EQ(port::envoyerTout(c, reinterpret_cast<const std::uint8_t*>(ligne.data()), ligne.size(),
                              2000, n),
            port::Envoi::kComplet);
  std::string recu;
  std::uint8_t b[4096];
  // Reads until the line feed, since a reply may come in several pieces; an end of stream or 5
  // seconds of silence gives up and leaves the check below to fail.
  while (recu.find('\n') == std::string::npos && port::attendreLisible(c, 5000) == 1) {
    const long k = port::recevoir(c, b, sizeof b);
    if (k <= 0) break;
    recu.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(k));
  }
  EXPECT_EQ(recu.substr(0, 11), "{\"ok\":true,") << recu;
  // The server has ended its side and takes what comes. Never silent long
  // enough to end the drain by itself, this client is let go by the drain's
  // budget (1 s); sixteen waits of up to 250 ms took 3.2 s at this pace. A
  // send fails once the server has closed (the one before meets the reset).
  const auto debut = std::chrono::steady_clock::now();
  bool fermee = false;
  // The 6 second cap only keeps the test from hanging if the server never lets go.
  while (!fermee && std::chrono::steady_clock::now() - debut < std::chrono::seconds(6)) {
    // Shorter than the 250 ms of silence that would end the drain, so only its total budget can
    // end it.
    std::this_thread::sleep_for(milliseconds(200));
    const std::uint8_t octet = 'a';
    fermee = port::envoyerTout(c, &octet, 1, 1000, n) != port::Envoi::kComplet;
  }
  EXPECT_TRUE(fermee);
  // The bound lies between the two behaviours: above the 1 s budget with room for a slow machine,
  // below the 3.2 s that sixteen waits would take.
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::milliseconds(2500));
}

// Run with four places and with none, because an exception has to be caught both on a connection's
// own thread and on the accepting thread, where it would otherwise end the whole server.
TEST_F(ApiLocale, AThrowingOperationEndsItsOwnConnectionOnly) {
  const std::string kInterne = "{\"ok\":false,\"error\":\"interne\"}\n";
  for (int places : {4, 0}) {
    LocalApiServer::Options o;
    o.connexionsSimultanees = places;  // 0: served on the accepting thread
    o.traiter = [](std::string_view op, const std::string& ligne,
                   const api_locale::Contexte& c) -> std::string {
      // One exception derives from std::exception and the other is a plain int: a handler for
      // std::exception alone would miss the second. Other operations go to the real handler.
      if (op == "status") throw std::bad_alloc();
      if (op == "pair_etat") throw 7;
      return api_locale::traiter(op, ligne, c);
    };
    test::ServeurApiEnFond s(o);
    ASSERT_TRUE(s.pret());
    test::JournalDepuis journal;
    EXPECT_EQ(test::echangerLigne(s.port(), "{\"op\":\"status\"}\n"), kInterne) << places;
    EXPECT_EQ(test::echangerLigne(s.port(), "{\"op\":\"pair_etat\"}\n"), kInterne) << places;
    // Still serving.
    EXPECT_EQ(test::echangerLigne(s.port(), "{\"op\":\"pair_fermer\"}\n"), "{\"ok\":true}\n") << places;
    // The line ending is part of the text searched for, so that the message without a reason is
    // told apart from the one that carries the exception's text.
    EXPECT_EQ(journal.occurrences("local API: connexion interrompue (std::bad_alloc)\r\n"), 1);
    EXPECT_EQ(journal.occurrences("local API: connexion interrompue\r\n"), 1);
  }
}

// The refusal rests on the connection alone: a client that sends nothing gets it too. Changing uid
// needs root, hence the skips.
TEST_F(ApiLocale, AnotherAccountIsRefusedBeforeAnythingIsRead) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv absent: no other uid to run as";
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot run a client as another uid";
  test::ServeurApiEnFond s;
  ASSERT_TRUE(s.pret());
  test::JournalDepuis journal;
  const std::string autre = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
  EXPECT_EQ(client(s.port(), "rien", "", autre).brut, kRefus);  // sent nothing, refused at once
  EXPECT_EQ(client(s.port(), "une", "{\"op\":\"status\"}", autre).brut, kRefus);
  // Two refusals, one line: the second falls within the same minute for the same verdict.
  EXPECT_EQ(journal.occurrences("local API: connexion refusee (autre_compte, session de l'appelant "), 1);
  // The registered account still passes.
  EXPECT_EQ(client(s.port(), "une", "{\"op\":\"pair_etat\"}").cles, "ok,ouvert,essais_restants,epuise");
}

// The account is the right one, so the connection itself is admitted; the session is compared
// later, for each operation. That is why the identity is still answered while status and pair_etat
// are refused.
TEST_F(ApiLocale, TheRegisteredAccountInAnotherSessionMayOnlyAskForTheIdentity) {
  // Writing the login uid opens a new audit session for that shell and its
  // children, which stands in for another Windows session here.
  const std::string autre = "sh -c 'echo 0 > /proc/self/loginuid && exec \"$0\" \"$@\"' ";
  // Tries the prefix first and reads back the session it gives. The test is skipped when nothing
  // could be read, when our own session is unknown, or when both numbers are equal, since the
  // refusal could then not be observed.
  FILE* f = popen((autre + "cat /proc/self/sessionid 2>/dev/null").c_str(), "r");
  char b[64] = {};
  const bool lu = f && fgets(b, sizeof b, f);
  if (f) pclose(f);
  const auto nous = appelant_local::sessionDuProcessus();
  if (!lu || !nous || std::to_string(*nous) == std::string(b).substr(0, std::string(b).find('\n')))
    GTEST_SKIP() << "no other audit session can be opened here";
  test::ServeurApiEnFond s;
  ASSERT_TRUE(s.pret());
  test::JournalDepuis journal;
  EXPECT_EQ(client(s.port(), "une", "{\"op\":\"status\"}", autre).brut, kRefus);
  EXPECT_EQ(client(s.port(), "une", "{\"op\":\"pair_etat\"}", autre).brut, kRefus);
  EXPECT_EQ(client(s.port(), "une", "{\"op\":\"agent_identity\"}", autre).cles,
            "ok,fingerprint,public_key");
  EXPECT_EQ(journal.occurrences("local API: status refusee (autre_session, session de l'appelant "), 1);
  // Searched without the operation's name, so it also shows that the refusal of pair_etat added no
  // line of its own.
  EXPECT_EQ(journal.occurrences(" refusee (autre_session"), 1);  // one line per verdict per minute
  EXPECT_TRUE(journal.contient("appelant de l'API locale : non reconnu (autre_session, session appelant "));
}

// Covers no account, a service account and an SID ending in a dash. Here even agent_identity is
// refused, because the connection fails before any operation is considered.
TEST_F(ApiLocale, WithoutAValidRegisteredAccountEveryoneIsRefused) {
  for (const std::optional<std::string>& valeur :
       {std::optional<std::string>(), std::optional<std::string>("S-1-5-18"),
        std::optional<std::string>("S-1-22-1-")}) {
    // With no variable set, the lookup turns to the account file, so the first case also needs
    // that file to be absent.
    test::VariableEnvironnement v("ORVANE_COMPTE_DU_SERVICE", valeur);
    test::ServeurApiEnFond s;
    ASSERT_TRUE(s.pret());
    test::JournalDepuis journal;
    EXPECT_EQ(client(s.port(), "une", "{\"op\":\"agent_identity\"}").brut, kRefus);
    if (!valeur) {
      EXPECT_TRUE(journal.contient("local API: connexion refusee (illisible, session de l'appelant "));
    }
  }
}

// The server shares this holder, so the test can change its count of opened sessions directly. Two
// identical checks log one line; after the count moves, the same verdict is logged again.
TEST_F(ApiLocale, IdentityChecksAreLoggedOnlyWhenSomethingChanged) {
  test::HorlogeManuelle horloge;
  SessionHolder detenteur(&horloge);
  test::ServeurApiEnFond s({}, {}, &detenteur);
  ASSERT_TRUE(s.pret());
  test::JournalDepuis journal;
  client(s.port(), "une", "{\"op\":\"agent_identity\"}");
  client(s.port(), "une", "{\"op\":\"agent_identity\"}");
  EXPECT_EQ(journal.occurrences("appelant de l'API locale : reconnu (session "), 1);
  EXPECT_TRUE(journal.contient(" us)"));
  detenteur.ouvertes.fetch_add(1);  // a session was opened meanwhile
  client(s.port(), "une", "{\"op\":\"agent_identity\"}");
  EXPECT_EQ(journal.occurrences("appelant de l'API locale : reconnu (session "), 2);
}

// Port 0 lets the system choose a free port, which this socket then keeps occupied so that the
// server's attempts fail.
TEST_F(ApiLocale, APortHeldElsewhereIsRetriedAndLoggedEverySixtiethTime) {
  int erreur = 0;
  port::SocketTcp tenu = port::ecouter(port::kBoucleLocale, 0, erreur);
  ASSERT_TRUE(tenu.valide());
  LocalApiServer::Options o;
  o.port = port::portLocal(tenu);
  int sommeils = 0;
  // Replaces the real pause, so 61 retries take no noticeable time. The port is released during
  // the 61st pause, and the next attempt succeeds. Attempts 1 and 61 are the ones logged, which
  // gives the two lines expected below.
  o.dormir = [&](int ms) {
    EXPECT_EQ(ms, 1000);
    if (++sommeils == 61) tenu.fermer();
  };
  test::JournalDepuis journal;
  LocalApiServer serveur(nullptr, {}, o);
  // Called directly on this thread: it returns once the port is held, so the counts are final when
  // they are checked.
  serveur.ecouterAvecReprise();
  EXPECT_EQ(sommeils, 61);
  EXPECT_EQ(journal.occurrences(" refuse (erreur "), 2);
  EXPECT_TRUE(journal.contient(", essai 1) : port tenu par un autre programme"));
  EXPECT_TRUE(journal.contient(", essai 61) : port tenu par un autre programme"));
  EXPECT_TRUE(journal.contient("local API: ecoute posee apres 61 refus"));
  EXPECT_TRUE(journal.contient("local API listening on 127.0.0.1:" + std::to_string(o.port) +
                               " (agent-tasks only)"));
}

// One process holds both ends of the connection, so the expected account, session and process id
// are simply our own.
TEST(AppelantLinux, OurOwnConnectionIsFoundAndAStaleRowFailsClosed) {
  int erreur = 0;
  port::SocketTcp ecoute = port::ecouter(port::kBoucleLocale, 0, erreur);
  ASSERT_TRUE(ecoute.valide());
  const std::uint16_t portServeur = port::portLocal(ecoute);
  // Connecting before accepting works on a single thread because the kernel completes the
  // connection in the listening queue.
  port::SocketTcp c = port::connecterBoucle(portServeur, erreur);
  ASSERT_TRUE(c.valide());
  port::Pair pair;
  port::SocketTcp acceptee = port::accepter(ecoute, pair);
  ASSERT_TRUE(acceptee.valide());

  const auto id = appelant_local::identiteDuPair(pair.port, portServeur);
  ASSERT_TRUE(id.lisible);
  EXPECT_EQ(id.sid, monCompte());
  EXPECT_EQ(id.session, appelant_local::sessionDuProcessus().value_or(12345));
  const auto serveur = appelant_local::identiteDuServeur(pair.port, portServeur);
  EXPECT_TRUE(serveur.lisible);
  EXPECT_EQ(serveur.sid, monCompte());

  auto lignes = appelant_local::lignesDesConnexions();
  auto l = appelant_local::ligneUnique(lignes, pair.port, portServeur);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->processus, static_cast<std::uint32_t>(getpid()));
  // Everything but the timestamp still matches, so the refusal can only come from it: 1 is before
  // this process started, and 0 means that the time is unknown.
  l->horodatage = 1;  // a connection older than the process now holding its id
  EXPECT_FALSE(appelant_local::identiteDeLaLigne(&*l).lisible);
  l->horodatage = 0;
  EXPECT_FALSE(appelant_local::identiteDeLaLigne(&*l).lisible);
  // A port pair with no connection names nobody.
  EXPECT_FALSE(appelant_local::identiteDuPair(pair.port, static_cast<std::uint16_t>(portServeur + 1)).lisible);
}

// The variable is read first on its own; with it unset, the account comes from the file. The file
// is removed beforehand so that a leftover cannot pass for a registered account.
TEST(AppelantLinux, RegisteredAccountFromTheEnvironmentOrTheFile) {
  {
    test::VariableEnvironnement v("ORVANE_COMPTE_DU_SERVICE", std::string("S-1-5-21-7"));
    EXPECT_EQ(appelant_local::compteDuServiceInscrit(), "S-1-5-21-7");
  }
  test::VariableEnvironnement v("ORVANE_COMPTE_DU_SERVICE", std::nullopt);
  const auto fichier = agent::detail::cheminVoisin("compte-du-service");
  std::filesystem::remove(fichier);
  EXPECT_FALSE(appelant_local::compteDuServiceInscrit());
  std::filesystem::create_directories(fichier.parent_path());
  // The line ending is not part of the account and has to be stripped, or the text would fail
  // validation.
  test::ecrireFichier(fichier, std::string("S-1-5-21-8\r\n"));
  EXPECT_EQ(appelant_local::compteDuServiceInscrit(), "S-1-5-21-8");
  // The length is given because the literal contains a NUL: 10 characters, the NUL and "rest" make
  // 15. Without it the string would stop at the NUL and the file would never hold the tail this
  // case is about.
  test::ecrireFichier(fichier, std::string("S-1-5-21-9\0rest", 15));
  EXPECT_EQ(appelant_local::compteDuServiceInscrit(), "S-1-5-21-9");
  // A file left behind would register an account for tests that expect none.
  std::filesystem::remove(fichier);
}

}  // namespace
