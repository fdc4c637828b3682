/*
 * Checks the store of texts shown on the workstation: its defaults, the rule that accepts or
 * refuses one text, and the replacement of several at once. garder judges a single text and raises
 * a flag when it changes; remplacer returns whether a set of proposals changed anything.
 */
#include <gtest/gtest.h>

#include "local/textes.h"

namespace {

// The store is process-wide: every test puts the texts back as it found them.
class Textes : public ::testing::Test {
 protected:
  void SetUp() override { avant_ = textes::copie(); }
  void TearDown() override {
    // Writes the saved texts straight into the store under its lock. Going through remplacer would
    // submit them to the acceptance rule.
    std::lock_guard<std::mutex> l(textes::detail::verrou());
    textes::detail::courants() = avant_;
  }
  textes::Textes avant_;
};

TEST_F(Textes, DefaultsAreTheFrenchTexts) {
  const textes::Textes t;
  EXPECT_EQ(t.infobulle, u"Orvane");
  EXPECT_EQ(t.prise_en_main, u"Prise en main en cours");
  EXPECT_EQ(t.ouvrir, u"Ouvrir Orvane");
  // Accented letters are single UTF-16 units, not UTF-8 byte pairs.
  ASSERT_EQ(t.masque_1.size(), 49u);
  // Unit 24 is the accented letter. Read as UTF-8 bytes it would take two units and the size would
  // not be 49.
  EXPECT_EQ(t.masque_1[24], 0x00E9);
  EXPECT_EQ(t.masque_1.substr(0, 8), u"Cet ordi");
  ASSERT_EQ(t.masque_2.size(), 38u);
  EXPECT_EQ(t.masque_2[2], 0x00E9);
  EXPECT_EQ(t.masque_2.substr(t.masque_2.size() - 8), u"session.");
}

TEST_F(Textes, AcceptanceRule) {
  struct Cas {
    const char* nom;
    std::u16string texte;
    bool pris;
  };
  // Accepted are 1 to 120 UTF-16 units without control characters, including DEL and U+0080 to
  // U+009F. Units are judged one by one, so a lone surrogate passes.
  const Cas cas[] = {
      {"120 units", std::u16string(120, u'a'), true},
      {"121 units", std::u16string(121, u'a'), false},
      {"empty", u"", false},
      {"line feed", u"ab\ncd", false},
      {"tab", u"ab\tcd", false},
      {"U+001F", u"ab\u001F", false},
      {"DEL", u"ab\u007F", false},
      {"U+0085", u"ab\u0085cd", false},
      {"U+009F", u"\u009F", false},
      {"accents", u"\u00e9cran masqu\u00e9", true},
      {"U+00A0", u"a\u00A0b", true},
      {"emoji", u"ok \U0001F600", true},
      {"lone surrogate", std::u16string(1, char16_t(0xD800)), true},
      {"space only", u" ", true},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    std::u16string courant = u"avant";
    bool change = false;
    textes::detail::garder(courant, c.texte, change);
    EXPECT_EQ(change, c.pris);
    EXPECT_EQ(courant, c.pris ? c.texte : u"avant");
  }
}

TEST_F(Textes, ChangedOnlyOnceAndNeverCleared) {
  std::u16string courant = u"a";
  bool change = true;
  textes::detail::garder(courant, u"a", change);  // equal: nothing, flag stays
  EXPECT_TRUE(change);
  change = false;
  // Starting from false shows that an equal text does not raise the flag either.
  textes::detail::garder(courant, u"a", change);
  EXPECT_FALSE(change);
}

TEST_F(Textes, ReplacingJudgesEachTextAlone) {
  textes::Propositions p;
  p.infobulle = u"Poste";
  p.prise_en_main = u"Pilotage";
  p.ouvrir = u"Ouvrir";
  p.masque_1 = u"Ligne 1";
  p.masque_2 = u"Ligne 2";
  EXPECT_TRUE(textes::remplacer(p));
  EXPECT_FALSE(textes::remplacer(p));  // the same five again: no repaint

  textes::Propositions seul;
  seul.masque_2 = u"Autre ligne";
  seul.infobulle = u"bad\r";  // refused, keeps "Poste"
  // One accepted change is enough for true, even though the other proposal was refused. The three
  // texts not proposed keep their values.
  EXPECT_TRUE(textes::remplacer(seul));
  const textes::Textes t = textes::copie();
  EXPECT_EQ(t.infobulle, u"Poste");
  EXPECT_EQ(t.prise_en_main, u"Pilotage");
  EXPECT_EQ(t.ouvrir, u"Ouvrir");
  EXPECT_EQ(t.masque_1, u"Ligne 1");
  EXPECT_EQ(t.masque_2, u"Autre ligne");

  EXPECT_FALSE(textes::remplacer(textes::Propositions{}));  // nothing carried: nothing changes
}

}  // namespace
