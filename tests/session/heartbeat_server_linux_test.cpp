// Every reply of the relay command handler read back by Python's own JSON
// parser, which was not written here.
#include <gtest/gtest.h>

#include <cstdio>

#include "fake_session_entourage.h"
#include "local/presse_papier.h"
#include "session/heartbeat_server.h"
#include "support.h"

namespace {

// One reply per line in, for each: the keys in order and the compact
// re-serialisation, or "ERREUR" when the line does not parse as one object.
std::vector<std::string> lireParPython(const std::vector<std::string>& reponses) {
  // The input and the script go through files in this temporary directory, so the reply bytes
  // reach Python without any shell quoting.
  test::DossierTemporaire dossier;
  std::string entree;
  for (const auto& r : reponses) entree += r;  // each ends with its own line feed
  test::ecrireFichier(dossier / "in.txt", entree);
  // Each input line prints one output line, even on failure, which keeps results aligned with the
  // replies. The [:-1] drops the empty piece left after the last line feed. A reply holding a raw
  // line feed would count as two lines and show up in the size check of the caller.
  const std::string script =
      "import json,sys\n"
      "for l in open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]:\n"
      "  try:\n"
      "    o=json.loads(l)\n"
      "    assert isinstance(o, dict)\n"
      "    print(','.join(o.keys()) + ' ' + json.dumps(o, separators=(',',':'), ensure_ascii=False))\n"
      "  except Exception:\n"
      "    print('ERREUR')\n";
  test::ecrireFichier(dossier / "lire.py", script);
  const std::string cmd = "/usr/bin/python3 " + (dossier / "lire.py").string() + " " +
                          (dossier / "in.txt").string();
  std::vector<std::string> lignes;
  // A failed popen gives an empty vector, which the caller's size assertion turns into a test
  // failure.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return lignes;
  // fgets hands over at most 4095 characters at a time, so a long reply arrives in pieces. They
  // are joined in tout first and split into lines afterwards.
  char tampon[4096];
  std::string tout;
  while (std::fgets(tampon, sizeof tampon, p)) tout += tampon;
  pclose(p);
  std::size_t i = 0;
  for (std::size_t j; (j = tout.find('\n', i)) != std::string::npos; i = j + 1)
    lignes.push_back(tout.substr(i, j - i));
  return lignes;
}

TEST(RelaiJson, EveryReplyIsOneJsonObjectWithItsKeysInOrder) {
  test::HorlogeManuelle horloge;
  auto ev = std::make_shared<test::Evenements>();
  session::EtatAlimentation alimentation{0};
  SessionHolder h(&horloge);
  HeartbeatServer::Services s;
  DisplayInfo d;
  d.id = 0;
  d.width = 2560;
  d.height = 1440;
  d.primary = 1;
  s.listerAffichages = [d] { return std::vector<DisplayInfo>{d, d}; };
  // The quote and the line feed must be escaped by the reply builder. Unescaped, the first would
  // end the JSON string early and the second would cut the reply in two.
  s.codeMeilleureChaine = [](std::uint64_t) { return std::string("materiel\"\n"); };
  s.empreinteIdentite = [] { return std::string("ABCD-EFGH-IJKL-MNOP"); };
  s.entourage = test::entourageEnregistre(ev, &horloge);
  HeartbeatServer serveur(&h, &alimentation, std::move(s));

  // A braced list is evaluated left to right, and the expectations rely on it: session 5 is
  // opened, ended, then ended again with nothing left to stop, hence terminee true and then false.
  std::vector<std::string> reponses = {
      serveur.traiter(R"({"op":"probe"})"),
      serveur.traiter(
          R"({"op":"session","session_id":"5","relay_ip":"10.0.0.2","video_port":1,"cmd_port":2})"),
      serveur.traiter(R"({"op":"fin_session","session_id":"5"})"),
      serveur.traiter(R"({"op":"fin_session","session_id":"5"})"),
      serveur.traiter(R"({"op":"nope"})"),
  };
  presse_papier::OuvertureDeSession o;
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so a signed conversion on the
  // way to the text would show up as a negative number.
  presse_papier::noterOuverture(o, 2, 4000000000u);
  reponses.push_back(presse_papier::reponse(o, true, 2, 7));
  reponses.push_back(presse_papier::reponse(o, false, 2, 7));
  const auto lues = lireParPython(reponses);
  // This must stop the test on a mismatch, because the checks below index lues directly.
  ASSERT_EQ(lues.size(), reponses.size());
  EXPECT_EQ(lues[0], "ok {\"ok\":true}");
  EXPECT_EQ(lues[1],
            "ok,version,encodage,protocole,protocole_min,fingerprint,displays "
            "{\"ok\":true,\"version\":\"3.312.0\",\"encodage\":\"materiel\\\"\\n\",\"protocole\":5,"
            "\"protocole_min\":5,\"fingerprint\":\"ABCD-EFGH-IJKL-MNOP\",\"displays\":["
            "{\"id\":0,\"width\":2560,\"height\":1440,\"primary\":true},"
            "{\"id\":0,\"width\":2560,\"height\":1440,\"primary\":true}]}");
  EXPECT_EQ(lues[2], "ok,terminee {\"ok\":true,\"terminee\":true}");
  EXPECT_EQ(lues[3], "ok,terminee {\"ok\":true,\"terminee\":false}");
  EXPECT_EQ(lues[4], "ok {\"ok\":false}");
  EXPECT_EQ(lues[5],
            "ok,en_session,ouverture,courant "
            "{\"ok\":true,\"en_session\":true,\"ouverture\":4000000000,\"courant\":7}");
  EXPECT_EQ(lues[6], "ok,en_session,courant {\"ok\":true,\"en_session\":false,\"courant\":7}");
}

}  // namespace
