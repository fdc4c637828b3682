#include "agent/displays.h"

namespace affichage {

std::vector<DisplayInfo> construireListe(const std::vector<DescriptionAdaptateur>& adaptateurs) {
  std::vector<DisplayInfo> liste;
  for (std::size_t a = 0; a < adaptateurs.size(); ++a) {
    const DescriptionAdaptateur& adaptateur = adaptateurs[a];
    const std::uint64_t luid = adaptateur.descriptionLue ? adaptateur.luid : 0;
    for (std::size_t s = 0; s < adaptateur.sorties.size(); ++s) {
      const DescriptionSortie& sortie = adaptateur.sorties[s];
      // A detached output takes no id: the next attached one gets it.
      if (!sortie.attachee) continue;
      DisplayInfo d;
      d.id = static_cast<std::int32_t>(liste.size());
      d.desktop = sortie.coordonnees;
      // Wrapping arithmetic: coordinates come from the system and a corrupt
      // description must not become undefined behaviour here.
      d.width = static_cast<std::int32_t>(static_cast<std::uint32_t>(sortie.coordonnees.right) -
                                          static_cast<std::uint32_t>(sortie.coordonnees.left));
      d.height = static_cast<std::int32_t>(static_cast<std::uint32_t>(sortie.coordonnees.bottom) -
                                           static_cast<std::uint32_t>(sortie.coordonnees.top));
      d.primary = (sortie.coordonnees.left == 0 && sortie.coordonnees.top == 0) ? 1 : 0;
      d.adapterIndex = static_cast<std::uint32_t>(a);
      d.outputIndex = static_cast<std::uint32_t>(s);
      d.adapterLuid = luid;
      liste.push_back(d);
    }
  }
  return liste;
}

}  // namespace affichage
