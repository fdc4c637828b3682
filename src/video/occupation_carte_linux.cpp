// Linux stand-in: a machine without GPU performance counters. The sampler
// publishes the failure once and stays silent, as on such a Windows PC.
#include "video/occupation_carte.h"

#include <unistd.h>

namespace occupation_carte {
namespace {

constexpr std::int32_t kObjetIntrouvable = static_cast<std::int32_t>(0xC0000BB8u);  // PDH_CSTATUS_NO_OBJECT

class SansCompteurs final : public Compteurs {
 public:
  std::int32_t ouvrir() override { return kObjetIntrouvable; }
  std::int32_t collecter() override { return kObjetIntrouvable; }
  std::int32_t lire(std::vector<mesures_video::Echantillon>&, std::uint32_t&) override {
    return kObjetIntrouvable;
  }
  void fermer() override {}
};

}  // namespace

std::unique_ptr<Compteurs> compteursSysteme() { return std::make_unique<SansCompteurs>(); }
std::uint32_t pidDuProcessus() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace occupation_carte
