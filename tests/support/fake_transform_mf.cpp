/*
 * Simulates a Media Foundation encoder transform and the platform around it. The platform
 * enumerates activations, which create transforms, and prepares the samples that entrer accepts;
 * sortir then takes finished units from pretes_. In asynchronous mode units become ready at once
 * and only their announcement through lireEvenement can be delayed, while synchronous mode holds
 * the units themselves in retenues_. Some settings passed to ecrire are also one-shot marks for
 * the next input. Waiting advances a manual clock, so no real time passes.
 */
#include "fake_transform_mf.h"

#include <cstring>

#include "fake_encodeur.h"

namespace test {

namespace {

class FakeSortieMf final : public mf::SortieMf {
 public:
  std::vector<std::uint8_t> octets;
  std::optional<std::int64_t> t;
  std::optional<std::uint64_t> qp;
  std::optional<std::uint32_t> ltr;
  std::shared_ptr<agent::PlaceTenue> tenue;
  // tenue is shared with the input sample, so the converter's place is let go once the last owner
  // drops it.
  void oterJeton() override { tenue.reset(); }
  bool temps(std::int64_t& v) override {
    // An unset optional models a missing attribute: the call answers false and leaves v untouched.
    // The two getters below do the same.
    if (!t) return false;
    v = *t;
    return true;
  }
  bool quantificateur(std::uint64_t& v) override {
    if (!qp) return false;
    v = *qp;
    return true;
  }
  bool infoReferenceLongue(std::uint32_t& v) override {
    if (!ltr) return false;
    v = *ltr;
    return true;
  }
  // The bytes still belong to this object, so the pointer must not outlive it. An empty output
  // opens successfully, with a null pointer and size 0.
  bool ouvrir(const std::uint8_t** o, std::size_t* n) override {
    *o = octets.empty() ? nullptr : octets.data();
    *n = octets.size();
    return true;
  }
  void fermer() override {}
};

}  // namespace

const char* FakeTransformMf::nom(mf::Reglage r) {
  switch (r) {
    case mf::Reglage::modeDebit: return "mode";
    case mf::Reglage::imagesB: return "imagesB";
    case mf::Reglage::basseLatence: return "basseLatence";
    case mf::Reglage::qualiteVitesse: return "qualiteVitesse";
    case mf::Reglage::tamponReferenceLongue: return "tamponLTR";
    case mf::Reglage::marqueReferenceLongue: return "marqueLTR";
    case mf::Reglage::emploiReferenceLongue: return "emploiLTR";
    case mf::Reglage::imageCle: return "imageCle";
    case mf::Reglage::tamponParImage: return "tampon";
    case mf::Reglage::groupeImages: return "groupe";
    case mf::Reglage::debitMoyen: return "moyen";
    case mf::Reglage::debitMax: return "max";
    case mf::Reglage::qpMax: return "qpMax";
    case mf::Reglage::rafraichissementGraduel: return "rafraichissement";
  }
  return "?";
}

bool FakeTransformMf::lireAttributs(bool& a) {
  // The mode is written even when the return value says there are no attributes.
  a = asynchrone;
  return avecAttributs;
}

mf::Valeur::Type FakeTransformMf::typeDe(mf::Reglage r) {
  // As the codec API documents each property: AVLowLatencyMode alone is a
  // VT_BOOL; the others the encoder uses are VT_UI4.
  return r == mf::Reglage::basseLatence ? mf::Valeur::Type::booleen : mf::Valeur::Type::ui4;
}

std::string FakeTransformMf::texte(const mf::Valeur& v) {
  switch (v.type) {
    case mf::Valeur::Type::ui4: return std::to_string(v.n);
    case mf::Valeur::Type::booleen: return v.n ? "vrai" : "faux";
    case mf::Valeur::Type::ui8: return std::to_string(v.n) + " (ui8)";
    case mf::Valeur::Type::vide: return "(vide)";
    case mf::Valeur::Type::autre: break;
  }
  return "(type " + std::to_string(v.vt) + ")";
}

// Checks run in a fixed order: type, refusal by count, then refusal by setting. A write of the
// wrong type is journalled but does not advance the count, and a refused write never reaches
// valeurs.
mf::Hr FakeTransformMf::ecrire(mf::Reglage r, const mf::Valeur& v) {
  journal.push_back(std::string("ecrire ") + nom(r) + " " + texte(v));
  if (v.type != typeDe(r)) {
    // A codec API refuses a VARIANT of another type than the property's.
    typesRefuses.push_back(nom(r));
    if (typesRefusesVers) typesRefusesVers->push_back(nom(r));
    return mf::kArgument;
  }
  const int n = ++ecritures_[r];
  auto ra = refusApres.find(r);
  // A threshold of 3 accepts the first two writes of that setting and refuses the third and later
  // ones.
  if (ra != refusApres.end() && n >= ra->second) return mf::kArgument;
  auto it = refusEcriture.find(r);
  if (it != refusEcriture.end()) return it->second;
  valeurs[r] = v;
  // These marks are raised by the write itself, whatever its value, and the next accepted input
  // consumes them.
  if (r == mf::Reglage::imageCle) cleForcee_ = true;
  if (r == mf::Reglage::marqueReferenceLongue) marque_ = true;
  if (r == mf::Reglage::emploiReferenceLongue) emploi_ = true;
  return mf::kOk;
}

// A scripted refusal wins over a forced value, which wins over the value last written. The forced
// value lets a test make the transform report something other than what it accepted.
mf::Hr FakeTransformMf::lire(mf::Reglage r, mf::Valeur& v) {
  auto e = refusLecture.find(r);
  if (e != refusLecture.end()) return e->second;
  auto f = relectureForcee.find(r);
  if (f != relectureForcee.end()) {
    v = f->second;
    return mf::kOk;
  }
  auto it = valeurs.find(r);
  if (it == valeurs.end()) return mf::kAttributAbsent;
  v = it->second;
  return mf::kOk;
}

// A setting the test did not list counts as supported.
mf::Hr FakeTransformMf::estGere(mf::Reglage r) {
  auto it = gere.find(r);
  return it == gere.end() ? mf::kOk : it->second;
}

mf::Hr FakeTransformMf::poserTypeSortie(const mf::TypeSortie& t) {
  journal.push_back("type sortie");
  typesSortie.push_back(t);
  return refusTypeSortie;
}

mf::Hr FakeTransformMf::typeEntreeDisponible(std::uint32_t i, bool& nv12) {
  if (i >= typesEntree.size()) return mf::kPlusDeTypes;
  nv12 = typesEntree[i];
  // poserTypeEntree receives no index, so it relies on the last type successfully asked for here.
  courant_ = i;
  return mf::kOk;
}

mf::Hr FakeTransformMf::poserTypeEntree(const mf::TypeEntree& t) {
  journal.push_back("type entree " + std::to_string(courant_));
  typesEntreePoses.push_back(t);
  return typesEntreeRefuses.count(courant_) ? mf::kTypeInvalide : mf::kOk;
}

// A scripted read failure returns before the countdown, so it does not bring delayed outputs any
// closer. Injected events are then served ahead of the transform's own.
mf::Hr FakeTransformMf::lireEvenement(mf::Evenement& e) {
  lecturesEvenements += 1;
  if (!echecsLecture.empty()) {
    const mf::Hr h = echecsLecture.front();
    echecsLecture.pop_front();
    return h;
  }
  for (auto it = sortiesDifferees_.begin(); it != sortiesDifferees_.end();) {
    // Each entry counts the reads left before an output is announced: an entry of 1 reaches
    // posterSortie in the next read that gets this far.
    if (--*it <= 0) {
      posterSortie();
      it = sortiesDifferees_.erase(it);
    } else {
      ++it;
    }
  }
  if (!evenementsInjectes.empty()) {
    e = evenementsInjectes.front();
    evenementsInjectes.pop_front();
    return mf::kOk;
  }
  if (evenements_.empty()) return mf::kPasDEvenement;
  e = evenements_.front();
  evenements_.pop_front();
  return mf::kOk;
}

mf::Hr FakeTransformMf::message(mf::Message m) {
  // The enum value is the index, so these names must follow the order of mf::Message.
  static const char* const kNoms[] = {"vider", "debut streaming", "debut flux", "fin flux",
                                      "fin streaming"};
  journal.push_back(std::string("message ") + kNoms[static_cast<int>(m)]);
  if (m == mf::Message::debutFlux && asynchrone && demandeAuDebut) posterDemande();
  return mf::kOk;
}

mf::Hr FakeTransformMf::entrer(mf::EchantillonMf& echantillon) {
  journal.push_back("entrer");
  if (!refusEntree.empty()) {
    const mf::Hr h = refusEntree.front();
    refusEntree.pop_front();
    // Only a failure code stops the input; a success code in the script uses up its turn and lets
    // the sample through. A refused sample leaves the one-shot marks for the next one.
    if (mf::echoue(h)) return h;
  }
  // The cast is unchecked: the sample must be a FakeEchantillonMf, as made by
  // FakePlateformeMf::preparer.
  auto& e = static_cast<FakeEchantillonMf&>(echantillon);
  Entree x{e.temps, e.duree, e.idr, cleForcee_, marque_, emploi_};
  cleForcee_ = marque_ = emploi_ = false;
  entrees.push_back(x);
  // These announcements have no unit behind them; sortir answers kBesoinDEntree if it finds
  // pretes_ empty.
  if (asynchrone)
    for (int i = 0; i < annoncesFantomes; ++i) posterSortie();
  // The input is recorded and may still be followed by a demand, but it never becomes a unit.
  if (neSortJamais) {
    if (asynchrone && demandeApresEntree) posterDemande();
    return mf::kOk;
  }
  Unite u;
  u.entree = entrees.size();
  u.temps = e.temps;
  // The first input is a key picture even when nobody asked, unless ignorerIdr is set, which
  // overrides every request.
  u.cle = !ignorerIdr && (x.idr || x.cleForcee || entrees.size() == 1);
  u.tenue = e.tenue;
  if (asynchrone) {
    pretes_.push_back(u);
    // Without an immediate announcement the delay is at least one read, even when
    // lecturesAvantSortie is 0 or negative.
    if (sortieALEntree && lecturesAvantSortie <= 0)
      posterSortie();
    else
      sortiesDifferees_.push_back(std::max(lecturesAvantSortie, 1));
    if (demandeApresEntree) posterDemande();
  } else {
    retenues_.push_back(u);
    // With retardSynchrone at 2, inputs 1 and 2 are held and input 3 releases the unit of input 1.
    // At 0 each unit is ready at once.
    while (static_cast<int>(retenues_.size()) > retardSynchrone) {
      pretes_.push_back(retenues_.front());
      retenues_.pop_front();
    }
  }
  return mf::kOk;
}

mf::Hr FakeTransformMf::infoSortie(std::uint32_t& drapeaux, std::uint32_t& taille) {
  drapeaux = fournitEchantillons ? mf::kFournitEchantillons : 0;
  taille = tailleAnnoncee;
  // Both values are filled in even when this result is a failure.
  return refusInfoSortie;
}

mf::Hr FakeTransformMf::sortir(bool fournir, std::uint32_t taille,
                               std::unique_ptr<mf::SortieMf>& s) {
  sortiesDemandees += 1;
  journal.push_back("sortir " + std::string(fournir ? "fourni " : "") + std::to_string(taille));
  if (!scriptSortie.empty()) {
    const mf::Hr h = scriptSortie.front();
    scriptSortie.pop_front();
    // A scripted failure leaves the waiting unit in pretes_ for a later call, while kOk lets this
    // call go on normally.
    if (h != mf::kOk) return h;
  }
  if (pretes_.empty()) return mf::kBesoinDEntree;
  Unite u = pretes_.front();
  pretes_.pop_front();
  auto sortie = std::make_unique<FakeSortieMf>();
  // An empty output still uses up a unit and keeps its time and place; only the bytes are missing.
  if (sortiesVides > 0) {
    sortiesVides -= 1;
  } else {
    sortie->octets = uniteAnnexB(format, u.cle, u.entree, u.cle ? 400 : 120);
  }
  if (!tempsInconnu) sortie->t = u.temps;
  sortie->qp = qp;
  if (infoLtr) sortie->ltr = infoLtr(u.entree);
  sortie->tenue = u.tenue;
  s = std::move(sortie);
  return mf::kOk;
}

// --- Platform ----------------------------------------------------------------

namespace {

// A converter engine on a fake device: the GPU path converts into targets
// that read back as a fixed grey image, the CPU path reads a grey BGRA image.
class MoteurFaux final : public agent::MoteurNv12 {
 public:
  MoteurFaux(agent::TailleImage encodee, agent::TailleImage source)
      : encodee_(encodee), source_(source) {
    // NV12 takes one and a half bytes per pixel: 1920x1080 gives 3110400 bytes, plus 16 spare.
    // Negative sizes are clamped to 0 before the cast, which would otherwise make them huge.
    cible_.assign(static_cast<std::size_t>(std::max(encodee.largeur, 0)) *
                      static_cast<std::size_t>(std::max(encodee.hauteur, 0)) * 3 / 2 + 16,
                  0x80);
    bgra_.assign(static_cast<std::size_t>(std::max(source.largeur, 0)) *
                     static_cast<std::size_t>(std::max(source.hauteur, 0)) * 4,
                 0x40);
  }
  bool ouvrirEntree(video::Texture* t) override { return t != nullptr; }
  void fermerEntree() override {}
  bool blit(std::int32_t) override { return true; }
  void commencerChrono(int) override {}
  void terminerChrono(int) override {}
  // GPU timings always fail to read, in line with the chronos flag that the factory sets to false.
  Lecture lireDisjoint(int, std::uint64_t&, bool&) override { return Lecture::echec; }
  Lecture lireHorodatage(int, bool, std::uint64_t&) override { return Lecture::echec; }
  void signalerAchevement(int) override {}
  Lecture lireAchevement(int, bool& fait) override {
    fait = true;
    return Lecture::prete;
  }
  bool ouvrirCible(std::int32_t, const std::uint8_t** d, std::size_t* pas) override {
    *d = cible_.data();
    *pas = static_cast<std::size_t>(encodee_.largeur);
    return true;
  }
  void fermerCible() override {}
  agent::TailleImage tailleDe(video::Texture*) override { return source_; }
  bool creerTransit(agent::TailleImage) override { return true; }
  void libererTransit() override {}
  bool copierEtOuvrir(video::Texture*, const std::uint8_t** d, std::size_t* pas) override {
    *d = bgra_.data();
    *pas = static_cast<std::size_t>(source_.largeur) * 4;
    return true;
  }
  void fermerLecture() override {}
  std::uint8_t* ouvrirTampon(std::size_t taille) override {
    remplissage_.assign(taille, 0);
    return remplissage_.data();
  }
  void fermerTampon(bool garder, std::size_t) override {
    // The kept image is a separate copy, so the next ouvrirTampon cannot disturb it. Closing
    // without garder leaves the earlier one in place.
    if (garder) {
      garde_ = remplissage_;
      gardeValide_ = true;
    }
  }
  void oublierTampon() override { gardeValide_ = false; }
  bool tamponGarde() const override { return gardeValide_; }
  bool ouvrirTamponGarde(const std::uint8_t** d, std::size_t* n) override {
    if (!gardeValide_) return false;
    *d = garde_.data();
    *n = garde_.size();
    return true;
  }
  void fermerTamponGarde() override {}

 private:
  agent::TailleImage encodee_, source_;
  std::vector<std::uint8_t> cible_, bgra_, remplissage_, garde_;
  bool gardeValide_ = false;
};

class MinuterieFausse final : public mf::MinuterieMf {
 public:
  explicit MinuterieFausse(FakePlateformeMf& p) : p_(p) {}
  // The attempt is counted and its duration recorded even when arming is refused.
  bool armer(std::int64_t us) override {
    p_.armements += 1;
    us_ = us;
    p_.attentesMicros.push_back(us);
    return !p_.armementRefuse;
  }
  bool attendre(std::uint32_t) override {
    // The wait is the last armed duration, not the timeout argument. The clock moves before
    // pendantAttente runs, so the callback sees the time after the wait.
    p_.horlogeManuelle.avancer(std::chrono::microseconds(us_));
    if (p_.pendantAttente) p_.pendantAttente();
    return true;
  }

 private:
  FakePlateformeMf& p_;
  std::int64_t us_ = 0;
};

class ActivationFausse final : public mf::ActivationMf {
 public:
  ActivationFausse(FakePlateformeMf& p, bool materiel, agent::FormatVideo f, bool echoue)
      : p_(p), materiel_(materiel), f_(f), echoue_(echoue) {}
  std::unique_ptr<mf::TransformMf> activer() override {
    if (echoue_) return nullptr;
    std::unique_ptr<FakeTransformMf> t =
        p_.fabriquer ? p_.fabriquer(materiel_, f_) : std::make_unique<FakeTransformMf>();
    if (!t) return nullptr;
    t->format = f_;
    // The caller owns the transform; this raw pointer is for the test and is valid only while the
    // caller keeps the object.
    p_.transforms.push_back(t.get());
    return t;
  }

 private:
  FakePlateformeMf& p_;
  bool materiel_;
  agent::FormatVideo f_;
  bool echoue_;
};

}  // namespace

class FakePlateformeMf::Fabrique final : public agent::FabriqueMoteurNv12 {
 public:
  explicit Fabrique(FakePlateformeMf& p) : p_(p) {}
  std::unique_ptr<agent::MoteurNv12> moteurVideo(video::Appareil*, agent::TailleImage source,
                                                 agent::TailleImage encodee, bool& chronos,
                                                 bool& achevements,
                                                 std::int32_t& traitements) override {
    // The output flags are set before the null return, so the caller can read them on either path.
    chronos = false;
    achevements = true;
    traitements = 0;
    if (p_.voieProcesseur) return nullptr;
    return std::make_unique<MoteurFaux>(encodee, source);
  }
  std::unique_ptr<agent::MoteurNv12> moteurProcesseur(video::Appareil*, agent::TailleImage source,
                                                      bool& transitRefuse) override {
    transitRefuse = false;
    encodee_ = source;
    return std::make_unique<MoteurFaux>(agent::TailleImage{}, source);
  }

 private:
  FakePlateformeMf& p_;
  agent::TailleImage encodee_;
};

FakePlateformeMf::FakePlateformeMf() : fabrique_(std::make_unique<Fabrique>(*this)) {}
// Defaulted here because Fabrique is only complete in this file, and its owner needs the full type
// to delete it.
FakePlateformeMf::~FakePlateformeMf() = default;

agent::FabriqueMoteurNv12& FakePlateformeMf::fabriqueConvertisseur() { return *fabrique_; }

mf::Hr FakePlateformeMf::enumerer(bool materiel, agent::FormatVideo format,
                                  std::vector<std::unique_ptr<mf::ActivationMf>>& activations) {
  // Recorded before any failure, so a test can also see the attempts that found nothing. A pair
  // absent from offres gives an empty list and kOk, not an error.
  enumerations.push_back({materiel, format});
  activations.clear();
  if (mf::echoue(echecEnumeration)) return echecEnumeration;
  auto it = offres.find({materiel, format});
  const int n = it == offres.end() ? 0 : it->second;
  // With two offers and index 0 in echecsActivation, the first activation yields no transform and
  // the second works.
  for (int i = 0; i < n; ++i)
    activations.push_back(
        std::make_unique<ActivationFausse>(*this, materiel, format, echecsActivation.count(i) > 0));
  return mf::kOk;
}

std::unique_ptr<mf::EchantillonMf> FakePlateformeMf::preparer(agent::ConvertisseurNv12& c,
                                                              video::Texture* image) {
  if (preparationEchoue) return nullptr;
  auto e = std::make_unique<FakeEchantillonMf>();
  // On the GPU path a null image reuses the ring's current place; on the processor path it needs
  // an image kept earlier. Without either, no sample is made.
  if (!c.surProcesseur) {
    std::int32_t place = -1;
    if (image != nullptr)
      place = c.preparerPlace(image);
    else if (c.anneau)
      place = c.anneau->courante;
    if (place < 0) return nullptr;
    e->place = place;
    // This hold passes from the sample to the queued unit and then to its output, which keeps the
    // place taken until oterJeton or the end of the last owner.
    e->tenue = std::make_shared<agent::PlaceTenue>(c.anneau, place);
    return e;
  }
  if (image != nullptr) {
    if (!c.preparerSurProcesseur(image)) return nullptr;
  } else if (!c.imageGardee()) {
    return nullptr;
  }
  return e;
}

std::unique_ptr<mf::MinuterieMf> FakePlateformeMf::creerMinuterie(std::uint32_t& erreur) {
  if (sansMinuterie) {
    erreur = 87;
    return nullptr;
  }
  return std::make_unique<MinuterieFausse>(*this);
}

void FakePlateformeMf::dormirUneMilliseconde() {
  sommeils += 1;
  // pendantAttente lets a test change the state during a polling loop that would otherwise see
  // nothing new.
  horlogeManuelle.avancer(std::chrono::milliseconds(1));
  if (pendantAttente) pendantAttente();
}

}  // namespace test
