// The PC's own outputs are muted while the phone listens and given back
// afterwards. Before muting anything, the list of what is muted goes to
// sorties-coupees.txt in the data folder, so that a crash or a kill leaves
// enough behind for the next start (reparer) to give the sound back.
// Outputs that the user had muted are never touched; one the user unmutes
// during a session stays as the user left it.
#pragma once

#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "port/horloge.h"
#include "sound/coupure_son.h"

namespace audio {

// One conversation with the platform's outputs (on Windows: COM in the
// multithreaded apartment and a device enumerator, both released with it).
class SessionSorties {
 public:
  virtual ~SessionSorties() = default;
  // The render endpoints in the active state; one whose id cannot be read is
  // skipped.
  virtual std::vector<EtatSortie> etats() = 0;
  // False when the output has no volume interface or refused the change.
  virtual bool rendreMuet(const std::wstring& id, bool muet) = 0;
  // Whether the system still knows the endpoint in any state (unplugged,
  // disabled, not present); false only once it is gone for good.
  virtual bool connue(const std::wstring& id) = 0;
};

class SystemeSorties {
 public:
  virtual ~SystemeSorties() = default;
  // Null when no device enumerator can be had.
  virtual std::unique_ptr<SessionSorties> ouvrir() = 0;
};
// The platform's outputs: Core Audio endpoints on Windows, simulated outputs
// on Linux.
SystemeSorties& systemeSorties();

// Where the muted outputs are recorded.
class FichierCoupures {
 public:
  virtual ~FichierCoupures() = default;
  // The recorded ids; empty when there is no file; nullopt when a file may
  // exist but cannot be read (then nothing may be written over it).
  virtual std::optional<Ids> lire() = 0;
  // Replaces the whole list at once: a failure leaves the previous file.
  virtual bool ecrire(const Ids& ids) = 0;
  virtual void supprimer() = 0;
};
// A file of the data folder: relay.conf's path with its name replaced.
std::filesystem::path fichierDuPoste(std::string_view nom);
// The whole file as bytes; empty when it does not exist; nothing (and a log
// line) when it exists but cannot be read.
std::optional<std::string> lireTexte(const std::filesystem::path& chemin);
// sorties-coupees.txt in the data folder, used only while that folder is
// trusted; written to a .tmp beside it, flushed, then moved over it.
std::unique_ptr<FichierCoupures> fichierCoupuresDuPoste();
// The same file format at another place (tests).
std::unique_ptr<FichierCoupures> fichierCoupures(const std::filesystem::path& chemin);

class CoupureSurPlace {
 public:
  // Inactive, no ids; the platform's outputs, the data folder's file and the
  // process's clock.
  CoupureSurPlace();
  CoupureSurPlace(SystemeSorties& systeme, FichierCoupures& fichier, const port::Horloge& horloge);
  CoupureSurPlace(const CoupureSurPlace&) = delete;
  CoupureSurPlace& operator=(const CoupureSurPlace&) = delete;

  // Records then mutes every unmuted output; true when all are muted.
  bool couper();
  // At most every 2 s: mutes outputs plugged in since, refreshes the state.
  void surveiller();
  // Gives back what this object muted; the state returns to 0.
  void rendre();
  // At agent start: gives back what an interrupted session left muted.
  static void reparer();
  static void reparer(SystemeSorties& systeme, FichierCoupures& fichier);

  // 0 inactive, 1 every output muted, 2 not all muted.
  std::uint8_t etat() const { return etat_; }
  const Ids& vues() const { return vues_; }

 private:
  struct Resultat {
    bool ecrit = false;
    bool toutes = true;
  };
  Resultat retenirEtCouper(SessionSorties& session, const Ids& ids);
  // `auDemarrage` adds the interrupted-session line.
  static void rendreCoupees(SystemeSorties& systeme, FichierCoupures& fichier, bool auDemarrage);

  std::unique_ptr<FichierCoupures> fichierPropre_;
  SystemeSorties* systeme_;
  FichierCoupures* fichier_;
  const port::Horloge* horloge_;
  Ids vues_;
  port::Instant derniereVerification_{};
  bool retenu_ = false;
  std::uint8_t etat_ = 0;
};

}  // namespace audio
