// The follower's Windows desktops, and its per-thread state in fiber-local
// storage: its callback runs on the ending thread, which must give its
// desktop handle back. (A thread_local with a destructor is no use here: with
// mingw's emulated TLS the storage is freed before the destructor runs.)
#include <windows.h>

#include <new>

#include "agent/bureau_entree.h"

namespace bureau_entree {
namespace {

HDESK poignee(Bureau b) { return static_cast<HDESK>(b); }

class SystemeWindows final : public Systeme {
 public:
  Bureau ouvrirBureauEntree(unsigned long& erreur) override {
    HDESK b = OpenInputDesktop(0, FALSE, GENERIC_ALL);
    if (b == nullptr) erreur = GetLastError();
    return b;
  }

  bool lireNom(Bureau bureau, char (&nom)[kNomMax + 1]) override {
    wchar_t large[128] = {};
    DWORD besoin = 0;
    if (!GetUserObjectInformationW(poignee(bureau), UOI_NAME, large, sizeof large, &besoin))
      return false;
    large[127] = 0;
    const int n = WideCharToMultiByte(CP_UTF8, 0, large, -1, nom, static_cast<int>(sizeof nom),
                                      nullptr, nullptr);
    nom[kNomMax] = 0;
    return n > 0;
  }

  Bureau bureauDuFil() override { return GetThreadDesktop(GetCurrentThreadId()); }

  bool rattacher(Bureau bureau, unsigned long& erreur) override {
    if (SetThreadDesktop(poignee(bureau))) return true;
    erreur = GetLastError();
    return false;
  }

  bool fermer(Bureau bureau, unsigned long& erreur) override {
    if (CloseDesktop(poignee(bureau))) return true;
    erreur = GetLastError();
    return false;
  }
};

}  // namespace

Systeme& systeme() {
  // Never destroyed: a thread's clean-up may run during the process's exit.
  static SystemeWindows* s = new SystemeWindows;
  return *s;
}

}  // namespace bureau_entree

namespace agent {
namespace {

void WINAPI finDuFil(void* donnees) {
  auto* etat = static_cast<bureau_entree::EtatFil*>(donnees);
  if (etat == nullptr) return;
  bureau_entree::quitter(*etat, bureau_entree::systeme());
  delete etat;
}

DWORD indexDuFil() {
  static const DWORD index = FlsAlloc(finDuFil);
  return index;
}

// The calling thread's state, made on its first use; null when it cannot be
// made.
bureau_entree::EtatFil* etatDuFil(bool creer) {
  const DWORD index = indexDuFil();
  if (index == FLS_OUT_OF_INDEXES) return nullptr;
  auto* etat = static_cast<bureau_entree::EtatFil*>(FlsGetValue(index));
  if (etat != nullptr || !creer) return etat;
  etat = new (std::nothrow) bureau_entree::EtatFil;
  if (etat == nullptr) return nullptr;
  if (!FlsSetValue(index, etat)) {
    delete etat;
    return nullptr;
  }
  return etat;
}

}  // namespace

bool suivreBureauEntree() {
  bureau_entree::EtatFil* etat = etatDuFil(true);
  if (etat == nullptr) return false;
  return bureau_entree::suivre(*etat, bureau_entree::systeme());
}

const char* bureauCourant() {
  const bureau_entree::EtatFil* etat = etatDuFil(false);
  return etat != nullptr ? etat->nom : "";
}

}  // namespace agent
