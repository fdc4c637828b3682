// One screen as the pointer model and the command thread see it.
#pragma once

#include <cstdint>

namespace pointeur {

struct Ecran {
  std::int32_t id = 0;  // the display id of DisplayInfo
  std::int32_t x = 0, y = 0;  // desktop position of the top-left corner
  std::int32_t largeur = 0, hauteur = 0;  // desktop pixels
  friend bool operator==(const Ecran&, const Ecran&) = default;
};

}  // namespace pointeur
