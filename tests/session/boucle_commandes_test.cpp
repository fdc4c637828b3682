// The command loop turn by turn over an in-memory socket and a manual clock;
// the phone's side seals with its own channel and the mirror keys.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>
#include <utility>
#include <map>

#include "fake_session_entourage.h"
#include "port/octets_le.h"
#include "session/boucle_commandes.h"
#include "session/entree_distante.h"
#include "session/manettes_distantes.h"
#include "session/messages_commande.h"
#include "session/video_sender.h"
#include "support.h"

namespace {

using session::AdresseIpv4;
using Octets = std::vector<std::uint8_t>;

// The log lines checked further down print this id in hexadecimal, as 1122334455667788.
constexpr std::uint64_t kSession = 0x1122334455667788ULL;
constexpr std::uint32_t kRelais = 0x0A000001;  // 10.0.0.1
constexpr std::uint16_t kPortRelais = 48201;
const AdresseIpv4 kAdresseRelais{kRelais, kPortRelais};
// Differs from kAdresseRelais, so a message followed from here turns the destination to the direct
// path.
const AdresseIpv4 kDirecte{0xC0A80105, 40000};  // 192.168.1.5
constexpr std::uint16_t kPortStun = 13478;

// Holds its own copy of the bytes, so it stays valid whatever the loop does with its buffer after
// the send.
struct Envoye {
  Octets octets;
  AdresseIpv4 vers;
};

// Socket without a network: a test queues datagrams in entrants, each successful receive takes one
// out, and whatever the loop sends piles up in envoyes until it is cleared. The code under test
// owns the object; the fixture only keeps a raw pointer to it.
class PriseMemoire final : public session::PriseCommandes {
 public:
  struct Entrant {
    Octets octets;
    AdresseIpv4 source;
    bool tronque = false;
  };
  bool envoyer(const std::uint8_t* d, std::size_t n, const AdresseIpv4& vers) override {
    envoyes.push_back({Octets(d, d + n), vers});
    return true;
  }
  long recevoir(std::uint8_t* t, std::size_t cap, AdresseIpv4& source, bool& tronque,
                int delaiMs) override {
    // The wait asked for is checked but not spent: time moves only when a test advances the manual
    // clock.
    EXPECT_EQ(delaiMs, 16);
    if (enErreur) return -1;
    // 0 means that the wait ended empty, -1 that the receive failed. The error is tested first, so
    // datagrams already queued survive a failure.
    if (entrants.empty()) return 0;
    Entrant e = std::move(entrants.front());
    entrants.pop_front();
    const std::size_t n = std::min(cap, e.octets.size());
    std::copy(e.octets.begin(), e.octets.begin() + static_cast<long>(n), t);
    source = e.source;
    // Set when the datagram exceeds cap, or by the test's own flag, which marks as cut a datagram
    // that would fit.
    tronque = e.tronque || e.octets.size() > cap;
    return static_cast<long>(n);
  }
  std::uint16_t portLocal() const override { return 48101; }

  std::deque<Entrant> entrants;
  std::vector<Envoye> envoyes;
  bool enErreur = false;  // every receive fails at once
};

// The input as the loop reaches it: every call recorded.
class EntreeEnregistree final : public session::EntreeDistante {
 public:
  void ecrans(std::vector<pointeur::Ecran>) override {}
  void ecranInitial(std::int32_t) override {}
  void demarrer(std::uint64_t) override { journal.push_back("demarrer"); }
  void tour(std::int64_t, bool main) override { mainDonnee = main; }
  Effet message(std::span<const std::uint8_t> clair, std::int64_t, bool pause) override {
    const auto e = commande::lireEntete(clair);
    // An entry reads "message 4#1" for nature 4, sequence 1, with " pause" added when the loop
    // passes that flag. Tests compare the whole journal, so the order of calls is checked along
    // with their content.
    journal.push_back("message " + std::to_string(e->nature) + "#" + std::to_string(e->sequence) +
                      (pause ? " pause" : ""));
    Effet f;
    // One event in slot 2, which the five-second log line adds up as a click: two such messages
    // give "2 clic(s)".
    if (e->nature == commande::nature::kFenetrePointeur) f.natures[2] = 1;
    if (e->nature == commande::nature::kTouche) f.touchesInjectees = true;
    if (e->nature == commande::nature::kChoixEcran) {
      // The screen is 2 whatever the payload says: what gets tested is the way from this effect to
      // ecranDemande, not the decoding of the message.
      f.ecranChoisi = true;
      f.ecran = 2;
    }
    return f;
  }
  void pause(bool oui) override { journal.push_back(oui ? "pause" : "reprise"); }
  void prendreManques(std::uint64_t& deuxFois, std::uint64_t& jamais) override {
    // Taken and reset, so each count is handed over once and a quiet period adds nothing to the
    // next sum.
    deuxFois = std::exchange(recusDeuxFois, 0);
    jamais = 0;
  }
  std::uint64_t recusDeuxFois = 0;
  bool rapportPointeur(std::int64_t, std::array<std::uint8_t, 15>& corps) override {
    // There is a report at every call; whether it goes out, on a change or as a refresh, is left
    // to the loop.
    corps = corpsPointeur;
    return true;
  }
  std::uint8_t formeCurseur() override { return forme; }
  std::array<std::uint8_t, 4> lettresDesPlaces() override { return lettres; }
  std::uint8_t boutonsTenus() const override { return 0; }
  void terminer(std::int64_t) override { journal.push_back("terminer"); }

  std::vector<std::string> journal;
  bool mainDonnee = false;
  std::array<std::uint8_t, 15> corpsPointeur{};
  std::uint8_t forme = 1;
  std::array<std::uint8_t, 4> lettres{'W', 'A', 'S', 'D'};
};

// Gamepads that record the sequences of the messages let through and the number of returns to
// rest. They also give one vibration when a test sets padVibrant.
class ManettesEnregistrees final : public session::ManettesDistantes {
 public:
  void toutDebrancher() override {}
  std::string bilanRefus() override { return {}; }
  bool piloteInjoignable() const override { return false; }
  void message(std::span<const std::uint8_t> clair, std::int64_t) override {
    messages.push_back(commande::lireEntete(clair)->sequence);
  }
  void surveiller(std::int64_t) override {}
  bool vibration(int pad, std::uint8_t& large, std::uint8_t& petit) override {
    if (pad != padVibrant) return false;
    // One order gives one vibration: at the next poll no pad number matches -1.
    padVibrant = -1;
    large = 200;
    petit = 10;
    return true;
  }
  void toutAuRepos() override { ++repos; }
  std::vector<std::uint32_t> messages;
  int repos = 0;
  int padVibrant = -1;
};

// A PC message once the phone has opened it: the header is decoded apart, and corps holds only the
// payload that follows it.
struct Recu {
  commande::Entete entete;
  Octets corps;
  AdresseIpv4 vers;
  bool viaRelais = false;  // a routing tag, not 16 zero bytes
};

// Runs the loop without threads: the session is built but never started, and each b->tour() is one
// turn at the time shown by horloge. The factories given to the session hand out the recording
// fakes and note their raw pointers on the way, so prise, entree and manettes stay null until the
// matching factory has run.
class Boucle : public ::testing::Test {
 protected:
  Boucle() {
    auto e = test::entourageEnregistre(ev, &horloge);
    e.ouvrirCommandes = [this](std::uint16_t port, unsigned long& erreur) {
      portDemande = port;
      std::unique_ptr<session::PriseCommandes> p;
      // A refused bind is a null socket plus an error code; the code must reappear in the log line
      // that the first test looks for.
      if (occupe) {
        erreur = 10048;
        return p;
      }
      auto m = std::make_unique<PriseMemoire>();
      // The address is noted before the move, which leaves m empty.
      prise = m.get();
      p = std::move(m);
      return p;
    };
    e.portCommandesLocal = 0;
    e.portStun = kPortStun;
    e.aleatoire = [this](std::uint8_t* o, std::size_t n) {
      // Repeats the 12 bytes of alea instead of random ones, so the session's STUN transaction is
      // known in advance and a prepared response can match it.
      for (std::size_t i = 0; i < n; ++i) o[i] = alea[i % alea.size()];
      return aleaMarche;
    };
    e.creerPointeur = [this] {
      auto p = std::make_unique<EntreeEnregistree>();
      entree = p.get();
      return p;
    };
    e.creerManettes = [this] {
      auto p = std::make_unique<ManettesEnregistrees>();
      manettes = p.get();
      return p;
    };
    s = std::make_unique<StreamSession>(kSession, "10.0.0.1", 48200, kPortRelais,
                                        std::vector<DisplayInfo>{}, &alimentation, std::move(e));
    // start() would set up real threads; the flag is raised by hand so that the session counts as
    // running while the test drives the turns.
    s->actif = true;
    b = std::make_unique<session::BoucleCommandes>(*s, s->entourage(), horloge);
  }
  ~Boucle() override {
    // The loop was built on references to the session and the clock, so it goes first, while the
    // session still reads as active.
    b.reset();
    s->actif = false;
  }

  void armer() {
    // The phone is the mirror of the PC: the two keys and the two ids swap places between the
    // calls, and the routing key is the same. With the same order on both sides, neither could
    // open what the other seals.
    std::array<std::uint8_t, 32> versTel{}, versPc{}, route{};
    versTel.fill(0x11);
    versPc.fill(0x22);
    route.fill(0x33);
    s->arm(versTel.data(), versPc.data(), 0xAAAA, 0xBBBB, route.data());
    ASSERT_TRUE(tel.arm(versPc.data(), versTel.data(), 0xBBBB, 0xAAAA, route.data()));
  }
  void ouvrirEtArmer() {
    ASSERT_TRUE(b->ouvrir());
    armer();
    // This turn sends what arming triggers, such as the first status, and the first STUN request.
    // Dropping them leaves each test with only what it causes itself.
    b->tour();
    prise->envoyes.clear();
  }

  // A phone message sealed by the phone's channel.
  Octets scelle(std::uint8_t nature, std::uint32_t seq, Octets corps = {},
                std::uint64_t session = kSession) {
    // The datagram keeps 17 bytes in front, then the 13-byte header, then the payload at offset
    // 30. A key message with 7 payload bytes thus fills 30 to 36, and the rest of kSurcout
    // follows.
    Octets d(secure::kSurcout + 13 + corps.size());
    commande::ecrireEntete(std::span<std::uint8_t>(d.data() + 17, 13), {session, seq, nature});
    std::copy(corps.begin(), corps.end(), d.begin() + 30);
    // Each call seals afresh, so two messages with the same sequence are still two different
    // datagrams. They pass decryption and are caught as duplicates, whereas sending the same bytes
    // twice is refused as a replay.
    EXPECT_EQ(tel.seal(d.data(), d.size(), 13 + corps.size(), 1, secure::kViaRelais), d.size());
    return d;
  }
  void recevoir(Octets d, AdresseIpv4 source, bool tronque = false) {
    // One datagram, one turn: its effects can be checked on return, except those that the loop
    // applies at its next turn.
    prise->entrants.push_back({std::move(d), source, tronque});
    b->tour();
  }
  void message(std::uint8_t nature, std::uint32_t seq, Octets corps = {},
               AdresseIpv4 source = kAdresseRelais) {
    recevoir(scelle(nature, seq, std::move(corps)), source);
  }
  // Everything the PC sent since the last call, opened by the phone.
  std::vector<Recu> recus() {
    std::vector<Recu> r;
    for (Envoye& e : prise->envoyes) {
      // STUN travels unsealed, so the phone's channel could not open it.
      if (stun::estStun(e.octets)) continue;
      std::size_t n = 0;
      Octets d = e.octets;
      // Read before open, which decrypts in place in the same buffer. The last 16 bytes are the
      // routing tag, all zero on the direct path.
      const bool routage = !std::all_of(d.end() - 16, d.end(), [](std::uint8_t o) { return o == 0; });
      if (!tel.open(d.data(), d.size(), 1, n)) {
        ADD_FAILURE() << "a PC datagram the phone cannot open";
        continue;
      }
      // n is the length of the clear message, header included, so the payload runs from 30 to 17 +
      // n: with n = 21, the 8 bytes of an echo.
      const auto h = commande::lireEntete(std::span<const std::uint8_t>(d.data() + 17, n));
      r.push_back({*h, Octets(d.begin() + 30, d.begin() + 17 + static_cast<long>(n)), e.vers,
                   routage});
    }
    prise->envoyes.clear();
    return r;
  }
  // Goes through recus(), which empties the list: messages of other natures are lost too. To look
  // at several natures of the same turn, call recus() once and sort them, as the cadence test
  // does.
  std::vector<Recu> recusDe(std::uint8_t nature) {
    std::vector<Recu> r;
    for (Recu& x : recus())
      if (x.entete.nature == nature) r.push_back(x);
    return r;
  }
  static Octets rapport(std::int32_t echo, std::uint8_t drapeaux = 0) {
    Octets d(29);
    // The session and sequence written here do not matter: the 13 header bytes are dropped on
    // return and scelle writes its own. What remains is the 16-byte payload.
    commande::Rapport r;
    r.echo = echo;
    r.images = 30;
    r.imagesTelephone = 30;
    r.drapeaux = drapeaux;
    commande::ecrireRapport(d, kSession, 1, r);
    return Octets(d.begin() + 13, d.end());
  }

  // Declared before s and b, which keep using it, so it is destroyed after them; the same holds
  // for alimentation, passed to the session by address.
  test::HorlogeManuelle horloge;
  session::EtatAlimentation alimentation{0};
  std::shared_ptr<test::Evenements> ev = std::make_shared<test::Evenements>();
  std::unique_ptr<StreamSession> s;
  std::unique_ptr<session::BoucleCommandes> b;
  PriseMemoire* prise = nullptr;
  EntreeEnregistree* entree = nullptr;
  ManettesEnregistrees* manettes = nullptr;
  secure::Channel tel;
  bool occupe = false;
  // Starts at 1 so that finding 0 later proves that the factory was called with the injected port.
  std::uint16_t portDemande = 1;
  // The same bytes as positions 8 to 19 of the RFC samples below, where a STUN message carries its
  // transaction.
  std::array<std::uint8_t, 12> alea{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                    0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  bool aleaMarche = true;
};

TEST_F(Boucle, BindRefusedIsLoggedOnAttempts1And61ThenBinds) {
  test::JournalDepuis j;
  occupe = true;
  // The line comes back after 60 silent attempts, so 61 refusals leave two lines: a port that
  // stays busy shows in the log without flooding it.
  for (int i = 0; i < 61; ++i) EXPECT_FALSE(b->ouvrir());
  EXPECT_EQ(j.occurrences("port de commandes 0 refuse (erreur 10048, essai 1)"), 1);
  EXPECT_EQ(j.occurrences("(erreur 10048, essai 61)"), 1);
  EXPECT_EQ(j.occurrences("refuse (erreur"), 2);
  occupe = false;
  EXPECT_TRUE(b->ouvrir());
  EXPECT_EQ(portDemande, 0);  // the injected port
  EXPECT_TRUE(s->priseOuverte());
  // Before any phone message the relay is the destination, so there is somewhere to send the first
  // status.
  EXPECT_EQ(s->destinationActuelle().adresse, kAdresseRelais);
}

TEST_F(Boucle, UnarmedOnlyStunAndPlaintextIsIgnored) {
  test::JournalDepuis j;
  ASSERT_TRUE(b->ouvrir());
  b->tour();
  ASSERT_EQ(prise->envoyes.size(), 1u);  // nothing can be sealed yet
  EXPECT_TRUE(stun::estStun(prise->envoyes[0].octets));
  EXPECT_EQ(prise->envoyes[0].vers, (AdresseIpv4{kRelais, kPortStun}));
  // 13 header bytes and 7 of payload: a well-formed key message, missing only the seal.
  Octets clair(20);
  commande::ecrireEntete(clair, {kSession, 1, commande::nature::kTouche});
  recevoir(clair, kAdresseRelais);
  recevoir(clair, kAdresseRelais);
  // Both are counted, only the first is logged, and neither reaches the input.
  EXPECT_EQ(b->compteurs().enClair, 2u);
  EXPECT_EQ(j.occurrences("datagramme EN CLAIR du telephone, ignore"), 1);
  EXPECT_EQ(entree->journal, (std::vector<std::string>{"demarrer"}));
  // Plaintext is no sign of life either: anyone could send it, and it must not make the phone look
  // present.
  EXPECT_EQ(s->dernierSigne, -1);
}

TEST_F(Boucle, ArmingSendsTheStatusAtOnceThroughTheRelay) {
  test::JournalDepuis j;
  ASSERT_TRUE(b->ouvrir());
  armer();
  // The clock has not moved since the bind, so this status comes from the arming and not from the
  // one-second cadence.
  b->tour();
  EXPECT_TRUE(j.contient("commandes chiffrees"));
  const auto st = recusDe(commande::nature::kStatut);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].entete.sequence, 1u);
  EXPECT_EQ(st[0].vers, kAdresseRelais);
  EXPECT_TRUE(st[0].viaRelais);
}

TEST_F(Boucle, FollowsThePathAndAppliesCopiesFromBothPathsOnce) {
  ouvrirEtArmer();
  // The message arrives straight from the phone, and the destination follows its source.
  message(commande::nature::kTouche, 1, {0x41, 0, 0, 0, 0, 0, 0}, kDirecte);
  EXPECT_EQ(s->destinationActuelle().adresse, kDirecte);
  EXPECT_TRUE(s->destinationActuelle().directe);
  // The relay's copy of the same message: followed, not applied again.
  message(commande::nature::kTouche, 1, {0x41, 0, 0, 0, 0, 0, 0}, kAdresseRelais);
  EXPECT_EQ(s->destinationActuelle().adresse, kAdresseRelais);
  message(commande::nature::kTouche, 2, {0x41, 1, 0, 0, 0, 0, 0}, kDirecte);
  EXPECT_EQ(entree->journal,
            (std::vector<std::string>{"demarrer", "message 4#1", "message 4#2"}));
  EXPECT_EQ(b->compteurs().doublons, 1u);
  // Replies now go straight to the phone, with no routing tag.
  horloge.avancer(std::chrono::milliseconds(1000));
  b->tour();
  const auto st = recusDe(commande::nature::kStatut);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].vers, kDirecte);
  EXPECT_FALSE(st[0].viaRelais);
}

TEST_F(Boucle, EchoIsAnsweredWhereItCameFromAndNotFollowed) {
  ouvrirEtArmer();
  const Octets valeur{1, 2, 3, 4, 5, 6, 7, 8};
  // An echo measures the path it came by, so it gets its answer there, while statuses keep going
  // to the relay until another kind of message arrives.
  message(commande::nature::kEcho, 1, valeur, kDirecte);
  EXPECT_EQ(s->destinationActuelle().adresse, kAdresseRelais);
  auto r = recusDe(commande::nature::kEcho);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].vers, kDirecte);
  EXPECT_FALSE(r[0].viaRelais);
  EXPECT_EQ(r[0].corps, valeur);
  message(commande::nature::kEcho, 2, valeur, kAdresseRelais);
  r = recusDe(commande::nature::kEcho);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].viaRelais);
  // The replies do not share one numbering with the statuses: the arming status was already number
  // 1, so a common count would be past 2 by now.
  EXPECT_EQ(r[0].entete.sequence, 2u);
}

TEST_F(Boucle, BadDatagramsAreDroppedEachWithItsCounter) {
  test::JournalDepuis j;
  ouvrirEtArmer();
  // Another session id.
  message(commande::nature::kTouche, 1, {0x41, 0, 0, 0, 0, 0, 0}, kDirecte);
  // Sealed with the right keys, so it opens; only the session in the decrypted header gives it
  // away, and it has its own counter apart from the refusals.
  recevoir(scelle(commande::nature::kTouche, 2, {0x42, 0, 0, 0, 0, 0, 0}, kSession + 1), kDirecte);
  EXPECT_EQ(b->compteurs().autreSession, 1u);
  // A replay of a datagram byte for byte.
  const Octets d = scelle(commande::nature::kTouche, 3, {0x43, 0, 0, 0, 0, 0, 0});
  recevoir(d, kDirecte);
  // The second copy is refused at decryption, before its sequence is looked at, so doublons is not
  // what counts it. The routing tag still matches, hence the log line about keys.
  recevoir(d, kDirecte);
  EXPECT_EQ(b->compteurs().refuses, 1u);
  EXPECT_TRUE(j.contient("l'acheminement concorde : ce sont les CLES qui different"));
  // Truncated.
  Octets t = scelle(commande::nature::kTouche, 4, {0x44, 0, 0, 0, 0, 0, 0});
  // Cutting the end damages the seal, so the datagram is refused rather than read short.
  t.resize(t.size() - 3);
  recevoir(t, kDirecte);
  EXPECT_EQ(b->compteurs().refuses, 2u);
  // Longer than any phone message.
  recevoir(Octets(400, 0), kDirecte);
  // This one is intact and would open, but the socket says it was cut: the flag alone is enough to
  // drop it.
  recevoir(scelle(commande::nature::kTouche, 5, {0x45, 0, 0, 0, 0, 0, 0}), kDirecte, true);
  EXPECT_EQ(b->compteurs().tropLongs, 2u);
  // Sequences 2, 4 and 5 left no trace; a dropped datagram does not hold back the valid one that
  // follows.
  EXPECT_EQ(entree->journal, (std::vector<std::string>{"demarrer", "message 4#1", "message 4#3"}));
  // Two refusals, one line: the counter carries the rest.
  EXPECT_EQ(j.occurrences("REFUSES au dechiffrement"), 1);
}

TEST_F(Boucle, PauseHoldsInputBackButNotReportsOrRepairs) {
  ouvrirEtArmer();
  // Flag 2 in a report is the phone's pause.
  message(commande::nature::kRapport, 1, rapport(5, 2));
  EXPECT_TRUE(s->pauseTelephone);
  b->tour();  // the loop applies the pause at its next turn
  message(commande::nature::kTouche, 2, {0x41, 0, 0, 0, 0, 0, 0});
  message(commande::nature::kManette, 3, Octets(16, 0));
  message(commande::nature::kFenetrePointeur, 4, Octets(19, 0));
  message(commande::nature::kMolette, 5, Octets(8, 0));
  message(commande::nature::kChoixEcran, 6, {2, 0, 0, 0, 1, 0});
  message(commande::nature::kRafraichir, 7);
  // Four of the six messages are held: the key, the gamepad, the pointer and the wheel. The wheel
  // is counted under the others, the key as a yes or no. The screen choice and the refresh go
  // through with the pause flag set.
  EXPECT_EQ(b->compteurs().retenus, 4u);
  EXPECT_TRUE(b->compteurs().touchesRetenues);
  EXPECT_EQ(b->compteurs().retenusManette, 1u);
  EXPECT_EQ(b->compteurs().retenusPointeur, 1u);
  EXPECT_EQ(b->compteurs().retenusAutres, 1u);
  // The pads go to rest once, when the pause is applied; otherwise a button held at that moment
  // would stay down.
  EXPECT_EQ(manettes->repos, 1);
  EXPECT_EQ(entree->journal, (std::vector<std::string>{"demarrer", "message 8#1", "pause",
                                                       "message 6#6 pause", "message 21#7 pause"}));
  EXPECT_EQ(s->ecranDemande, 2);
  EXPECT_EQ(s->demandesRafraichissement, 1);
  message(commande::nature::kRapport, 8, rapport(6, 0));
  b->tour();
  message(commande::nature::kManette, 9, Octets(16, 0));
  // Only 9: message 3 was held and is not replayed after the pause, since old input would act at
  // the wrong time.
  EXPECT_EQ(manettes->messages, (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(entree->journal.back(), "message 19#9");
}

TEST_F(Boucle, ReportsEchoOnceInTheNextStatusAndNacksReachTheSender) {
  ouvrirEtArmer();
  message(commande::nature::kRapport, 1, rapport(4242));
  // The clock has not moved, so it is the report that brings this status, without waiting for the
  // second to pass.
  b->tour();
  auto st = recusDe(commande::nature::kStatut);
  ASSERT_EQ(st.size(), 1u);
  // lireStatut reads a whole message, while corps lacks the header; the lambda puts the 13 bytes
  // back in front.
  EXPECT_EQ(commande::lireStatut([&] {
              Octets p(13);
              commande::ecrireEntete(p, st[0].entete);
              p.insert(p.end(), st[0].corps.begin(), st[0].corps.end());
              return p;
            }())->echo,
            4242);
  horloge.avancer(std::chrono::milliseconds(1000));
  b->tour();
  st = recusDe(commande::nature::kStatut);
  ASSERT_EQ(st.size(), 1u);
  // The echo sits at offset 1 of the payload. It is back to 0: repeating an old value would make
  // the phone measure a delay that is too long.
  EXPECT_EQ(static_cast<std::int32_t>(port::lit32le(st[0].corps.data() + 1)), 0);
  // A refused report counts and changes nothing; said on the 1st and 51st.
  test::JournalDepuis j;
  Octets mauvais = rapport(1);
  // The length is right, 16 bytes, so it is the value that gets refused; the loop further down
  // sends 15 bytes to be refused on length.
  mauvais[0] = 101;
  message(commande::nature::kRapport, 2, mauvais);
  EXPECT_EQ(b->compteurs().rapportsRefuses, 1u);
  EXPECT_EQ(s->echo, 0);
  // Fifty more refusals after the first make 51, which is where the second log line is due.
  for (std::uint32_t n = 100; n < 150; ++n) message(commande::nature::kRapport, n, Octets(15, 0));
  EXPECT_EQ(j.occurrences("rapport(s) du telephone refuse(s)"), 2);
  EXPECT_TRUE(j.contient(": 1 rapport(s) du telephone refuse(s) (16 octets) \xe2\x80\x94 "
                         "l'application ne parle pas le contrat de ce poste"));
  EXPECT_TRUE(j.contient(": 51 rapport(s) du telephone refuse(s) (15 octets)"));
  // Repairs: nothing without a sender, then to the session's sender (a real
  // one, never started: the request is only queued and counted there).
  const Octets nack{1, 9, 0, 0, 0, 3, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  message(commande::nature::kReparation, 3, nack);
  // Without a sender the request is dropped, counted neither as passed on nor as refused: the
  // refused total at the end is 2, from the last two messages alone.
  EXPECT_EQ(b->compteurs().nacks, 0u);
  VideoSender emetteur;
  const auto demandes = [&] { return emetteur.compteursVideo()[session::compteur::kDemandes]; };
  s->emetteur = &emetteur;
  message(commande::nature::kReparation, 4, nack);
  EXPECT_EQ(demandes(), 1u);
  EXPECT_EQ(b->compteurs().nacks, 1u);
  message(commande::nature::kReparation, 5, {2, 7, 0, 0, 0, 3, 0, 0, 0});
  // The two values of the loss message are packed in one number, 7 in the high half and 3 in the
  // low half.
  EXPECT_EQ(s->pertesSignalees, (std::uint64_t{7} << 32) | 3);
  EXPECT_EQ(s->nombrePertesSignalees, 1);
  // Image 0 and bitmap 0 are refused before the sender.
  message(commande::nature::kReparation, 6, {1, 0, 0, 0, 0, 3, 0, 5, 0, 0, 0, 0, 0, 0, 0});
  message(commande::nature::kReparation, 7, {1, 9, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // emetteur is local and is destroyed before the fixture, so the session must let go of it here.
  s->emetteur = nullptr;
  EXPECT_EQ(b->compteurs().reparationsRefusees, 2u);
  EXPECT_EQ(demandes(), 1u);
}

TEST_F(Boucle, StatusEverySecondWithARelayCopyWhenDirectIsSilent) {
  ouvrirEtArmer();
  // Sets both the direct destination and the phone's last sign at time 0. As the arming status
  // also went out at 0, the times below count from both.
  message(commande::nature::kRafraichir, 1, {}, kDirecte);
  recus();
  std::vector<std::pair<std::int64_t, bool>> vus;  // (ms since, through the relay)
  for (int pas = 1; pas <= 500; ++pas) {
    horloge.avancer(std::chrono::milliseconds(10));
    b->tour();
    for (const Recu& r : recusDe(commande::nature::kStatut))
      vus.push_back({pas * 10, r.vers == kAdresseRelais});
  }
  // Every second to the phone; once its last sign is 3000 ms old (more than
  // 2999), each one has its copy through the relay.
  const std::vector<std::pair<std::int64_t, bool>> attendu{
      {1000, false}, {2000, false}, {3000, false}, {3000, true},
      {4000, false}, {4000, true},  {5000, false}, {5000, true}};
  EXPECT_EQ(vus, attendu);
}

TEST_F(Boucle, PointerCursorAndLayoutCadences) {
  ouvrirEtArmer();
  std::vector<std::int64_t> pointeur, forme, lettres;
  // 300 turns of 10 ms. A step needs 16 ms, which two turns reach and one does not, so it runs on
  // multiples of 20.
  for (int pas = 1; pas <= 300; ++pas) {
    horloge.avancer(std::chrono::milliseconds(10));
    if (pas == 20) entree->corpsPointeur[0] = 9;  // the pointer moved
    if (pas == 30) entree->forme = 2;
    if (pas == 40) entree->lettres[0] = 'Z';
    b->tour();
    for (const Recu& r : recus()) {
      if (r.entete.nature == commande::nature::kRapportPointeur) pointeur.push_back(pas * 10);
      if (r.entete.nature == commande::nature::kFormeCurseur) forme.push_back(pas * 10);
      if (r.entete.nature == commande::nature::kLettres) lettres.push_back(pas * 10);
    }
  }
  // The first ones went out at the arming turn. The step runs every 16 ms or
  // more (here every 20 ms), the layout every 250 ms; then the changes and
  // the refreshes of reports more than 500 ms (letters 2 s) old.
  EXPECT_EQ(pointeur, (std::vector<std::int64_t>{200, 720, 1240, 1760, 2280, 2800}));
  EXPECT_EQ(forme, (std::vector<std::int64_t>{300, 820, 1340, 1860, 2380, 2900}));
  // The letter changes at 400 but the layout is only read at 500. At 2500 the message is exactly
  // 2000 ms old, not more, so the refresh falls at 2750.
  EXPECT_EQ(lettres, (std::vector<std::int64_t>{500, 2750}));
}

// RFC 5769 2.1: a request with attributes.
const Octets kRequeteRfc{
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6,
    0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74,
    0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e,
    0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36,
    0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20,
    0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5,
    0x7a, 0x3b, 0xcf};

TEST_F(Boucle, StunIsAnsweredOnlyWhileArmedAndPunching) {
  ASSERT_TRUE(b->ouvrir());
  // Keeps the STUN messages sent to one address and empties the whole list, so each call sees only
  // what the last datagram caused.
  const auto reponsesVers = [this](const AdresseIpv4& a) {
    std::vector<Octets> r;
    for (const Envoye& e : prise->envoyes)
      if (e.vers == a && stun::estStun(e.octets)) r.push_back(e.octets);
    prise->envoyes.clear();
    return r;
  };
  // Not armed yet: nobody gets a reflection.
  recevoir(kRequeteRfc, kDirecte);
  EXPECT_TRUE(reponsesVers(kDirecte).empty());
  EXPECT_EQ(b->compteurs().stunIgnores, 1u);
  armer();
  b->tour();
  prise->envoyes.clear();
  recevoir(kRequeteRfc, kDirecte);
  const auto r = reponsesVers(kDirecte);
  ASSERT_EQ(r.size(), 1u);
  // A STUN header of 20 bytes and one mapped address of 12; the attributes of the request are not
  // sent back.
  ASSERT_EQ(r[0].size(), 32u);
  // Bytes 8 to 19 are the transaction: the client only accepts an answer that repeats its own.
  EXPECT_TRUE(std::equal(r[0].begin() + 8, r[0].begin() + 20, kRequeteRfc.begin() + 8));
  EXPECT_EQ(stun::lireAdresseMappee(r[0]), (stun::AdresseMappee{kDirecte.adresse, kDirecte.port}));
  // The punching window closes 6 s after the bind; so does the answering.
  horloge.avancer(std::chrono::milliseconds(6000));
  recevoir(kRequeteRfc, kDirecte);
  EXPECT_EQ(reponsesVers(kDirecte).size(), 1u);
  horloge.avancer(std::chrono::milliseconds(1));
  recevoir(kRequeteRfc, kDirecte);
  EXPECT_TRUE(reponsesVers(kDirecte).empty());
  // Two answers, armed at 0 and at 6000 ms; two ignored, before arming and at 6001 ms.
  EXPECT_EQ(b->compteurs().stunRepondus, 2u);
  EXPECT_EQ(b->compteurs().stunIgnores, 2u);
}

TEST_F(Boucle, StunTakesOnlyItsOwnTransactionFromTheRelaysStunAddress) {
  ASSERT_TRUE(b->ouvrir());
  // RFC 5769 2.2, 192.0.2.1:32853; the transaction is the session's (alea).
  Octets reponse{0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc,
                 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65,
                 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00,
                 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14,
                 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a,
                 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d,
                 0x4c, 0x96};
  Octets autre = reponse;
  // Changes the last byte of the transaction and nothing else.
  autre[19] ^= 1;
  const AdresseIpv4 serveur{kRelais, kPortStun};
  // Another transaction from the server; ours from the phone's address, from
  // the relay's command port, from another host on the STUN port.
  const std::pair<Octets, AdresseIpv4> ignores[] = {
      {autre, serveur},
      {reponse, kDirecte},
      {reponse, kAdresseRelais},
      {reponse, {0x0A000002, kPortStun}},
  };
  // One condition is wrong in each pair, the transaction, the host or the port, so a check that
  // went missing would let exactly that pair add a candidate.
  for (const auto& [octets, source] : ignores) {
    recevoir(octets, source);
    EXPECT_TRUE(s->reflexiveCandidates().empty()) << source.adresse << ":" << source.port;
  }
  test::JournalDepuis j;
  recevoir(reponse, serveur);
  ASSERT_EQ(s->reflexiveCandidates().size(), 1u);
  EXPECT_EQ(s->reflexiveCandidates()[0].to_string(), "srflx 1 192.0.2.1 32853");
  EXPECT_TRUE(j.contient("ice: adresse reflexive srflx 1 192.0.2.1 32853"));
  // STUN is over: no more requests to the relay.
  prise->envoyes.clear();
  // 2500 ms, longer than the two seconds during which requests would otherwise go out every 250
  // ms.
  for (int i = 0; i < 10; ++i) {
    horloge.avancer(std::chrono::milliseconds(250));
    b->tour();
  }
  for (const Envoye& e : prise->envoyes) EXPECT_NE(e.vers.port, kPortStun);
}

TEST_F(Boucle, StunEvery250MsForTwoSecondsAndPunchingOnlyArmed) {
  ASSERT_TRUE(b->ouvrir());
  ice::Candidate hote, reflexif;
  hote.address = "192.168.1.5";
  hote.port = 40000;
  reflexif.type = ice::CandidateType::srflx;
  reflexif.address = "203.0.113.9";
  reflexif.port = 41000;
  // Given before the arming, so the absence of punches in the first second comes from the missing
  // keys and not from an empty list.
  s->setRemoteCandidates({hote, reflexif});
  std::map<std::uint16_t, int> parPort;
  // The turn runs before the clock advances, so turn n is at n x 10 ms. Going on to 7000 ms passes
  // the end of both windows and would count any message sent too late.
  for (int pas = 0; pas <= 700; ++pas) {
    if (pas == 100) armer();  // at 1 s
    b->tour();
    for (const Envoye& e : prise->envoyes)
      if (stun::estStun(e.octets)) ++parPort[e.vers.port];
    prise->envoyes.clear();
    horloge.avancer(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(parPort[kPortStun], 9);  // 0, 250, ..., 2000 ms
  // Armed at 1 s: rounds at 1000, 1250, ..., 6000 ms.
  EXPECT_EQ(parPort[40000], 21);
  EXPECT_EQ(parPort[41000], 21);
}

TEST_F(Boucle, AFloodedCandidateListPunchesAtMostTheCap) {
  test::JournalDepuis j;
  ouvrirEtArmer();
  std::vector<ice::Candidate> liste;
  for (std::uint32_t i = 0; i < 10000; ++i) {
    ice::Candidate c;
    // Odd entries are multicast addresses, which repeat because only the last byte varies; even
    // ones are distinct private addresses, 5000 of them. The cap must hold against both.
    c.address = i % 2 ? "224.0.0." + std::to_string(i % 256)
                      : "10.2." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    c.port = 40000;
    liste.push_back(c);
  }
  s->setRemoteCandidates(std::move(liste));
  EXPECT_EQ(s->candidatsDuTelephone().size(), ice::kMaxCandidats);
  EXPECT_EQ(j.occurrences("ice: candidats de l'app ecartes"), 1);
  std::size_t punches = 0;
  for (int pas = 0; pas < 4; ++pas) {
    horloge.avancer(std::chrono::milliseconds(250));
    b->tour();
    for (const Envoye& e : prise->envoyes)
      if (stun::estStun(e.octets) && e.vers.port == 40000) ++punches;
    prise->envoyes.clear();
  }
  // Each 250 ms step brings one round and each kept candidate gets one request per round, so the
  // traffic is bounded however long the list was.
  EXPECT_EQ(punches, 4 * ice::kMaxCandidats);
}

TEST_F(Boucle, GamepadVibrationAndWrongLengthSaidOnce) {
  test::JournalDepuis j;
  ouvrirEtArmer();
  manettes->padVibrant = 2;
  b->tour();
  const auto v = recusDe(commande::nature::kVibration);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].corps, (Octets{2, 200, 10}));
  // One byte under and one over the 16 expected. Both are dropped before the pads, and the second
  // adds no log line.
  message(commande::nature::kManette, 1, Octets(15, 0));
  message(commande::nature::kManette, 2, Octets(17, 0));
  EXPECT_EQ(j.occurrences("manette : message de longueur"), 1);
  EXPECT_TRUE(manettes->messages.empty());
}

TEST_F(Boucle, TheEndReleasesTheInput) {
  ouvrirEtArmer();
  b->finir();
  // Last in the journal: nothing may reach the input once it has released what it held.
  EXPECT_EQ(entree->journal.back(), "terminer");
}

TEST_F(Boucle, AReceiveInErrorEndsTheTurnForPacingAndIsSaidOnce) {
  test::JournalDepuis j;
  ouvrirEtArmer();
  prise->enErreur = true;
  // false tells the caller to pace itself: the receive failed at once, so it did not use up its
  // wait and the turns would otherwise spin.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(b->tour());
  EXPECT_EQ(b->compteurs().echecsReception, 3u);
  EXPECT_EQ(j.occurrences("reception des commandes en echec — nouvel essai toutes les 16 ms"), 1);
  prise->enErreur = false;
  // The same socket serves again, without a new bind, and the next message is accepted.
  EXPECT_TRUE(b->tour());
  message(commande::nature::kEcho, 1, Octets{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(b->compteurs().acceptes, 1u);
}

// The command loop on its own thread, over a socket that fails on every
// receive: at once (-1), or by throwing.
class PriseEnPanne final : public session::PriseCommandes {
 public:
  // The counter is shared with the test, which reads it while the command thread increments it;
  // hence an atomic behind a shared pointer, valid whichever side goes first.
  PriseEnPanne(bool jeter, std::shared_ptr<std::atomic<int>> appels)
      : jeter_(jeter), appels_(std::move(appels)) {}
  bool envoyer(const std::uint8_t*, std::size_t, const AdresseIpv4&) override { return true; }
  long recevoir(std::uint8_t*, std::size_t, AdresseIpv4&, bool&, int) override {
    *appels_ += 1;
    if (jeter_) throw std::runtime_error("prise en panne");
    return -1;
  }
  std::uint16_t portLocal() const override { return 48101; }

 private:
  bool jeter_;
  std::shared_ptr<std::atomic<int>> appels_;
};

// A session that is really started, with its threads, unlike the Boucle fixture. The constructor
// starts it and the destructor stops it, so a test that leaves early on a failed ASSERT still
// stops the session.
struct SessionSurPrise {
  explicit SessionSurPrise(bool jeter) {
    session::Entourage e;
    // Copies the shared pointer instead of capturing this; appels is already initialized, as
    // members are set up before the constructor's body.
    e.ouvrirCommandes = [jeter, a = appels](std::uint16_t, unsigned long&) {
      return std::unique_ptr<session::PriseCommandes>(std::make_unique<PriseEnPanne>(jeter, a));
    };
    e.creerPointeur = [] { return std::make_unique<EntreeEnregistree>(); };
    e.corpsVideo = [](StreamSession& s) {
      // Takes the place of the video work: waits in slices of 10 ms until patienter says that the
      // session is over.
      while (s.patienter(std::chrono::milliseconds(10))) {
      }
    };
    s = std::make_unique<StreamSession>(kSession, "10.0.0.1", 48200, kPortRelais,
                                        std::vector<DisplayInfo>{}, nullptr, std::move(e));
    s->start();
  }
  ~SessionSurPrise() { s->stop(); }
  // The journal has no lock and the command thread writes to it, so read it only after stop() has
  // joined that thread.
  EntreeEnregistree& entree() { return *dynamic_cast<EntreeEnregistree*>(s->modelePointeur.get()); }

  std::shared_ptr<std::atomic<int>> appels = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<StreamSession> s;
};

TEST(BoucleCommandesSurPrise, ASocketInErrorIsPacedInsteadOfSpinning) {
  SessionSurPrise p(false);
  const auto debut = std::chrono::steady_clock::now();
  // Only a guard against a hang; the loop below leaves as soon as the fifth receive has been made.
  const auto limite = debut + std::chrono::seconds(20);
  while (*p.appels < 5 && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto ecoule = std::chrono::steady_clock::now() - debut;
  ASSERT_GE(*p.appels, 5);
  // Four waits of a turn at least between the first and the fifth receive
  // (a lower bound only: a loaded machine can only make it longer).
  EXPECT_GE(ecoule, std::chrono::milliseconds(4 * session::kDelaiReceptionMs));
  // A failing receive is an incident to wait out: it does not end the session, unlike the
  // exception in the next test.
  EXPECT_TRUE(p.s->actif.load());
}

TEST(BoucleCommandesSurPrise, AnErrorOutOfATurnStillReleasesTheInputAndStopsTheSession) {
  test::JournalDepuis j;
  SessionSurPrise p(true);
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p.s->actif.load() && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(p.s->actif.load());
  EXPECT_TRUE(p.s->enEchec.load());
  // Joins the threads before the journal is read. The destructor calls stop() again, so a second
  // stop must be harmless.
  p.s->stop();
  ASSERT_FALSE(p.entree().journal.empty());
  // Even when a turn throws, the input must be released, or a key held at that moment would stay
  // down on the PC.
  EXPECT_EQ(p.entree().journal.back(), "terminer");
  EXPECT_EQ(j.occurrences("session 1122334455667788: fil commandes arrete sur une erreur (prise en "
                          "panne)"),
            1);
}

}  // namespace

namespace {

TEST_F(Boucle, DecodingCapabilityReachesTheRateController) {
  test::JournalDepuis j;
  ouvrirEtArmer();
  // Little-endian: 0x02D0 is 720 lines and 0x00B71B00 is 12,000,000 pixels per second.
  message(commande::nature::kCapacite, 1, {0xD0, 0x02, 0x00, 0x1B, 0xB7, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(s->lignesMax, 720);
  EXPECT_EQ(s->pixelsParSeconde, 12'000'000u);
  EXPECT_TRUE(s->annonceChangee);
  {
    // The rate controller is shared between threads, so its height is read under its own lock.
    std::lock_guard<std::mutex> l(s->regulation.verrou());
    EXPECT_LE(s->regulation.hauteur(), 720);
  }
  EXPECT_TRUE(j.contient("le telephone decode jusqu'a 720 lignes, 12000000 pixels par seconde"));
  // A height of 1 line is refused as a whole, and the values announced before it stay in force.
  message(commande::nature::kCapacite, 2, {0x01, 0x00, 0x00, 0x1B, 0xB7, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(b->compteurs().capacitesRefusees, 1u);
  EXPECT_EQ(s->lignesMax, 720);
}

}  // namespace

namespace {

TEST_F(Boucle, TheFiveSecondLineSumsWhatHappenedThenStaysQuiet) {
  test::JournalDepuis j;
  ouvrirEtArmer();
  message(commande::nature::kFenetrePointeur, 1, Octets(19, 0));
  message(commande::nature::kFenetrePointeur, 2, Octets(19, 0));
  message(commande::nature::kTouche, 3, {0x41, 0, 0, 0, 0, 0, 0});
  entree->recusDeuxFois = 4;
  message(commande::nature::kRapport, 4, rapport(1, 2));
  // Applies the pause before the gamepad message, which is therefore held and appears as "manette
  // 1" in the line.
  b->tour();
  message(commande::nature::kManette, 5, Octets(16, 0));
  // One millisecond short of five seconds: nothing yet, and the line comes at exactly 5000 ms.
  horloge.avancer(std::chrono::milliseconds(4999));
  b->tour();
  EXPECT_FALSE(j.contient("commandes 5 s"));
  horloge.avancer(std::chrono::milliseconds(1));
  b->tour();
  EXPECT_TRUE(j.contient(
      "session 1122334455667788: commandes 5 s : pointeur 0 relatif(s), 0 position(s), 2 clic(s), "
      "0 double(s)-clic(s), 0 appui(s), 0 relache(s), 0 appui(s) ici, 0 relache(s) ici, 0 clic(s) "
      "ici, 0 double(s)-clic(s) ici, 0 fenetre(s) refusee(s) ; 4 recu(s) une seconde fois, 0 "
      "numero(s) jamais recu(s) avant un plus recent ; touches injectees oui ; ecartes, main "
      "retenue : pointeur 0, touches non, manette 1, autres 0"));
  // A second period without any event: its sums are zero and no line is written, which also shows
  // that the first line reset them.
  horloge.avancer(std::chrono::milliseconds(5000));
  b->tour();
  b->finir();
  EXPECT_EQ(j.occurrences("commandes 5 s"), 1);
  // The three went out at the arming turn, at 4999 ms and at 10000 ms, both more than two seconds
  // after the one before. At 5000 ms the last was 1 ms old.
  EXPECT_TRUE(j.contient("lettres des places : 3 releve(s) envoye(s)"));
}

}  // namespace
