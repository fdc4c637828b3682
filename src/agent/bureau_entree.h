// Following the input desktop. Windows shows the sign-in and lock screens and
// elevation prompts on other desktops than the user's "Default", and a thread
// captures or injects only on the desktop it is attached to; every thread that
// does either calls agent::suivreBureauEntree before its work.
#pragma once

#include <cstddef>

namespace agent {

// Attaches the calling thread to the current input desktop when that changed.
// True when the thread was attached to a desktop it was not on before (the
// first attach included); false for no change or a failure (logged). Never
// throws. The thread's desktop handle is released when the thread ends.
bool suivreBureauEntree();

// The name (UTF-8) of the desktop the calling thread was last attached to by
// suivreBureauEntree, or "" before that; valid for the thread's life.
const char* bureauCourant();

}  // namespace agent

namespace bureau_entree {

inline constexpr std::size_t kNomMax = 127;  // bytes, without the final NUL

// An opaque desktop handle of the target.
using Bureau = void*;

// The desktop calls the follower needs.
class Systeme {
 public:
  virtual ~Systeme() = default;
  // The current input desktop, owned by the caller; null on failure, with
  // the system's code in `erreur`.
  virtual Bureau ouvrirBureauEntree(unsigned long& erreur) = 0;
  // Its name in UTF-8 into `nom` (kNomMax + 1 bytes, terminated); false when
  // it cannot be read.
  virtual bool lireNom(Bureau bureau, char (&nom)[kNomMax + 1]) = 0;
  // The desktop the calling thread is on now (not owned by the caller).
  virtual Bureau bureauDuFil() = 0;
  // Attaches the calling thread; on failure `erreur` gets the system's code.
  virtual bool rattacher(Bureau bureau, unsigned long& erreur) = 0;
  // False (with the system's code) when the handle could not be closed.
  virtual bool fermer(Bureau bureau, unsigned long& erreur) = 0;
};

// What one thread holds: the desktop it was attached to by the follower, the
// desktop it was on before the first attach, and the name.
struct EtatFil {
  Bureau bureau = nullptr;
  Bureau origine = nullptr;
  char nom[kNomMax + 1] = {};
  // The code of the last failed opening of the input desktop, 0 after a
  // success: the same failure is logged once, not at every step.
  unsigned long echecOuverture = 0;
};

// One step of the follower for the thread that owns `etat`.
bool suivre(EtatFil& etat, Systeme& systeme);

// The thread ends: puts it back on its first desktop (a handle in use by a
// thread cannot be closed) and closes the kept handle.
void quitter(EtatFil& etat, Systeme& systeme);

// The target's desktops (Windows, or the Linux stand-in).
Systeme& systeme();

}  // namespace bureau_entree
