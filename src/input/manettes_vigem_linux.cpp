#include "input/manettes_vigem.h"

namespace manettes_vigem {

// Linux threads keep their inherited priority: raising it needs a privilege
// the development agent does not have.
void releverPriorite() {}

}  // namespace manettes_vigem
