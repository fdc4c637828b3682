/*
 * Provides one shared Horloge over std::chrono::steady_clock, built on first use.
 */
#include "port/horloge.h"

namespace port {
namespace {
class HorlogeSysteme final : public Horloge {
 public:
  Instant maintenant() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

Horloge& horlogeSysteme() {
  static HorlogeSysteme h;
  return h;
}
}  // namespace port
