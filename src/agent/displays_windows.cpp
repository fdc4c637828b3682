/*
 * Walks DXGI's adapters and the outputs of each, copies their descriptions into plain structures,
 * and lets construireListe filter and number them. Each interface sits in a Ref, so leaving a loop
 * or returning early releases it. A factory that fails gives an empty list; a failed enumeration
 * call only ends its own loop.
 */
#include <windows.h>
#include <dxgi1_2.h>

#include "agent/displays.h"
#include "agent/com_windows.h"

std::vector<DisplayInfo> enumerateDisplays() {
  std::vector<affichage::DescriptionAdaptateur> adaptateurs;
  video::Ref<IDXGIFactory1> fabrique;
  if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), fabrique.adresseVide())) || !fabrique) return {};
  // The index rises until the call fails, which is how DXGI signals the end.
  for (UINT a = 0;; ++a) {
    video::Ref<IDXGIAdapter1> adaptateur;
    if (FAILED(fabrique->EnumAdapters1(a, adaptateur.adresse())) || !adaptateur) break;
    affichage::DescriptionAdaptateur da;
    DXGI_ADAPTER_DESC1 desc;
    ZeroMemory(&desc, sizeof desc);
    if (SUCCEEDED(adaptateur->GetDesc1(&desc))) {
      da.descriptionLue = true;
      // HighPart 1 and LowPart 0xabcd give 0x10000abcd.
      da.luid = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(desc.AdapterLuid.HighPart)) << 32) |
                desc.AdapterLuid.LowPart;
    }
    for (UINT s = 0;; ++s) {
      video::Ref<IDXGIOutput> sortie;
      if (FAILED(adaptateur->EnumOutputs(s, sortie.adresse())) || !sortie) break;
      DXGI_OUTPUT_DESC od;
      ZeroMemory(&od, sizeof od);
      // An unreadable description leaves AttachedToDesktop false: the output
      // is then left out like a detached one.
      sortie->GetDesc(&od);
      affichage::DescriptionSortie ds;
      ds.attachee = od.AttachedToDesktop != FALSE;
      ds.coordonnees = video::Rect{od.DesktopCoordinates.left, od.DesktopCoordinates.top,
                                   od.DesktopCoordinates.right, od.DesktopCoordinates.bottom};
      // Detached outputs are kept too, so a position in sorties stays the EnumOutputs index.
      da.sorties.push_back(ds);
    }
    adaptateurs.push_back(std::move(da));
  }
  return affichage::construireListe(adaptateurs);
}
