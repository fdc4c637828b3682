/*
 * Feeds command lines to HeartbeatServer::traiter and checks the exact reply, the session kept by
 * the SessionHolder and the lines added to the log. The Relai fixture wires the server to lambdas
 * that read the fixture's own members, so a test can change the displays, the encoder text or the
 * identity failure between two commands without building a new server. Table-driven tests call the
 * field reader, the display list writer and the session id reader directly, without a server. The
 * last test sends texts holding line breaks through the same commands and reads the log back.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_session_entourage.h"
#include "local/presse_papier.h"
#include "session/canal.h"
#include "session/heartbeat_server.h"
#include "support.h"

namespace {

DisplayInfo affichage(std::int32_t id, std::int32_t w, std::int32_t h, bool principal,
                      std::uint64_t luid) {
  DisplayInfo d;
  d.id = id;
  d.desktop = {0, 0, w, h};
  d.width = w;
  d.height = h;
  d.primary = principal ? 1 : 0;
  d.adapterLuid = luid;
  return d;
}

// The id is hexadecimal text: "00ab" becomes the number 0xAB in the session, while the log line
// for the request repeats the text as received.
const char kSession[] =
    R"({"op":"session","session_id":"00ab","relay_ip":"10.0.0.2","video_port":48200,"cmd_port":48201})";

class Relai : public ::testing::Test {
 protected:
  // services() reads ev and captures this, so the members it uses must exist already. That holds
  // because serveur is declared last and members are built in declaration order.
  Relai() : serveur(&h, &alimentation, services()) {}

  // Builds a fresh set of services on each call, all tied to this fixture. A test can therefore
  // remove one service or build a second server and still observe the same displays, events and
  // counters.
  HeartbeatServer::Services services() {
    HeartbeatServer::Services s;
    s.listerAffichages = [this] { return affichages; };
    // Records the adapter asked about, so a test can check both which display was chosen and how
    // many times the question was put.
    s.codeMeilleureChaine = [this](std::uint64_t luid) {
      luidsDemandes.push_back(luid);
      return chaine;
    };
    // The flag is read at call time, so the identity can fail for one command and work again for
    // the next on the same server.
    s.empreinteIdentite = [this] {
      if (identiteEnPanne) throw std::runtime_error("identite introuvable");
      return std::string("ABCD-EFGH-IJKL-MNOP");
    };
    // This writes to the process-wide opening, which outlives the fixture. A test that checks it
    // must first open a session of its own.
    s.noterOuverture = [this](std::uint32_t n) {
      presse_papier::noterOuverture(presse_papier::ouvertureDuProcessus(), n, sequence);
    };
    s.entourage = test::entourageEnregistre(ev, &horloge);
    return s;
  }

  test::HorlogeManuelle horloge;
  std::shared_ptr<test::Evenements> ev = std::make_shared<test::Evenements>();
  session::EtatAlimentation alimentation{0};
  SessionHolder h{&horloge};
  std::vector<DisplayInfo> affichages{affichage(0, 1920, 1080, true, 0x1111),
                                      affichage(1, 1280, 1024, false, 0x2222)};
  std::vector<std::uint64_t> luidsDemandes;
  std::string chaine = "nvenc";
  bool identiteEnPanne = false;
  std::uint32_t sequence = 900;
  HeartbeatServer serveur;
};

TEST_F(Relai, ProbeAndUnknownOperations) {
  EXPECT_EQ(serveur.traiter(R"({"op":"probe"})"), "{\"ok\":true}\n");
  // Blanks around the colon and unknown fields are tolerated. The rows below show that the
  // operation name itself must match exactly, including its case, and that a longer name such as
  // session_x is not taken for session.
  EXPECT_EQ(serveur.traiter(R"({"op" : "probe", "x":1})"), "{\"ok\":true}\n");
  for (const char* c : {R"({"op":"PROBE"})", R"({"op":""})", "{}", "", "not json",
                        R"({"op":"session_x"})"})
    EXPECT_EQ(serveur.traiter(c), "{\"ok\":false}\n") << c;
}

TEST_F(Relai, SessionStartsAndTheReplyIsExact) {
  test::JournalDepuis journal;
  const std::string r = serveur.traiter(kSession);
  EXPECT_EQ(r,
            "{\"ok\":true,\"version\":\"3.312.0\",\"encodage\":\"nvenc\",\"protocole\":5,"
            "\"protocole_min\":5,\"fingerprint\":\"ABCD-EFGH-IJKL-MNOP\",\"displays\":"
            "[{\"id\":0,\"width\":1920,\"height\":1080,\"primary\":true},"
            "{\"id\":1,\"width\":1280,\"height\":1024,\"primary\":false}]}\n");
  ASSERT_NE(h.courante, nullptr);
  EXPECT_EQ(h.courante->id, 0xABu);
  EXPECT_EQ(h.courante->ipRelai, "10.0.0.2");
  EXPECT_EQ(h.courante->portVideo, 48200);
  EXPECT_EQ(h.courante->portCommandes, 48201);
  EXPECT_EQ(h.courante->affichages.size(), 2u);
  EXPECT_EQ(h.courante->alimentation, &alimentation);
  EXPECT_TRUE(h.courante->actif);
  // One announcement asks about one adapter, that of the primary display, and not once per display
  // listed.
  EXPECT_EQ(luidsDemandes, (std::vector<std::uint64_t>{0x1111}));
  EXPECT_TRUE(journal.contient("session 00ab requested by relay 10.0.0.2 (video=48200 cmd=48201)\r\n"));

  auto& o = presse_papier::ouvertureDuProcessus();
  // The opening is shared state guarded by its own mutex, so the lock is held while its three
  // fields are read together.
  std::lock_guard<std::mutex> l(o.verrou);
  EXPECT_TRUE(o.ouverte);
  // The session number noted for the clipboard is the holder's count of opened sessions, not the
  // id sent by the relay.
  EXPECT_EQ(o.numeroDeSession, static_cast<std::uint32_t>(h.ouvertes.load()));
  EXPECT_EQ(o.sequence, 900u);
}

// The expected adapters fit a search in two steps: take the id of the last primary display, or 0
// if there is none, then the adapter of the last display with that id. For displays 0 and 1, both
// primary, the id is 1 and the adapter 0x6. When no display has the chosen id, the adapter asked
// about is 0.
TEST_F(Relai, EncoderQuestionUsesTheLastPrimaryDisplaysAdapter) {
  struct Cas {
    std::vector<DisplayInfo> liste;
    std::uint64_t luid;
    const char* ecrans;
  };
  const Cas cas[] = {
      {{}, 0, "\"displays\":[]}"},
      {{affichage(0, 800, 600, false, 0x5)}, 0x5, nullptr},  // none primary: display id 0
      {{affichage(3, 800, 600, false, 0x5)}, 0, nullptr},    // none primary and no id 0
      {{affichage(0, 800, 600, true, 0x5), affichage(1, 800, 600, true, 0x6)}, 0x6, nullptr},
      // Two displays listed with the same id: the last one's adapter.
      {{affichage(2, 800, 600, true, 0x7), affichage(2, 800, 600, false, 0x8)}, 0x8, nullptr},
  };
  for (const Cas& c : cas) {
    affichages = c.liste;
    // Cleared in each round because the comparison expects exactly one question for this
    // announcement.
    luidsDemandes.clear();
    const std::string r = serveur.traiter(kSession);
    EXPECT_EQ(luidsDemandes, (std::vector<std::uint64_t>{c.luid}));
    if (c.ecrans) {
      EXPECT_NE(r.find(c.ecrans), std::string::npos) << r;
    }
  }
  h.stop();
}

TEST_F(Relai, IncompleteOrUnreadableAnnouncementsTouchNothing) {
  ASSERT_EQ(serveur.traiter(kSession).rfind("{\"ok\":true", 0), 0u);
  // Kept to recognise the object: the same address after a refused command shows that the running
  // session was not replaced by a new one with similar content.
  StreamSession* enCours = h.courante.get();
  struct Cas {
    const char* commande;
    const char* ligne;
  };
  const Cas cas[] = {
      {R"({"op":"session","session_id":"1","relay_ip":"10.0.0.2","cmd_port":2})",
       "annonce de session incomplete (session, adresse ou ports du relai) — refusee"},
      {R"({"op":"session","session_id":"1","relay_ip":"10.0.0.2","video_port":0,"cmd_port":2})",
       "annonce de session incomplete"},
      {R"({"op":"session","relay_ip":"10.0.0.2","video_port":1,"cmd_port":2})",
       "annonce de session incomplete"},
      {R"({"op":"session","session_id":"1","video_port":1,"cmd_port":2})",
       "annonce de session incomplete"},
      {R"({"op":"session","session_id":"zz","relay_ip":"10.0.0.2","video_port":1,"cmd_port":2})",
       "commande du relai illisible — ignoree"},
      {R"({"op":"session","session_id":"1ffffffffffffffff","relay_ip":"1.1.1.1","video_port":1,"cmd_port":2})",
       "commande du relai illisible — ignoree"},
      {R"({"op":"session","session_id":"1","relay_ip":"relai.example","video_port":1,"cmd_port":2})",
       "annonce de session refusee : adresse du relai illisible (relai.example)"},
      {R"({"op":"session","session_id":"1","relay_ip":"10.0.0.256","video_port":1,"cmd_port":2})",
       "annonce de session refusee : adresse du relai illisible (10.0.0.256)"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.commande);
    // A new journal mark for each row, so that a line written for an earlier row cannot satisfy
    // this one.
    test::JournalDepuis journal;
    EXPECT_EQ(serveur.traiter(c.commande), "{\"ok\":false}\n");
    EXPECT_TRUE(journal.contient(c.ligne)) << journal.nouveau();
    EXPECT_EQ(h.courante.get(), enCours);
    EXPECT_TRUE(enCours->actif);
  }
  // One opening and no closing over the whole table: a refusal must come before the holder stops
  // the current session.
  EXPECT_EQ(h.ouvertes, 1);
  EXPECT_EQ(h.fermees, 0);
}

// An id of 0 can be announced and runs normally, but fin_session with "0" answers terminee false
// and leaves it in place. Another announcement can still replace it, which is why two openings are
// counted after the two rounds.
TEST_F(Relai, SessionIdZeroIsAnOrdinarySessionThatOnlyTheRelayCannotEnd) {
  // The second form has a leading blank and the 0x prefix; both spellings read as the number 0.
  for (const char* id : {"0", " 0x0"}) {
    SCOPED_TRACE(id);
    const std::string annonce = std::string(R"({"op":"session","session_id":")") + id +
                                R"(","relay_ip":"10.0.0.2","video_port":1,"cmd_port":2})";
    EXPECT_EQ(serveur.traiter(annonce).rfind("{\"ok\":true", 0), 0u);
    ASSERT_NE(h.courante, nullptr);
    EXPECT_EQ(h.courante->id, 0u);
    EXPECT_TRUE(h.courante->actif);
    EXPECT_EQ(serveur.traiter(R"({"op":"fin_session","session_id":"0"})"),
              "{\"ok\":true,\"terminee\":false}\n");
    EXPECT_NE(h.courante, nullptr);
  }
  EXPECT_EQ(h.ouvertes, 2);
}

TEST_F(Relai, SameIdReplacesTheRunningSession) {
  serveur.traiter(kSession);
  // Drops the events of the first start, so the "icone non" looked for below can only come from
  // the second announcement.
  ev->vider();
  serveur.traiter(kSession);
  EXPECT_EQ(h.ouvertes, 2);
  EXPECT_EQ(h.fermees, 1);
  EXPECT_GE(ev->position("icone non"), 0);  // the first one was stopped
  EXPECT_TRUE(h.courante->actif);
}

// Refusals have two shapes. An absent or empty id makes the command invalid and gives ok false. An
// id that is present but matches no running session, even an unreadable one such as "zz", gives ok
// true with terminee false.
TEST_F(Relai, FinSession) {
  serveur.traiter(kSession);
  test::JournalDepuis journal;
  struct Cas {
    const char* commande;
    const char* reponse;
  };
  const Cas refus[] = {
      {R"({"op":"fin_session"})", "{\"ok\":false}\n"},
      {R"({"op":"fin_session","session_id":""})", "{\"ok\":false}\n"},
      {R"({"op":"fin_session","session_id":"zz"})", "{\"ok\":true,\"terminee\":false}\n"},
      {R"({"op":"fin_session","session_id":"0"})", "{\"ok\":true,\"terminee\":false}\n"},
      {R"({"op":"fin_session","session_id":"ac"})", "{\"ok\":true,\"terminee\":false}\n"},
      {R"({"op":"fin_session","session_id":"1ffffffffffffffff"})",
       "{\"ok\":true,\"terminee\":false}\n"},
  };
  for (const Cas& c : refus) {
    SCOPED_TRACE(c.commande);
    EXPECT_EQ(serveur.traiter(c.commande), c.reponse);
    EXPECT_NE(h.courante, nullptr);
  }
  EXPECT_EQ(journal.nouveau(), "");  // none of these is logged
  // "0x00AB" ends the session announced as "00ab" because ids are compared as numbers. The log
  // line prints the number padded to 16 hexadecimal digits rather than the text received.
  const char fin[] = R"({"op":"fin_session","session_id":"0x00AB","motif":"telephone parti"})";
  EXPECT_EQ(serveur.traiter(fin), "{\"ok\":true,\"terminee\":true}\n");
  EXPECT_EQ(h.courante, nullptr);
  EXPECT_TRUE(journal.contient("session 00000000000000ab terminee par le relai (telephone parti)\r\n"));
  // Repeating the same command is harmless: the session is gone, so the answer is terminee false
  // and not an error.
  EXPECT_EQ(serveur.traiter(fin), "{\"ok\":true,\"terminee\":false}\n");
}

// The identity is read after the session has started, so its exception arrives with a session
// already running. The relay is told ok false, and the session must not survive that answer. The
// event order, icon on and then icon off, shows that it really started before being stopped.
TEST_F(Relai, NoFailureIsReportedForASessionLeftRunning) {
  identiteEnPanne = true;
  test::JournalDepuis journal;
  EXPECT_EQ(serveur.traiter(kSession), "{\"ok\":false}\n");
  // The session was started, then stopped before the negative reply.
  EXPECT_EQ(h.courante, nullptr);
  EXPECT_EQ(h.ouvertes, 1);
  EXPECT_EQ(h.fermees, 1);
  EXPECT_GE(ev->position("icone oui"), 0);
  EXPECT_GT(ev->position("icone non"), ev->position("icone oui"));
  EXPECT_TRUE(journal.contient("commande du relai : reponse impossible (identite introuvable)"));
  EXPECT_TRUE(journal.contient(
      "session 00000000000000ab arretee : la reponse au relai n'a pas pu etre preparee"));

  // The same server and holder must accept the next announcement, so the failure leaves no state
  // that blocks a new session.
  identiteEnPanne = false;
  EXPECT_EQ(serveur.traiter(kSession).rfind("{\"ok\":true,", 0), 0u);
  EXPECT_NE(h.courante, nullptr);
}

TEST_F(Relai, UnwiredServicesRefuseBeforeAnySessionIsTouched) {
  serveur.traiter(kSession);
  StreamSession* enCours = h.courante.get();
  HeartbeatServer::Services s = services();
  // An empty std::function throws when called, so the missing service has to be noticed before the
  // current session is replaced. The unchanged pointer below shows that it is.
  s.codeMeilleureChaine = nullptr;
  HeartbeatServer incomplet(&h, &alimentation, std::move(s));
  test::JournalDepuis journal;
  EXPECT_EQ(incomplet.traiter(kSession), "{\"ok\":false}\n");
  EXPECT_EQ(h.courante.get(), enCours);
  EXPECT_TRUE(journal.contient("n'est pas branche"));
  // Without a holder no session can be opened, so the announcement is refused. Ending one is still
  // answered normally, with terminee false.
  HeartbeatServer sansDetenteur(nullptr, &alimentation, services());
  EXPECT_EQ(sansDetenteur.traiter(kSession), "{\"ok\":false}\n");
  EXPECT_EQ(sansDetenteur.traiter(R"({"op":"fin_session","session_id":"ab"})"),
            "{\"ok\":true,\"terminee\":false}\n");
}

TEST_F(Relai, FreeTextsInTheReplyAreEscaped) {
  chaine = "a\"b\\c\x01";
  const std::string r = serveur.traiter(kSession);
  EXPECT_NE(r.find("\"encodage\":\"a\\\"b\\\\c\\u0001\""), std::string::npos) << r;
}

TEST(ChampRelai, LenientFlatReader) {
  struct Cas {
    const char* texte;
    const char* nom;
    const char* valeur;
  };
  const Cas cas[] = {
      {R"({"op":"probe"})", "op", "probe"},
      {"{\"op\" \t: \t\"probe\"}", "op", "probe"},
      {R"({"n":-12-3x})", "n", "-12-3"},
      {R"({"b":true})", "b", ""},
      {R"({"s":"a\"b"})", "s", "a\\"},
      {R"({"s":"open)", "s", ""},
      {R"({"s":)", "s", ""},
      {R"({"s" "x"})", "s", ""},
      {R"({"a":"1","a":"2"})", "a", "1"},
      {R"({"x":"op","op":"v"})", "op", "v"},
      {R"({"opx":"v"})", "op", ""},
      {"", "op", ""},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.texte);
    EXPECT_EQ(agent::canal::champRelai(c.texte, c.nom), c.valeur);
  }
}

// The list is written as given, without filtering or sorting: negative ids and sizes pass through,
// and an empty list gives [] rather than an absent value.
TEST(DisplaysJson, ListsInOrder) {
  EXPECT_EQ(displaysJson({}), "[]");
  EXPECT_EQ(displaysJson({affichage(0, 1920, 1080, true, 0)}),
            "[{\"id\":0,\"width\":1920,\"height\":1080,\"primary\":true}]");
  EXPECT_EQ(displaysJson({affichage(-1, -5, 0, false, 0), affichage(7, 1, 2, true, 0)}),
            "[{\"id\":-1,\"width\":-5,\"height\":0,\"primary\":false},"
            "{\"id\":7,\"width\":1,\"height\":2,\"primary\":true}]");
}

// The rows follow strtoull in base 16: leading white space, a sign and an optional 0x are
// accepted, and reading stops at the first other character, so "12zz" gives 0x12. A minus sign
// wraps modulo 2^64, so -0x10 gives 0xFFFFFFFFFFFFFFF0. The result is false when no digit was read
// or the value does not fit in 64 bits. "0x" alone succeeds with 0, because its zero is a digit.
TEST(IdSession, ReadAsTheCLibraryReadsHexadecimal) {
  struct Cas {
    const char* texte;
    bool lu;
    std::uint64_t id;
  };
  const Cas cas[] = {
      {"ab", true, 0xAB},
      {"  \t0XaB", true, 0xAB},
      {"+10", true, 0x10},
      {"-1", true, 0xFFFFFFFFFFFFFFFFull},
      {"ffffffffffffffff", true, 0xFFFFFFFFFFFFFFFFull},
      {"10000000000000000", false, 0},
      {"12zz", true, 0x12},
      {"zz", false, 0},
      {"0x", true, 0},
      {"0xg", true, 0},
      {"0x10", true, 0x10},
      {"-0x10", true, 0xFFFFFFFFFFFFFFF0ull},
      {"\n\v\f\r 7", true, 7},
      {"- 1", false, 0},
      {"-", false, 0},
      {"000000000000000000000000001", true, 1},
      {"", false, 0},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.texte);
    std::uint64_t id = 0;
    EXPECT_EQ(lireIdSession(c.texte, id), c.lu);
    // After a refusal the content of id is left unchecked, so callers must look at the return
    // value first.
    if (c.lu) {
      EXPECT_EQ(id, c.id);
    }
  }
}

}  // namespace

namespace {

// Relay texts cannot end a log line: the start-up journal reads the log back,
// and a forged "service: ..." line would change what it concludes.
TEST_F(Relai, RelayTextsCannotForgeLogLines) {
  test::JournalDepuis journal;
  const char forge[] = "\r\n2026-01-01 00:00:00 service: Windows s'arrete ou redemarre";
  // The id still reads as 0xAB because everything after the hexadecimal digits is ignored. The
  // session therefore opens, and the whole text, line break included, reaches the log line.
  const std::string annonce = std::string(R"({"op":"session","session_id":"ab)") + forge +
                              R"(","relay_ip":"10.0.0.2","video_port":48200,"cmd_port":48201})";
  ASSERT_NE(serveur.traiter(annonce), "{\"ok\":false}\n");
  // The command text ends in backslash, quote and brace. The reader stops at that quote, so the
  // reason keeps a final backslash, and the log writes it doubled, as expected further down.
  const std::string fin = std::string(R"({"op":"fin_session","session_id":"ab","motif":"parti)") +
                          forge + "\\\"}";
  EXPECT_EQ(serveur.traiter(fin), "{\"ok\":true,\"terminee\":true}\n");
  // Here the address is refused, which covers the third place where relay text is logged: the
  // refusal line itself.
  EXPECT_EQ(serveur.traiter(std::string(R"({"op":"session","session_id":"1","relay_ip":"10.0.0.2)") +
                            forge + R"(","video_port":1,"cmd_port":2})"),
            "{\"ok\":false}\n");

  const std::string ajoute = journal.nouveau();
  // Looks for the date right after a real line feed. The forged words may stay in the log as long
  // as they do not begin a line.
  EXPECT_EQ(ajoute.find("\n2026-01-01"), std::string::npos) << ajoute;
  // Carriage return and line feed come out as the visible texts \x0d and \x0a, and the rest of the
  // text is kept for diagnosis.
  const std::string echappe = "\\x0d\\x0a2026-01-01 00:00:00 service: Windows s'arrete ou redemarre";
  EXPECT_TRUE(journal.contient("session ab" + echappe + " requested by relay 10.0.0.2")) << ajoute;
  EXPECT_TRUE(journal.contient("terminee par le relai (parti" + echappe + "\\\\)\r\n")) << ajoute;
  EXPECT_TRUE(journal.contient("adresse du relai illisible (10.0.0.2" + echappe + ")\r\n")) << ajoute;
}

}  // namespace
