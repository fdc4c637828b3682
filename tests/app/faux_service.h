// A scripted stand-in for the service control manager, tokens, processes
// and events, on a millisecond clock that moves only when the rules wait
// or sleep. It records what would have reached Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/supervision_service.h"

namespace test {

class FauxService final : public agent::service::Plateforme {
 public:
  using Poignee = agent::service::Poignee;
  using Statut = agent::service::Statut;
  using Attente = agent::service::Attente;

  // --- the clock
  std::uint64_t t = 0;
  // Called while the supervision loop waits on its event (the clock already
  // moved); the test may deliver a control from here.
  std::function<void(std::uint64_t)> pendantAttente;

  // --- sessions and processes
  std::uint32_t console = 1;
  struct Ouverture {
    std::uint32_t pid;
    std::wstring nom;
    std::uint32_t session;
  };
  std::vector<Ouverture> processus{{4, L"System", 0}, {612, L"WINLOGON.EXE", 1},
                                   {700, L"winlogon.exe", 2}};
  bool instantaneRefuse = false;
  std::uint32_t erreurOuverture = 0, erreurJeton = 0, erreurDuplication = 0, erreurSession = 0,
                erreurLancement = 0;

  // The workers started, in order.
  struct Ouvrier {
    std::uint32_t pid = 0;
    std::uint32_t session = 0;
    std::wstring ligne;
    bool honoreDemande = true;           // ends when the stop event is set
    std::uint32_t delaiDeReponse = 100;  // ms after the request
    std::optional<std::uint64_t> finA;   // when it ended or will end
    std::uint32_t code = 0;
    bool termine = false;  // TerminateProcess
    bool ferme = false;    // its handle closed
  };
  std::vector<Ouvrier> ouvriers;
  bool prochainIgnoreDemande = false;  // the next worker ignores the event
  bool terminaisonSansEffet = false;   // TerminateProcess never ends it
  // Ends the running worker at once with `code` (killed from outside).
  void tuerOuvrier(std::uint32_t code);

  // --- the stop event
  bool demandeRefusee = false;  // the descriptor or the creation fails
  std::uint32_t erreurDemande = 5;
  bool demandeExistait = false;  // ERROR_ALREADY_EXISTS
  std::optional<std::string> proprietaireDemande = std::string("S-1-5-18");
  bool arretRefuse = false;  // the loop's own event
  int signalementsDemande = 0;
  int reinitialisationsDemande = 0;

  // --- the service control manager
  bool gestionnaireRefuse = false;
  std::uint32_t erreurGestionnaire = 5;
  bool existe = false;
  bool marque = false;  // marked for deletion: 1072 on configuration
  bool ouvertureMarqueeRefusee = false;  // open also fails with 1072 (wine)
  std::uint32_t etat = agent::service::kArrete;
  std::uint32_t sortieWin32 = 0, sortieService = 0;
  std::uint32_t erreurCreation = 0, erreurDemarrage = 0, erreurSuppression = 0;
  bool requeteRefusee = false;
  // What the service does after a start or a stop control.
  std::uint32_t delaiDemarrage = 600;  // ms to reach running
  std::uint32_t delaiArret = 800;      // ms to reach stopped
  bool demarrageBloque = false;        // start accepted, never running
  std::uint32_t sortieApresArret = 0, specifiqueApresArret = 0;
  std::wstring ligneEnregistree;
  int creations = 0, reconfigurations = 0, demarrages = 0, arretsEnvoyes = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> aVenir;  // (time, state)

  // --- the executable and the data folder
  std::wstring chemin = L"C:\\Program Files\\Orvane\\orvane-agent.exe";  // empty: unreadable
  std::string refusExecutable;  // what the trust judgement says of it
  std::vector<std::wstring> cheminsJuges;
  bool donneesSecurisees = true;
  int securisations = 0;

  std::vector<Statut> rapports;
  std::vector<std::wstring> dossiersSupprimes;
  int ouverts = 0;  // handles not yet closed

  // --- Plateforme
  std::uint64_t tickMs() override { return t; }
  void dormir(std::uint32_t ms) override { t += ms; }
  Poignee creerEvenementArret() override;
  Poignee creerDemandeArret(std::uint32_t& erreur) override;
  std::optional<std::string> proprietaire(Poignee objet) override;
  Attente attendre(Poignee objet, std::uint32_t ms) override;
  void signaler(Poignee e) override;
  void reinitialiser(Poignee e) override;
  void fermer(Poignee objet) override;
  std::uint32_t sessionConsole() override { return console; }
  bool instantane(std::vector<agent::service::Processus>& liste) override;
  bool sessionDuProcessus(std::uint32_t pid, std::uint32_t& session) override;
  Poignee ouvrirProcessus(std::uint32_t pid, std::uint32_t& erreur) override;
  Poignee ouvrirJeton(Poignee processus, std::uint32_t& erreur) override;
  Poignee dupliquerJeton(Poignee jeton, std::uint32_t& erreur) override;
  bool poserSession(Poignee jeton, std::uint32_t session, std::uint32_t& erreur) override;
  Poignee lancerSous(Poignee jeton, const std::wstring& ligne, std::uint32_t& pid,
                     std::uint32_t& erreur) override;
  bool codeDeSortie(Poignee processus, std::uint32_t& code) override;
  void terminer(Poignee processus, std::uint32_t code) override;
  std::wstring cheminExecutable() override { return chemin; }
  std::string refusDeLExecutable(const std::wstring& c) override {
    cheminsJuges.push_back(c);
    return refusExecutable;
  }
  bool securiserDonnees() override {
    ++securisations;
    return donneesSecurisees;
  }
  void supprimerDossierVide(const std::wstring& d) override { dossiersSupprimes.push_back(d); }
  void rapporter(const Statut& s) override { rapports.push_back(s); }
  Poignee ouvrirGestionnaire(AccesGestionnaire acces, std::uint32_t& erreur) override;
  Poignee ouvrirService(Poignee g, AccesService acces, std::uint32_t& erreur) override;
  Poignee creerService(Poignee g, const std::wstring& ligne, std::uint32_t& erreur) override;
  bool reconfigurer(Poignee s, const std::wstring& ligne, std::uint32_t& erreur) override;
  bool reconfigurerSansChangement(Poignee s, std::uint32_t& erreur) override;
  bool demarrerService(Poignee s, std::uint32_t& erreur) override;
  bool etatDuService(Poignee s, Statut& statut) override;
  bool marquerSuppression(Poignee s, std::uint32_t& erreur) override;
  void envoyerArret(Poignee s) override;
  void fermerService(Poignee h) override { fermer(h); }

  // The running worker (the last started and not closed), or null.
  Ouvrier* courant();

 private:
  enum class Genre { arret, demande, processus, jeton, ouvrier, gestionnaire, service };
  struct Objet {
    Genre genre;
    bool signale = false;
    std::size_t ouvrier = 0;
  };
  Poignee nouveau(Genre g, std::size_t ouvrier = 0);
  void avancer();  // applies the service's pending state changes
  std::map<Poignee, Objet> objets_;
  Poignee suivant_ = 0x100;
};

}  // namespace test
