// A scripted Media Foundation encoder transform and its platform, for the
// rules of the Media Foundation encoder. Everything the encoder asks is
// recorded in order; every answer the encoder must cope with can be set:
// refused settings and read-backs, missing interfaces, input types, events
// (requests, outputs, errors) early or late, stream changes, empty outputs,
// failures at each call, and long-term reference support or not.
//
// The platform's clock is manual: waits advance it, so no test sleeps.
// Single-threaded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support.h"
#include "video/convertisseur_nv12.h"
#include "video/transform_mf.h"

namespace test {

class FakeEchantillonMf final : public mf::EchantillonMf {
 public:
  void horodater(std::int64_t t, std::int64_t d) override {
    temps = t;
    duree = d;
  }
  void marquerIdr() override { idr = true; }
  std::int64_t temps = -1, duree = -1;
  bool idr = false;
  std::int32_t place = -1;  // GPU path: the target it was built on
  std::shared_ptr<agent::PlaceTenue> tenue;  // holds the target while the transform has it
};

class FakeTransformMf final : public mf::TransformMf {
 public:
  // --- Script --------------------------------------------------------------
  bool avecAttributs = true;
  bool asynchrone = false;
  bool avecReglages = true;
  bool avecEvenements = true;
  // Settings: refused writes (HRESULT), IsSupported answers (default S_OK),
  // read-backs that differ from what was written, read failures.
  std::map<mf::Reglage, mf::Hr> refusEcriture;
  std::map<mf::Reglage, mf::Hr> gere;
  std::map<mf::Reglage, mf::Valeur> relectureForcee;
  std::map<mf::Reglage, mf::Hr> refusLecture;
  // Writes of one setting refused from the Nth on (counting from 1).
  std::map<mf::Reglage, int> refusApres;
  mf::Hr refusTypeSortie = mf::kOk;
  std::vector<bool> typesEntree{false, true};  // nv12 flag of each available type
  std::set<std::uint32_t> typesEntreeRefuses;

  // Asynchronous behaviour.
  bool demandeAuDebut = true;       // a NeedInput after START_OF_STREAM
  bool demandeApresEntree = true;   // a NeedInput after each accepted input
  bool sortieALEntree = true;       // HaveOutput posted when the input is taken
  int lecturesAvantSortie = 0;      // ...or after this many further event reads
  bool neSortJamais = false;        // inputs are taken, nothing ever comes out
  int annoncesFantomes = 0;         // HaveOutput events posted at each input, for nothing
  std::deque<mf::Hr> echecsLecture;  // next event reads fail with these
  std::deque<mf::Evenement> evenementsInjectes;  // delivered before any other

  // Inputs.
  std::deque<mf::Hr> refusEntree;  // next ProcessInput answers
  // Outputs.
  std::deque<mf::Hr> scriptSortie;  // next ProcessOutput answers before the real one
  bool fournitEchantillons = false;
  mf::Hr refusInfoSortie = mf::kOk;
  std::uint32_t tailleAnnoncee = 0;
  bool tempsInconnu = false;
  int sortiesVides = 0;             // next N outputs carry no bytes
  std::optional<std::uint64_t> qp;
  bool ignorerIdr = false;          // outputs are never key pictures
  // Long-term info attribute per output, from the input that produced it;
  // nothing when it returns nullopt.
  std::function<std::optional<std::uint32_t>(std::size_t entree)> infoLtr;
  // Synchronous: outputs held back until this many more inputs (0: at once).
  int retardSynchrone = 0;
  agent::FormatVideo format = agent::FormatVideo::h264;

  // --- Record --------------------------------------------------------------
  // Writes read "ecrire <setting> <value>", the value as its VARIANT carries
  // it: "266666" (VT_UI4), "vrai"/"faux" (VT_BOOL), "3 (ui8)" (VT_UI8).
  std::vector<std::string> journal;
  std::map<mf::Reglage, mf::Valeur> valeurs;
  // Settings written with another VARIANT type than theirs (refused).
  std::vector<std::string> typesRefuses;
  std::vector<std::string>* typesRefusesVers = nullptr;  // ...also kept there (outlives the fake)
  std::vector<mf::TypeSortie> typesSortie;
  std::vector<mf::TypeEntree> typesEntreePoses;
  struct Entree {
    std::int64_t temps = 0, duree = 0;
    bool idr = false;
    bool cleForcee = false;  // ForceKeyFrame written for it
    bool marque = false, emploi = false;  // LTR orders written before it
  };
  std::vector<Entree> entrees;
  int lecturesEvenements = 0;
  int sortiesDemandees = 0;
  bool arrete = false;
  bool detruit = false;
  bool* temoinDestruction = nullptr;
  std::vector<std::string>* journalFinal = nullptr;  // receives the journal at destruction

  ~FakeTransformMf() override {
    if (temoinDestruction) *temoinDestruction = true;
    if (journalFinal) *journalFinal = journal;
  }

  bool lireAttributs(bool& a) override;
  void deverrouillerAsynchrone() override { journal.push_back("deverrouiller"); }
  void poserBasseLatence() override { journal.push_back("basse latence"); }
  void poserGestionnaireD3d(video::Appareil*) override { journal.push_back("gestionnaire d3d"); }
  bool ouvrirReglages() override { return avecReglages; }
  mf::Hr ecrire(mf::Reglage r, const mf::Valeur& v) override;
  mf::Hr lire(mf::Reglage r, mf::Valeur& v) override;
  mf::Hr estGere(mf::Reglage r) override;
  mf::Hr poserTypeSortie(const mf::TypeSortie& t) override;
  mf::Hr typeEntreeDisponible(std::uint32_t i, bool& nv12) override;
  mf::Hr poserTypeEntree(const mf::TypeEntree& t) override;
  bool ouvrirEvenements() override { return avecEvenements; }
  mf::Hr lireEvenement(mf::Evenement& e) override;
  mf::Hr message(mf::Message m) override;
  void arreter() override {
    arrete = true;
    journal.push_back("arreter");
  }
  mf::Hr entrer(mf::EchantillonMf& e) override;
  mf::Hr infoSortie(std::uint32_t& drapeaux, std::uint32_t& taille) override;
  mf::Hr sortir(bool fournir, std::uint32_t taille, std::unique_ptr<mf::SortieMf>& s) override;

  // Pending outputs (not yet taken by ProcessOutput).
  std::size_t enAttente() const { return pretes_.size() + retenues_.size(); }
  void posterSortie() { evenements_.push_back({true, mf::kEvenementSortiePrete, mf::kOk}); }
  void posterDemande() { evenements_.push_back({true, mf::kEvenementBesoinEntree, mf::kOk}); }

  static const char* nom(mf::Reglage r);
  // The VARIANT type of each setting, and a value as the journal shows it.
  static mf::Valeur::Type typeDe(mf::Reglage r);
  static std::string texte(const mf::Valeur& v);

 private:
  struct Unite {
    std::size_t entree = 0;
    std::int64_t temps = 0;
    bool cle = false;
    std::shared_ptr<agent::PlaceTenue> tenue;  // held until the output is taken
  };
  std::uint32_t courant_ = 0;
  bool cleForcee_ = false, marque_ = false, emploi_ = false;
  std::map<mf::Reglage, int> ecritures_;
  std::deque<Unite> pretes_;
  std::deque<Unite> retenues_;
  std::deque<mf::Evenement> evenements_;
  std::deque<int> sortiesDifferees_;  // reads left before each late HaveOutput
};

// The platform: enumerations per (hardware, format), activation failures,
// a converter on a fake device (GPU path by default, CPU path on request),
// a manual clock that waits advance, a timer that can be missing.
class FakePlateformeMf final : public mf::PlateformeMf {
 public:
  FakePlateformeMf();
  ~FakePlateformeMf() override;

  mf::Hr echecDemarrage = mf::kOk;
  int demarrages = 0;
  // Activations offered for (hardware, format); each one answers with a
  // fresh transform made by `fabriquer` unless its index is in `echecsActivation`.
  std::map<std::pair<bool, agent::FormatVideo>, int> offres;
  mf::Hr echecEnumeration = mf::kOk;
  std::set<int> echecsActivation;
  std::function<std::unique_ptr<FakeTransformMf>(bool materiel, agent::FormatVideo)> fabriquer;
  std::vector<FakeTransformMf*> transforms;  // every transform made, in order (owned by encoders)
  std::vector<std::pair<bool, agent::FormatVideo>> enumerations;
  std::uint64_t luidAppareil = 0x1234;
  bool voieProcesseur = false;   // no video processor: the CPU path
  bool preparationEchoue = false;
  bool sansMinuterie = false;
  bool armementRefuse = false;   // the timer exists but cannot be armed
  int armements = 0, sommeils = 0, soumissions = 0;
  std::vector<std::int64_t> attentesMicros;  // each timer wait asked
  // The transform's clock: each wait advances it by what was asked.
  HorlogeManuelle horlogeManuelle;
  // Run at every wait, after the clock moved (a test may post events).
  std::function<void()> pendantAttente;

  mf::Hr enumerer(bool materiel, agent::FormatVideo format,
                  std::vector<std::unique_ptr<mf::ActivationMf>>& activations) override;
  std::uint64_t luid(video::Appareil*) override { return luidAppareil; }
  agent::FabriqueMoteurNv12& fabriqueConvertisseur() override;
  std::unique_ptr<mf::EchantillonMf> preparer(agent::ConvertisseurNv12& c,
                                              video::Texture* image) override;
  void soumettreConversion(agent::ConvertisseurNv12&) override { soumissions += 1; }
  std::unique_ptr<mf::MinuterieMf> creerMinuterie(std::uint32_t& erreur) override;
  void dormirUneMilliseconde() override;
  const port::Horloge& horloge() override { return horlogeManuelle; }

  // A texture handle the fake converter accepts (it only carries the pointer).
  video::Texture* texture() { return reinterpret_cast<video::Texture*>(&image_); }
  video::Appareil* appareil() { return reinterpret_cast<video::Appareil*>(&appareil_); }

 protected:
  mf::Hr demarrerSysteme() override {
    demarrages += 1;
    return echecDemarrage;
  }

 private:
  class Fabrique;
  std::unique_ptr<Fabrique> fabrique_;
  int image_ = 0, appareil_ = 0;
};

}  // namespace test
