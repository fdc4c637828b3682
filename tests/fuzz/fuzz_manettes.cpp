// The gamepad message reader (kind 19) over arbitrary plaintexts. An
// accepted message must be admitted by the catalogue; accepted messages then
// drive the gamepad planner over a driver that checks the pad indices it is
// given, with time moving by the first byte.
#include <cstddef>
#include <cstdint>
#include <span>

#include "input/manettes.h"
#include "session/messages_commande.h"

namespace {

void verifier(bool condition) {
  if (!condition) __builtin_trap();
}

class PiloteVerifie final : public manettes::Pilote {
 public:
  void demanderBranchement(int pad) override { verifier(pad >= 0 && pad < 4); }
  bool resultat(int pad, manettes::Branchement& out) override {
    verifier(pad >= 0 && pad < 4);
    out = static_cast<manettes::Branchement>(++n_ % 3);
    return (n_ & 1) != 0;
  }
  void envoyer(int pad, const manettes::Etat&) override { verifier(pad >= 0 && pad < 4); }
  void debrancher(int pad) override { verifier(pad >= 0 && pad < 4); }

 private:
  unsigned n_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  if (taille > commande::kClairMax) return 0;
  static PiloteVerifie pilote;
  static manettes::Manettes planificateur(pilote);
  static std::int64_t maintenant = 0;
  const std::span<const std::uint8_t> clair(donnees, taille);
  const auto m = manettes::lireMessage(clair);
  if (!m) return 0;
  verifier(commande::messageAdmis(clair));
  verifier(manettes::longueurAdmise(static_cast<int>(taille)));
  maintenant += donnees[0] * 37;
  planificateur.recevoir(*m, maintenant);
  planificateur.surveiller(maintenant);
  if (donnees[1] == 0xFF) planificateur.toutAuRepos();
  if (donnees[1] == 0xFE) planificateur.toutDebrancher();
  verifier(planificateur.bilanRefus().size() < 4 * 96);
  return 0;
}
