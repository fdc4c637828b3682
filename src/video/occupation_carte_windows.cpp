// The GPU engine counters through PDH.
#include "video/occupation_carte.h"

#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>

namespace occupation_carte {
namespace {

// lire casts the wchar_t names to char16_t, which needs units of the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

class CompteursPdh final : public Compteurs {
 public:
  // Does nothing after an earlier fermer, which leaves the query handle null.
  ~CompteursPdh() override { fermer(); }

  // When a later step fails, the query stays open until fermer, which tourner calls on that path.
  // The collection made here is the first of the two samples that a utilization rate is computed
  // from.
  std::int32_t ouvrir() override {
    PDH_STATUS s = PdhOpenQueryW(nullptr, 0, &requete_);
    if (s != ERROR_SUCCESS) {
      requete_ = nullptr;
      return static_cast<std::int32_t>(s);
    }
    s = PdhAddEnglishCounterW(requete_, L"\\GPU Engine(*)\\Utilization Percentage", 0, &compteur_);
    if (s == ERROR_SUCCESS) s = PdhCollectQueryData(requete_);
    return static_cast<std::int32_t>(s);
  }

  std::int32_t collecter() override {
    return static_cast<std::int32_t>(PdhCollectQueryData(requete_));
  }

  std::int32_t lire(std::vector<mesures_video::Echantillon>& echantillons,
                    std::uint32_t& ecartees) override {
    echantillons.clear();
    ecartees = 0;
    // Without the cap at 100, agreger gets the full figures and limits the sums itself.
    constexpr DWORD kFormat = PDH_FMT_DOUBLE | PDH_FMT_NOCAP100;
    DWORD octets = 0, nombre = 0;
    // Called without a buffer to learn the size. If the data outgrows that size before the second
    // call, its status is returned and this reading fails.
    PDH_STATUS s = PdhGetFormattedCounterArrayW(compteur_, kFormat, &octets, &nombre, nullptr);
    if (s == static_cast<PDH_STATUS>(PDH_MORE_DATA)) {
      // Kept from reading to reading, never shrunk.
      if (tampon_.size() < octets) tampon_.resize(octets);
      octets = static_cast<DWORD>(tampon_.size());
      s = PdhGetFormattedCounterArrayW(compteur_, kFormat, &octets, &nombre,
                                       reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(tampon_.data()));
    }
    if (s != ERROR_SUCCESS) return static_cast<std::int32_t>(s);
    const auto* items = reinterpret_cast<const PDH_FMT_COUNTERVALUE_ITEM_W*>(tampon_.data());
    echantillons.reserve(nombre);
    for (DWORD i = 0; i < nombre; ++i) {
      const DWORD statut = items[i].FmtValue.CStatus;
      // Items with another status are left out; tourner adds their number to ignorees.
      if (statut != PDH_CSTATUS_VALID_DATA && statut != PDH_CSTATUS_NEW_DATA) {
        ecartees += 1;
        continue;
      }
      // szName points into tampon_, so the samples hold until the next lire or the end of this
      // object.
      echantillons.push_back(mesures_video::Echantillon{
          reinterpret_cast<const char16_t*>(items[i].szName), items[i].FmtValue.doubleValue});
    }
    return 0;
  }

  // Closing the query also frees its counters, so compteur_ is just forgotten.
  void fermer() override {
    if (requete_) PdhCloseQuery(requete_);
    requete_ = nullptr;
    compteur_ = nullptr;
  }

 private:
  PDH_HQUERY requete_ = nullptr;
  PDH_HCOUNTER compteur_ = nullptr;
  std::vector<unsigned char> tampon_;  // aligned enough: operator new's alignment
};

}  // namespace

std::unique_ptr<Compteurs> compteursSysteme() { return std::make_unique<CompteursPdh>(); }
std::uint32_t pidDuProcessus() { return GetCurrentProcessId(); }

}  // namespace occupation_carte
