/*
 * Plays a phone against the PC side of a pairing rendezvous. The PC opens and hands out a typed
 * code and a QR secret; the phone sends a share under a 16-byte session id; the reply lets it read
 * the PC card; the phone's sealed card is then accepted, and its key can be pinned. The steps must
 * come in that order, and each test stops, repeats or damages one of them. Randomness and the log
 * are injected by the fixture, so draws can be imposed or made to fail and log lines counted.
 * Later tests cover the card parser, the label rules and the JSON texts.
 */
#include "trust/rendezvous.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "trust/cpace.h"
#include "trust/fingerprint.h"
#include "trust/pairing_store.h"
#include "trust_dossier_local.h"
#include "trust_octets.h"
#include "trust_telephone.h"

namespace {

using test::Octets;
using test::TelephoneTest;
using test::versHex;
using appairage::RendezVousPC;

// Random bytes from a seeded generator, unless told to fail, or given the
// next bytes to hand out.
struct Hasard {
  // A fixed seed makes every run draw the same bytes, so failures can be repeated.
  std::mt19937 gen{2109};
  std::deque<std::uint8_t> imposes;
  int echecDans = -1;  // fail the nth call from now (0: the next one)

  bool tirer(std::uint8_t* p, std::size_t n) {
    // The failure happens once: the counter returns to -1, and the refused call uses up no bytes.
    // With echecDans = 1 the next call succeeds and lowers it to 0, and the one after fails.
    if (echecDans == 0) {
      echecDans = -1;
      return false;
    }
    if (echecDans > 0) --echecDans;
    for (std::size_t i = 0; i < n; ++i) {
      // Imposed bytes go first, and the generator takes over when they run out, even in the middle
      // of a call.
      if (!imposes.empty()) {
        p[i] = imposes.front();
        imposes.pop_front();
      } else {
        p[i] = static_cast<std::uint8_t>(gen());
      }
    }
    return true;
  }
};

class RendezVous : public ::testing::Test {
 protected:
  // Both callbacks capture this and use hasard_ and journal_. Those members are declared before
  // rdv_, so they exist before it is built and are destroyed after it; keep that order.
  RendezVous()
      : rdv_([this](std::uint8_t* p, std::size_t n) { return hasard_.tirer(p, n); },
             [this](const std::string& l) { journal_.push_back(l); }) {
    Octets pub(32, 0x77);
    carte_ = cpace::carte_du_pc(pub.data(), "Bureau", "Windows 11", "maison");
  }

  appairage::Ouverture ouvrir(const std::string& court = "0A2") {
    auto o = rdv_.ouvrir(court, carte_);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_TRUE(o.ok);
    return o;
  }

  static Octets sid(std::uint8_t n) { return Octets(16, n); }

  // Counts lines equal to the whole text, so any change of wording in the log breaks the tests.
  int lignes(const std::string& l) const {
    return static_cast<int>(std::count(journal_.begin(), journal_.end(), l));
  }

  // One exchange of the phone with the given password; the PC card it read,
  // or nothing.
  std::optional<Octets> echanger(TelephoneTest& tel, const Octets& prs, const Octets& s,
                                 const char* mode = "code") {
    const Octets ya = tel.commencer(prs, s);
    // The PC accepts the exchange whatever the password, and the reply is always expected to be 48
    // bytes longer than the card. A wrong password shows only in the phone's attempt to read it.
    const auto r = rdv_.echange(s, mode, ya);
    EXPECT_EQ(r.refus, appairage::kAccepte);
    EXPECT_EQ(r.b.size(), carte_.size() + 48);
    return tel.lireReponse(r.b);
  }

  Hasard hasard_;
  std::vector<std::string> journal_;
  RendezVousPC rdv_;
  Octets carte_;
};

TEST_F(RendezVous, OpeningChecksThePrefixAndTheCard) {
  struct Cas {
    const char* court;
    // The accepted texts here are one non-zero character, three characters starting with 0, or six
    // starting with 00. Lower-case letters, other lengths and characters that are not hex digits
    // are refused.
    bool ok;
  } cas[] = {
      {"7", true},       {"F", true},       {"0", false},     {"0A2", true},  {"1A2", false},
      {"00ABCD", true},  {"0ABCDE", false}, {"a", false},     {"0a2", false}, {"", false},
      {"12", false},     {"0123", false},   {"00123", false}, {"0012345", false},
      {"0G1", false},    {"0 1", false},
  };
  for (const auto& c : cas) {
    const auto o = rdv_.ouvrir(c.court, carte_);
    EXPECT_EQ(o.ok, c.ok) << c.court;
    EXPECT_EQ(rdv_.ouvert(), c.ok) << c.court;
    // Needed between cases, because opening while already open is refused and would spoil the next
    // one.
    rdv_.fermer();
  }
  // A valid prefix with an empty card, so the card alone causes the refusal.
  EXPECT_FALSE(rdv_.ouvrir("7", {}).ok);
  EXPECT_FALSE(rdv_.ouvert());
}

TEST_F(RendezVous, CodeIsTwentyRandomBitsAndSecretSixteenBytes) {
  // The first three bytes feed the code and the next sixteen the secret. Of the 24 bits ABCDEF the
  // top 20 are kept, giving ABCDE; the last F is dropped.
  hasard_.imposes = {0xAB, 0xCD, 0xEF};
  for (int i = 0; i < 16; ++i) hasard_.imposes.push_back(static_cast<std::uint8_t>(i));
  const auto o = ouvrir();
  EXPECT_EQ(o.code, "ABCDE");
  EXPECT_EQ(versHex(o.secret), "009e604a6e419cd6a010ed980eea3d8a");
  EXPECT_EQ(rdv_.essais_restants(), 3);
  EXPECT_EQ(lignes("appairage: rendez-vous ouvert"), 1);
}

TEST_F(RendezVous, SecondOpeningRefusedFirstCodeStillValid) {
  const auto o = ouvrir();
  EXPECT_FALSE(rdv_.ouvrir("0A2", carte_).ok);
  TelephoneTest tel(1, "Pixel");
  // The phone uses the code of the first opening, so the refused second one must not have drawn a
  // new code or reset anything.
  const auto lue = echanger(tel, test::motDePasse("0A2", o.code), sid(1));
  ASSERT_TRUE(lue);
  EXPECT_EQ(*lue, carte_);
}

TEST_F(RendezVous, RandomFailureAtOpeningChangesNothing) {
  // 0 fails the first draw and 1 the second, so both draws made at opening are covered. Neither
  // failure may leave the rendezvous open or log an opening.
  for (int n : {0, 1}) {
    hasard_.echecDans = n;
    EXPECT_FALSE(rdv_.ouvrir("0A2", carte_).ok) << n;
    EXPECT_FALSE(rdv_.ouvert());
    EXPECT_EQ(lignes("appairage: rendez-vous ouvert"), 0);
  }
  EXPECT_TRUE(rdv_.ouvrir("0A2", carte_).ok);
}

TEST_F(RendezVous, FullPairingWithTheCode) {
  const auto o = ouvrir("00ABCD");
  // The literal is split after \xA9 because a hex escape takes every hex digit that follows, and
  // the letter a is one.
  TelephoneTest tel(5, "Pixel de L\xC3\xA9" "a \xF0\x9F\x98\x80");
  const auto lue = echanger(tel, test::motDePasse("00ABCD", o.code), sid(9));
  ASSERT_TRUE(lue);
  EXPECT_EQ(*lue, carte_);
  EXPECT_EQ(lignes("appairage: echange recu (code tape, essai 1/3)"), 1);
  EXPECT_EQ(rdv_.essais_restants(), 2);

  // Uses the keys kept for this session id to open the phone's card, and returns its key, its
  // label and the value the phone computed on its side.
  const auto acc = rdv_.acceptation(sid(9), tel.carteScellee());
  ASSERT_TRUE(acc.ok);
  EXPECT_EQ(acc.cle, tel.clePublique());
  EXPECT_EQ(acc.libelle, tel.libelle());
  EXPECT_EQ(acc.e, tel.engagement());

  std::vector<std::pair<Octets, std::string>> epingles;
  // The first callback stores the phone and the second computes the fingerprint that is returned.
  // The rendezvous itself knows neither the store nor the fingerprint format.
  const auto fp = rdv_.epingler(
      sid(9),
      [&](const Octets& k, const std::string& l) {
        epingles.emplace_back(k, l);
        return true;
      },
      [](const Octets& k) { return pairing::fingerprint(k); });
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, pairing::fingerprint(tel.clePublique()));
  ASSERT_EQ(epingles.size(), 1u);
  EXPECT_EQ(epingles[0].first, tel.clePublique());
  EXPECT_EQ(epingles[0].second, tel.libelle());
  EXPECT_EQ(lignes("appairage: telephone epingle"), 1);
  // The rendezvous stays open, the exchange kept.
  EXPECT_TRUE(rdv_.ouvert());
  // Pinning the same exchange again succeeds, so a caller may repeat the step.
  EXPECT_TRUE(rdv_.epingler(sid(9), [](const Octets&, const std::string&) { return true; },
                            [](const Octets&) { return std::string("F"); }));
}

TEST_F(RendezVous, FullPairingWithTheQrSecretUsesNoTry) {
  const auto o = ouvrir();
  TelephoneTest tel(6, "Tablette");
  // In qr mode the password is the 16-byte secret itself, without the prefix or the code.
  const auto lue = echanger(tel, o.secret, sid(3), "qr");
  ASSERT_TRUE(lue);
  EXPECT_EQ(*lue, carte_);
  // Tries limit guesses at the short code; the QR path leaves the count at three.
  EXPECT_EQ(rdv_.essais_restants(), 3);
  EXPECT_EQ(lignes("appairage: echange recu (QR)"), 1);
  EXPECT_TRUE(rdv_.acceptation(sid(3), tel.carteScellee()).ok);
}

TEST_F(RendezVous, WrongCodeThreeTimesThenExhaustedButQrStillWorks) {
  const auto o = ouvrir();
  for (int essai = 1; essai <= 3; ++essai) {
    TelephoneTest tel(static_cast<std::uint8_t>(10 + essai), "Intrus");
    // Answered whatever the password; the card stays shut to the phone and
    // the phone's card to the PC.
    EXPECT_FALSE(echanger(tel, test::motDePasse("0A2", "00000"), sid(static_cast<std::uint8_t>(essai))));
    // The PC learns that the password was wrong only here, when the phone's card does not open
    // under its keys.
    EXPECT_FALSE(rdv_.acceptation(sid(static_cast<std::uint8_t>(essai)), tel.carteScellee()).ok);
    EXPECT_EQ(lignes("appairage: echange recu (code tape, essai " + std::to_string(essai) + "/3)"), 1);
  }
  EXPECT_EQ(lignes("appairage: acceptation refusee"), 3);
  EXPECT_EQ(rdv_.essais_restants(), 0);

  // Even the right code is now refused.
  TelephoneTest bon(20, "Pixel");
  // Asked twice: both are refused alike, but the exhaustion is logged once.
  for (int i = 0; i < 2; ++i) {
    const auto r = rdv_.echange(sid(4), "code", bon.commencer(test::motDePasse("0A2", o.code), sid(4)));
    EXPECT_EQ(r.refus, appairage::kCodeEpuise);
    EXPECT_TRUE(r.b.empty());
    EXPECT_STREQ(appairage::nomDuRefus(r.refus), "code_epuise");
  }
  EXPECT_EQ(lignes("appairage: code epuise"), 1);

  // Running out of tries blocks the typed code only; the same phone still pairs with the secret.
  const auto lue = echanger(bon, o.secret, sid(5), "qr");
  ASSERT_TRUE(lue);
  EXPECT_TRUE(rdv_.acceptation(sid(5), bon.carteScellee()).ok);
}

TEST_F(RendezVous, UnreadableExchangesCountNoTry) {
  ouvrir();
  const Octets ya(32, 9);
  // Each case breaks one rule: the session id is 16 bytes, the share 32, and the mode is matched
  // exactly, so "QR" and "Code" are refused. These are rejected before a try is counted.
  struct Cas {
    Octets sid;
    const char* mode;
    Octets ya;
  } cas[] = {
      {Octets(15, 1), "code", ya}, {Octets(17, 1), "code", ya}, {sid(1), "code", Octets(31, 9)},
      {sid(1), "code", Octets(33, 9)}, {sid(1), "QR", ya}, {sid(1), "Code", ya}, {sid(1), "", ya},
  };
  for (const auto& c : cas) {
    const auto r = rdv_.echange(c.sid, c.mode, c.ya);
    EXPECT_EQ(r.refus, appairage::kIllisible) << c.mode << c.sid.size() << c.ya.size();
    EXPECT_TRUE(r.b.empty());
  }
  EXPECT_EQ(rdv_.essais_restants(), 3);
  EXPECT_EQ(rdv_.echanges(), 0u);
}

TEST_F(RendezVous, ClosedRendezVousRefusesEverything) {
  TelephoneTest tel(1, "Pixel");
  EXPECT_EQ(rdv_.echange(sid(1), "qr", Octets(32, 9)).refus, appairage::kFerme);
  const auto o = ouvrir();
  ASSERT_TRUE(echanger(tel, o.secret, sid(1), "qr"));
  ASSERT_TRUE(rdv_.acceptation(sid(1), tel.carteScellee()).ok);
  rdv_.fermer();
  EXPECT_EQ(lignes("appairage: rendez-vous clos"), 1);
  EXPECT_FALSE(rdv_.ouvert());
  // The count reads 0 while closed, not the three of a fresh opening.
  EXPECT_EQ(rdv_.essais_restants(), 0);
  EXPECT_EQ(rdv_.echanges(), 0u);
  EXPECT_EQ(rdv_.echange(sid(1), "qr", Octets(32, 9)).refus, appairage::kFerme);
  EXPECT_FALSE(rdv_.acceptation(sid(1), tel.carteScellee()).ok);
  bool appele = false;
  EXPECT_FALSE(rdv_.epingler(
      sid(1), [&](const Octets&, const std::string&) { return appele = true; },
      [](const Octets& k) { return pairing::fingerprint(k); }));
  EXPECT_FALSE(appele);
  // Closing again says nothing.
  rdv_.fermer();
  EXPECT_EQ(lignes("appairage: rendez-vous clos"), 1);
}

TEST_F(RendezVous, LowOrderShareRefusedAndTheTryStaysSpent) {
  ouvrir();
  // The u values 0 and 1 are points of small order, which would make the shared secret independent
  // of the PC's private value.
  Octets un(32, 0);
  un[0] = 1;
  for (const Octets& ya : {Octets(32, 0), un}) {
    const auto r = rdv_.echange(sid(2), "code", ya);
    EXPECT_EQ(r.refus, appairage::kRefuse);
    EXPECT_TRUE(r.b.empty());
  }
  // Two refused shares cost two of the three tries. Charging the try despite the refusal keeps a
  // bad share from being a free attempt.
  EXPECT_EQ(rdv_.essais_restants(), 1);
  EXPECT_EQ(rdv_.echanges(), 0u);
}

TEST_F(RendezVous, RandomFailureDuringAnExchangeRefuses) {
  const auto o = ouvrir();
  TelephoneTest tel(1, "Pixel");
  // Set after opening, so the draw that fails is the exchange's own.
  hasard_.echecDans = 0;
  const auto r = rdv_.echange(sid(1), "code", tel.commencer(test::motDePasse("0A2", o.code), sid(1)));
  EXPECT_EQ(r.refus, appairage::kRefuse);
  EXPECT_EQ(rdv_.essais_restants(), 2);
  EXPECT_EQ(rdv_.echanges(), 0u);
}

TEST_F(RendezVous, CardSealedUnderAnotherExchangeIsRefused) {
  const auto o = ouvrir();
  TelephoneTest a(1, "A"), b(2, "B");
  ASSERT_TRUE(echanger(a, o.secret, sid(1), "qr"));
  ASSERT_TRUE(echanger(b, o.secret, sid(2), "qr"));
  // The card is intact but was sealed with the keys of session 2. The next line uses an id that
  // never had an exchange.
  EXPECT_FALSE(rdv_.acceptation(sid(1), b.carteScellee()).ok);
  EXPECT_FALSE(rdv_.acceptation(sid(3), a.carteScellee()).ok);
  EXPECT_EQ(lignes("appairage: acceptation refusee"), 2);
  EXPECT_FALSE(rdv_.epingler(sid(1), [](const Octets&, const std::string&) { return true; },
                             [](const Octets& k) { return pairing::fingerprint(k); }));
  // Earlier refusals do not discard an exchange; the proper card is still accepted.
  EXPECT_TRUE(rdv_.acceptation(sid(1), a.carteScellee()).ok);
  EXPECT_TRUE(rdv_.acceptation(sid(2), b.carteScellee()).ok);
}

TEST_F(RendezVous, SevenExchangesKeptAndARepeatedSidReplacesItsOwn) {
  const auto o = ouvrir();
  std::vector<TelephoneTest> tels;
  for (std::uint8_t i = 1; i <= 8; ++i) tels.emplace_back(i, "T" + std::to_string(i));
  // Eight exchanges for seven places: the eighth pushes out session 1, while session 2 remains.
  for (std::uint8_t i = 1; i <= 8; ++i) ASSERT_TRUE(echanger(tels[i - 1], o.secret, sid(i), "qr"));
  EXPECT_EQ(rdv_.echanges(), 7u);
  EXPECT_FALSE(rdv_.acceptation(sid(1), tels[0].carteScellee()).ok);  // the oldest went
  EXPECT_TRUE(rdv_.acceptation(sid(2), tels[1].carteScellee()).ok);

  TelephoneTest nouveau(50, "Nouveau");
  // A repeated id replaces its own entry, so the count stays at 7 and no other session is lost.
  // The keys are new, and the earlier phone's card no longer opens.
  ASSERT_TRUE(echanger(nouveau, o.secret, sid(3), "qr"));
  EXPECT_EQ(rdv_.echanges(), 7u);
  EXPECT_FALSE(rdv_.acceptation(sid(3), tels[2].carteScellee()).ok);
  const auto acc = rdv_.acceptation(sid(3), nouveau.carteScellee());
  ASSERT_TRUE(acc.ok);
  EXPECT_EQ(acc.cle, nouveau.clePublique());
}

TEST_F(RendezVous, AcceptationChecksTheCard) {
  const auto o = ouvrir();
  TelephoneTest tel(1, "Pixel");
  ASSERT_TRUE(echanger(tel, o.secret, sid(1), "qr"));
  const Octets cle = tel.clePublique();
  // Builds a card as a big-endian two-byte key length, the key, a two-byte label length and the
  // label. The length n is passed apart from the key so the two can disagree. A 32-byte key with
  // "Pixel" gives 2 + 32 + 2 + 5 = 41 bytes.
  auto carte = [&](std::size_t n, const Octets& k, const std::string& label) {
    Octets c;
    c.push_back(static_cast<std::uint8_t>(n >> 8));
    c.push_back(static_cast<std::uint8_t>(n));
    for (std::uint8_t b : k) c.push_back(b);
    c.push_back(static_cast<std::uint8_t>(label.size() >> 8));
    c.push_back(static_cast<std::uint8_t>(label.size()));
    for (char b : label) c.push_back(static_cast<std::uint8_t>(b));
    return c;
  };
  Octets tropLongue = carte(32, cle, "Pixel");
  tropLongue.push_back('!');
  // Without its last byte the card still announces five label bytes but holds four.
  Octets courte = carte(32, cle, "Pixel");
  courte.pop_back();
  const Octets cle31(cle.begin(), cle.begin() + 31);
  // Apart from the first two, the cases are sealed with the phone's real keys, so they open
  // correctly and must be refused for their content.
  struct Cas {
    const char* quoi;
    Octets scelle;
  } refus[] = {
      {"15 bytes", Octets(15, 0)},
      {"16 bytes of nothing", Octets(16, 0)},
      {"one byte too many", tel.sceller(tropLongue)},
      {"label length beyond the card", tel.sceller(courte)},
      {"key of 31 bytes", tel.sceller(carte(31, cle31, "Pixel"))},
      {"key of 33 bytes", tel.sceller(carte(33, [&] { Octets k = cle; k.push_back(0); return k; }(), "Pixel"))},
      {"empty label", tel.sceller(carte(32, cle, ""))},
      {"label 0x1F", tel.sceller(carte(32, cle, "a\x1f"))},
      {"label U+0085", tel.sceller(carte(32, cle, "a\xC2\x85"))},
      {"label overlong", tel.sceller(carte(32, cle, "\xC0\x80"))},
      {"label surrogate", tel.sceller(carte(32, cle, "\xED\xA0\x80"))},
      {"label above U+10FFFF", tel.sceller(carte(32, cle, "\xF4\x90\x80\x80"))},
      {"label truncated", tel.sceller(carte(32, cle, "ab\xC3"))},
      {"nothing", tel.sceller({})},
      {"two bytes", tel.sceller({0x00, 0x20})},
  };
  int n = 0;
  for (const auto& c : refus) {
    // The same exchange serves for the whole list, which works because a refusal leaves it in
    // place; each one adds exactly one log line.
    EXPECT_FALSE(rdv_.acceptation(sid(1), c.scelle).ok) << c.quoi;
    EXPECT_EQ(lignes("appairage: acceptation refusee"), ++n) << c.quoi;
  }
  EXPECT_FALSE(rdv_.epingler(sid(1), [](const Octets&, const std::string&) { return true; },
                             [](const Octets& k) { return pairing::fingerprint(k); }));

  for (const char* label : {"\xC3\xA9", "\xF0\x9F\x98\x80", "x"}) {
    const auto acc = rdv_.acceptation(sid(1), tel.sceller(carte(32, cle, label)));
    ASSERT_TRUE(acc.ok) << label;
    EXPECT_EQ(acc.libelle, label);  // a later acceptation overwrites the label
  }
}

TEST_F(RendezVous, PinningFailuresAreNotSuccesses) {
  const auto o = ouvrir();
  TelephoneTest tel(1, "Pixel");
  ASSERT_TRUE(echanger(tel, o.secret, sid(1), "qr"));
  auto fp = [](const Octets& k) { return pairing::fingerprint(k); };
  int appels = 0;
  auto pin = [&](bool resultat) {
    return [&appels, resultat](const Octets&, const std::string&) {
      ++appels;
      return resultat;
    };
  };
  // Before acceptation: nothing, and the store is not asked.
  EXPECT_FALSE(rdv_.epingler(sid(1), pin(true), fp));
  EXPECT_EQ(appels, 0);
  ASSERT_TRUE(rdv_.acceptation(sid(1), tel.carteScellee()).ok);
  // A store that could not keep the phone.
  EXPECT_FALSE(rdv_.epingler(sid(1), pin(false), fp));
  EXPECT_EQ(appels, 1);
  // No fingerprint: the store is not asked.
  EXPECT_FALSE(rdv_.epingler(sid(1), pin(true), [](const Octets&) { return std::string(); }));
  EXPECT_EQ(appels, 1);
  EXPECT_EQ(lignes("appairage: telephone epingle"), 0);
  // The failures above left the accepted card in place, so a retry with a working store succeeds
  // without a new exchange.
  EXPECT_TRUE(rdv_.epingler(sid(1), pin(true), fp));
  EXPECT_EQ(lignes("appairage: telephone epingle"), 1);
}

TEST_F(RendezVous, PinnedIntoThePairingStore) {
  // Declared before the store, so it is in place when load runs and is destroyed after the store.
  test::DossierLocalTemporaire local;
  auto store = agent::PairingStore::load([] { return std::int64_t{1766311200}; });
  const auto o = ouvrir();
  TelephoneTest tel(4, "Pixel de L\xC3\xA9" "a");
  ASSERT_TRUE(echanger(tel, test::motDePasse("0A2", o.code), sid(1)));
  ASSERT_TRUE(rdv_.acceptation(sid(1), tel.carteScellee()).ok);
  EXPECT_FALSE(store.is_paired(tel.clePublique()));
  const auto fp = rdv_.epingler(
      sid(1), [&](const Octets& k, const std::string& l) { return store.epingler(k, l); },
      [](const Octets& k) { return pairing::fingerprint(k); });
  ASSERT_TRUE(fp);
  EXPECT_TRUE(store.is_paired(tel.clePublique()));
  // A static call that takes no store object, so finding the phone here shows the pin went beyond
  // the memory of this one.
  const auto phones = agent::PairingStore::lireFichier();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].public_key, tel.clePublique());
  EXPECT_EQ(phones[0].label, tel.libelle());
  EXPECT_EQ(pairing::fingerprint(phones[0].public_key), *fp);
}

TEST(LireCarte, LayoutAndBounds) {
  Octets cle(32, 0xC1);
  appairage::CleAcceptee out;
  const Octets bonne = cpace::carte_du_telephone(cle.data(), "Pixel");
  ASSERT_TRUE(RendezVousPC::lire_carte(bonne, out));
  EXPECT_EQ(out.cle, cle);
  EXPECT_EQ(out.libelle, "Pixel");
  // Every shorter prefix of the 41-byte card is refused, from empty to one byte missing, and the
  // output must keep an empty key.
  for (std::size_t n = 0; n < bonne.size(); ++n) {
    appairage::CleAcceptee rien;
    EXPECT_FALSE(RendezVousPC::lire_carte(Octets(bonne.begin(), bonne.begin() + n), rien)) << n;
    EXPECT_TRUE(rien.cle.empty());
  }
  // A length field of 0xFFFF must not read past the end.
  EXPECT_FALSE(RendezVousPC::lire_carte({0xFF, 0xFF, 0x00}, out));
  Octets m = bonne;
  // Offset 34 is 2 + 32, the high byte of the label length: 5 becomes 0xFF05, or 65285, far beyond
  // the card.
  m[34] = 0xFF;
  EXPECT_FALSE(RendezVousPC::lire_carte(m, out));
}

// The empty text passes this check, yet acceptation refuses an empty label, so that rule is
// enforced apart from this one. The refused texts are control characters, overlong forms,
// surrogates, values above U+10FFFF, and stray or missing continuation bytes.
TEST(LibelleSain, StrictUtf8WithoutControls) {
  struct Cas {
    // A std::string, so that the case with a zero byte can be built with an explicit length; a
    // plain literal would end at it.
    std::string texte;
    bool sain;
  } cas[] = {
      {"", true},
      {"Pixel 8", true},
      {"\xC3\xA9", true},
      {"\xC2\xA0", true},               // U+00A0, first after the C1 controls
      {"\xE2\x82\xAC", true},
      {"\xEF\xBF\xBF", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {std::string("a\0b", 3), false},
      {"\t", false},
      {"\x1f", false},
      {"\x7f", false},
      {"\xC2\x80", false},              // U+0080
      {"\xC2\x9F", false},              // U+009F
      {"\xC2\x85", false},
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},          // overlong 3 bytes
      {"\xF0\x8F\xBF\xBF", false},      // overlong 4 bytes
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\x80", false},
      {"\xC3", false},
      {"\xE2\x82", false},
      {"\xC3\x28", false},
  };
  // Failures print the bytes in hex, since many of these texts cannot be displayed.
  for (const auto& c : cas) EXPECT_EQ(RendezVousPC::libelle_sain(c.texte), c.sain) << versHex(test::octetsDe(c.texte));
}

TEST(ReponsesAppairage, ExactTexts) {
  EXPECT_EQ(reponses_appairage::acceptation("ab01", "L\xC3\xA9" "a \"x\"\n", "cd02"),
            "{\"ok\":true,\"cle\":\"ab01\",\"libelle\":\"L\xC3\xA9" "a \\\"x\\\"\\u000a\",\"e\":\"cd02\"}\n");
  EXPECT_EQ(reponses_appairage::appareil("ABCD-EFGH-JKMN-PQRS", "00ff", "T\\", -5),
            "{\"fingerprint\":\"ABCD-EFGH-JKMN-PQRS\",\"public_key\":\"00ff\",\"label\":\"T\\\\\","
            "\"paired_at\":-5}");
  EXPECT_EQ(reponses_appairage::appareil("F", "k", "", 1766311200),
            "{\"fingerprint\":\"F\",\"public_key\":\"k\",\"label\":\"\",\"paired_at\":1766311200}");
}

TEST(RendezVousProcessus, StartsClosed) {
  // The process-wide rendezvous is shared, so its mutex is held for the whole test. The test also
  // relies on nothing else in this process having opened it.
  std::lock_guard<std::mutex> verrou(appairage::muRendezVous());
  EXPECT_FALSE(appairage::rendezVous().ouvert());
  // The id, mode and share are all well-formed, so being closed is the only reason left to refuse.
  EXPECT_EQ(appairage::rendezVous().echange(Octets(16, 0), "qr", Octets(32, 1)).refus,
            appairage::kFerme);
}

}  // namespace
