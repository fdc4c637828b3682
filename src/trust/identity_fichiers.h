// The file work of the identity and of the pairing store, per platform:
// the account's folder, whole-file reads, and writes that replace a file
// only once its new content is safely on disk. Internal to the trust code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace agent::fichiers {

// The account's local data folder with "Orvane" appended; not created.
// Throws std::runtime_error "dossier LocalAppData introuvable".
std::wstring dossierOrvane();
// Creates the folder (owner-only where the platform has modes); an existing
// folder is the normal case, so the outcome is not reported.
void creerDossier(const std::wstring& dossier);
wchar_t separateur();

enum class Lecture { Lu, Absent, Echec };
struct ResultatLecture {
  Lecture etat = Lecture::Echec;
  std::vector<std::uint8_t> octets;
  unsigned long erreur = 0;  // the system's code when etat is Echec
};
// Reads the whole file. A file longer than `maximum` is an Echec.
ResultatLecture lire(const std::wstring& chemin, std::size_t maximum);

enum class Ecriture { Fait, OuvertureImpossible, EcritureIncomplete, RemplacementImpossible };
// Writes the bytes to `chemin` with ".tmp" appended, flushes them to disk and
// moves that file over `chemin`. On a failure `chemin` is untouched and the
// temporary file is left for the caller to keep or delete.
Ecriture ecrireEtRemplacer(const std::wstring& chemin, const std::uint8_t* p, std::size_t n);
// True when the file is gone or was never there.
bool supprimer(const std::wstring& chemin);

// For messages and log lines.
std::string utf8(const std::wstring& w);

}  // namespace agent::fichiers
