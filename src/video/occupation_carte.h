// How busy the graphics engines are: every 5 seconds, on a thread of its own,
// the counter "\GPU Engine(*)\Utilization Percentage" folded into one record
// per reading (per kind of engine: the busiest engine over all processes, and
// the agent's own share of it). The session reads the latest record.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mesures_video {

// Engine kinds: 0 "3D", 1 "VideoEncode", 2 "VideoProcessing", 3 "Copy", 4 any other.
inline constexpr int kTypesMoteur = 5;

struct Occupation {
  bool valide = false;           // from a successful reading, even one without instance
  std::int32_t statut = 0;       // the PDH status of the reading
  std::uint32_t instances = 0;   // names understood
  std::uint32_t ignorees = 0;    // names not understood, or values left out
  std::array<std::int32_t, kTypesMoteur> pourcent{};            // at most 100
  std::array<std::int32_t, kTypesMoteur> pourMilleProcessus{};  // at most 1000
  std::uint64_t dureeUs = 0;
  friend bool operator==(const Occupation&, const Occupation&) = default;
};

// One counter instance. The name is UTF-16 text ending with a 0, owned by the
// reading's buffer.
struct Echantillon {
  const char16_t* nom = nullptr;
  double valeur = 0;  // percent
};

// The instance name "pid_%u_luid_0x%x_0x%x_phys_%u_eng_%u_engtype_<kind>".
struct NomInstance {
  std::uint32_t pid = 0;
  std::uint32_t luidHaut = 0, luidBas = 0;
  std::uint32_t physique = 0;
  std::uint32_t moteur = 0;
  int type = 4;
};
// False when the name does not follow the pattern. Never reads past its 0.
bool lireNomInstance(const char16_t* nom, NomInstance& sortie);

Occupation agreger(const Echantillon* echantillons, std::size_t nombre, std::uint32_t pid);

}  // namespace mesures_video

namespace occupation_carte {

// The PDH query behind the sampler. Statuses are PDH's (0 success).
class Compteurs {
 public:
  virtual ~Compteurs() = default;
  // Opens the query, adds the counter by its English name, first collection.
  virtual std::int32_t ouvrir() = 0;
  virtual std::int32_t collecter() = 0;
  // The formatted values of every instance; `ecartees` counts the items
  // whose status was neither valid nor new data.
  virtual std::int32_t lire(std::vector<mesures_video::Echantillon>& echantillons,
                            std::uint32_t& ecartees) = 0;
  virtual void fermer() = 0;
};
// PDH on Windows; on Linux a machine without GPU counters.
std::unique_ptr<Compteurs> compteursSysteme();
std::uint32_t pidDuProcessus();

// Waits for the next reading; false when asked to stop. Called with the
// sampler's mutex held through `verrou`.
class Cadence {
 public:
  virtual ~Cadence() = default;
  virtual bool attendre(std::unique_lock<std::mutex>& verrou, std::condition_variable& reveil,
                        const bool& arreter) = 0;
};
// 5 s of the steady clock, not shortened by spurious wake-ups or changes of
// the wall clock.
std::unique_ptr<Cadence> cadenceCinqSecondes();

class Releveur {
 public:
  Releveur();
  Releveur(std::unique_ptr<Compteurs> compteurs, std::unique_ptr<Cadence> cadence,
           std::uint32_t pid);
  ~Releveur();
  Releveur(const Releveur&) = delete;
  Releveur& operator=(const Releveur&) = delete;

  // A copy of the latest record; all zero before the first reading.
  mesures_video::Occupation dernier() const;

 private:
  void publier(const mesures_video::Occupation& o);
  void tourner();

  mutable std::mutex verrou_;
  std::condition_variable reveil_;
  bool arreter_ = false;
  mesures_video::Occupation derniere_;
  std::unique_ptr<Compteurs> compteurs_;
  std::unique_ptr<Cadence> cadence_;
  std::uint32_t pid_ = 0;
  std::thread fil_;
};

}  // namespace occupation_carte
