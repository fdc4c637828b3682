/*
 * Carries out the priority decision on Windows: NoyauGdi forwards each step to a D3DKMT function
 * found by name, and poser turns the DXGI adapter and D3D11 device into the plain description and
 * callback that poserAvec expects. An adapter function not found at construction stays missing for
 * that object, and calling it then gives kStatusProcedureNotFound or, for fermer, does nothing.
 */
#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include "agent/com_windows.h"
#include "video/priorite_gpu_windows.h"

namespace priorite_gpu {
namespace {

// GetModuleHandleW neither loads the module nor takes a reference on it, so the module must
// already be loaded and stay loaded while the pointers are in use. Null means either no such
// module or no such export.
template <class F>
F chercher(const wchar_t* module, const char* nom) {
  HMODULE m = GetModuleHandleW(module);
  if (!m) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, nom)));
}

}  // namespace

NoyauGdi::NoyauGdi(const wchar_t* module) : module_(module) {
  ouvrir_ = chercher<d3dkmt::PFN_OpenAdapterFromLuid>(module_, "D3DKMTOpenAdapterFromLuid");
  requete_ = chercher<d3dkmt::PFN_QueryAdapterInfo>(module_, "D3DKMTQueryAdapterInfo");
  fermer_ = chercher<d3dkmt::PFN_CloseAdapter>(module_, "D3DKMTCloseAdapter");
}

bool NoyauGdi::fonctionsAdaptateur() { return ouvrir_ && requete_ && fermer_; }

std::int32_t NoyauGdi::ouvrirParLuid(std::uint64_t luid, std::uint32_t& adaptateur) {
  if (!ouvrir_) return kStatusProcedureNotFound;
  d3dkmt::D3DKMT_OPENADAPTERFROMLUID o{};
  // Splits the LUID the way poser packs it: 0x0000000100000002 gives HighPart 1 and LowPart 2.
  o.AdapterLuid.LowPart = static_cast<DWORD>(luid & 0xFFFFFFFFu);
  o.AdapterLuid.HighPart = static_cast<LONG>(static_cast<std::uint32_t>(luid >> 32));
  const LONG r = ouvrir_(&o);
  if (r >= 0) adaptateur = o.hAdapter;
  return r;
}

std::int32_t NoyauGdi::typeAdaptateur(std::uint32_t adaptateur, std::uint32_t& type) {
  if (!requete_) return kStatusProcedureNotFound;
  d3dkmt::D3DKMT_ADAPTERTYPE t{};
  d3dkmt::D3DKMT_QUERYADAPTERINFO q{};
  q.hAdapter = adaptateur;
  q.Type = d3dkmt::KMTQAITYPE_ADAPTERTYPE;
  // The query writes its answer into t through this pointer; type is assigned only on success, so
  // the caller's value survives a failure.
  q.pPrivateDriverData = &t;
  q.PrivateDriverDataSize = sizeof t;
  const LONG r = requete_(&q);
  if (r >= 0) type = t.Value;
  return r;
}

void NoyauGdi::fermer(std::uint32_t adaptateur) {
  if (!fermer_) return;
  d3dkmt::D3DKMT_CLOSEADAPTER c{};
  c.hAdapter = adaptateur;
  fermer_(&c);
}

std::int32_t NoyauGdi::poserClasse(std::int32_t classe) {
  const auto f = chercher<d3dkmt::PFN_SetProcessSchedulingPriorityClass>(module_,
                                                                        "D3DKMTSetProcessSchedulingPriorityClass");
  if (!f) return kStatusProcedureNotFound;
  // GetCurrentProcess returns a pseudo-handle, which needs no closing.
  return f(GetCurrentProcess(), static_cast<d3dkmt::D3DKMT_SCHEDULINGPRIORITYCLASS>(classe));
}

NoyauGdi& noyauProcessus() {
  static NoyauGdi noyau(L"gdi32.dll");
  return noyau;
}

Statut poser(video::Adaptateur* adaptateurOpaque, video::Appareil* appareilOpaque) {
  auto* adaptateur = reinterpret_cast<IDXGIAdapter1*>(adaptateurOpaque);
  auto* appareil = reinterpret_cast<ID3D11Device*>(appareilOpaque);
  DescriptionAdaptateur d;
  std::int32_t hrDescription = 0;
  if (adaptateur) {
    DXGI_ADAPTER_DESC1 desc;
    ZeroMemory(&desc, sizeof desc);
    hrDescription = adaptateur->GetDesc1(&desc);
    d.vendeur = desc.VendorId;
    d.peripherique = desc.DeviceId;
    d.drapeaux = desc.Flags;
    d.luid = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(desc.AdapterLuid.HighPart)) << 32) |
             desc.AdapterLuid.LowPart;
  }
  // After a failed GetDesc1, &d is still passed, but lire tests hrDescription before using any
  // field. The lambda can hold the bare device pointer because poserAvec runs it, if at all,
  // before returning.
  return poserAvec(adaptateur ? &d : nullptr, hrDescription, noyauProcessus(), etatProcessus(),
                   [appareil]() -> std::int32_t {
                     if (!appareil) return kEPointer;
                     video::Ref<IDXGIDevice> dxgi;
                     const HRESULT q = appareil->QueryInterface(__uuidof(IDXGIDevice), dxgi.adresseVide());
                     if (FAILED(q)) return q;
                     if (!dxgi) return kEPointer;
                     return dxgi->SetGPUThreadPriority(kPrioriteFilMax);
                   });
}

}  // namespace priorite_gpu
