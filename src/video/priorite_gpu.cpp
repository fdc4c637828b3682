/*
 * Reads what kind of adapter the capture runs on and raises or gives back GPU priority
 * accordingly. poserAvec gets a Statut from lire, changes the process class under the lock of
 * EtatProcessus, then calls the thread-priority callback for hardware adapters only. Kernel calls
 * go through the Noyau passed in, and ligneJournal turns the resulting Statut into one line of
 * text.
 */
#include "video/priorite_gpu.h"

#include <cstdio>

#include "agent/journal_agent.h"

namespace priorite_gpu {

// Tests bits 0 and 2 together: 0x1 and 0x9 pass, while 0x5 (render but software) and 0x4 fail. A
// type that could not be read never counts as hardware.
bool renduMateriel(const Statut& s) { return s.lecture == 0 && (s.typeAdaptateur & 5u) == 1u; }

// lecture starts at 1, so the first two returns set only the code. The ids are copied before the
// kernel steps so that a failure there still reports which adapter it was.
Statut lire(const DescriptionAdaptateur* adaptateur, std::int32_t hrDescription, Noyau& noyau) {
  Statut s;
  if (!adaptateur) {
    s.codeLecture = kEPointer;
    return s;
  }
  if (hrDescription < 0) {
    s.codeLecture = hrDescription;
    return s;
  }
  s.vendeur = adaptateur->vendeur;
  s.peripherique = adaptateur->peripherique;
  s.drapeaux = adaptateur->drapeaux;
  if (!noyau.fonctionsAdaptateur()) {
    s.lecture = 2;
    s.codeLecture = kStatusProcedureNotFound;
    return s;
  }
  std::uint32_t poignee = 0;
  const std::int32_t ouverture = noyau.ouvrirParLuid(adaptateur->luid, poignee);
  if (ouverture < 0) {
    s.lecture = 3;
    s.codeLecture = ouverture;
    return s;
  }
  std::uint32_t type = 0;
  const std::int32_t requete = noyau.typeAdaptateur(poignee, type);
  // Closed before the query's result is tested, so a failed query does not leak the handle.
  noyau.fermer(poignee);
  if (requete < 0) {
    s.lecture = 4;
    s.codeLecture = requete;
    return s;
  }
  s.lecture = 0;
  s.typeAdaptateur = type;
  return s;
}

Statut poserAvec(const DescriptionAdaptateur* adaptateur, std::int32_t hrDescription, Noyau& noyau,
                 EtatProcessus& etat, const std::function<std::int32_t()>& poserPrioriteFil) {
  Statut s = lire(adaptateur, hrDescription, noyau);
  s.statutClasse = 0;
  s.statutFil = 0;
  s.classeRendue = 0;
  const bool materiel = renduMateriel(s);
  {
    std::lock_guard<std::mutex> garde(etat.verrou);
    if (materiel) {
      if (!etat.hauteAccordee_) {
        // A refusal leaves hauteAccordee_ false, so the next hardware capture asks again; once
        // granted, later ones skip this call and report the stored status.
        const std::int32_t r = noyau.poserClasse(kClasseHaute);
        if (r >= 0) etat.hauteAccordee_ = true;
        etat.statutHaute_ = r;
      }
      s.statutClasse = etat.statutHaute_;
    } else {
      // There is nothing to give back unless HIGH was granted. If the return to NORMAL fails, the
      // flag stays true and the next non-hardware call tries again.
      if (!etat.hauteAccordee_) return s;
      const std::int32_t r = noyau.poserClasse(kClasseNormale);
      if (r >= 0) etat.hauteAccordee_ = false;
      s.statutClasse = r;
      s.classeRendue = 1;
      return s;
    }
  }
  s.statutFil = poserPrioriteFil ? poserPrioriteFil() : kEPointer;
  return s;
}

EtatProcessus& etatProcessus() {
  static EtatProcessus etat;
  return etat;
}

std::string ligneJournal(const Statut& s) {
  char partieA[96];
  char partieB[64];
  char ligne[256];
  partieA[0] = partieB[0] = ligne[0] = '\0';
  // Goes through unsigned so that %08X prints the code's bits: -2147467261 comes out as 80004003.
  const auto hex = [](std::int32_t v) { return static_cast<unsigned>(static_cast<std::uint32_t>(v)); };
  if (renduMateriel(s)) {
    std::snprintf(partieA, sizeof partieA, "processus haute (0x%08X), fil %d (0x%08X)", hex(s.statutClasse),
                  kPrioriteFilMax, hex(s.statutFil));
  } else if (s.classeRendue) {
    std::snprintf(partieA, sizeof partieA, "non posee, classe du processus rendue normale (0x%08X)",
                  hex(s.statutClasse));
  } else {
    std::snprintf(partieA, sizeof partieA, "non posee");
  }
  switch (s.lecture) {
    case 0:
      std::snprintf(partieB, sizeof partieB, "type 0x%08X (rendu %u, logiciel %u)", s.typeAdaptateur,
                    s.typeAdaptateur & 1u, (s.typeAdaptateur >> 2) & 1u);
      break;
    case 2: std::snprintf(partieB, sizeof partieB, "type illisible (fonction absente)"); break;
    case 3: std::snprintf(partieB, sizeof partieB, "type illisible (ouverture 0x%08X)", hex(s.codeLecture)); break;
    case 4: std::snprintf(partieB, sizeof partieB, "type illisible (requete 0x%08X)", hex(s.codeLecture)); break;
    default: break;
  }
  if (s.lecture == 1) {
    char court[160];
    std::snprintf(court, sizeof court, "priorite GPU : %s \xE2\x80\x94 description illisible (0x%08X)", partieA,
                  hex(s.codeLecture));
    return court;
  }
  std::snprintf(ligne, sizeof ligne, "priorite GPU : %s \xE2\x80\x94 %s, adaptateur %04x:%04x, drapeaux 0x%X", partieA,
                partieB, s.vendeur, s.peripherique, s.drapeaux);
  return ligne;
}

void journaliser(const Statut& s) { agentLog("%s", ligneJournal(s).c_str()); }

}  // namespace priorite_gpu
