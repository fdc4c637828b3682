// The log texts of the Windows service that the start-up journal reads back
// after a restart, and the agent's own stop banner. The service writes them
// and the journal recognises them, so both take them from here and a change
// of wording cannot silently blind the journal.
//
// This file is UTF-8: the dashes below are U+2014 (bytes E2 80 94), as the
// log has always carried them. The checks at the end fail the build if an
// editor or a compiler flag ever changes those bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace textes_service {

// Every line of the service starts with this; the journal passes over such
// lines when it looks for the previous agent's last line.
inline constexpr char kPrefixe[] = "service: ";

// The agent's last line when it ends on request (logged with "%s").
inline constexpr char kBanniereArret[] = "=== orvane-agent arret ===";

// Pre-shutdown control: Windows announces a shutdown or restart.
inline constexpr char kWindowsSArrete[] = "service: Windows s'arrete ou redemarre";

// Power events of the service's handler.
inline constexpr char kMiseEnVeille[] = "service: alimentation — mise en veille";
inline constexpr char kReveil[] = "service: alimentation — reveil";

// Stopping the worker: kOuvrierArrete, a cause text, ", ", then the manner.
// The service logs it as agentLog(kFormatOuvrierArrete, cause, maniere).
inline constexpr char kOuvrierArrete[] = "service: ouvrier arrete — ";
inline constexpr char kFormatOuvrierArrete[] = "service: ouvrier arrete — %s, %s";
inline constexpr char kCauseSessionChangee[] = "session changee";
inline constexpr char kCauseServiceArrete[] = "service arrete";
inline constexpr char kCauseSystemeArrete[] = "systeme arrete";
inline constexpr char kManiereDemande[] = "demande";
inline constexpr char kFormatManiereImposee[] = "impose apres %lu s";  // with 3

// A worker that had ended by itself: no cause is written, and the journal
// deliberately draws nothing from this line.
inline constexpr char kFormatOuvrierSorti[] = "service: ouvrier sorti de lui-meme, code %lu";

// Session-change control: "service: session " + the event's words +
// " — numero %lu, evenement %lu".
inline constexpr char kFormatSession[] = "service: session %s — numero %lu, evenement %lu";
inline constexpr char kMotsConsoleConnectee[] = "console connectee";       // 1
inline constexpr char kMotsConsoleDeconnectee[] = "console deconnectee";   // 2
inline constexpr char kMotsDistanteConnectee[] = "distante connectee";     // 3
inline constexpr char kMotsDistanteDeconnectee[] = "distante deconnectee"; // 4
inline constexpr char kMotsOuverte[] = "ouverte";                          // 5
inline constexpr char kMotsFermee[] = "fermee";                            // 6
inline constexpr char kMotsVerrouillee[] = "verrouillee";                  // 7
inline constexpr char kMotsDeverrouillee[] = "deverrouillee";              // 8
inline constexpr char kMotsControleDistant[] = "sous controle distant";    // 9
inline constexpr char kMotsCreee[] = "creee";                              // 10
inline constexpr char kMotsTerminee[] = "terminee";                        // 11
inline constexpr char kMotsInconnu[] = "evenement inconnu";

// The words of a session-change event number (WTS_CONSOLE_CONNECT = 1 ...).
constexpr const char* motsEvenementSession(unsigned long evenement) {
  switch (evenement) {
    case 1: return kMotsConsoleConnectee;
    case 2: return kMotsConsoleDeconnectee;
    case 3: return kMotsDistanteConnectee;
    case 4: return kMotsDistanteDeconnectee;
    case 5: return kMotsOuverte;
    case 6: return kMotsFermee;
    case 7: return kMotsVerrouillee;
    case 8: return kMotsDeverrouillee;
    case 9: return kMotsControleDistant;
    case 10: return kMotsCreee;
    case 11: return kMotsTerminee;
    default: return kMotsInconnu;
  }
}

// What the journal matches at the start of a message: a log-off (6) and the
// end of a session (11), each followed by the blank before the dash.
inline constexpr char kSessionFermee[] = "service: session fermee ";
inline constexpr char kSessionTerminee[] = "service: session terminee ";

// The service's other lines; only the lines above are read back.
inline constexpr char kDemarre[] = "service: === demarre ===";
inline constexpr char kArrete[] = "service: === arrete ===";
inline constexpr char kDemandeEtrangere[] =
    "service: demande d'arret de l'ouvrier : nom deja pris par un autre compte — chaque arret "
    "sera impose";
inline constexpr char kFormatDemandeNonCreee[] =
    "service: demande d'arret de l'ouvrier non creee (%lu) — chaque arret sera impose";
inline constexpr char kFormatAucuneOuverture[] =
    "service: aucun processus d'ouverture de session dans la session %lu";
inline constexpr char kFormatOuvertureRefusee[] = "service: ouverture du processus %lu refusee (%lu)";
inline constexpr char kFormatJetonIllisible[] =
    "service: jeton du processus d'ouverture illisible (%lu)";
inline constexpr char kFormatDuplicationImpossible[] =
    "service: duplication du jeton impossible (%lu)";
inline constexpr char kFormatSessionNonPosee[] = "service: session %lu non posee sur le jeton (%lu)";
inline constexpr char kFormatOuvrierLance[] = "service: ouvrier lance dans la session %lu (pid %lu)";
inline constexpr char kFormatLancementRefuse[] = "service: lancement de l'ouvrier refuse (%lu)";
inline constexpr char kFormatDepartAnnonce[] = "service: arret du poste annonce au relai — %s";
inline constexpr char kDepartRecu[] = "recu";
inline constexpr char kDepartSansReponse[] = "sans reponse";
inline constexpr char kFormatLigneDeclaration[] = "service: %s";
inline constexpr char kIdentiteEffacee[] = "service: retrait — identite du poste effacee";
inline constexpr char kFormatIdentiteNonEffacee[] =
    "service: retrait — identite du poste non effacee (cle %s, telephones %s)";
inline constexpr char kCleEffacee[] = "effacee";
inline constexpr char kTelephonesEffaces[] = "effaces";
inline constexpr char kEnEchec[] = "en echec";
inline constexpr char kSansEvenementArret[] =
    "service: evenement d'arret non cree — service arrete";
inline constexpr char kSuppressionNonLue[] =
    "service: retrait — suppression du service non lue : identite du poste non effacee";

// Installation, in the administrator's process.
inline constexpr char kFormatGestionnaireInaccessible[] =
    "service: gestionnaire inaccessible (%lu) — droits insuffisants ?";
inline constexpr char kDejaPresent[] = "service: deja present, configuration mise a jour";
inline constexpr char kEnregistre[] = "service: enregistre et demarre";
inline constexpr char kFormatCreationRefusee[] = "service: creation refusee (%lu)";
// An existing service whose update or start was refused (1072 while an
// earlier removal is still under way): the installer fails with these.
inline constexpr char kFormatReconfigurationRefusee[] =
    "service: deja present, mise a jour refusee (%lu)";
inline constexpr char kFormatDemarrageRefuse[] = "service: demarrage refuse (%lu)";

// Removal, in the administrator's process.
inline constexpr char kFormatRetraitNonOuvert[] = "service: retrait — service non ouvert (%lu)";
inline constexpr char kFormatRetraitNonRedemarre[] =
    "service: retrait — service arrete et non redemarre (%lu) : identite du poste non effacee";
inline constexpr char kRetraitSansMarche[] =
    "service: retrait — service redemarre sans atteindre la marche : identite du poste non "
    "effacee";
inline constexpr char kFormatSuppressionRefusee[] = "service: retrait — suppression refusee (%lu)";
inline constexpr char kFormatRetraitNonEfface[] =
    "service: retrait — identite du poste non effacee (en marche %d, supprime %d, sortie "
    "%lu/%lu)";
inline constexpr char kFormatArretNonConstate[] =
    "service: retrait — arret non constate apres %lu s";

// The removal's declaration line (declaration::ligneDuJournal).
inline constexpr char kDeclarationAuRelai[] = "retrait — declaration au relai ";
inline constexpr char kDeclarationSansTelephone[] = "sans telephone";
inline constexpr char kDeclarationSansJeton[] = "sans jeton";
inline constexpr char kDeclarationSansIdentite[] = "sans identite";
inline constexpr char kDeclarationInjoignable[] = "injoignable";
inline constexpr char kDeclarationRefusee[] = "refusee ";
inline constexpr char kDeclarationEnvoyee[] = "envoyee";

namespace detail {

constexpr bool commencePar(std::string_view texte, std::string_view debut) {
  return texte.substr(0, debut.size()) == debut;
}
constexpr bool emDashA(std::string_view texte, std::size_t i) {
  return texte.size() >= i + 3 && static_cast<unsigned char>(texte[i]) == 0xE2 &&
         static_cast<unsigned char>(texte[i + 1]) == 0x80 &&
         static_cast<unsigned char>(texte[i + 2]) == 0x94;
}

}  // namespace detail

// The recognised prefixes are the very beginnings of what the service writes.
static_assert(std::string_view(kSessionFermee).substr(0, 17) ==
              std::string_view(kFormatSession).substr(0, 17));
static_assert(std::string_view(kSessionFermee).substr(17, 6) == std::string_view(kMotsFermee));
static_assert(std::string_view(kSessionTerminee).substr(17, 8) == std::string_view(kMotsTerminee));
static_assert(std::string_view(kFormatSession).substr(17, 3) == "%s ");
static_assert(detail::commencePar(kFormatOuvrierArrete, kOuvrierArrete));
static_assert(detail::commencePar(kMiseEnVeille, kPrefixe) &&
              detail::commencePar(kWindowsSArrete, kPrefixe) &&
              detail::commencePar(kOuvrierArrete, kPrefixe));

// The em dashes, byte for byte.
static_assert(sizeof(kOuvrierArrete) == 29 && detail::emDashA(kOuvrierArrete, 24));
static_assert(sizeof(kMiseEnVeille) == 41 && detail::emDashA(kMiseEnVeille, 22));
static_assert(sizeof(kReveil) == 33 && detail::emDashA(kReveil, 22));
static_assert(detail::emDashA(kFormatSession, 20));

}  // namespace textes_service
