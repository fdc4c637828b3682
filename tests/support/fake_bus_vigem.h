// A scripted ViGEmBus for the bus client and the gamepad service: it checks
// and records every request, answers by script, parks notification requests
// until the test completes them, and counts the devices opened and closed.
// All its state is kept under vigem::EvenementLocal::verrou(), so a parked
// request wakes on its abandon events like any local event.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "input/vigem_client.h"

namespace test {

class FakeBusVigem final : public vigem::Systeme {
 public:
  struct Requete {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> tampon;  // as sent
    bool enRetour = false;
  };

  // Script (set before use, or under verrou() through the setters).
  std::size_t interfaces = 1;
  std::set<std::size_t> cheminsIllisibles;
  std::set<std::size_t> ouverturesRefusees;
  std::set<std::size_t> versionsRefusees;
  std::set<std::uint32_t> numerosPris;  // plug refused for these serial numbers
  bool branchementsRefuses = false;     // every plug refused
  bool pretInconnu = false;             // wait-ready answered ERROR_INVALID_PARAMETER
  std::uint32_t erreurPret = 0;         // wait-ready answered this error
  std::uint32_t erreurRapport = 0;
  std::uint32_t erreurRetrait = 0;
  bool evenementsRefuses = false;

  std::unique_ptr<vigem::Evenement> creerEvenement(bool manuel) override;
  std::unique_ptr<vigem::Interfaces> lister() override;
  std::shared_ptr<vigem::Transport> ouvrir(const std::wstring& chemin) override;
  bool attendreUn(std::span<vigem::Evenement* const> evenements, std::uint32_t ms) override;

  // Unplug requests refused with `erreur` (0: accepted again).
  void refuserRetraits(std::uint32_t erreur);
  // Plug requests wait while blocked.
  void bloquerBranchements(bool oui);
  // Answers one parked notification request for `numero`; false when none.
  bool notifier(std::uint32_t numero, std::uint8_t large, std::uint8_t petit, std::uint8_t led);
  // Parked and later notification requests fail at once with `erreur` (0: normal again).
  void echouerNotifications(std::uint32_t erreur);
  // Waits (up to 5 s) until `n` notification requests are parked.
  bool attendreNotifications(std::size_t n);
  // Waits (up to 5 s) until a plug request is waiting behind the block.
  bool attendreBranchementBloque();
  // Waits (up to 5 s) until `n` back-off pauses were asked for.
  bool attendrePauses(std::size_t n);

  std::vector<Requete> requetes() const;
  std::vector<Requete> requetes(std::uint32_t code) const;
  std::vector<std::uint32_t> pauses() const;  // ms of each attendreUn with a time-out
  // Serial numbers on the bus; closing a handle removes those it plugged.
  std::set<std::uint32_t> branches() const;
  int ouverts() const;
  int fermes() const;
  std::size_t notificationsEnAttente() const;

 private:
  friend class TransportFake;
  vigem::Reponse demander(std::uint32_t code, std::span<std::uint8_t> tampon, bool enRetour,
                          std::span<vigem::Evenement* const> abandons, std::size_t interface,
                          const void* poignee);
  struct Attente {
    std::uint32_t numero;
    bool repondu = false;
    std::uint8_t large = 0, petit = 0, led = 0;
  };
  std::vector<Requete> requetes_;
  std::vector<std::uint32_t> pauses_;
  std::map<std::uint32_t, const void*> branches_;  // serial number -> the handle that plugged it
  std::map<int, Attente> attentes_;
  int prochaineAttente_ = 0;
  std::uint32_t erreurNotifications_ = 0;
  bool bloque_ = false;
  int branchementsBloques_ = 0;
  int ouverts_ = 0;
  int fermes_ = 0;
};

}  // namespace test
