/*
 * Drives the NV12 converter through a scripted engine, so its decisions can be checked without a
 * GPU. The tests call the converter, which calls the fake engine; the engine logs the calls in a
 * journal and answers from flags and per-slot scripts that a test sets beforehand. The bench
 * builds the GPU route by hand with its three-place ring, a helper builds the processor route, and
 * a fake factory covers the choice between taking over an old converter and making a new one.
 * Journals and clocks are declared before the converters that refer to them, so they are destroyed
 * after them.
 */
#include "video/convertisseur_nv12.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using agent::ConvertisseurNv12;
using agent::MoteurNv12;
using agent::TailleImage;
using agent::VerdictReprise;
using L = MoteurNv12::Lecture;

// A CPU image standing for a texture; the converter only carries the pointer.
struct ImageFaux {
  int largeur = 0, hauteur = 0;
  std::size_t pas = 0;
  std::vector<std::uint8_t> px;
};

video::Texture* poignee(ImageFaux& i) { return reinterpret_cast<video::Texture*>(&i); }
// Valid for pointers made by poignee: the cast back gives the same object. The callers below
// dereference the result without a null check.
ImageFaux* image(video::Texture* t) { return reinterpret_cast<ImageFaux*>(t); }

// Records what would have reached Direct3D and answers query reads from
// scripts set by the test.
struct MoteurFaux final : MoteurNv12 {
  // Lives outside the engine because the converter owns the engine and may destroy it, while the
  // test still reads the record.
  struct Journal {
    std::vector<std::string> appels;
    int transitsCrees = 0;
    int tamponsGardes = 0;
  };
  // The ring is passed as a pointer to the shared_ptr because the bench builds the engine before
  // the ring exists. Without it, tenueVue stays false.
  explicit MoteurFaux(Journal& j, std::shared_ptr<anneau_images::Anneau<3>>* anneau = nullptr)
      : j_(j), anneau_(anneau) {}

  // These switches are read at call time, so a test can make the same engine refuse and then
  // recover.
  bool entreeRefusee = false, blitRefuse = false, transitRefuse = false, lectureRefusee = false;
  std::size_t pasCible = 0;
  // Per timing slot: disjoint answer, frequency, disjoint flag, start, end.
  struct Chrono {
    // Not ready by default, so a slot stays in flight until a test scripts its answer; the two
    // timestamps default to ready so that this answer alone decides.
    L lecture = L::pasPrete;
    std::uint64_t frequence = 1000000;
    bool disjoint = false;
    L lectureDebut = L::prete, lectureFin = L::prete;
    std::uint64_t debut = 0, fin = 0;
  };
  std::array<Chrono, 4> chronos{};
  std::array<L, 4> achevements{L::pasPrete, L::pasPrete, L::pasPrete, L::pasPrete};
  std::array<bool, 4> faits{};

  // Logged before the refusal is decided, so a refused opening still leaves its entry in the
  // journal.
  bool ouvrirEntree(video::Texture* t) override {
    j_.appels.push_back("entree");
    return !entreeRefusee && t != nullptr;
  }
  void fermerEntree() override { j_.appels.push_back("fin entree"); }
  bool blit(std::int32_t p) override {
    j_.appels.push_back("blit " + std::to_string(p));
    return !blitRefuse;
  }
  void commencerChrono(int j) override { j_.appels.push_back("chrono " + std::to_string(j)); }
  void terminerChrono(int j) override { j_.appels.push_back("fin chrono " + std::to_string(j)); }
  // The outputs are filled whatever the verdict, so the converter has to judge them by the
  // returned state.
  L lireDisjoint(int j, std::uint64_t& f, bool& d) override {
    f = chronos[j].frequence;
    d = chronos[j].disjoint;
    return chronos[j].lecture;
  }
  L lireHorodatage(int j, bool fin, std::uint64_t& t) override {
    t = fin ? chronos[j].fin : chronos[j].debut;
    return fin ? chronos[j].lectureFin : chronos[j].lectureDebut;
  }
  void signalerAchevement(int k) override {
    j_.appels.push_back("achevement " + std::to_string(k));
  }
  L lireAchevement(int k, bool& fait) override {
    fait = faits[k];
    return achevements[k];
  }
  bool ouvrirCible(std::int32_t place, const std::uint8_t** d, std::size_t* pas) override {
    // The slot must be held while it is read back.
    tenueVue = anneau_ && *anneau_ && (*anneau_)->enCours[place].load() > 0;
    // Six rows fit a 4-line NV12 image: 4 of luma and 2 of interleaved chroma. Filling with place
    // + 1 gives each place its own non-zero content, so reading the wrong one changes the hash.
    cible.assign(pasCible * 6, static_cast<std::uint8_t>(place + 1));
    *d = cible.data();
    *pas = pasCible;
    return !lectureRefusee;
  }
  void fermerCible() override {}
  TailleImage tailleDe(video::Texture* t) override {
    return {image(t)->largeur, image(t)->hauteur};
  }
  bool creerTransit(TailleImage) override {
    // Counts attempts, including those refused on the next line.
    ++j_.transitsCrees;
    return !transitRefuse;
  }
  void libererTransit() override {}
  bool copierEtOuvrir(video::Texture* t, const std::uint8_t** d, std::size_t* pas) override {
    *d = image(t)->px.data();
    *pas = image(t)->pas;
    return !lectureRefusee;
  }
  void fermerLecture() override {}
  std::uint8_t* ouvrirTampon(std::size_t n) override {
    // The filler makes bytes the conversion forgot to write differ from the expected image. The
    // pointer returned stays valid until fermerTampon clears the vector.
    enCours.assign(n, 0xEE);
    return enCours.data();
  }
  // Keeping copies the open buffer and cuts it to the useful length; not keeping leaves the
  // previously kept one untouched. An empty vector stands for no kept buffer.
  void fermerTampon(bool garder, std::size_t longueur) override {
    if (garder) {
      garde = enCours;
      garde.resize(longueur);
      ++j_.tamponsGardes;
    }
    enCours.clear();
  }
  void oublierTampon() override { garde.clear(); }
  bool tamponGarde() const override { return !garde.empty(); }
  bool ouvrirTamponGarde(const std::uint8_t** d, std::size_t* n) override {
    *d = garde.data();
    *n = garde.size();
    return !garde.empty();
  }
  void fermerTamponGarde() override {}

  std::vector<std::uint8_t> enCours, garde, cible;
  bool tenueVue = false;

 private:
  Journal& j_;
  // Points at Banc::anneauVu, read when a target is opened, so it sees the ring assigned after
  // construction.
  std::shared_ptr<anneau_images::Anneau<3>>* anneau_;
};

// Member order matters: the converter is destroyed before the journal and the clock it refers to.
// The raw engine pointer is valid as long as the converter is alive.
struct Banc {
  test::HorlogeManuelle horloge;
  MoteurFaux::Journal journal;
  MoteurFaux* moteur = nullptr;
  std::shared_ptr<ConvertisseurNv12> conv;
  ImageFaux texture{4, 4, 16, std::vector<std::uint8_t>(64, 1)};

  explicit Banc(bool mesures = true) {
    auto m = std::make_unique<MoteurFaux>(journal, &anneauVu);
    moteur = m.get();
    conv = std::make_shared<ConvertisseurNv12>(
        std::move(m), false, ConvertisseurNv12::Origine{nullptr, {8, 8}, {4, 4}, false}, horloge);
    // Built without the factory, so the ring and the query flags it would bring are set here. With
    // mesures false, neither timing nor completion queries are used.
    conv->anneau = std::make_shared<anneau_images::Anneau<3>>();
    anneauVu = conv->anneau;
    conv->chronoDispo = mesures;
    conv->achevementDispo = mesures;
  }
  std::shared_ptr<anneau_images::Anneau<3>> anneauVu;
};

// Successive images take places 0, 1, 2 and 0 again. A place held elsewhere is passed over, and
// when all three are held the image is refused and counted as a saturation.
TEST(ConvertisseurNv12, AnneauTourneEtSeSature) {
  Banc b(false);
  auto& a = *b.conv->anneau;
  EXPECT_EQ(b.conv->preparerPlace(poignee(b.texture)), 0);
  EXPECT_EQ(b.conv->preparerPlace(poignee(b.texture)), 1);
  EXPECT_EQ(b.conv->preparerPlace(poignee(b.texture)), 2);
  EXPECT_EQ(b.conv->preparerPlace(poignee(b.texture)), 0);
  // The transform holds 1 and 2; 0 holds the prepared image: it is
  // overwritten, the kept image is lost to the new one.
  agent::PlaceTenue t1(b.conv->anneau, 1), t2(b.conv->anneau, 2);
  EXPECT_EQ(b.conv->preparerPlace(poignee(b.texture)), 0);
  EXPECT_EQ(a.courante, 0);
  // Now the prepared slot is held too: refused, nothing kept.
  agent::PlaceTenue t0(b.conv->anneau, 0);
  EXPECT_EQ(b.conv->preparerPlace(poignee(b.texture)), -1);
  EXPECT_EQ(a.saturations.load(), 1u);
  // A refusal also drops the image prepared earlier, so an old picture cannot pass for the new
  // one.
  EXPECT_EQ(a.courante, -1);
  EXPECT_FALSE(b.conv->imageGardee());
  EXPECT_EQ(b.conv->mesures().saturations, 1u);
}

// The search starts after the last place used and skips held places and the prepared one; the
// prepared one is reused when nothing else is free.
TEST(ConvertisseurNv12, ChoixDePlaceEvitLImagePreparee) {
  struct Cas {
    std::int32_t derniere, courante;
    std::array<int, 3> tenues;
    std::int32_t attendu;
  };
  // Third row: after 0 comes 1, which is prepared, then 2, which is held, so 0 is taken. Fifth
  // row: 2 and 0 are held, which leaves 1 although it is prepared. In the last row all are held,
  // giving -1.
  const Cas cas[] = {
      {2, -1, {0, 0, 0}, 0}, {0, 1, {0, 0, 0}, 2}, {0, 1, {0, 0, 1}, 0},
      {1, 2, {1, 0, 0}, 1},  {1, 1, {1, 0, 1}, 1}, {0, -1, {1, 1, 1}, -1},
  };
  for (const Cas& c : cas) {
    anneau_images::Anneau<3> a;
    a.derniere = c.derniere;
    a.courante = c.courante;
    for (int i = 0; i < 3; ++i) a.enCours[i] = c.tenues[i];
    EXPECT_EQ(anneau_images::choisirPlace(a), c.attendu)
        << "derniere " << c.derniere << " courante " << c.courante;
  }
}

// A held place shares ownership of the ring, so the count it must decrement still exists after the
// converter is gone. The weak pointer watches the ring without prolonging its life.
TEST(ConvertisseurNv12, JetonSurvitAuConvertisseur) {
  std::unique_ptr<agent::PlaceTenue> tenue;
  std::weak_ptr<anneau_images::Anneau<3>> anneau;
  {
    Banc b(false);
    ASSERT_EQ(b.conv->preparerPlace(poignee(b.texture)), 0);
    tenue = std::make_unique<agent::PlaceTenue>(b.conv->anneau, 0);
    anneau = b.conv->anneau;
    b.anneauVu.reset();
  }
  ASSERT_FALSE(anneau.expired());
  EXPECT_EQ(anneau.lock()->enCours[0].load(), 1);
  tenue.reset();
  EXPECT_TRUE(anneau.expired());
}

TEST(ConvertisseurNv12, PlacesRelacheesParLesFilsDuTransform) {
  // The transform lets go of its samples on threads of its own while the
  // video thread keeps choosing targets.
  Banc b(false);
  std::vector<std::unique_ptr<agent::PlaceTenue>> tenues;
  for (int i = 0; i < 3; ++i) tenues.push_back(std::make_unique<agent::PlaceTenue>(b.conv->anneau, i));
  EXPECT_EQ(b.conv->preparerPlace(poignee(b.texture)), -1);
  std::thread fil([&] { tenues.clear(); });
  // Joining before the counts are read makes the outcome certain: all three releases have happened
  // by then.
  fil.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.conv->anneau->enCours[i].load(), 0);
  // The refused attempt did not advance the rotation, so the first place granted is still 0.
  EXPECT_EQ(b.conv->preparerPlace(poignee(b.texture)), 0);
}

// Timings use four slots in turn, separate from the three image places. A result is collected by a
// later conversion, and one that is not ready is left for the next call instead of being waited
// for.
TEST(ConvertisseurNv12, ChronosLusSansAttendreEtComptes) {
  Banc b;
  auto& m = *b.moteur;
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 0));  // slot 0 in flight
  // Ready: 1500 ticks at 1 MHz -> 1500 us, bucket 15.
  m.chronos[0] = {L::prete, 1000000, false, L::prete, L::prete, 1000, 2500};
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 1));  // harvests 0, slot 1 in flight
  EXPECT_EQ(b.conv->dureeGpu.nombre, 1u);
  EXPECT_EQ(b.conv->dureeGpu.cases[15], 1u);
  EXPECT_FALSE(b.conv->chronoEnVol[0]);
  EXPECT_TRUE(b.conv->chronoEnVol[1]);
  // Slot 1: disjoint; slot 2 (next): start ready, end not ready -> stays in flight.
  m.chronos[1] = {L::prete, 1000000, true, L::prete, L::prete, 0, 10};
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 2));
  EXPECT_EQ(b.conv->lecturesRatees, 1u);
  m.chronos[2] = {L::prete, 1000000, false, L::prete, L::pasPrete, 0, 10};
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 0));  // slot 3 in flight, 2 kept
  EXPECT_TRUE(b.conv->chronoEnVol[2]);
  // Slot 3 fails its read; slot 0 is taken again while slot 2 is pending.
  m.chronos[3].lecture = L::echec;
  // Slot 0 still carries its earlier ready answer; without this reset its next use would be
  // harvested as a second valid duration.
  m.chronos[0] = {L::pasPrete};
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 1));  // takes 0
  EXPECT_EQ(b.conv->lecturesRatees, 2u);
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 2));  // takes 1
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 0));  // takes 2, still in flight
  // The fourth slot after slot 2 is slot 2 again. Its end time never became ready, so the new
  // measure replaces it and the loss is counted apart from failed reads.
  EXPECT_EQ(b.conv->chronosEcrases, 1u);
  // Frequency 0 and an end before the start are unusable.
  m.chronos[2] = {L::prete, 0, false, L::prete, L::prete, 0, 10};
  m.chronos[0] = {L::prete, 1000, false, L::prete, L::prete, 50, 40};
  // Compared with a value taken just before, so that only the two new unusable readings count, not
  // the earlier failures.
  const auto avant = b.conv->lecturesRatees;
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 1));
  EXPECT_EQ(b.conv->lecturesRatees, avant + 2);
  // Of all these readings, only the first was usable; rejected ones must not enter the histogram
  // as zeros or as huge wrapped differences.
  EXPECT_EQ(b.conv->dureeGpu.nombre, 1u);
}

TEST(ConvertisseurNv12, DureeGpuEnEntiersSansDebordement) {
  Banc b;
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 0));
  // 10 GHz counter, 3.5 s + 7 ticks: the remainder term must not overflow.
  const std::uint64_t f = 10000000000ull;
  // The span is 35,000,000,007 ticks. Three whole seconds give 3,000,000 us, and the remaining
  // 5,000,000,007 ticks give 500,000 us once the fraction is cut: 3,500,000 in total.
  b.moteur->chronos[0] = {L::prete, f, false, L::prete, L::prete, 100, 100 + 3 * f + f / 2 + 7};
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 1));
  EXPECT_EQ(b.conv->dureeGpu.totalUs, 3500000u);
  // At the 100 us per bucket seen above this would be index 35,000; long durations are gathered in
  // bucket 500 instead.
  EXPECT_EQ(b.conv->dureeGpu.cases[500], 1u);
}

// Completion queries also rotate over four slots, numbered k below. In AttenteTravail the first
// value says whether work is pending and the second whether that can be known at all.
TEST(ConvertisseurNv12, AchevementsEtTravailEnAttente) {
  Banc b;
  auto& m = *b.moteur;
  EXPECT_EQ(b.conv->travailEnAttente(), (agent::AttenteTravail{false, true}));
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 0));
  EXPECT_EQ(b.conv->achevementDernier, 0);
  EXPECT_EQ(b.conv->travailEnAttente(), (agent::AttenteTravail{true, true}));
  b.horloge.avancer(std::chrono::microseconds(2300));
  m.achevements[0] = L::prete;
  m.faits[0] = true;
  // Asking for the pending work also reads the query. The delay runs from submission to this
  // reading, 2300 us, and falls in the bucket for 2 ms.
  EXPECT_EQ(b.conv->travailEnAttente(), (agent::AttenteTravail{false, true}));
  EXPECT_EQ(b.conv->delaiAchevement.cases[2], 1u);
  // Ready but not done stays in flight; a failed read is lost.
  m.faits[1] = false;
  m.achevements[1] = L::prete;
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 1));
  m.achevements[2] = L::echec;
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 2));
  // The answer follows the latest submission, k = 2, whose read failed. The older k = 1 stays in
  // flight without making work look pending.
  EXPECT_EQ(b.conv->travailEnAttente(), (agent::AttenteTravail{false, true}));
  EXPECT_TRUE(b.conv->achevementEnVol[1]);
  EXPECT_FALSE(b.conv->achevementEnVol[2]);
  EXPECT_EQ(b.conv->achevementsPerdus, 1u);
  // Slot 1 reused while still in flight: counted lost.
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 0));  // k = 3
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 1));  // k = 0
  ASSERT_TRUE(b.conv->convertir(poignee(b.texture), 2));  // k = 1, in flight
  // One loss came from the failed read and one from reusing k = 1. Reusing k = 0 added none, since
  // it had already completed.
  EXPECT_EQ(b.conv->achevementsPerdus, 2u);
  // Without completion queries the pending work cannot be told.
  Banc sans(false);
  EXPECT_EQ(sans.conv->travailEnAttente(), (agent::AttenteTravail{false, false}));
  ASSERT_TRUE(sans.conv->convertir(poignee(sans.texture), 0));
  EXPECT_EQ(sans.conv->dureeGpu.nombre, 0u);
  // With measures off, the journal shows the bare conversion: no timing or completion call may
  // reach the engine.
  EXPECT_EQ(sans.journal.appels,
            (std::vector<std::string>{"entree", "blit 0", "fin entree"}));
}

TEST(ConvertisseurNv12, BlitRefuseSansAchevementNiImageGardee) {
  Banc b;
  b.moteur->blitRefuse = true;
  EXPECT_EQ(b.conv->preparerPlace(poignee(b.texture)), -1);
  // After a refused blit the timing is still ended and the input still closed, in that order, but
  // no completion is signalled because nothing was submitted.
  EXPECT_EQ(b.journal.appels, (std::vector<std::string>{"entree", "chrono 0", "blit 0",
                                                        "fin chrono 0", "fin entree"}));
  EXPECT_EQ(b.conv->achevementDernier, -1);
  EXPECT_FALSE(b.conv->imageGardee());
  b.moteur->blitRefuse = false;
  b.moteur->entreeRefusee = true;
  EXPECT_EQ(b.conv->preparerPlace(poignee(b.texture)), -1);
  EXPECT_FALSE(b.conv->convertir(nullptr, 0));
  EXPECT_FALSE(b.conv->convertir(poignee(b.texture), 3));
}

// Owns the journal used by the engines it makes, so it must outlive the converters built through
// it.
struct FabriqueFausse final : agent::FabriqueMoteurNv12 {
  MoteurFaux::Journal journal;
  bool gpu = true, processeur = true, transitRefuse = false;
  int fabriques = 0;
  std::unique_ptr<MoteurNv12> moteurVideo(video::Appareil*, TailleImage, TailleImage, bool& c,
                                          bool& a, std::int32_t& t) override {
    // The flags and the automatic processing count are filled even when no engine is returned; a
    // test sees them through the finished converter.
    ++fabriques;
    c = a = true;
    t = 0;
    return gpu ? std::make_unique<MoteurFaux>(journal) : nullptr;
  }
  std::unique_ptr<MoteurNv12> moteurProcesseur(video::Appareil*, TailleImage,
                                               bool& refuse) override {
    // Tells a refused staging texture apart from a missing engine, since both return null.
    refuse = transitRefuse;
    return processeur && !transitRefuse ? std::make_unique<MoteurFaux>(journal) : nullptr;
  }
};

// A converter is taken over only if device, screen size, encoded size and route suit the new chain
// and none of its places is held. Each mismatch has its own verdict and text.
TEST(ConvertisseurNv12, VerdictsDeReprise) {
  test::HorlogeManuelle h;
  FabriqueFausse f;
  int a1 = 0, a2 = 0;
  // The fakes ignore the device, so the addresses of two integers serve as two distinct
  // identities. They must be compared, never dereferenced.
  auto* dev1 = reinterpret_cast<video::Appareil*>(&a1);
  auto* dev2 = reinterpret_cast<video::Appareil*>(&a2);
  const TailleImage src{2560, 1440}, enc{1920, 1080};
  VerdictReprise v;
  std::shared_ptr<ConvertisseurNv12> vide;
  auto gpu = agent::reprendreOuFabriquer(vide, dev1, src, enc, true, f, h, v);
  ASSERT_TRUE(gpu);
  EXPECT_EQ(v, VerdictReprise::neuve);
  EXPECT_TRUE(gpu->chronoDispo);
  EXPECT_EQ(gpu->traitementsAutomatiques, 0);
  f.gpu = false;
  std::shared_ptr<ConvertisseurNv12> vide2;
  // The video engine is now missing and the chain does not demand hardware, so the factory falls
  // back to the processor. That route has a staging size and no ring.
  auto cpu = agent::reprendreOuFabriquer(vide2, dev1, src, enc, false, f, h, v);
  ASSERT_TRUE(cpu);
  EXPECT_TRUE(cpu->surProcesseur);
  EXPECT_EQ(cpu->tailleTransit, src);
  EXPECT_FALSE(cpu->anneau);

  struct Cas {
    std::shared_ptr<ConvertisseurNv12> conv;
    video::Appareil* dev;
    TailleImage src, enc;
    bool materiel;
    VerdictReprise attendu;
    const char* texte;
  };
  // Each mismatch row changes one thing from a pair that would be accepted, so the verdict can
  // have one cause. The processor converter appears twice: refused when hardware is demanded,
  // accepted otherwise.
  const Cas cas[] = {
      {gpu, dev1, src, enc, true, VerdictReprise::reprise, "reprise de l'encodeur precedent"},
      {nullptr, dev1, src, enc, true, VerdictReprise::neuve, "neuve"},
      {gpu, dev2, src, enc, true, VerdictReprise::captureNeuve, "neuve : capture neuve"},
      {gpu, dev1, {1920, 1080}, enc, true, VerdictReprise::autreTailleEcran,
       "neuve : ecran d'une autre taille"},
      {gpu, dev1, src, {1280, 720}, true, VerdictReprise::autreDefinition,
       "neuve : autre definition"},
      {cpu, dev1, src, enc, true, VerdictReprise::voieProcesseurRefusee,
       "neuve : voie du processeur refusee a cette chaine"},
      {cpu, dev1, src, enc, false, VerdictReprise::reprise, "reprise de l'encodeur precedent"},
  };
  for (const Cas& c : cas) {
    EXPECT_EQ(ConvertisseurNv12::verdictReprise(c.conv.get(), c.dev, c.src, c.enc, c.materiel),
              c.attendu);
    EXPECT_STREQ(agent::texteVerdictReprise(c.attendu), c.texte);
  }
  {
    // The inner scope releases place 2 at its end; otherwise the takeover tested below would be
    // refused too.
    agent::PlaceTenue tenue(gpu->anneau, 2);
    EXPECT_EQ(ConvertisseurNv12::verdictReprise(gpu.get(), dev1, src, enc, true),
              VerdictReprise::placesTenues);
    EXPECT_STREQ(agent::texteVerdictReprise(VerdictReprise::placesTenues),
                 "neuve : places tenues par l'encodeur precedent");
  }
  // Taken over: the same object; not taken over: the handle is emptied.
  auto garde = gpu;
  // The factory still has no video engine here, so a rebuild would return null: getting an object
  // back proves that the old one was reused.
  auto repris = agent::reprendreOuFabriquer(garde, dev1, src, enc, true, f, h, v);
  EXPECT_EQ(repris, gpu);
  EXPECT_EQ(v, VerdictReprise::reprise);
  auto autre = gpu;
  f.gpu = true;
  auto nouveau = agent::reprendreOuFabriquer(autre, dev2, src, enc, true, f, h, v);
  // The local gpu keeps the old converter alive, so the new one cannot sit at the same address and
  // the next comparison is meaningful.
  EXPECT_EQ(autre, nullptr);
  EXPECT_NE(nouveau, gpu);
  EXPECT_EQ(v, VerdictReprise::captureNeuve);
}

TEST(ConvertisseurNv12, SansMoteurVideoLeMaterielEchoueEtLeLogicielPasseAuProcesseur) {
  test::HorlogeManuelle h;
  FabriqueFausse f;
  f.gpu = false;
  VerdictReprise v;
  std::shared_ptr<ConvertisseurNv12> vide;
  // Hardware is demanded, so null is expected even though the fake could supply a processor
  // engine.
  EXPECT_EQ(agent::reprendreOuFabriquer(vide, nullptr, {64, 64}, {32, 32}, true, f, h, v), nullptr);
  f.transitRefuse = true;
  EXPECT_EQ(agent::reprendreOuFabriquer(vide, nullptr, {64, 64}, {32, 32}, false, f, h, v), nullptr);
  f.transitRefuse = false;
  // The refusal flag was cleared just before, which leaves the zero width as the reason for
  // failure.
  EXPECT_EQ(agent::reprendreOuFabriquer(vide, nullptr, {0, 64}, {32, 32}, false, f, h, v), nullptr);
  f.processeur = false;  // no immediate context
  EXPECT_EQ(agent::reprendreOuFabriquer(vide, nullptr, {64, 64}, {32, 32}, false, f, h, v), nullptr);
}

// The returned m points into the converter and is valid only while it lives; j and h must outlive
// it.
std::shared_ptr<ConvertisseurNv12> convertisseurProcesseur(MoteurFaux::Journal& j,
                                                           MoteurFaux*& m,
                                                           const port::Horloge& h,
                                                           TailleImage source, TailleImage enc) {
  auto moteur = std::make_unique<MoteurFaux>(j);
  m = moteur.get();
  auto c = std::make_shared<ConvertisseurNv12>(
      std::move(moteur), true, ConvertisseurNv12::Origine{nullptr, source, enc, true}, h);
  // States that a staging texture of this size already exists, so a first image of the same size
  // creates none.
  c->tailleTransit = source;
  return c;
}

// The fixed seed makes each image repeatable. The padding at the end of each row is random as
// well, so a conversion that ignored the pitch would give a different result.
ImageFaux imageAleatoire(int l, int h, std::size_t marge, unsigned graine) {
  std::mt19937 rng(graine);
  ImageFaux i{l, h, static_cast<std::size_t>(l) * 4 + marge, {}};
  i.px.resize(i.pas * h);
  for (auto& o : i.px) o = static_cast<std::uint8_t>(rng());
  return i;
}

// Checks the kept buffer against a direct call to the conversion function, then follows the
// staging texture through a size change, a refusal and a recovery.
TEST(ConvertisseurNv12, VoieDuProcesseurConvertitEtGardeLeTampon) {
  test::HorlogeManuelle h;
  MoteurFaux::Journal j;
  MoteurFaux* m = nullptr;
  auto c = convertisseurProcesseur(j, m, h, {40, 30}, {21, 15});
  auto img = imageAleatoire(40, 30, 8, 1);
  ASSERT_TRUE(c->preparerSurProcesseur(poignee(img)));
  EXPECT_EQ(j.transitsCrees, 0);  // made with the converter for this size
  EXPECT_TRUE(c->imageGardee());
  // The odd size 21 x 15 is brought down to the even 20 x 14 that NV12 needs. That makes 280 bytes
  // of luma and 140 of chroma, hence the chroma pointer at 280 in the hash below.
  std::vector<std::uint8_t> attendu(agent::tailleNv12({20, 14}));
  agent::TravailReduction t;
  ASSERT_TRUE(agent::preparerNv12SurProcesseur(img.px.data(), img.pas, 40, 30, {21, 15}, t,
                                               attendu.data(), attendu.size()));
  EXPECT_EQ(m->garde, attendu);

  const auto e = c->empreinteDeLImage();
  ASSERT_TRUE(e.connue);
  EXPECT_EQ(e.valeur,
            agent::empreinte::hacherNv12(attendu.data(), attendu.data() + 280, 20, 20, 14));
  EXPECT_TRUE(c->empreinteValide);
  c->oublierImage();
  EXPECT_FALSE(c->imageGardee());
  EXPECT_FALSE(c->empreinteDeLImage().connue);

  // A new capture size makes a new staging texture; a refused one is logged
  // once and every image is refused until the size works again.
  auto autre = imageAleatoire(50, 30, 0, 2);
  ASSERT_TRUE(c->preparerSurProcesseur(poignee(autre)));
  EXPECT_EQ(j.transitsCrees, 1);
  EXPECT_EQ(c->tailleTransit, (TailleImage{50, 30}));
  m->transitRefuse = true;
  EXPECT_FALSE(c->preparerSurProcesseur(poignee(img)));
  EXPECT_TRUE(c->transitRefuseeSignalee);
  // The size goes back to zero after a refusal, so it matches no capture and the next image tries
  // to create the texture again.
  EXPECT_EQ(c->tailleTransit, (TailleImage{0, 0}));
  EXPECT_FALSE(c->imageGardee());
  m->transitRefuse = false;
  EXPECT_TRUE(c->preparerSurProcesseur(poignee(img)));
  m->lectureRefusee = true;
  EXPECT_FALSE(c->preparerSurProcesseur(poignee(img)));
  // The preceding call had kept an image; a failed read must drop it rather than leave it to be
  // encoded again.
  EXPECT_FALSE(c->imageGardee());
}

TEST(ConvertisseurNv12, TempsDeCopieEtDeConversionMesures) {
  // The clock only moves when told: every duration here is exactly 0, and
  // the counters add what the clock says.
  test::HorlogeManuelle h;
  MoteurFaux::Journal j;
  MoteurFaux* m = nullptr;
  auto c = convertisseurProcesseur(j, m, h, {4, 4}, {4, 4});
  auto img = imageAleatoire(4, 4, 0, 3);
  ASSERT_TRUE(c->preparerSurProcesseur(poignee(img)));
  EXPECT_EQ(c->microsCopie.load(), 0u);
  const auto base = c->mesures();
  // The stopped clock adds nothing, so the counters are raised by hand. The difference between two
  // snapshots must then hold just these additions, with 120 us in bucket 1.
  c->microsCopie += 40;
  c->dureeGpu.ajouter(120);
  const auto d = c->mesures() - base;
  EXPECT_EQ(d.microsCopie, 40u);
  EXPECT_EQ(d.dureeGpu.nombre, 1u);
  EXPECT_EQ(d.dureeGpu.cases[1], 1u);
  EXPECT_EQ(d.microsConversion, 0u);
}

// On the GPU route the fingerprint is computed from the target read back on demand and cached
// until the next image.
TEST(ConvertisseurNv12, EmpreinteDeLaCibleTenueEtVerifiee) {
  Banc b(false);
  EXPECT_FALSE(b.conv->empreinteDeLImage().connue);
  ASSERT_EQ(b.conv->preparerPlace(poignee(b.texture)), 0);
  b.moteur->pasCible = 8;  // encoded 4 x 4: pitch 8, chroma 4 pitches after luma
  const auto e = b.conv->empreinteDeLImage();
  ASSERT_TRUE(e.connue);
  EXPECT_TRUE(b.moteur->tenueVue);
  // The hold seen while reading was temporary: a place left held would be lost to the rotation.
  EXPECT_EQ(b.conv->anneau->enCours[0].load(), 0);
  std::vector<std::uint8_t> cible(48, 1);
  EXPECT_EQ(e.valeur, agent::empreinte::hacherNv12(cible.data(), cible.data() + 32, 8, 4, 4));
  // A new image drops the cached value; a pitch shorter than a row fails.
  ASSERT_EQ(b.conv->preparerPlace(poignee(b.texture)), 1);
  // Place 1 has other content than place 0, so keeping the cached value would report the
  // fingerprint of the previous image.
  EXPECT_FALSE(b.conv->empreinteValide);
  b.moteur->pasCible = 3;
  // A row of 4 luma bytes cannot fit in a pitch of 3, so the read is refused and no value is
  // cached.
  EXPECT_FALSE(b.conv->empreinteDeLImage().connue);
  EXPECT_FALSE(b.conv->empreinteValide);
}

}  // namespace
