#include "port/reseau.h"

namespace port {

DemarrageReseau::DemarrageReseau() : ok_(true) {}
DemarrageReseau::~DemarrageReseau() = default;

}  // namespace port
