// The gdi32 kernel thunks behind priorite_gpu::Noyau. Windows only.
#pragma once

#include "video/d3dkmt_windows.h"
#include "video/priorite_gpu.h"

namespace priorite_gpu {

// Looks the thunks up in an already loaded module (gdi32.dll in the product;
// tests name another to see them missing). The adapter thunks are resolved
// once per object; the class entry is looked up at each call.
class NoyauGdi final : public Noyau {
 public:
  explicit NoyauGdi(const wchar_t* module = L"gdi32.dll");
  bool fonctionsAdaptateur() override;
  std::int32_t ouvrirParLuid(std::uint64_t luid, std::uint32_t& adaptateur) override;
  std::int32_t typeAdaptateur(std::uint32_t adaptateur, std::uint32_t& type) override;
  void fermer(std::uint32_t adaptateur) override;
  std::int32_t poserClasse(std::int32_t classe) override;

 private:
  const wchar_t* module_;
  d3dkmt::PFN_OpenAdapterFromLuid ouvrir_ = nullptr;
  d3dkmt::PFN_QueryAdapterInfo requete_ = nullptr;
  d3dkmt::PFN_CloseAdapter fermer_ = nullptr;
};

// The process's table over gdi32, made once (thread-safe static).
NoyauGdi& noyauProcessus();

}  // namespace priorite_gpu
