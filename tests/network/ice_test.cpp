// The candidate model: priorities, the line and its parser, gathering from
// chosen adapters.
#include <gtest/gtest.h>

#include "network/ice_gather.h"

namespace {

using ice::Adaptateur;
using ice::Candidate;
using ice::CandidateType;

// Puts the first octet in the top byte: ip(192, 168, 0, 255) is 0xC0A800FF. The parameters are
// unsigned because shifting 192 left by 24 would not fit a signed int.
std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// A priority is type preference * 2^24 + local preference * 2^8 + (256 - component). The type
// preferences checked here are 126 for host, 100 for srflx and 0 for relay.
TEST(IcePriorite, ChiffresDeLaRfc8445) {
  const Candidate h{CandidateType::host, "10.0.0.1", 1, 1, 60000};
  EXPECT_EQ(h.priority(), 126u * 16777216u + 60000u * 256u + 255u);
  // RFC 8445 5.1.2.1 with the recommended 65535: host 2130706431.
  EXPECT_EQ((Candidate{CandidateType::host, "a", 1, 1, 65535}).priority(), 2130706431u);
  // Component 2 ends in 256 - 2 = 254, so with the other fields equal it ranks just below
  // component 1.
  EXPECT_EQ((Candidate{CandidateType::srflx, "a", 1, 2, 0}).priority(), 100u * 16777216u + 254u);
  // A relay has type preference 0. With local preference 0 only the component term is left, 256 -
  // 1 = 255.
  EXPECT_EQ((Candidate{CandidateType::relay, "a", 1, 1, 0}).priority(), 255u);
}

TEST(IceLigne, AnalyseEtForme) {
  const std::pair<const char*, const char*> valides[] = {
      {"host 1 192.168.1.20 48101", "host 1 192.168.1.20 48101"},
      {"srflx 2 010.0.0.1 65535", "srflx 2 010.0.0.1 65535"},
      {"relay 1 1.2.3.4 1", "relay 1 1.2.3.4 1"},
      {"host 1 192.168.1.20 48101\r", "host 1 192.168.1.20 48101"},
      {"  host\t1   192.168.1.20 \v48101  ", "host 1 192.168.1.20 48101"},
      {"host 0000000001 0.0.0.0 0000048101", "host 1 0.0.0.0 48101"},
  };
  for (const auto& [ligne, forme] : valides) {
    const auto c = ice::parse_candidate(ligne);
    ASSERT_TRUE(c) << ligne;
    EXPECT_EQ(c->to_string(), forme);
    // The line has no field for the local preference, so a parsed candidate carries 0 whatever its
    // sender used.
    EXPECT_EQ(c->localPreference, 0);
  }
  // The limits are tight. Component is 1 or 2 and port 1 to 65535, without a sign and in at most
  // ten digits: the valid list has 0000000001, while 00000000001 fails here. Type names are
  // case-sensitive, prflx is not accepted, and a fifth field spoils the line.
  const char* invalides[] = {
      "host 1 192.168.1.20 48101 x", "HOST 1 192.168.1.20 48101", "host 3 192.168.1.20 48101",
      "host 0 192.168.1.20 48101",   "host 1 192.168.1 48101",    "host 1 192.168.1.256 48101",
      "host 1 192.168.1.20 0",       "host 1 192.168.1.20 65536", "host 1 192.168.1.20",
      "",                            "host 1 192.168..20 48101",  "host 1 192.168.1.20. 48101",
      "host 1 1920.168.1.2 48101",   "host +1 192.168.1.20 48101", "host 1 192.168.1.20 -1",
      "host 00000000001 1.2.3.4 5",  "host 1 1.2.3.4 00000000005", "host 1 a.b.c.d 5",
      "host 1 1.2.3.4 99999999999",  "prflx 1 1.2.3.4 5",
  };
  for (const char* l : invalides) EXPECT_FALSE(ice::parse_candidate(l)) << l;
}

TEST(IceOutils, PointeLimiteReflexif) {
  EXPECT_EQ(ice::to_dotted(ip(192, 168, 0, 255)), "192.168.0.255");
  EXPECT_EQ(ice::to_dotted(0xFFFFFFFFu), "255.255.255.255");
  // Default candidates are enough, since only the size of the result is checked.
  std::vector<Candidate> l(5);
  // A limit of 0 means no limit, as for prune_pairs, and a limit above the size keeps the whole
  // list.
  EXPECT_EQ(ice::limit_candidates(l, 0).size(), 5u);
  EXPECT_EQ(ice::limit_candidates(l, 9).size(), 5u);
  EXPECT_EQ(ice::limit_candidates(l, 2).size(), 2u);

  const std::vector<Candidate> hotes = {{CandidateType::host, "192.168.1.5", 48101, 1, 60000}};
  Candidate out;
  // A marker value: reflexive_candidate fills type, address, port and component but must leave the
  // preference to its caller, which the last check of this test confirms.
  out.localPreference = 7;
  // The address and port seen from outside equal a host candidate of the same component, so a
  // reflexive candidate would add nothing and none is made.
  EXPECT_FALSE(ice::reflexive_candidate(ip(192, 168, 1, 5), 48101, hotes, 1, out));
  // The same address and port under component 2 is no repeat, because the only host in the list is
  // on component 1.
  EXPECT_TRUE(ice::reflexive_candidate(ip(192, 168, 1, 5), 48101, hotes, 2, out));
  EXPECT_TRUE(ice::reflexive_candidate(ip(203, 0, 113, 7), 61000, hotes, 1, out));
  EXPECT_EQ(out.to_string(), "srflx 1 203.0.113.7 61000");
  EXPECT_EQ(out.localPreference, 7);
}

// Each candidate offered is kept or counted under one reason for its refusal. The 14 cases split
// into 6 kept, 1 repeat and 7 unusable, which are the totals checked after the loop.
TEST(IceTelephone, SeulsLesCandidatsJoignablesUneFoisChacunDansLaLimite) {
  struct Cas {
    const char* adresse;
    std::uint16_t port;
    bool retenu;
  };
  const Cas cas[] = {
      {"192.168.1.20", 40000, true},
      {"192.168.001.020", 40000, false},  // the same address written otherwise
      {"192.168.1.20", 40001, true},      // another port of it
      {"127.0.0.1", 48101, true},         // loopback: the development agent
      {"0.0.0.0", 40000, false},          {"0.1.2.3", 40000, false},
      {"224.0.0.1", 40000, false},        {"239.255.255.250", 1900, false},
      {"255.255.255.255", 40000, false},  {"10.0.0.1", 0, false},
      {"telephone.local", 40000, false},  {"240.0.0.1", 40000, true},
      {"223.255.255.255", 40000, true},   {"1.0.0.0", 40000, true},
  };
  // One sorter serves the whole test and remembers what it kept, so the order of the cases
  // matters: the second is a repeat only because the first was taken before it.
  ice::TriCandidats tri;
  std::vector<std::string> attendus;
  for (const Cas& c : cas) {
    const Candidate candidat{CandidateType::host, c.adresse, c.port, 1, 0};
    EXPECT_EQ(tri.ajouter(candidat), c.retenu) << c.adresse << ":" << c.port;
    if (c.retenu) attendus.push_back(candidat.to_string());
  }
  EXPECT_EQ(tri.doubles(), 1u);
  EXPECT_EQ(tri.inutilisables(), 7u);
  EXPECT_EQ(tri.enTrop(), 0u);
  ASSERT_EQ(attendus.size(), 6u);
  // Two more fill the list; the next is one too many, a repeat still a repeat.
  EXPECT_TRUE(tri.ajouter({CandidateType::srflx, "203.0.113.1", 1, 1, 0}));
  EXPECT_TRUE(tri.ajouter({CandidateType::srflx, "203.0.113.2", 1, 2, 0}));
  EXPECT_FALSE(tri.ajouter({CandidateType::srflx, "203.0.113.3", 1, 1, 0}));
  // Type and component differ from the loopback entry already kept, yet it counts as a repeat:
  // address and port alone decide. The repeat test also comes before the capacity test, or this
  // one would be counted as one too many.
  EXPECT_FALSE(tri.ajouter({CandidateType::relay, "127.0.0.1", 48101, 2, 0}));
  EXPECT_EQ(tri.retenus().size(), ice::kMaxCandidats);
  // The kept candidates stay in the order they arrived, with no ranking by priority.
  for (std::size_t i = 0; i < attendus.size(); ++i) EXPECT_EQ(tri.retenus()[i].to_string(), attendus[i]);
  EXPECT_EQ(tri.bilan(),
            "ice: candidats de l'app ecartes : 2 en double, 7 inutilisable(s), 1 au-dela des 8 retenus");
  // With nothing dropped there is no summary, so the text is empty.
  EXPECT_EQ(ice::TriCandidats().bilan(), "");
}

// The result is ordered by candidate priority, not by adapter order: Ethernet is listed last but
// comes out first with 60000, then Wi-Fi with 40000 and other types with 20000. Component 2 on
// Ethernet still precedes component 1 on Wi-Fi, because the local preference weighs more than the
// component.
TEST(IceCollecte, ParAdaptateur) {
  const std::vector<Adaptateur> adaptateurs = {
      {2, Adaptateur::kEthernet, {ip(10, 9, 9, 9)}},                      // down
      {1, Adaptateur::kBouclage, {ip(127, 0, 0, 1)}},                     // loopback
      {1, Adaptateur::kWifi, {ip(192, 168, 1, 30), ip(169, 254, 3, 4)}},  // APIPA skipped
      {1, 53, {ip(100, 64, 0, 2)}},                                       // another type
      {1, Adaptateur::kEthernet, {ip(0, 0, 0, 0), ip(127, 1, 2, 3), ip(192, 168, 1, 20)}},
  };
  // The position in the port list gives the component: 48101 goes to component 1 and 48102 to
  // component 2.
  const auto deux = ice::candidatsDesAdaptateurs(adaptateurs, {48101, 48102});
  std::vector<std::string> lignes;
  for (const auto& c : deux) lignes.push_back(c.to_string());
  EXPECT_EQ(lignes, (std::vector<std::string>{"host 1 192.168.1.20 48101", "host 2 192.168.1.20 48102",
                                              "host 1 192.168.1.30 48101", "host 2 192.168.1.30 48102",
                                              "host 1 100.64.0.2 48101", "host 2 100.64.0.2 48102"}));
  // Indexes 0, 2 and 4 are the component-1 lines of the three addresses that were kept.
  EXPECT_EQ(deux[0].localPreference, 60000);
  EXPECT_EQ(deux[2].localPreference, 40000);
  EXPECT_EQ(deux[4].localPreference, 20000);
}

TEST(IceCollecte, LesComposantesSurLePort0NeChassentPasLeReflexif) {
  std::vector<Adaptateur> cinq = {{1, Adaptateur::kEthernet, {}}};
  // All five addresses belong to one adapter and share its preference, so only the component
  // separates their priorities.
  for (unsigned i = 1; i <= 5; ++i) cinq[0].ipv4.push_back(ip(10, 0, 0, i));
  // Both components on real ports: 5 component-1 first, then 3 component-2.
  const auto pleins = ice::candidatsDesAdaptateurs(cinq, {48101, 48102});
  // Five addresses on two components make ten candidates, and the list stops at eight: the two
  // dropped are on component 2.
  ASSERT_EQ(pleins.size(), 8u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pleins[i].component, 1);
  for (int i = 5; i < 8; ++i) EXPECT_EQ(pleins[i].component, 2);

  // The agent's options (component 2 on port 0): no unusable line, and the
  // session's server-reflexive candidate still gets published.
  const auto hotes = ice::candidatsDesAdaptateurs(cinq, {48101, 0});
  EXPECT_EQ(hotes.size(), 5u);
  for (const auto& c : hotes) {
    EXPECT_NE(c.port, 0);
    EXPECT_TRUE(ice::parse_candidate(c.to_string()));
  }
  const Candidate srflx{CandidateType::srflx, "203.0.113.7", 61000, 1, 0};
  // The hosts come first and the reflexive one after them, so a list of hosts already at the limit
  // would have pushed it out.
  const auto publies = ice::candidatsPublies(hotes, {srflx});
  ASSERT_EQ(publies.size(), 6u);
  EXPECT_EQ(publies.back(), srflx);
}

TEST(IceCollecte, LesAdaptateursDuSysteme) {
  // Whatever this machine has: never more than 8, never loopback or APIPA,
  // each line valid.
  for (const auto& c : ice::gather_host_candidates({48101, 0})) {
    EXPECT_TRUE(ice::parse_candidate(c.to_string())) << c.to_string();
    // rfind with position 0 looks only at the start of the text and returns 0 when the prefix is
    // there.
    EXPECT_NE(c.address.rfind("127.", 0), 0u);
    EXPECT_NE(c.address.rfind("169.254.", 0), 0u);
  }
  EXPECT_LE(ice::gather_host_candidates({1, 2}).size(), 8u);
  // A value means the system could be asked, whatever number of adapters it reported.
  EXPECT_TRUE(ice::listerAdaptateurs().has_value());
}

}  // namespace
