// The test phone's own 144-byte session request through the PC's handshake,
// then the command channel on the production socket with the keys that
// handshake gave both ends: nothing of the phone is our code.
#include <gtest/gtest.h>

#include "boucle_telephone.h"
#include "network/directory_client.h"
#include "port/hex.h"
#include "session/boucle_commandes.h"
#include "session/prise_commandes.h"
#include "trust/identity.h"
#include "trust/pairing_store.h"
#include "trust_cles.h"
#include "trust_dossier_local.h"
#include "trust_python.h"

namespace {

constexpr std::uint64_t kSession = 0x5E55101400000021ULL;

// The hex text of `"cle": "..."` in a JSON line, empty when absent.
std::string champHex(const std::string& ligne, const std::string& cle) {
  const std::string motif = "\"" + cle + "\": \"";
  const auto p = ligne.find(motif);
  if (p == std::string::npos) return "";
  const auto debut = p + motif.size();
  const auto fin = ligne.find('"', debut);
  return fin == std::string::npos ? "" : ligne.substr(debut, fin - debut);
}

TEST(DemandeDuTelephone, HandshakeThenHelloAndStatusOnTheCommandChannel) {
  test::DossierLocalTemporaire local;
  agent::PairingStore store = agent::PairingStore::load();
  agent::DirectoryClient client;
  client.pairingStore = &store;
  const agent::Identity id = agent::Identity::load_or_create();
  const auto secret = test::secretAleatoire();
  ASSERT_TRUE(store.epingler(test::publiqueDe(secret), "telephone"));

  unsigned long erreur = 0;
  std::unique_ptr<session::PriseCommandes> prise = session::ouvrirPriseCommandes(0, erreur);
  ASSERT_TRUE(prise) << erreur;
  test::PairPython tel(test::outil("test_phone.py"),
                       {"--agent", "127.0.0.1:" + std::to_string(prise->portLocal()), "--session",
                        std::to_string(kSession), "--pc-key",
                        port::ecrireHex(id.public_key.data(), id.public_key.size()), "--secret",
                        port::ecrireHex(secret.data(), secret.size())});
  ASSERT_TRUE(tel.lance());
  const std::uint16_t relais = test::portDuTelephone(tel.lireLigne().value_or(""), "relay");
  ASSERT_NE(relais, 0);

  test::BoucleSurPrise f(kSession, relais, test::donnerUneFois(std::move(prise)));
  StreamSession& s = *f.s;
  session::BoucleCommandes& b = *f.b;
  ASSERT_TRUE(f.ouvrir());
  std::string empreinte;
  client.onSessionArmed = [&](const StreamSession::Cles& c, const std::string& f) {
    s.arm(c.envoi.data(), c.reception.data(), c.idLocal, c.idPair, c.cleAcheminement.data());
    empreinte = f;
  };

  // The phone's request, answered by the PC, finished by the phone.
  const std::string routage(64, '7');
  tel.ecrireLigne(R"({"op":"request","id_phone":4660,"id_pc":22136,"routing_key":")" + routage +
                  "\"}");
  const auto demande = port::lireHex(champHex(tel.lireLigne().value_or(""), "request"));
  ASSERT_TRUE(demande);
  ASSERT_EQ(demande->size(), 144u);
  const std::vector<std::uint8_t> reponse = client.handleSessionRequest(*demande);
  ASSERT_EQ(reponse.size(), 48u);
  EXPECT_FALSE(empreinte.empty());
  tel.ecrireLigne(R"({"op":"answer","hex":")" + port::ecrireHex(reponse.data(), reponse.size()) +
                  "\"}");
  const std::string cles = tel.lireLigne().value_or("");
  ASSERT_NE(cles.find(R"("routing_key": ")" + routage + "\""), std::string::npos) << cles;
  {
    std::lock_guard<std::mutex> l(s.mutexCles);
    EXPECT_EQ(s.cles.idLocal, 22136u);
    EXPECT_EQ(s.cles.idPair, 4660u);
    EXPECT_EQ(port::ecrireHex(s.cles.envoi.data(), 32), champHex(cles, "recv"));
    EXPECT_EQ(port::ecrireHex(s.cles.reception.data(), 32), champHex(cles, "send"));
  }

  // The same request played again (by the relay, or from its logs) is
  // refused and leaves the live keys alone.
  const std::vector<std::uint8_t> rejeu = client.handleSessionRequest(*demande);
  EXPECT_EQ(rejeu, (std::vector<std::uint8_t>{'R', 'E', 'F', 'U', 'S', 2}));
  EXPECT_EQ(s.generationCles.load(), 1u);

  // The channel then carries the phone's hello one way and the status the other.
  f.lancer();
  tel.ecrireLigne(R"({"op":"hello","via":"relay","formats":3,"lines":720,"pixels":27648000})");
  tel.lireLigne();
  tel.ecrireLigne(R"({"op":"wait","kind":7,"count":2,"via":"relay","timeout_ms":5000})");
  EXPECT_EQ(tel.lireLigne().value_or(""), R"({"count": 2})");
  tel.ecrireLigne(R"({"op":"messages"})");
  const std::string recus = tel.lireLigne().value_or("");
  f.arreter();
  EXPECT_NE(recus.find(R"("via": "relay", "channel": 1, "kind": 7, "seq": 1, "session": )" +
                       std::to_string(kSession)),
            std::string::npos)
      << recus;
  EXPECT_NE(recus.find(R"("tag": "relay")"), std::string::npos);
  EXPECT_EQ(recus.find(R"("tag": "bad")"), std::string::npos);
  EXPECT_EQ(f.entree->liste(), (std::vector<std::string>{"15#1", "16#2"}));
  EXPECT_EQ(s.formatsApp, 3);
  EXPECT_EQ(s.lignesMax, 720);
  EXPECT_EQ(s.pixelsParSeconde, 27648000u);
  EXPECT_EQ(b.compteurs().acceptes, 2u);
  EXPECT_EQ(b.compteurs().refuses, 0u);
  b.finir();
  tel.ecrireLigne(R"({"op":"quit"})");
  tel.terminer();
}

}  // namespace
