/*
 * Checks the decisions that name and judge a loopback caller on hand-built values, with no socket
 * or real process. The cases follow the path of a connection: the registered account's text is
 * validated, one row of the TCP table is matched to the caller, its timestamp is compared with the
 * process start, and the resulting identity is turned into a verdict or an admission. The last
 * cases cover what gets logged, where the time is passed in as a number and the limiter or the
 * last verdict lives in an object that successive calls share.
 */
#include <gtest/gtest.h>

#include "agent/appelant_local.h"
#include "fake_session_entourage.h"
#include "local/appelant_verdict.h"

namespace {

using appelant_local::Identite;
using appelant_local::Ligne;

// Pins the accepted grammar: a capital S, revision 1, then non-empty groups of digits. The service
// accounts S-1-5-18, 19 and 20 are refused by their whole text, which is why S-1-5-180 must still
// pass; a prefix comparison would wrongly reject it.
TEST(CompteInscrit, ValidSidTexts) {
  const struct {
    const char* sid;
    bool valide;
  } cas[] = {
      {"S-1-5-21-1", true},       {"S-1-5", true},
      {"S-1-5-21-3623811015-3361044348-30300820-1013", true},
      {"S-1-5-21--1", false},     {"S-1-5-21-", false},
      {"S-1-", false},            {"S-1--5", false},
      {"s-1-5-21-1", false},      {"S-2-5-21-1", false},
      {"S-1-5-21-1a", false},     {"S-1-5-18", false},
      {"S-1-5-19", false},        {"S-1-5-20", false},
      {"S-1-5-180", true},        {"", false},
      {"S-1-5-21-1\n", false},
  };
  for (const auto& c : cas) EXPECT_EQ(appelant_local::compteValide(c.sid), c.valide) << c.sid;
  // Builds a text of exactly 184 characters. From 5 characters, steps of two reach 183 and then
  // 185, so the cut to 184 leaves a dash at the end; it is replaced by a digit, or the text would
  // be refused for its form. The extra "1" below then keeps the form valid, so only the length can
  // explain the refusal.
  std::string long184 = "S-1-5";
  while (long184.size() < 184) long184 += "-1";
  long184.resize(184);
  if (long184.back() == '-') long184.back() = '2';
  EXPECT_TRUE(appelant_local::compteValide(long184));
  EXPECT_FALSE(appelant_local::compteValide(long184 + "1"));
}

// The array has no terminator of its own, so the length argument alone bounds the read. The NUL at
// index 5 ends the value and "xy" is dropped; with no NUL inside the given length, all 10
// characters are kept.
TEST(CompteInscrit, ValueStopsAtTheFirstNul) {
  const char octets[] = {'S', '-', '1', '-', '5', '\0', 'x', 'y'};
  EXPECT_EQ(appelant_local::texteDuCompte(octets, sizeof octets), "S-1-5");
  EXPECT_EQ(appelant_local::texteDuCompte("S-1-5-21-7", 10), "S-1-5-21-7");
  EXPECT_EQ(appelant_local::texteDuCompte("", 0), "");
}

// The row wanted is the client's end of the connection: local port 50000, remote port 48105, both
// addresses 127.0.0.1. The server's own row has the ports the other way round and must not match,
// or the server would take itself for the caller.
TEST(TableTcp, OnlyOneEstablishedLoopbackRowNamesTheCaller) {
  constexpr std::uint32_t b = 0x7F000001;
  const Ligne client{b, b, 50000, 48105, true, 42, 7};
  std::vector<Ligne> lignes = {
      {b, b, 48105, 50000, true, 1, 7},          // the server's own side
      {b, b, 50000, 48106, true, 2, 7},          // another server
      {0x0A000001, b, 50000, 48105, true, 3, 7},  // not loopback
      {b, b, 50000, 48105, false, 4, 7},          // closing
      client,
  };
  // Each decoy misses the match for its own reason and carries its own process number, 1 to 4, so
  // reading 42 shows that none of them was chosen.
  auto l = appelant_local::ligneUnique(lignes, 50000, 48105);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->processus, 42u);
  // The same socket listed twice (a table read while it changed) is one.
  lignes.push_back(client);
  l = appelant_local::ligneUnique(lignes, 50000, 48105);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->processus, 42u);
  // Same addresses and ports but process 43: the owner is now ambiguous, and no row is returned
  // rather than the first one found. An empty table and a null row end the same way, without an
  // identity.
  lignes.push_back(Ligne{b, b, 50000, 48105, true, 43, 7});
  EXPECT_FALSE(appelant_local::ligneUnique(lignes, 50000, 48105));  // two candidates
  EXPECT_FALSE(appelant_local::ligneUnique({}, 50000, 48105));
  EXPECT_FALSE(appelant_local::identiteDeLaLigne(nullptr).lisible);
}

// The first argument is the row's time, the second the start of the process that now holds the id.
// A process must have started no later than its connection: 100 against 100 passes, 99 against 100
// does not. A zero on either side counts as unknown and is refused.
TEST(TableTcp, ReusedProcessIdsAreNotBelieved) {
  EXPECT_TRUE(appelant_local::ligneDeConfiance(100, 100));
  EXPECT_TRUE(appelant_local::ligneDeConfiance(101, 100));
  EXPECT_FALSE(appelant_local::ligneDeConfiance(99, 100));  // the process is younger than the row
  EXPECT_FALSE(appelant_local::ligneDeConfiance(0, 100));
  EXPECT_FALSE(appelant_local::ligneDeConfiance(100, 0));
}

// A caller as a token shows it: Medium integrity, no AppContainer, unless said.
Identite jeton(std::uint32_t session, const char* sid,
               std::uint32_t integrite = appelant_local::kIntegriteMoyenne, bool conteneur = false) {
  return Identite{true, session, sid, integrite, conteneur};
}

// The order of the checks decides which verdict is reported when several apply. A caller in
// session 2 with account S-1-5-21-9 fails on both counts and gets kAutreSession, because the
// session is compared before the account.
TEST(Verdict, UnreadableThenSessionThenAccountThenRestriction) {
  using namespace appelant_local;
  const Identite a = jeton(1, "S-1-5-21-1");
  const Identite attendu{true, 1, "S-1-5-21-1"};  // its own integrity is not looked at
  // The limits sit in neighbouring values: 0x1FFF is one below the Windows Medium level and is
  // restricted, while 0x2100 passes. S-1-5-21-10 begins with the expected account's text, so a
  // prefix comparison would let it through. An AppContainer is restricted even at High integrity.
  const struct {
    Identite appelant, attendu;
    Verdict v;
  } cas[] = {
      {a, attendu, kReconnu},
      {jeton(1, "S-1-5-21-1", kIntegriteHaute), attendu, kReconnu},
      {jeton(1, "S-1-5-21-1", 0x4000), attendu, kReconnu},  // System
      {jeton(1, "S-1-5-21-1", 0x2100), attendu, kReconnu},  // Medium Plus
      {Identite{false, 1, "S-1-5-21-1", kIntegriteMoyenne}, attendu, kIllisible},
      {a, Identite{}, kIllisible},
      {jeton(2, "S-1-5-21-9"), attendu, kAutreSession},
      {jeton(1, "S-1-5-21-9"), attendu, kAutreCompte},
      {jeton(1, "S-1-5-21-10"), attendu, kAutreCompte},
      // The owner's account from a sandbox or a lowered process.
      {jeton(1, "S-1-5-21-1", kIntegriteBasse), attendu, kRestreint},
      {jeton(1, "S-1-5-21-1", 0x1FFF), attendu, kRestreint},
      {jeton(1, "S-1-5-21-1", 0), attendu, kRestreint},  // integrity not read
      {jeton(1, "S-1-5-21-1", kIntegriteMoyenne, true), attendu, kRestreint},
      {jeton(1, "S-1-5-21-1", kIntegriteHaute, true), attendu, kRestreint},
      // A restricted process of someone else is first of all someone else.
      {jeton(1, "S-1-5-21-9", kIntegriteBasse), attendu, kAutreCompte},
  };
  for (const auto& c : cas)
    EXPECT_EQ(juger(c.appelant, c.attendu), c.v)
        << c.appelant.sid << " session " << c.appelant.session << " integrite " << std::hex
        << c.appelant.integrite << " conteneur " << c.appelant.conteneur;
  // A number outside the known verdicts reads as "illisible", so an unexpected value is never
  // shown as a recognised caller.
  EXPECT_STREQ(texteDuVerdict(kRestreint), "restreint");
  EXPECT_STREQ(texteDuVerdict(7), "illisible");
  EXPECT_STREQ(texteDuVerdict(0), "libre");
}

// Admission looks at the account and the restrictions but not at the session: sessions 5 and 9
// both pass. Equality is not enough either, since S-1-5-18 registered and presented by the caller
// is still refused as an invalid account.
TEST(Verdict, ConnectionNeedsAValidRegisteredAccountOfTheSameSidFromAnUnrestrictedProcess) {
  using appelant_local::connexionAdmise;
  const std::optional<std::string> inscrit("S-1-5-21-1");
  const struct {
    Identite appelant;
    std::optional<std::string> compte;
    bool admise;
  } cas[] = {
      {jeton(5, "S-1-5-21-1"), inscrit, true},
      {jeton(9, "S-1-5-21-1"), inscrit, true},  // sessions are compared per operation
      {jeton(5, "S-1-5-21-1", appelant_local::kIntegriteHaute), inscrit, true},
      {jeton(5, "S-1-5-21-1"), std::nullopt, false},
      {jeton(5, "S-1-5-21-1"), std::string("S-1-5-21-2"), false},
      {jeton(5, "S-1-5-18"), std::string("S-1-5-18"), false},
      {Identite{false, 0, "S-1-5-21-1", appelant_local::kIntegriteMoyenne}, inscrit, false},
      {jeton(5, "S-1-5-21-1", appelant_local::kIntegriteBasse), inscrit, false},
      {jeton(5, "S-1-5-21-1", 0), inscrit, false},
      {jeton(5, "S-1-5-21-1", appelant_local::kIntegriteMoyenne, true), inscrit, false},
  };
  for (const auto& c : cas)
    EXPECT_EQ(connexionAdmise(c.appelant, c.compte), c.admise)
        << c.appelant.sid << " integrite " << std::hex << c.appelant.integrite << " conteneur "
        << c.appelant.conteneur;
}

// The limiter keeps a separate minute for each verdict. Ten refusals from 1000 to 1009 give one
// line; 60999 is 59999 ms after it and stays silent, and 61000 completes the minute and logs
// again.
TEST(Refus, OneLinePerVerdictPerMinute) {
  test::JournalDepuis journal;
  appelant_local::Borne borne;
  const Identite id{true, 3, "S-1-5-21-1"};
  for (int i = 0; i < 10; ++i)
    appelant_local::journaliserRefus(borne, "status", appelant_local::kAutreCompte, id, 1000 + i);
  appelant_local::journaliserRefus(borne, "Status", appelant_local::kAutreSession, Identite{}, 2000);
  appelant_local::journaliserRefus(borne, "status", appelant_local::kAutreCompte, id, 60999);
  appelant_local::journaliserRefus(borne, "status", appelant_local::kAutreCompte, id, 61000);
  appelant_local::journaliserRefus(borne, "connexion", appelant_local::kRestreint, id, 3000);
  appelant_local::journaliserRefus(borne, "connexion", appelant_local::kRestreint, id, 4000);
  // kVerdicts is no verdict of its own and must log nothing: the total of 4 is made up of two
  // lines for "status", one for "?" and one for "connexion".
  appelant_local::journaliserRefus(borne, "status", appelant_local::kVerdicts, id, 1);
  EXPECT_EQ(journal.occurrences("local API: status refusee (autre_compte, session de l'appelant 3)"), 2);
  EXPECT_EQ(journal.occurrences("local API: ? refusee (autre_session, session de l'appelant illisible)"), 1);
  EXPECT_EQ(journal.occurrences("local API: connexion refusee (restreint, session de l'appelant 3)"), 1);
  EXPECT_EQ(journal.occurrences("refusee"), 4);
}

// The operation name comes from the caller and ends up in a log line, so anything but a short
// plain name becomes "?". Forty characters pass and 41 do not; a line break would otherwise let a
// request forge a log line of its own.
TEST(Refus, OperationNamesShownOnlyWhenPlain) {
  EXPECT_EQ(appelant_local::nomAffichable("pair_echange"), "pair_echange");
  EXPECT_EQ(appelant_local::nomAffichable(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(appelant_local::nomAffichable(std::string(41, 'a')), "?");
  EXPECT_EQ(appelant_local::nomAffichable(""), "?");
  EXPECT_EQ(appelant_local::nomAffichable("op\r\nfaux"), "?");
  EXPECT_EQ(appelant_local::nomAffichable("Status"), "?");
}

// The object remembers the last verdict, so the order of these calls matters. The line is cleared
// before a repeat, so that an empty text proves nothing new was prepared.
TEST(Releve, RepeatedVerdictsPrepareOneLineUnlessForced) {
  appelant_local::Releve r;
  const Identite a{true, 2, "S-1-5-21-1"};
  r.noter(appelant_local::kReconnu, a, a);
  EXPECT_EQ(r.ligne, "appelant de l'API locale : reconnu (session 2)");
  r.ligne.clear();
  r.noter(appelant_local::kReconnu, a, a);
  EXPECT_EQ(r.ligne, "");
  // Forcing works once: the next call prepares the line even though nothing changed, and resets
  // the flag.
  r.force = true;
  r.noter(appelant_local::kReconnu, a, a);
  EXPECT_EQ(r.ligne, "appelant de l'API locale : reconnu (session 2)");
  EXPECT_FALSE(r.force);
  r.ligne.clear();
  r.noter(appelant_local::kAutreSession, Identite{true, 7, "S-1-5-21-1"}, a);
  EXPECT_EQ(r.ligne, "appelant de l'API locale : non reconnu (autre_session, session appelant 7, "
                     "session attendue 2)");
  // The line is not cleared here, so the exact match also shows that a new verdict replaces the
  // previous text instead of being added to it.
  r.noter(appelant_local::kRestreint, a, a);
  EXPECT_EQ(r.ligne, "appelant de l'API locale : non reconnu (restreint, session appelant 2, "
                     "session attendue 2)");
  r.noter(appelant_local::kIllisible, Identite{}, Identite{});
  EXPECT_EQ(r.ligne, "appelant de l'API locale : non reconnu (illisible, session appelant "
                     "illisible, session attendue illisible)");
}

}  // namespace
