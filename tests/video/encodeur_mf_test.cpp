// The Media Foundation encoder's rules over the scripted transform.
#include "video/encodeur_mf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/journal_agent.h"
#include "fake_encodeur.h"
#include "fake_transform_mf.h"
#include "support.h"

namespace {

using agent::FormatVideo;
using agent::InfoSortie;
using mf::Reglage;
using mf::Valeur;
using test::FakePlateformeMf;
using test::FakeTransformMf;
namespace em = agent::encodeur_mf;

// What was appended to the log since the object was made.
class JournalDepuis {
 public:
  // Remembers the size of the log file at construction as an offset. A test must therefore build
  // this object before the action whose lines it wants to see; anything logged earlier, by another
  // test or by an opening, stays out of the counts.
  JournalDepuis() : debut_(test::lireFichier(cheminJournalAgent()).size()) {}
  // Reads the whole file again on each call, so lines written between two checks are seen. The
  // size test comes first because substr throws when the start lies beyond the end, as it would if
  // the file had become shorter than the offset.
  std::string texte() const {
    const std::string tout = test::lireFichier(cheminJournalAgent());
    return tout.size() > debut_ ? tout.substr(debut_) : std::string();
  }
  bool contient(const std::string& s) const { return texte().find(s) != std::string::npos; }
  // The search resumes one character after each hit, so overlapping matches would count
  // separately. Tests use this where a message must appear once despite several failures, which
  // contient could not prove.
  int compter(const std::string& s) const {
    const std::string t = texte();
    int n = 0;
    for (std::size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
  }

 private:
  std::size_t debut_;
};

// One delivered output. The bytes are copied out of the callback's pointer and length, so tests
// can examine them after the encode call has returned.
struct Recu {
  std::vector<std::uint8_t> octets;
  InfoSortie info;
};

class EncodeurMfTest : public testing::Test {
 protected:
  // The default offers are one software H.264 encoder and one hardware encoder for each format,
  // with no software H.265. The factory reads preparer at the moment a transform is made, so a
  // test must set it before calling ouvrir; changes needed after the opening go through t().
  EncodeurMfTest() {
    p.offres[{false, FormatVideo::h264}] = 1;
    p.offres[{true, FormatVideo::h264}] = 1;
    p.offres[{true, FormatVideo::h265}] = 1;
    p.fabriquer = [this](bool, FormatVideo) {
      auto t = std::make_unique<FakeTransformMf>();
      // The refused types go to a vector of the fixture, which is still there in TearDown after
      // the encoder and its transform are gone.
      t->typesRefusesVers = &typesRefuses;
      if (preparer) preparer(*t);
      return t;
    };
  }
  // Every setting the encoder wrote carried its property's VARIANT type.
  void TearDown() override {
    // The message after << is evaluated only when the expectation fails, so front() is not called
    // on an empty vector.
    EXPECT_TRUE(typesRefuses.empty()) << typesRefuses.front();
  }

  // Opens over the fixture's platform, cap memory and converter slot, so successive openings in
  // one test share what earlier ones learned or left behind. The defaults are software, 30 images
  // per second, 4000 kbit/s, H.264 alone (format bit 1), and 1920x1080 reduced to 1280x720.
  std::unique_ptr<agent::EncodeurVideo> ouvrir(bool materiel = false, int ips = 30,
                                               int kbps = 4000, std::uint8_t formats = 1,
                                               int largeur = 1280, int hauteur = 720) {
    return agent::ouvrirEncodeurMediaFoundation(p, memoire, p.appareil(), {1920, 1080}, largeur,
                                                hauteur, ips, kbps, materiel, formats,
                                                convertisseur);
  }
  // The transform made last. At least one must have been made, and every new opening that makes
  // one moves this to another object.
  FakeTransformMf& t() { return *p.transforms.back(); }

  // Keeps the setting writes of the transform's log, in order, and cuts the first seven
  // characters: "ecrire mode 1" becomes "mode 1". Clearing the log beforehand limits the result to
  // the writes of one call.
  std::vector<std::string> ecritures() {
    std::vector<std::string> r;
    for (const auto& l : t().journal)
      if (l.rfind("ecrire", 0) == 0) r.push_back(l.substr(7));
    return r;
  }
  // Compares whole entries, value included, so "tampon 33333" does not match "tampon 333333".
  long compterEcritures(const std::string& e) {
    const auto w = ecritures();
    return std::count(w.begin(), w.end(), e);
  }
  // Captures the fixture and appends to recus, which keeps growing across encoders within a test;
  // loops that check its size must clear it first.
  agent::SurSortie recevoir() {
    return [this](const std::uint8_t* o, std::size_t n, const InfoSortie& i) {
      recus.push_back({std::vector<std::uint8_t>(o, o + n), i});
    };
  }
  // Encodes one fresh capture texture. When a counter is given, it goes up each time the encoder
  // hands the capture frame back; otherwise an empty callback is passed, which the encoder has to
  // accept.
  bool encoder(agent::EncodeurVideo& e, int* remises = nullptr) {
    agent::SurRemise r;
    if (remises) r = [remises] { *remises += 1; };
    return e.encoder(p.texture(), recevoir(), r);
  }
  // Moves the manual clock, in microseconds. Time stamps, the spacing of marks and the withdrawal
  // of the cap are thus tested without real waiting.
  void avancer(std::int64_t us) { p.horlogeManuelle.avancer(std::chrono::microseconds(us)); }

  // Declared first, so it is destroyed last, after the memory and the converter that are handed to
  // the encoder along with it.
  FakePlateformeMf p;
  agent::MemoirePlafonds memoire;
  // Passed to each ouvrir as the session's converter slot. The opening may take over what it holds
  // or put a new converter in it.
  std::shared_ptr<agent::ConvertisseurNv12> convertisseur;
  // Runs on each new transform before the encoder receives it. It stays set for later openings, so
  // tests that loop over cases assign it again in each turn.
  std::function<void(FakeTransformMf&)> preparer;
  std::vector<Recu> recus;
  std::vector<std::string> typesRefuses;
};

// --- Availability and opening ----------------------------------------------

TEST_F(EncodeurMfTest, DisponibiliteDemandeH264DuBonGenreEtDemarreUneFois) {
  EXPECT_TRUE(agent::chaineMediaFoundationDisponible(p, true));
  EXPECT_TRUE(agent::chaineMediaFoundationDisponible(p, false));
  p.offres[{false, FormatVideo::h264}] = 0;
  EXPECT_FALSE(agent::chaineMediaFoundationDisponible(p, false));
  p.offres[{false, FormatVideo::h264}] = 1;
  // An enumeration that fails counts as unavailable, just like one that finds nothing.
  p.echecEnumeration = mf::kEchec;
  EXPECT_FALSE(agent::chaineMediaFoundationDisponible(p, false));
  using E = std::pair<bool, FormatVideo>;
  // Each of the four questions enumerates again, for H.264 and the requested kind alone, so the
  // answer follows the offers as they change. The platform startup below is what happens a single
  // time.
  EXPECT_EQ(p.enumerations, (std::vector<E>{{true, FormatVideo::h264},
                                            {false, FormatVideo::h264},
                                            {false, FormatVideo::h264},
                                            {false, FormatVideo::h264}}));
  EXPECT_EQ(p.demarrages, 1);
}

// The failed startup is remembered by the platform: two availability checks and one opening give a
// single attempt and a single log line.
TEST_F(EncodeurMfTest, DemarrageEchoueJournaliseUneFoisEtNeReessaiePas) {
  JournalDepuis j;
  p.echecDemarrage = mf::hr(0x80004005);
  EXPECT_FALSE(agent::chaineMediaFoundationDisponible(p, true));
  EXPECT_FALSE(agent::chaineMediaFoundationDisponible(p, false));
  EXPECT_EQ(ouvrir(), nullptr);
  EXPECT_EQ(p.demarrages, 1);
  EXPECT_EQ(j.compter("media foundation: MFStartup a echoue (0x80004005)"), 1);
  // Nothing may be enumerated when the startup has failed, so even the opening must stop before it
  // looks for an encoder.
  EXPECT_TRUE(p.enumerations.empty());
}

TEST_F(EncodeurMfTest, FormatsEssayesSelonLaChaine) {
  struct Cas {
    bool materiel;
    // Bit 2 admits H.265 and bit 1 admits H.264. The hardware chain tries H.265 first and falls
    // back to H.264 when none is offered; the software chain goes straight to H.264 even with both
    // bits set.
    std::uint8_t formats;
    int offresHevc;
    std::vector<FormatVideo> essayes;
    FormatVideo ouvert;
  };
  const Cas cas[] = {
      {true, 2 | 1, 1, {FormatVideo::h265}, FormatVideo::h265},
      {true, 2 | 1, 0, {FormatVideo::h265, FormatVideo::h264}, FormatVideo::h264},
      {true, 1, 1, {FormatVideo::h264}, FormatVideo::h264},
      {false, 2 | 1, 1, {FormatVideo::h264}, FormatVideo::h264},
  };
  for (const Cas& c : cas) {
    // A fresh platform per case, so that its list of enumerations holds the attempts of this
    // opening and nothing else.
    FakePlateformeMf q;
    q.offres[{c.materiel, FormatVideo::h264}] = 1;
    q.offres[{c.materiel, FormatVideo::h265}] = c.offresHevc;
    std::shared_ptr<agent::ConvertisseurNv12> conv;
    auto e = agent::ouvrirEncodeurMediaFoundation(q, memoire, q.appareil(), {1920, 1080}, 1280,
                                                  720, 30, 4000, c.materiel, c.formats, conv);
    ASSERT_NE(e, nullptr);
    std::vector<FormatVideo> essayes;
    for (const auto& en : q.enumerations) essayes.push_back(en.second);
    EXPECT_EQ(essayes, c.essayes);
    EXPECT_EQ(e->format(), c.ouvert);
    EXPECT_EQ(e->chaine(), c.materiel ? agent::ChaineEncodage::materiel
                                      : agent::ChaineEncodage::logiciel);
    // Recovery without a key image goes with the opened format, not with the chain: it is
    // announced for H.265 and not for H.264, even on hardware.
    EXPECT_EQ(e->capacitesReprise().repriseSansCle, c.ouvert == FormatVideo::h265);
    EXPECT_FALSE(e->capacitesReprise().invalidation);
    EXPECT_FALSE(e->cadenceAChaud());
    EXPECT_TRUE(e->reduitLaTrame());
    // The opening filled the empty slot, and the encoder gives back the same shared converter,
    // which a following encoder can reuse.
    EXPECT_EQ(e->cederPreparation(), conv);
  }
}

TEST_F(EncodeurMfTest, ActivationsEssayeesDansLOrdre) {
  p.offres[{false, FormatVideo::h264}] = 3;
  // The activation at index 0 fails out of three offers. A single transform made means that the
  // second was used and the third left alone.
  p.echecsActivation = {0};
  auto e = ouvrir();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(p.transforms.size(), 1u);
}

// Each case makes the opening fail at a different step, and for both formats. Whatever the step,
// the transform must get its closing messages, then its stop if it is asynchronous, and then be
// destroyed.
TEST_F(EncodeurMfTest, EchecsDOuvertureTerminentEtLibereLeTransform) {
  struct Cas {
    const char* nom;
    std::function<void(FakeTransformMf&)> script;
    // Tells whether the transform's log must end with "arreter", which comes after the two closing
    // messages in the asynchronous case.
    bool asynchrone;
    const char* ligne;
  };
  const Cas cas[] = {
      {"type de sortie refuse", [](FakeTransformMf& t) { t.refusTypeSortie = mf::kTypeInvalide; },
       false, nullptr},
      {"aucun NV12", [](FakeTransformMf& t) { t.typesEntree = {false, false}; }, false,
       "media foundation: aucun type d'entree NV12 accepte"},
      {"NV12 refuse", [](FakeTransformMf& t) { t.typesEntreeRefuses = {1}; }, false,
       "media foundation: aucun type d'entree NV12 accepte"},
      {"asynchrone sans evenements",
       [](FakeTransformMf& t) {
         // An asynchronous transform announces its requests and outputs through events; without an
         // event source it cannot be driven, so the opening has to fail.
         t.asynchrone = true;
         t.avecEvenements = false;
       },
       true, nullptr},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    FakePlateformeMf q;
    q.offres[{true, FormatVideo::h264}] = 1;
    q.offres[{true, FormatVideo::h265}] = 1;
    // One slot for each format tried. The witness flags and the final logs live outside the
    // transforms, because these are already destroyed when the checks run.
    bool detruits[2] = {false, false};
    std::vector<std::vector<std::string>> journaux(2);
    int n = 0;
    q.fabriquer = [&](bool, FormatVideo) {
      auto t = std::make_unique<FakeTransformMf>();
      c.script(*t);
      bool* temoin = &detruits[static_cast<std::size_t>(n)];
      t->temoinDestruction = temoin;
      t->journalFinal = &journaux[static_cast<std::size_t>(n)];
      ++n;
      return t;
    };
    JournalDepuis j;
    std::shared_ptr<agent::ConvertisseurNv12> conv;
    auto e = agent::ouvrirEncodeurMediaFoundation(q, memoire, q.appareil(), {1920, 1080}, 1280,
                                                  720, 30, 4000, true, 3, conv);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(n, 2);  // HEVC, then H.264
    EXPECT_TRUE(detruits[0] && detruits[1]);
    for (const auto& jt : journaux) {
      ASSERT_GE(jt.size(), 2u);
      // Start of the closing sequence, counted from the end: three entries if asynchronous (end of
      // stream, end of streaming, stop), two otherwise. With ten entries in the log, k is 7 or 8.
      const std::size_t k = jt.size() - (c.asynchrone ? 3 : 2);
      EXPECT_EQ(jt[k], "message fin flux");
      EXPECT_EQ(jt[k + 1], "message fin streaming");
      EXPECT_EQ(jt.back() == "arreter", c.asynchrone);
      // All these failures come before streaming begins, so the start message must be absent even
      // though the end messages are sent.
      EXPECT_EQ(std::count(jt.begin(), jt.end(), "message debut streaming"), 0);
    }
    if (c.ligne) {
      // The expected line appears once for each format tried, hence two. Cases without a line
      // check the cleanup alone.
      EXPECT_EQ(j.compter(c.ligne), 2);
    }
  }
}

TEST_F(EncodeurMfTest, FinDeFluxEtArretALaDestruction) {
  for (bool async : {true, false}) {
    SCOPED_TRACE(async);
    preparer = [async](FakeTransformMf& t) { t.asynchrone = async; };
    auto e = ouvrir(true);
    ASSERT_NE(e, nullptr);
    std::vector<std::string> fin;
    // The transform is destroyed with the encoder, so its log must be copied elsewhere to be read
    // afterwards. Clearing the current log leaves just what the destruction adds.
    t().journalFinal = &fin;
    t().journal.clear();
    e.reset();
    std::vector<std::string> attendu{"message fin flux", "message fin streaming"};
    if (async) attendu.push_back("arreter");
    EXPECT_EQ(fin, attendu);
  }
}

// --- Settings --------------------------------------------------------------

TEST_F(EncodeurMfTest, ReglagesEcritsDansLOrdreEtLigneDeRelecture) {
  JournalDepuis j;
  auto e = ouvrir();
  ASSERT_NE(e, nullptr);
  // At 4000 kbit/s the peak is one and a half times the mean, 6000000. The buffer holds two images
  // at 30 per second: 2 x 4000000 / 30 = 266666 bits. The peak is written before the mean, so that
  // the mean does not exceed it even for a moment.
  EXPECT_EQ(ecritures(), (std::vector<std::string>{
                             "mode 1", "imagesB 0", "basseLatence vrai", "qualiteVitesse 0",
                             "tamponLTR 65537", "tampon 266666", "groupe 3000", "max 6000000",
                             "moyen 4000000"}));
  // Settings, then the types, then the bitrate, then streaming.
  std::vector<std::string> ordre;
  // Leaves the setting writes out, so the list shows the order of the other calls: low latency,
  // output type before input type, then the flush and the two start messages.
  for (const auto& l : t().journal)
    if (l.rfind("ecrire", 0) != 0) ordre.push_back(l);
  EXPECT_EQ(ordre, (std::vector<std::string>{"basse latence", "type sortie", "type entree 1",
                                             "message vider", "message debut streaming",
                                             "message debut flux"}));
  ASSERT_EQ(t().typesSortie.size(), 1u);
  EXPECT_EQ(t().typesSortie[0], (mf::TypeSortie{FormatVideo::h264, 4000000, 1280, 720, 30}));
  ASSERT_EQ(t().typesEntreePoses.size(), 1u);
  EXPECT_EQ(t().typesEntreePoses[0], (mf::TypeEntree{1280, 720, 30, 0}));

  // The cap is kept in bytes even though the buffer was written in bits: 266666 / 8 = 33333.
  EXPECT_EQ(e->plafond(), (plafond_image::Plafond{true, plafond_image::Unite::bits, false, 33333,
                                                  false}));
  // The line gives, for each setting, the requested value, the code returned by the write and the
  // value read back, since an encoder may accept a write and not apply it. MaxQP and
  // GradualIntraRefresh are unreadable here because the opening writes neither of them.
  EXPECT_TRUE(j.contient(
      "media foundation: encodeur logiciel en h264 — reglages (demande : code de pose, relue) : "
      "mode 1 : 0x00000000, relue 1 ; moyenne 4000000 : 0x00000000, relue 4000000 ; plafond "
      "6000000 : 0x00000000, relue 6000000 ; images bidirectionnelles 0 : 0x00000000, relue 0 ; "
      "basse latence 1 : 0x00000000, relue 1 ; complexite 0 : 0x00000000, relue 0 ; "
      "ForceKeyFrame IsSupported 0x00000000 ; reference longue 65537 : 0x00000000, relue 65537 "
      "(IsSupported 0x00000000 0x00000000 0x00000000) ; plafond par image 266666 : 0x00000000, "
      "relue 266666, deux images de 33333 octets comptees en bits, debit plafonne — annonce, a "
      "constater ; groupe d'images 3000 : 0x00000000, relue 3000 ; conversion processeur video "
      "en usage vitesse, traitements automatiques relus 0, 1920x1080 vers 1280x720 en un passage "
      "(neuve) — reference longue acceptee par l'encodeur — employee pour les reprises des que "
      "son flux la montre ; sonde : BufferSize IsSupported 0x00000000 relue 266666, MPVGOPSize "
      "IsSupported 0x00000000 relue 3000, QualityVsSpeed IsSupported 0x00000000 relue 0, MaxQP "
      "IsSupported 0x00000000 relue illisible 0xc00d36e6, GradualIntraRefresh IsSupported "
      "0x00000000 relue illisible 0xc00d36e6, AVLowLatencyMode IsSupported 0x00000000 relue 1"))
      << j.texte();
}

TEST_F(EncodeurMfTest, LeFauxRefuseUnVariantDUnAutreType) {
  // The checks above are only worth it if the fake refuses what a codec API
  // refuses: a low-latency flag as a 32-bit integer, a bitrate as a bool.
  struct Cas {
    Reglage reglage;
    Valeur valeur;
    bool acceptee;
  } cas[] = {{Reglage::basseLatence, Valeur::booleen(true), true},
             {Reglage::basseLatence, Valeur::ui4(1), false},
             {Reglage::debitMoyen, Valeur::ui4(4000000), true},
             {Reglage::debitMoyen, Valeur::booleen(true), false},
             {Reglage::tamponParImage, Valeur::ui8(266666), false}};
  for (const Cas& c : cas) {
    // A separate fake for each case, not linked to the fixture's list of refused types; otherwise
    // these deliberate refusals would make TearDown fail.
    FakeTransformMf f;
    EXPECT_EQ(mf::reussi(f.ecrire(c.reglage, c.valeur)), c.acceptee) << FakeTransformMf::nom(c.reglage);
    // A refused value must not be stored, or a later read-back would make it look accepted. The
    // refusal itself is recorded, which is what TearDown relies on elsewhere.
    EXPECT_EQ(f.valeurs.count(c.reglage), c.acceptee ? 1u : 0u);
    EXPECT_EQ(f.typesRefuses.size(), c.acceptee ? 0u : 1u);
  }
}

TEST_F(EncodeurMfTest, RelectureSelonLeTypeEtLesRefus) {
  preparer = [](FakeTransformMf& t) {
    // One of the three long-term settings is not supported, and that is enough for the opening not
    // to ask for the long-term buffer at all.
    t.gere[Reglage::emploiReferenceLongue] = mf::kNonImplemente;
    // The number read back is the right one but it comes as a 64-bit value. The encoder takes the
    // cap as set only if the type matches as well.
    t.relectureForcee[Reglage::tamponParImage] = Valeur::ui8(266666);
    t.relectureForcee[Reglage::groupeImages] = Valeur{Valeur::Type::autre, 8, 0};
    // The write is refused and nothing is stored, so the log must show both the refusal code and
    // an unreadable read-back. The opening still succeeds: this setting is not essential.
    t.refusEcriture[Reglage::imagesB] = mf::kArgument;
  };
  JournalDepuis j;
  auto e = ouvrir();
  ASSERT_NE(e, nullptr);
  // No long-term buffer without all three offers; the buffer read back as
  // another type is not a cap.
  EXPECT_EQ(compterEcritures("tamponLTR 65537"), 0);
  EXPECT_FALSE(e->plafond().actif);
  EXPECT_EQ(e->plafond().valeur, 0u);
  EXPECT_TRUE(j.contient("images bidirectionnelles 0 : 0x80070057, relue illisible 0xc00d36e6"));
  EXPECT_TRUE(j.contient("reference longue non demandee, relue illisible 0xc00d36e6 (IsSupported "
                         "0x00000000 0x00000000 0x80004001)"));
  EXPECT_TRUE(j.contient("plafond par image 266666 : 0x00000000, relue 266666, deux images de "
                         "33333 octets comptees en bits, debit plafonne — non annonce : l'image "
                         "de reprise s'allege"));
  EXPECT_TRUE(j.contient("groupe d'images 3000 : 0x00000000, relue de type 8"));
  EXPECT_TRUE(j.contient("reference longue non offerte par l'encodeur — une perte se repare par "
                         "une image cle allegee"));
}

// A transform without the settings interface or attributes can still be opened in software. It
// gets no settings, and everything that depends on them is absent: no change of bitrate, no cap,
// no long-term reference.
TEST_F(EncodeurMfTest, SansReglagesNiAttributs) {
  preparer = [](FakeTransformMf& t) {
    t.avecReglages = false;
    t.avecAttributs = false;
  };
  p.voieProcesseur = true;
  JournalDepuis j;
  auto e = ouvrir();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(ecritures().empty());
  EXPECT_EQ(std::count(t().journal.begin(), t().journal.end(), "basse latence"), 0);
  EXPECT_TRUE(j.contient("media foundation: encodeur logiciel en h264 — l'encodeur n'offre aucun "
                         "reglage ; conversion sur le processeur (neuve)"));
  // The CPU path gives the stride (even width).
  EXPECT_EQ(t().typesEntreePoses.back().pas, 1280u);
  // The new rate cannot be written without settings, so the call reports failure instead of
  // pretending that the change took place.
  EXPECT_FALSE(e->reconfigurer(30, 3000));
  EXPECT_FALSE(e->plafond().actif);
  EXPECT_FALSE(e->capacitesReprise().referenceLongue);
}

TEST_F(EncodeurMfTest, TypesDEntreeNonNv12SautesEtRefusPasseAuSuivant) {
  preparer = [](FakeTransformMf& t) {
    // Entries 0 and 2 are not NV12 and must not be set at all. Entry 1 is NV12 but refused, so
    // entry 3 is set next and accepted.
    t.typesEntree = {false, true, false, true};
    t.typesEntreeRefuses = {1};
  };
  auto e = ouvrir();
  ASSERT_NE(e, nullptr);
  std::vector<std::string> types;
  for (const auto& l : t().journal)
    if (l.rfind("type entree", 0) == 0) types.push_back(l);
  EXPECT_EQ(types, (std::vector<std::string>{"type entree 1", "type entree 3"}));
}

TEST_F(EncodeurMfTest, MaterielPoseLeGestionnaireD3dEtLeModeAsynchrone) {
  preparer = [](FakeTransformMf& t) { t.asynchrone = true; };
  p.sansMinuterie = true;
  JournalDepuis j;
  auto e = ouvrir(true);
  ASSERT_NE(e, nullptr);
  const auto& jt = t().journal;
  // An asynchronous transform has to be unlocked before Media Foundation lets it be used, and the
  // hardware chain also gives it the D3D device manager.
  EXPECT_NE(std::find(jt.begin(), jt.end(), "deverrouiller"), jt.end());
  EXPECT_NE(std::find(jt.begin(), jt.end(), "gestionnaire d3d"), jt.end());
  EXPECT_TRUE(j.contient("media foundation: minuterie fine indisponible (87) — attente de sortie "
                         "par pas de l'ordonnanceur"));
  // Without a timer the waits are 1 ms sleeps.
  t().demandeAuDebut = false;
  // Clearing the flag after the opening does not remove the request already queued, so this image
  // is still accepted. No timer may be armed, since the platform has none.
  EXPECT_TRUE(encoder(*e));  // the start request was posted at opening
  EXPECT_EQ(p.armements, 0);
}

// --- Bitrate and per-image cap ----------------------------------------------

TEST_F(EncodeurMfTest, DebitEcritDansLOrdreQuiGardeLaMoyenneSousLePlafond) {
  // Opened at 2000 kbit/s, so the peak in place is 3000000 and the later changes go up to 3000,
  // then back down to 2000.
  auto e = ouvrir(false, 30, 2000);
  ASSERT_NE(e, nullptr);
  t().journal.clear();
  ASSERT_TRUE(e->reconfigurer(60, 3000));  // the frame rate is ignored
  // Rising writes the peak first, because a mean of 3000000 would already touch the old peak. The
  // buffer stays computed on the opening's 30 images: 2 x 3000000 / 30 = 200000; a rate of 60
  // would have given 100000.
  EXPECT_EQ(ecritures(), (std::vector<std::string>{"max 4500000", "moyen 3000000",
                                                   "tampon 200000"}));
  t().journal.clear();
  ASSERT_TRUE(e->reconfigurer(30, 2000));
  // Falling reverses the order: the mean goes down first, then the peak, so the mean stays below
  // the peak at each step.
  EXPECT_EQ(ecritures(), (std::vector<std::string>{"moyen 2000000", "max 3000000",
                                                   "tampon 133333"}));
  // The cap follows the new rate: 2 x 2000000 / 30 = 133333 bits, or 16666 bytes.
  EXPECT_EQ(e->plafond().valeur, 16666u);
}

TEST_F(EncodeurMfTest, MoyenneRefuseeNeChangeRienDAutre) {
  auto e = ouvrir(false, 30, 2000);
  ASSERT_NE(e, nullptr);
  t().refusEcriture[Reglage::debitMoyen] = mf::kArgument;
  t().journal.clear();
  // Rising: the peak written for it is put back.
  EXPECT_FALSE(e->reconfigurer(30, 3000));
  // The peak of 4500000 has already been written when the mean is refused, so the former 3000000
  // is written again. The buffer is not touched.
  EXPECT_EQ(ecritures(), (std::vector<std::string>{"max 4500000", "moyen 3000000", "max 3000000"}));
  EXPECT_EQ(t().valeurs[Reglage::debitMax], Valeur::ui4(3000000));
  t().journal.clear();
  // Falling: nothing after the refused mean.
  EXPECT_FALSE(e->reconfigurer(30, 1000));
  // On a fall the mean is the first write, so its refusal leaves nothing to put back.
  EXPECT_EQ(ecritures(), (std::vector<std::string>{"moyen 1000000"}));
  // kbps is unchanged: the next change still compares with 2000.
  t().refusEcriture.clear();
  t().journal.clear();
  EXPECT_TRUE(e->reconfigurer(30, 2500));
  // 2500 is above the 2000 still in force, so this is a rise and the peak comes first: 1.5 x
  // 2500000 = 3750000.
  EXPECT_EQ(ecritures().front(), "max 3750000");
}

TEST_F(EncodeurMfTest, PlafondDeDebitRefuseJournaliseUneFois) {
  // The peak is refused from the opening on. A refused peak does not make a change of rate fail,
  // unlike a refused mean.
  preparer = [](FakeTransformMf& t) { t.refusEcriture[Reglage::debitMax] = mf::hr(0x80070057); };
  JournalDepuis j;
  auto e = ouvrir(false, 30, 2000);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->reconfigurer(30, 3000));
  EXPECT_TRUE(e->reconfigurer(30, 1000));
  // The line carries the 3000 kbit/s of the first change, so the refusal met at the opening does
  // not use up the single warning. The shorter text counted next shows that the change to 1000
  // added none.
  EXPECT_EQ(j.compter("media foundation: plafond de debit refuse (3000 kbit/s, 0x80070057) — les "
                      "pointes suivent le plafond en place"),
            1);
  EXPECT_EQ(j.compter("plafond de debit refuse"), 1);
}

TEST_F(EncodeurMfTest, TamponParImageRefuseEnFluxNEstPlusRepose) {
  auto e = ouvrir(false, 30, 4000);
  ASSERT_NE(e, nullptr);
  JournalDepuis j;
  // The buffer was accepted at the opening and is refused from here on. The change of rate still
  // succeeds, but the cap stays at the 33333 bytes of the opening rate.
  t().refusEcriture[Reglage::tamponParImage] = mf::hr(0x80004005);
  EXPECT_TRUE(e->reconfigurer(30, 3000));
  EXPECT_TRUE(j.contient("media foundation: tampon par image refuse en cours de flux (200000 en "
                         "bits, 0x80004005) — le plafond reste de 33333 octets : il ne suit plus "
                         "la consigne, et le raffinement reste dessous"));
  t().journal.clear();
  EXPECT_TRUE(e->reconfigurer(30, 2000));
  // After one refusal the buffer is left out of later changes; the mean and the peak go on
  // following the requested rate.
  EXPECT_EQ(ecritures(), (std::vector<std::string>{"moyen 2000000", "max 3000000"}));
  // Changing the unit would write the same refused setting, so it is declined too, and the cap
  // keeps its last accepted value.
  EXPECT_FALSE(e->reposerPlafond(plafond_image::Unite::octets));
  EXPECT_EQ(e->plafond().valeur, 33333u);
}

// An encoder may read the buffer size as bytes instead of bits. The cap can then be written again
// in the other unit, without changing what it means for the stream.
TEST_F(EncodeurMfTest, ReposerEnOctetsUneSeuleFois) {
  auto e = ouvrir(false, 30, 4000);
  ASSERT_NE(e, nullptr);
  t().journal.clear();
  EXPECT_TRUE(e->reposerPlafond(plafond_image::Unite::octets));
  // The same cap expressed in bytes: 266666 bits become 33333, and no other setting is written.
  EXPECT_EQ(ecritures(), (std::vector<std::string>{"tampon 33333"}));
  EXPECT_EQ(e->plafond().unite, plafond_image::Unite::octets);
  EXPECT_EQ(e->plafond().valeur, 33333u);
  // Asking for the unit already in place is declined.
  EXPECT_FALSE(e->reposerPlafond(plafond_image::Unite::octets));
  // A read-back that differs: refused, and never tried again.
  t().relectureForcee[Reglage::tamponParImage] = Valeur::ui4(1);
  EXPECT_FALSE(e->reposerPlafond(plafond_image::Unite::bits));
  t().relectureForcee.clear();
  EXPECT_FALSE(e->reposerPlafond(plafond_image::Unite::bits));
}

// Follows one key through failures and successes with an explicit clock in milliseconds. A first
// failure asks for a constant rate; a second, with that rate, withdraws the cap for a time that
// doubles with each withdrawal.
TEST(MemoirePlafonds, RetraitsDoublesJusquADixMinutes) {
  agent::MemoirePlafonds m;
  const agent::MemoirePlafonds::Cle k{7, 2, 0};
  std::int64_t now = 1000000;
  using D = plafond_image::Decision;
  using V = plafond_image::Verdict;
  // The length doubles from 60000 to 480000; the next step would be 960000 and is held at 600000,
  // ten minutes, where it stays.
  for (std::int64_t attendu : {60000, 120000, 240000, 480000, 600000, 600000}) {
    SCOPED_TRACE(attendu);
    // True again at the start of each round: the end of a withdrawal also clears the constant
    // rate, so the cap is first retried without it.
    EXPECT_EQ(m.lire(k, now).capDebitConstant, false);
    EXPECT_EQ(m.retenir(k, V::nonTenu, now), (D{true, true, 0}));
    // The next opening asks the constant rate.
    EXPECT_TRUE(m.lire(k, now).capDebitConstant);
    // The failure came with the constant rate already in use, so nothing is left to try. The cap
    // is withdrawn and the last member gives the time to wait.
    EXPECT_EQ(m.retenir(k, V::nonTenu, now), (D{false, false, attendu}));
    const auto l = m.lire(k, now + 1500);
    EXPECT_FALSE(l.capLibre);
    // The remaining time counts from the verdict: 60000 - 1500 = 58500 in the first round.
    EXPECT_EQ(l.retraitRestantMs, attendu - 1500);
    // A verdict during the withdrawal keeps its length.
    EXPECT_EQ(m.retenir(k, V::luEnOctets, now + 10), (D{false, false, attendu - 10}));
    now += attendu;
    // The bound is included: at exactly the end of the withdrawal the cap may be used again.
    EXPECT_TRUE(m.lire(k, now).capLibre);
    EXPECT_TRUE(m.lire(k, now).capOctets);
  }
  // Held: the withdrawal ends and the next one starts at 60 s again.
  EXPECT_EQ(m.retenir(k, V::tenu, now), (D{true, false, 0}));
  EXPECT_TRUE(m.lire(k, now).capDejaTenu);
  EXPECT_EQ(m.retenir(k, V::nonTenu, now), (D{true, true, 0}));
  // A success under the constant rate keeps that rate. The next failure therefore leads directly
  // to a withdrawal, and at 60000, since a success has reset the length.
  EXPECT_EQ(m.retenir(k, V::tenu, now), (D{true, true, 0}));
  EXPECT_EQ(m.retenir(k, V::nonTenu, now), (D{false, false, 60000}));
  // A value outside the known verdicts changes nothing: the withdrawal in progress is reported as
  // it stands.
  EXPECT_EQ(m.retenir(k, static_cast<V>(9), now), (D{false, false, 60000}));
}

TEST(MemoirePlafonds, HuitEnregistrementsTournants) {
  agent::MemoirePlafonds m;
  // Fills the eight records, one adapter each, so that any further key has to take the place of an
  // older one.
  for (std::uint64_t luid = 1; luid <= 8; ++luid)
    m.retenir({luid, 3, 0}, plafond_image::Verdict::luEnOctets, 0);
  for (std::uint64_t luid = 1; luid <= 8; ++luid) EXPECT_TRUE(m.lire({luid, 3, 0}, 0).capOctets);
  // Chain and format are part of the key.
  EXPECT_FALSE(m.lire({1, 2, 0}, 0).capOctets);  // a ninth key: replaces luid 1
  EXPECT_FALSE(m.lire({1, 3, 0}, 0).capOctets);  // a tenth: replaces luid 2; luid 1 is new again
  EXPECT_FALSE(m.lire({2, 3, 0}, 0).capOctets);
  // Three misses have replaced the records of adapters 1, 2 and 3, so the last one written is
  // still there.
  EXPECT_TRUE(m.lire({8, 3, 0}, 0).capOctets);
}

TEST_F(EncodeurMfTest, OuvertureLitLaMemoireDeLAdaptateur) {
  const agent::MemoirePlafonds::Cle k{p.luidAppareil, 3, 0};
  // Stored before any opening, as though an earlier encoder on this adapter had shown that it
  // reads the buffer in bytes.
  memoire.retenir(k, plafond_image::Verdict::luEnOctets, 0);
  {
    // Each block destroys its encoder before the next opening; what passes from one to the other
    // goes through memoire alone.
    auto e = ouvrir();
    // The learned unit is applied from the opening: 33333 is written directly, without first
    // trying 266666 bits.
    EXPECT_EQ(compterEcritures("tampon 33333"), 1);
    EXPECT_EQ(e->plafond().unite, plafond_image::Unite::octets);
    EXPECT_EQ(e->plafond().valeur, 33333u);
    EXPECT_EQ(e->retenirPlafond(plafond_image::Verdict::nonTenu),
              (plafond_image::Decision{true, true, 0}));
  }
  {
    auto e = ouvrir();
    EXPECT_EQ(ecritures().front(), "mode 0");  // constant rate after a first failure
    // This encoder already ran at constant rate, so its failure withdraws the cap for 60 s.
    EXPECT_EQ(e->retenirPlafond(plafond_image::Verdict::nonTenu),
              (plafond_image::Decision{false, false, 60000}));
  }
  // 20.5 s of the 60 s go by, which leaves 39.5 s; the log line gives them as 40 s.
  avancer(20500000);
  JournalDepuis j;
  auto e = ouvrir();
  const auto toutes = ecritures();
  // The space after the word matters: without it, the "tamponLTR 65537" write would match as well,
  // although the long-term buffer is still allowed.
  for (const auto& w : toutes) EXPECT_EQ(w.rfind("tampon ", 0), std::string::npos) << w;
  EXPECT_FALSE(e->plafond().actif);
  EXPECT_TRUE(j.contient("plafond par image retire encore 40 s (non demandee, relue illisible "
                         "0xc00d36e6) — debit plafonne sans tampon, l'image de reprise s'allege"))
      << j.texte();
}

// --- Per image: stamps and bounds --------------------------------------------

TEST(EncodeurMfRegles, BorneDAttenteEtTampon) {
  // The bound is one image interval, with a ceiling of 30 ms: 1000000 / 60 = 16666, but 25 per
  // second would give 40000 and is held at 30000. A rate of zero or less gives the ceiling and so
  // avoids a division by zero.
  EXPECT_EQ(em::borneAttente(60), 16666u);
  EXPECT_EQ(em::borneAttente(25), 30000u);
  EXPECT_EQ(em::borneAttente(30), 30000u);
  EXPECT_EQ(em::borneAttente(0), 30000u);
  EXPECT_EQ(em::borneAttente(-3), 30000u);
  // Two images' worth of the rate in bits, or an eighth of it when the last argument asks for
  // bytes.
  EXPECT_EQ(em::tamponParImage(4000, 30, false), 266666u);
  EXPECT_EQ(em::tamponParImage(4000, 30, true), 33333u);
  // A zero rate gives the same result as 30 images per second.
  EXPECT_EQ(em::tamponParImage(4000, 0, false), 266666u);
  EXPECT_EQ(em::tamponParImage(-5, 30, false), 0u);
  // Twice this rate in bits is far beyond 32 bits, so the result is held at the maximum; wrapping
  // round would give an arbitrary small cap.
  EXPECT_EQ(em::tamponParImage(0x7FFFFFFF, 1, false), 0xFFFFFFFFu);
}

// Times and durations are in units of 100 ns, counted from the first image. The stamps must
// strictly increase even when the clock does not move.
TEST_F(EncodeurMfTest, HorodatagesEtDurees) {
  auto e = ouvrir();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(encoder(*e));
  ASSERT_TRUE(encoder(*e));  // same clock reading
  avancer(10000000);         // a long pause
  ASSERT_TRUE(encoder(*e));
  avancer(33000);
  ASSERT_TRUE(encoder(*e));
  const auto& x = t().entrees;
  ASSERT_EQ(x.size(), 4u);
  EXPECT_EQ(x[0].temps, 0);
  // With no earlier image to measure from, the first duration is one nominal interval: 10000000 /
  // 30 = 333333.
  EXPECT_EQ(x[0].duree, 333333);
  // Same clock reading as the first image: the time is pushed on by one unit so that it stays
  // strictly greater, and the duration is that same unit.
  EXPECT_EQ(x[1].temps, 1);
  EXPECT_EQ(x[1].duree, 1);
  EXPECT_EQ(x[2].temps, 100000000);
  // The 10 s pause is kept in the time but not in the duration, which is held at two nominal
  // intervals, 666666.
  EXPECT_EQ(x[2].duree, 666666);
  EXPECT_EQ(x[3].temps, 100330000);
  // 33000 microseconds since the previous image, below the two-interval limit, so the measured
  // duration is used as it is.
  EXPECT_EQ(x[3].duree, 330000);
}

TEST_F(EncodeurMfTest, AsynchroneSortieDansLAppel) {
  preparer = [](FakeTransformMf& t) { t.asynchrone = true; };
  auto e = ouvrir(true);
  ASSERT_NE(e, nullptr);
  int remises = 0;
  // The output event comes within the bound, so the unit is delivered before the call returns and
  // nothing is left for recupererSorties.
  ASSERT_TRUE(encoder(*e, &remises));
  ASSERT_EQ(recus.size(), 1u);
  EXPECT_FALSE(recus[0].info.enRetard);
  // The opening counts as an order for a key image; the first unit answers it and the second does
  // not.
  EXPECT_TRUE(recus[0].info.reponseALOrdre);
  EXPECT_TRUE(em::estImageCle(FormatVideo::h264, recus[0].octets.data(), recus[0].octets.size()));
  EXPECT_EQ(remises, 1);  // GPU path: the capture frame goes back once converted
  EXPECT_EQ(p.soumissions, 1);
  ASSERT_TRUE(encoder(*e));
  ASSERT_EQ(recus.size(), 2u);
  EXPECT_FALSE(recus[1].info.reponseALOrdre);
  const auto c = e->compteurs();
  EXPECT_EQ(c.entrees, 2u);
  EXPECT_EQ(c.sorties, 2u);
  EXPECT_EQ(c.enRetard + c.refusees + c.erreurs, 0u);
  EXPECT_FALSE(e->recupererSorties(recevoir()));
}

TEST_F(EncodeurMfTest, AucuneDemandeDansLaBorne) {
  preparer = [](FakeTransformMf& t) {
    t.asynchrone = true;
    // The transform posts no request for input, so each call waits out its whole bound without
    // being able to give its image.
    t.demandeAuDebut = false;
  };
  auto e = ouvrir(true, 60);
  ASSERT_NE(e, nullptr);
  JournalDepuis j;
  const auto debut = p.horlogeManuelle.maintenant();
  e->forcerIdr();
  EXPECT_FALSE(encoder(*e));
  EXPECT_FALSE(encoder(*e));
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      p.horlogeManuelle.maintenant() - debut)
                      .count();
  // At 60 images per second the bound is 16666 microseconds, and the two calls wait 33332
  // together. The margin of 1000 allows for the last waiting step to go a little past the bound.
  EXPECT_GE(us, 2 * 16666);
  EXPECT_LE(us, 2 * 16666 + 1000);
  for (auto a : p.attentesMicros) {
    // Waiting is cut into steps of at most 500 microseconds, so an event is noticed soon, and a
    // step is not zero, which would keep the clock still.
    EXPECT_GE(a, 1);
    EXPECT_LE(a, 500);
  }
  EXPECT_EQ(e->compteurs().refusees, 2u);
  EXPECT_EQ(e->compteurs().entrees, 0u);
  // Both images are counted as refused, but the log speaks of it once.
  EXPECT_EQ(j.compter("media foundation: l'encodeur n'a demande aucune image dans la borne "
                      "d'attente — image non encodee (comptee au bilan)"),
            1);
  // The IDR order waits for the next image that is taken.
  t().posterDemande();
  EXPECT_TRUE(encoder(*e));
  ASSERT_EQ(t().entrees.size(), 1u);
  EXPECT_TRUE(t().entrees[0].idr);
  EXPECT_TRUE(t().entrees[0].cleForcee);
}

TEST_F(EncodeurMfTest, SansMinuterieLesAttentesSontDesPasDUneMilliseconde) {
  // Covers two ways to lose the fine timer: it cannot be created, or it exists and refuses to be
  // armed. Both must end in the same sleeps.
  for (bool armementRefuse : {false, true}) {
    SCOPED_TRACE(armementRefuse);
    FakePlateformeMf q;
    q.offres[{true, FormatVideo::h264}] = 1;
    q.sansMinuterie = !armementRefuse;
    q.armementRefuse = armementRefuse;
    q.fabriquer = [](bool, FormatVideo) {
      auto t = std::make_unique<FakeTransformMf>();
      t->asynchrone = true;
      t->demandeAuDebut = false;
      return t;
    };
    std::shared_ptr<agent::ConvertisseurNv12> conv;
    auto e = agent::ouvrirEncodeurMediaFoundation(q, memoire, q.appareil(), {1920, 1080}, 1280,
                                                  720, 30, 4000, true, 1, conv);
    ASSERT_NE(e, nullptr);
    // Passes empty callbacks, which must do no harm when no image is taken.
    EXPECT_FALSE(e->encoder(q.texture(), {}, {}));
    // 30 000 µs in 1 ms steps.
    EXPECT_EQ(q.sommeils, 30);
  }
}

TEST_F(EncodeurMfTest, MaterielRefuseLaVoieDuProcesseur) {
  // Forces conversion on the processor. The hardware chain needs the GPU path and gives up before
  // making any transform, whereas the software chain accepts either.
  p.voieProcesseur = true;
  EXPECT_EQ(ouvrir(true), nullptr);
  EXPECT_TRUE(p.transforms.empty());  // no converter: nothing else was tried
  EXPECT_NE(ouvrir(false), nullptr);
}

TEST_F(EncodeurMfTest, SortieEnRetardPuisRecuperee) {
  preparer = [](FakeTransformMf& t) {
    t.asynchrone = true;
    // The output event shows up only after far more reads than the bound leaves time for, so both
    // images are taken but come out later.
    t.lecturesAvantSortie = 100000;
  };
  auto e = ouvrir(true);
  ASSERT_NE(e, nullptr);
  JournalDepuis j;
  EXPECT_TRUE(encoder(*e));
  EXPECT_TRUE(encoder(*e));
  EXPECT_TRUE(recus.empty());
  EXPECT_EQ(e->compteurs().enRetard, 2u);
  EXPECT_EQ(j.compter("media foundation: une image n'est pas sortie dans la borne d'attente — elle "
                      "sortira au tour suivant (comptee au bilan)"),
            1);
  // The outputs are announced by hand, so that recupererSorties finds them without a new image
  // being given.
  t().posterSortie();
  t().posterSortie();
  EXPECT_TRUE(e->recupererSorties(recevoir()));
  ASSERT_EQ(recus.size(), 2u);
  EXPECT_TRUE(recus[0].info.enRetard && recus[1].info.enRetard);
  // Being late does not lose the link with the order: the first unit still answers the opening's
  // key image order.
  EXPECT_TRUE(recus[0].info.reponseALOrdre);
  EXPECT_EQ(e->compteurs().sorties, 2u);
}

TEST_F(EncodeurMfTest, SortieDUneImagePrecedenteMarqueeEnRetard) {
  preparer = [](FakeTransformMf& t) {
    t.asynchrone = true;
    // Giving an image does not announce its output, so the test decides when the first one comes
    // out.
    t.sortieALEntree = false;
    t.lecturesAvantSortie = 1000000;
  };
  auto e = ouvrir(true);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(encoder(*e));  // late
  t().lecturesAvantSortie = 0;
  t().sortieALEntree = true;
  t().posterSortie();  // the first image's output comes during the second call
  EXPECT_TRUE(encoder(*e));
  ASSERT_EQ(recus.size(), 2u);
  // The second call delivers both units. Each is matched to its own image: the first belongs to
  // the previous call and is late, the second is on time. The late count stays at one, because the
  // first image was counted when its bound ran out.
  EXPECT_TRUE(recus[0].info.enRetard);
  EXPECT_FALSE(recus[1].info.enRetard);
  EXPECT_EQ(e->compteurs().enRetard, 1u);
}

// The clock does not advance while events keep coming, so the time bound alone could not end the
// call. A limit on the number of rounds does, and the image is counted as an error rather than as
// late.
TEST_F(EncodeurMfTest, PlusDe512ToursTerminentLImage) {
  preparer = [](FakeTransformMf& t) {
    t.asynchrone = true;
    t.neSortJamais = true;
  };
  auto e = ouvrir(true);
  ASSERT_NE(e, nullptr);
  // Announced outputs that never come: every round drains one and finds
  // nothing, without the clock moving.
  t().annoncesFantomes = 2000;
  EXPECT_TRUE(encoder(*e));  // taken: not late, not refused
  const auto c = e->compteurs();
  EXPECT_EQ(c.erreurs, 1u);
  EXPECT_EQ(c.enRetard, 0u);
  EXPECT_EQ(c.entrees, 1u);
  // The limit is 512 rounds. The lower figure leaves room for rounds that do not drain, while
  // still showing that the limit, and not an early stop, ended the call.
  EXPECT_LE(t().sortiesDemandees, 512);
  EXPECT_GE(t().sortiesDemandees, 500);
  // recupererSorties drains at most 512.
  t().sortiesDemandees = 0;
  t().annoncesFantomes = 0;
  EXPECT_FALSE(e->recupererSorties(recevoir()));
  EXPECT_EQ(t().sortiesDemandees, 512);
}

TEST_F(EncodeurMfTest, SoixanteQuatreEvenementsParLecture) {
  FakeTransformMf tr;
  tr.asynchrone = true;
  // More requests than one pass may read, so the limit of 64 shows and the rest has to wait for
  // the next pass.
  for (int i = 0; i < 100; ++i) tr.posterDemande();
  agent::AttenteSortie a;
  std::uint32_t journalises = 0;
  agent::PiloteMf pilote{&tr, &journalises};
  agent::releverEvenements(a, pilote);
  EXPECT_EQ(a.demandes, 64);
  EXPECT_EQ(tr.lecturesEvenements, 64);
  agent::releverEvenements(a, pilote);
  EXPECT_EQ(a.demandes, 100);
  // The second pass reads the 36 remaining requests and then once more to find the queue empty,
  // hence 37.
  EXPECT_EQ(tr.lecturesEvenements, 64 + 37);
  // Without a transform the pass must do nothing: the total stays at 64 + 37 = 101 reads.
  agent::PiloteMf sans{nullptr, &journalises};
  agent::releverEvenements(a, sans);
  EXPECT_EQ(tr.lecturesEvenements, 101);
}

// Three kinds of event failure, each given twice so that two images in a row meet it. Each ends
// its image at once, as both an error and a refusal, and the log speaks of it a single time.
TEST_F(EncodeurMfTest, EvenementsEnEchecOuErreur) {
  struct Cas {
    const char* nom;
    std::function<void(FakeTransformMf&)> script;
    const char* ligne;
  };
  const Cas cas[] = {
      {"lecture en echec",
       [](FakeTransformMf& t) { t.echecsLecture = {mf::hr(0x80004005), mf::hr(0x80004005)}; },
       "media foundation: lecture des evenements de l'encodeur en echec (0x80004005)"},
      {"aucun evenement rendu",
       [](FakeTransformMf& t) {
         // The read returns a success code but no event. It is treated as a failed read, which is
         // why the expected line shows 0x00000000.
         t.evenementsInjectes = {mf::Evenement{false, 0, 0}, mf::Evenement{false, 0, 0}};
       },
       "media foundation: lecture des evenements de l'encodeur en echec (0x00000000)"},
      {"erreur du transform",
       [](FakeTransformMf& t) {
         // The event itself was read correctly, but it carries an error reported by the transform;
         // the log gives the code held in the event, not that of the read.
         t.evenementsInjectes = {mf::Evenement{true, mf::kEvenementErreur, mf::hr(0x887A0005)},
                                 mf::Evenement{true, mf::kEvenementErreur, mf::hr(0x887A0005)}};
       },
       "media foundation: l'encodeur materiel signale une erreur (0x887a0005)"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    FakePlateformeMf q;
    q.offres[{true, FormatVideo::h264}] = 1;
    q.fabriquer = [](bool, FormatVideo) {
      auto t = std::make_unique<FakeTransformMf>();
      t->asynchrone = true;
      return t;
    };
    std::shared_ptr<agent::ConvertisseurNv12> conv;
    auto e = agent::ouvrirEncodeurMediaFoundation(q, memoire, q.appareil(), {1920, 1080}, 1280,
                                                  720, 30, 4000, true, 1, conv);
    ASSERT_NE(e, nullptr);
    JournalDepuis j;
    c.script(*q.transforms.back());
    // The start request is queued after the failures: both images end at once.
    EXPECT_FALSE(e->encoder(q.texture(), {}, {}));
    EXPECT_FALSE(e->encoder(q.texture(), {}, {}));
    EXPECT_EQ(e->compteurs().erreurs, 2u);
    EXPECT_EQ(e->compteurs().refusees, 2u);
    EXPECT_EQ(j.compter(c.ligne), 1);
    // The image ended on an error and not on the wait bound, so the message about the missing
    // request would mislead.
    EXPECT_FALSE(j.contient("n'a demande aucune image"));
    // The request posted at the opening is still queued behind the two failures, so the encoder
    // works again without being reopened.
    EXPECT_TRUE(e->encoder(q.texture(), {}, {}));
  }
}

TEST_F(EncodeurMfTest, EntreeRefuseeCompteUneErreur) {
  for (bool async : {true, false}) {
    SCOPED_TRACE(async);
    preparer = [async](FakeTransformMf& t) {
      t.asynchrone = async;
      // Refuses the first input alone, so the second call shows that the encoder recovers, in both
      // modes.
      t.refusEntree = {mf::kNeRecoitPas};
    };
    auto e = ouvrir(true);
    ASSERT_NE(e, nullptr);
    JournalDepuis j;
    EXPECT_FALSE(encoder(*e));
    EXPECT_EQ(e->compteurs().erreurs, 1u);
    EXPECT_EQ(e->compteurs().refusees, 1u);
    EXPECT_FALSE(j.contient("n'a demande aucune image"));
    EXPECT_TRUE(encoder(*e));
    EXPECT_TRUE(t().entrees.back().idr);  // the refused image's IDR comes again
  }
}

TEST_F(EncodeurMfTest, PreparationEchoueeEtImageGardee) {
  auto e = ouvrir();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->imagePreparee());
  // A null texture asks for the kept image to be encoded again. Before any conversion there is
  // none, so the call fails and is counted.
  EXPECT_FALSE(e->encoder(nullptr, recevoir(), {}));  // nothing kept
  EXPECT_EQ(e->compteurs().refusees, 1u);
  EXPECT_EQ(e->compteurs().erreurs, 1u);
  ASSERT_TRUE(encoder(*e));
  EXPECT_TRUE(e->imagePreparee());
  const auto f = e->empreinteDeLaDerniere();
  EXPECT_TRUE(f.connue);
  EXPECT_TRUE(e->encoder(nullptr, recevoir(), {}));  // the kept image again
  // Encoding the kept image again does not convert anything, so its fingerprint must stay the
  // same.
  EXPECT_EQ(e->empreinteDeLaDerniere(), f);
  // Drops the kept image together with its fingerprint, so neither can be taken for the current
  // content afterwards.
  e->trameRefusee();
  EXPECT_FALSE(e->imagePreparee());
  EXPECT_FALSE(e->empreinteDeLaDerniere().connue);
  p.preparationEchoue = true;
  EXPECT_FALSE(encoder(*e));
  EXPECT_EQ(e->compteurs().refusees, 2u);
}

TEST_F(EncodeurMfTest, SynchroneEnRetardEtVidange) {
  // The synchronous transform keeps one image back: each unit comes out when the following image
  // is given.
  preparer = [](FakeTransformMf& t) { t.retardSynchrone = 1; };
  auto e = ouvrir();
  ASSERT_NE(e, nullptr);
  JournalDepuis j;
  EXPECT_TRUE(encoder(*e));
  EXPECT_TRUE(recus.empty());
  EXPECT_EQ(e->compteurs().enRetard, 1u);
  EXPECT_TRUE(encoder(*e));
  ASSERT_EQ(recus.size(), 1u);
  EXPECT_TRUE(recus[0].info.enRetard);  // the first image's unit
  EXPECT_TRUE(recus[0].info.reponseALOrdre);
  EXPECT_FALSE(e->recupererSorties(recevoir()));  // synchronous: nothing without input
  // The warning is given once per encoder, even if later images are also behind.
  EXPECT_EQ(j.compter("une image n'est pas sortie dans la borne"), 1);
}

TEST_F(EncodeurMfTest, ChangementDeFluxReposeLeTypeDeSortie) {
  auto e = ouvrir(false, 30, 4000);
  ASSERT_NE(e, nullptr);
  // Changes the rate first, so that the type set again can be checked against the current 2500
  // kbit/s and not the 4000 of the opening.
  ASSERT_TRUE(e->reconfigurer(30, 2500));
  t().scriptSortie = {mf::kChangementDeFlux};
  EXPECT_TRUE(encoder(*e));
  ASSERT_EQ(recus.size(), 1u);
  // One type from the opening, one from the stream change. The image is still delivered within the
  // same call.
  ASSERT_EQ(t().typesSortie.size(), 2u);
  EXPECT_EQ(t().typesSortie[1], (mf::TypeSortie{FormatVideo::h264, 2500000, 1280, 720, 30}));
  // Twice in one drain: the type is set again and the drain ends; the next
  // drain of the same image delivers.
  t().scriptSortie = {mf::kChangementDeFlux, mf::kChangementDeFlux};
  EXPECT_TRUE(encoder(*e));
  // Two more types on top of the two already set, one for each stream change.
  EXPECT_EQ(t().typesSortie.size(), 4u);
  EXPECT_EQ(recus.size(), 2u);
}

TEST_F(EncodeurMfTest, EchantillonDeSortieFourniOuNon) {
  auto e = ouvrir();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(encoder(*e));
  // No size has been scripted yet, so the encoder provides a sample of 1048576 bytes, 1 MiB; once
  // the transform announces 5000, that size is used instead.
  EXPECT_NE(std::find(t().journal.begin(), t().journal.end(), "sortir fourni 1048576"),
            t().journal.end());
  t().journal.clear();
  t().tailleAnnoncee = 5000;
  EXPECT_TRUE(encoder(*e));
  EXPECT_NE(std::find(t().journal.begin(), t().journal.end(), "sortir fourni 5000"),
            t().journal.end());
  t().journal.clear();
  t().fournitEchantillons = true;
  EXPECT_TRUE(encoder(*e));
  // A transform that provides its own samples gets none from the encoder, so "fourni" is missing
  // from the log entry.
  EXPECT_NE(std::find(t().journal.begin(), t().journal.end(), "sortir 5000"), t().journal.end());
  t().refusInfoSortie = mf::kEchec;
  EXPECT_TRUE(encoder(*e));  // taken, nothing drained: late
  EXPECT_EQ(e->compteurs().enRetard, 1u);
}

TEST_F(EncodeurMfTest, SortieVideVueMaisNonComptee) {
  // The first output holds no bytes. It is not passed to the callback, yet it must still be
  // matched to its image; otherwise the next unit would seem to belong to the previous image and
  // be marked late.
  preparer = [](FakeTransformMf& t) { t.sortiesVides = 1; };
  auto e = ouvrir();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(encoder(*e));
  EXPECT_TRUE(recus.empty());
  auto c = e->compteurs();
  EXPECT_EQ(c.sorties, 0u);
  EXPECT_EQ(c.enRetard, 0u);  // its image did come out
  EXPECT_TRUE(encoder(*e));
  ASSERT_EQ(recus.size(), 1u);
  EXPECT_FALSE(recus[0].info.enRetard);
  EXPECT_EQ(e->compteurs().sorties, 1u);
}

TEST_F(EncodeurMfTest, QuantificateurEtTempsInconnu) {
  preparer = [](FakeTransformMf& t) {
    t.qp = 27;
    // Outputs carry no time, so a unit cannot be matched to its image by its stamp.
    t.tempsInconnu = true;
  };
  auto e = ouvrir();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(encoder(*e));
  ASSERT_EQ(recus.size(), 1u);
  EXPECT_EQ(recus[0].info.quantificateur, 27);
  EXPECT_FALSE(recus[0].info.enRetard);  // seen by count: outputs caught up with inputs
  EXPECT_TRUE(recus[0].info.reponseALOrdre);
  t().qp = 0x8000000000000000ull;
  EXPECT_TRUE(encoder(*e));
  // A value that cannot be a quantizer gives -1, the mark of an unknown one, rather than a
  // truncated number.
  EXPECT_EQ(recus[1].info.quantificateur, -1);
}

// --- IDR and long-term reference ---------------------------------------------

TEST_F(EncodeurMfTest, OrdreDImageCleRefuseJournaliseUneFois) {
  // The order is refused each time it is written. That does not make encoding fail; the answer to
  // the order is judged on the unit that comes out.
  preparer = [](FakeTransformMf& t) { t.refusEcriture[Reglage::imageCle] = mf::hr(0x80004001); };
  JournalDepuis j;
  auto e = ouvrir();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(encoder(*e));
  e->forcerIdr();
  EXPECT_TRUE(encoder(*e));
  EXPECT_TRUE(t().entrees[0].idr && t().entrees[1].idr);
  EXPECT_EQ(j.compter("media foundation: ordre d'image cle refuse par l'encodeur (0x80004001) — "
                      "la sortie dit s'il est honore"),
            1);
  EXPECT_TRUE(recus[1].info.reponseALOrdre);
}

// LTR info of an output: index 0 marked, or predicted from it (bit 16).
constexpr std::uint32_t kMarquee = 0x0000;
// Bit 16 is what distinguishes it from the plain value 1 that the scripts below give to ordinary
// images; the low half is the same in both.
constexpr std::uint32_t kPredite = 0x10001;

TEST_F(EncodeurMfTest, MarquesAuPlusUneFoisParSeconde) {
  preparer = [](FakeTransformMf& t) {
    // n counts outputs from one, hence n - 1 to find the input that produced this one. The lambda
    // is kept by the very transform it refers to, so the reference stays valid.
    t.infoLtr = [&t](std::size_t n) -> std::optional<std::uint32_t> {
      if (t.entrees[n - 1].marque) return kMarquee;
      return 1;
    };
  };
  auto e = ouvrir(false, 60);
  ASSERT_NE(e, nullptr);
  // 180 images 16667 microseconds apart cover about three seconds. Image 60 comes at 1000020 and
  // image 120 at 2000040, so both are marked; image 180 would be the next and is not encoded.
  for (int i = 0; i < 180; ++i) {
    ASSERT_TRUE(encoder(*e));
    avancer(16667);
  }
  int marques = 0;
  for (const auto& x : t().entrees) marques += x.marque;
  EXPECT_EQ(marques, 2);  // the opening IDR counts as the first refresh
  int signalees = 0;
  for (const auto& r : recus) signalees += r.info.referenceLongue;
  // The outputs signal exactly as many references as were marked, so no ordinary image is taken
  // for one.
  EXPECT_EQ(signalees, 2);
  EXPECT_TRUE(e->capacitesReprise().referenceLongue);
}

TEST_F(EncodeurMfTest, RepriseSurReferenceLongue) {
  struct Cas {
    const char* nom;
    // LTR info given to the image that was ordered to use the reference. When the order itself is
    // refused the image carries no such use, so this value is not consulted.
    std::uint32_t infoReprise;
    bool refusEmploi;
    bool reparation;
    bool nonTenue;
  };
  const Cas cas[] = {
      {"predite", kPredite, false, true, false},
      {"non predite", 1, false, false, true},
      {"emploi refuse", 1, true, false, true},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    // recus belongs to the fixture and would otherwise still hold the units of the previous case,
    // which would upset the indices below.
    recus.clear();
    preparer = [&c](FakeTransformMf& t) {
      if (c.refusEmploi) t.refusEcriture[Reglage::emploiReferenceLongue] = mf::kArgument;
      t.infoLtr = [&t, &c](std::size_t n) -> std::optional<std::uint32_t> {
        const auto& x = t.entrees[n - 1];
        if (x.marque) return kMarquee;
        if (x.emploi) return c.infoReprise;
        return 1;
      };
    };
    auto e = ouvrir();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->reprendreSurReferenceLongue());  // no reference held yet
    ASSERT_TRUE(encoder(*e));                        // IDR
    // 1.1 s exceeds the one-second spacing, so the next image is marked and gives the encoder a
    // reference to recover from.
    avancer(1100000);
    ASSERT_TRUE(encoder(*e));  // marked
    ASSERT_TRUE(t().entrees.back().marque);
    ASSERT_TRUE(e->capacitesReprise().referenceLongue);
    JournalDepuis j;
    ASSERT_TRUE(e->reprendreSurReferenceLongue());
    EXPECT_FALSE(e->capacitesReprise().referenceLongue);  // a recovery is pending
    EXPECT_FALSE(e->reprendreSurReferenceLongue());
    avancer(33000);
    ASSERT_TRUE(encoder(*e));
    ASSERT_EQ(recus.size(), 3u);
    // The recovery is believed only when the output shows that it was predicted from the
    // reference. An accepted order without that proof counts as not held, the same as a refused
    // order.
    EXPECT_EQ(recus[2].info.apresInvalidation, c.reparation);
    EXPECT_EQ(recus[2].info.repriseNonTenue, c.nonTenue);
    EXPECT_EQ(t().entrees.back().emploi, !c.refusEmploi);
    // After a recovery that held, the reference can serve again; after one that did not, the
    // ability is withdrawn for this encoder.
    EXPECT_EQ(e->capacitesReprise().referenceLongue, !c.nonTenue);
    EXPECT_EQ(j.compter("media foundation: reprise sur reference longue non tenue par l'encodeur — "
                        "les pertes se reparent desormais par une image cle pour cet encodeur"),
              c.nonTenue ? 1 : 0);
    // Given up for good: no more marks either.
    avancer(2000000);
    ASSERT_TRUE(encoder(*e));
    EXPECT_EQ(t().entrees.back().marque, !c.nonTenue);
  }
}

TEST_F(EncodeurMfTest, IdrForceeAnnuleLaReprise) {
  preparer = [](FakeTransformMf& t) {
    t.infoLtr = [&t](std::size_t n) -> std::optional<std::uint32_t> {
      return t.entrees[n - 1].marque ? kMarquee : 1;
    };
  };
  auto e = ouvrir();
  ASSERT_TRUE(encoder(*e));
  avancer(1100000);
  ASSERT_TRUE(encoder(*e));
  ASSERT_TRUE(e->reprendreSurReferenceLongue());
  // Comes after the recovery order and before any image. The key image repairs everything by
  // itself, so the pending recovery is dropped instead of being sent with it.
  e->forcerIdr();
  ASSERT_TRUE(encoder(*e));
  EXPECT_FALSE(t().entrees.back().emploi);
  EXPECT_TRUE(t().entrees.back().idr);
  EXPECT_TRUE(recus.back().info.reponseALOrdre);
  // The IDR is key: the reference it replaced is no longer held.
  EXPECT_FALSE(e->capacitesReprise().referenceLongue);
}

TEST_F(EncodeurMfTest, CompteursDepuisLaReprise) {
  auto a = ouvrir();
  ASSERT_TRUE(encoder(*a));
  avancer(1000);
  ASSERT_TRUE(encoder(*a));
  EXPECT_EQ(a->travailEnAttente(), (agent::AttenteTravail{false, true}));
  // Taken before the encoder is destroyed; shared ownership keeps the converter alive until the
  // next opening receives it through the slot.
  auto conv = a->cederPreparation();
  a.reset();
  convertisseur = conv;
  JournalDepuis j;
  auto b = ouvrir();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->cederPreparation(), conv);  // taken over
  EXPECT_TRUE(j.contient("(reprise de l'encodeur precedent)"));
  // The converter passes from one encoder to the next but the counters do not: they start again at
  // zero.
  EXPECT_EQ(b->compteurs(), agent::CompteursEncodeur{});
  // Another definition: a new converter replaces the session's.
  auto c = ouvrir(false, 30, 4000, 1, 640, 360);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->cederPreparation(), conv);
  EXPECT_EQ(convertisseur, c->cederPreparation());
}

TEST(EncodeurMfRegles, TestDImageCle) {
  using V = std::vector<std::uint8_t>;
  struct Cas {
    FormatVideo f;
    V o;
    bool cle;
  };
  const Cas cas[] = {
      {FormatVideo::h264, {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 1, 0, 0, 1, 0x65, 0x88}, true},
      {FormatVideo::h264, {0, 0, 1, 0x06, 5, 0, 0, 1, 0x41, 0x9a, 0}, false},
      {FormatVideo::h264, {0, 0, 1, 0x65}, true},
      {FormatVideo::h264, {0, 0, 1}, false},
      {FormatVideo::h264, {0, 0, 1, 0x09, 0x10}, false},
      {FormatVideo::h265, {0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x26, 1}, true},   // 19
      {FormatVideo::h265, {0, 0, 1, 0x2A, 1, 9}, true},                                     // 21 CRA
      {FormatVideo::h265, {0, 0, 1, 0x02, 1, 9}, false},                                    // 1
      {FormatVideo::h265, {0, 0, 1, 0x4E, 1, 5, 0, 0, 1, 0x28, 1}, true},                   // SEI 39, 20
  };
  for (const Cas& c : cas)
    EXPECT_EQ(em::estImageCle(c.f, c.o.data(), c.o.size()), c.cle) << c.o.size();
  // An empty output is not a key image, and its null pointer must not be read.
  EXPECT_FALSE(em::estImageCle(FormatVideo::h264, nullptr, 0));
}

}  // namespace
