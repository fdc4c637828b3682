#include "agent/appelant_local.h"

#include <cstring>

namespace appelant_local {

std::optional<Ligne> ligneUnique(const std::vector<Ligne>& lignes, std::uint16_t portLocal,
                                 std::uint16_t portDistant) {
  constexpr std::uint32_t kBoucle = 0x7F000001;
  const Ligne* trouvee = nullptr;
  for (const Ligne& l : lignes) {
    if (!l.etablie || l.adresseLocale != kBoucle || l.adresseDistante != kBoucle ||
        l.portLocal != portLocal || l.portDistant != portDistant)
      continue;
    if (trouvee) {
      // Linux lists its table page by page while connections come and go,
      // so one socket can be read twice; an established 4-tuple exists only
      // once, so a row equal in every field is that repeat. Two owners
      // remain two candidates: nobody can say which.
      if (l.processus == trouvee->processus && l.horodatage == trouvee->horodatage) continue;
      return std::nullopt;
    }
    trouvee = &l;
  }
  if (!trouvee) return std::nullopt;
  return *trouvee;
}

namespace {

// The table is read a second time when the row is missing or ambiguous: a
// listing taken while other connections change can skip or repeat a row.
// Either outcome still fails closed.
Identite identiteDeLaConnexion(std::uint16_t portLocal, std::uint16_t portDistant) {
  for (int essai = 0; essai < 2; ++essai) {
    const auto l = ligneUnique(lignesDesConnexions(), portLocal, portDistant);
    if (l) return identiteDeLaLigne(&*l);
  }
  return identiteDeLaLigne(nullptr);
}

}  // namespace

Identite identiteDuPair(std::uint16_t portClient, std::uint16_t portServeur) {
  return identiteDeLaConnexion(portClient, portServeur);
}

Identite identiteDuServeur(std::uint16_t portClient, std::uint16_t portServeur) {
  return identiteDeLaConnexion(portServeur, portClient);
}

bool restreint(const Identite& id) { return id.conteneur || id.integrite < kIntegriteMoyenne; }

bool ligneDeConfiance(std::int64_t horodatageLigne, std::int64_t creationProcessus) {
  return horodatageLigne != 0 && creationProcessus != 0 && horodatageLigne >= creationProcessus;
}

std::string texteDuCompte(const char* octets, std::size_t n) {
  const void* zero = std::memchr(octets, 0, n);
  if (zero) n = static_cast<std::size_t>(static_cast<const char*>(zero) - octets);
  return std::string(octets, n);
}

bool compteValide(std::string_view sid) {
  if (sid.size() < 5 || sid.size() > 184) return false;
  if (sid.substr(0, 4) != "S-1-") return false;
  for (std::size_t i = 4; i < sid.size(); ++i) {
    const char c = sid[i];
    if (c != '-' && (c < '0' || c > '9')) return false;
  }
  if (sid.back() == '-') return false;
  if (sid.find("--") != std::string_view::npos) return false;
  return sid != "S-1-5-18" && sid != "S-1-5-19" && sid != "S-1-5-20";
}

Identite identiteDuServiceDesTaches() {
  const auto session = sessionDuProcessus();
  const auto compte = compteDuServiceInscrit();
  if (!session || !compte || !compteValide(*compte)) return {};
  return Identite{true, *session, *compte};
}

}  // namespace appelant_local
