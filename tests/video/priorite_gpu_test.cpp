/*
 * Checks how a GPU priority request is decided, applied and reported, with a scripted fake
 * standing in for the kernel calls. lire turns an adapter description into a Statut, renduMateriel
 * judges the type found there, and poserAvec sets the process class and raises the thread
 * according to the kind of adapter. EtatProcessus carries a granted class from one call to the
 * next, so the tests of repeated calls share one instance and depend on call order. ligneJournal
 * renders a Statut as one log line, compared here character by character.
 */
#include "video/priorite_gpu.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using priorite_gpu::DescriptionAdaptateur;
using priorite_gpu::EtatProcessus;
using priorite_gpu::Statut;

// The cast through std::int32_t makes these codes negative, which is what the fake's "< 0" checks
// treat as failure.
constexpr std::int32_t kProcedureAbsente = static_cast<std::int32_t>(0xC000007Au);
constexpr std::int32_t kPrivilege = static_cast<std::int32_t>(0xC0000061u);  // STATUS_PRIVILEGE_NOT_HELD
constexpr std::int32_t kEchecDescription = static_cast<std::int32_t>(0x887A0005u);

// Kernel thunks that answer as told and record what they were asked.
class NoyauFaux final : public priorite_gpu::Noyau {
 public:
  // The defaults describe full success on a hardware adapter; a test changes just the answers it
  // is about.
  bool presentes = true;
  std::int32_t statutOuverture = 0;
  std::int32_t statutRequete = 0;
  std::uint32_t type = 1;
  std::int32_t statutClasse = 0;

  std::vector<std::int32_t> classes;  // every class asked, in order
  // Recorded before the outcome is decided, so it is set even when the opening is refused.
  std::uint64_t luidOuvert = 0;
  // ouverts counts successful openings only, so comparing it with fermes reveals a leaked or
  // doubly closed adapter.
  int ouverts = 0, fermes = 0;

  bool fonctionsAdaptateur() override { return presentes; }
  std::int32_t ouvrirParLuid(std::uint64_t luid, std::uint32_t& a) override {
    luidOuvert = luid;
    if (statutOuverture < 0) return statutOuverture;
    ++ouverts;
    // An arbitrary handle; the other thunks check that they receive this very value back.
    a = 77;
    return 0;
  }
  std::int32_t typeAdaptateur(std::uint32_t a, std::uint32_t& t) override {
    EXPECT_EQ(a, 77u);
    // A refused query leaves t as the caller had it, so a test can tell whether a type was
    // reported without being read.
    if (statutRequete < 0) return statutRequete;
    t = type;
    return 0;
  }
  void fermer(std::uint32_t a) override {
    EXPECT_EQ(a, 77u);
    ++fermes;
  }
  std::int32_t poserClasse(std::int32_t c) override {
    // Logged even when the answer is a refusal, which makes retries visible.
    classes.push_back(c);
    return statutClasse;
  }
};

// Both 32-bit halves of the identifier are non-zero, so losing the high half would give 0x42 and
// fail the comparison in EachReadingOutcome.
DescriptionAdaptateur carte() { return DescriptionAdaptateur{0x10de, 0x2204, 0, 0x0000000700000042ull}; }
DescriptionAdaptateur logicielle() { return DescriptionAdaptateur{0x1414, 0x008c, 2, 0x99ull}; }

// Stands for the call that raises the thread: it counts its uses and answers resultat. The
// function made by f() points back to this object, so the object must outlive it.
struct Fil {
  int appels = 0;
  std::int32_t resultat = 0;
  std::function<std::int32_t()> f() {
    return [this] {
      ++appels;
      return resultat;
    };
  }
};

// The rows follow the reading in order, each stopping one step later than the last. lecture names
// the step that failed, with 0 for a complete reading, and code keeps that step's error. With no
// adapter the error is the reader's own, since hrDescription is 0 in that row.
TEST(LecturePrioriteGpu, EachReadingOutcome) {
  struct Cas {
    const char* nom;
    bool avecAdaptateur;
    std::int32_t hrDescription;
    bool presentes;
    std::int32_t ouverture, requete;
    std::uint8_t lecture;
    std::int32_t code;
    bool fermeAttendu;
  } cas[] = {
      {"sans adaptateur", false, 0, true, 0, 0, 1, static_cast<std::int32_t>(0x80004003u), false},
      {"description illisible", true, kEchecDescription, true, 0, 0, 1, kEchecDescription, false},
      {"fonctions absentes", true, 0, false, 0, 0, 2, kProcedureAbsente, false},
      {"ouverture refusee", true, 0, true, static_cast<std::int32_t>(0xC0000225u), 0, 3,
       static_cast<std::int32_t>(0xC0000225u), false},
      {"requete refusee", true, 0, true, 0, static_cast<std::int32_t>(0xC000000Du), 4,
       static_cast<std::int32_t>(0xC000000Du), true},
      {"lu", true, 0, true, 0, 0, 0, 0, true},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    NoyauFaux n;
    n.presentes = c.presentes;
    n.statutOuverture = c.ouverture;
    n.statutRequete = c.requete;
    n.type = 0x25;
    const DescriptionAdaptateur d = carte();
    const Statut s = priorite_gpu::lire(c.avecAdaptateur ? &d : nullptr, c.hrDescription, n);
    EXPECT_EQ(s.lecture, c.lecture);
    EXPECT_EQ(s.codeLecture, c.code);
    // The type is kept raw on success and stays 0 on any failure, so a stale value cannot pass for
    // a reading.
    EXPECT_EQ(s.typeAdaptateur, c.lecture == 0 ? 0x25u : 0u);
    // The description is copied as soon as it was read.
    const bool decrit = c.avecAdaptateur && c.hrDescription >= 0;
    EXPECT_EQ(s.vendeur, decrit ? 0x10deu : 0u);
    EXPECT_EQ(s.peripherique, decrit ? 0x2204u : 0u);
    // The adapter opened is always closed, and only then.
    EXPECT_EQ(n.fermes, n.ouverts);
    EXPECT_EQ(n.fermes, c.fermeAttendu ? 1 : 0);
    if (c.fermeAttendu) {
      EXPECT_EQ(n.luidOuvert, 0x0000000700000042ull);
    }
  }
}

// Masking with 5 keeps bits 0 and 2, and the result must be exactly 1. So 3 and 0x21 qualify (both
// give 1), while 5 and 0x25 give 5 and 4 gives 4, which are refused.
TEST(LecturePrioriteGpu, HardwareRenderNeedsRenderBitAndNoSoftwareBit) {
  for (std::uint32_t type : {0u, 1u, 3u, 4u, 5u, 0x21u, 0x25u}) {
    Statut s;
    s.lecture = 0;
    s.typeAdaptateur = type;
    EXPECT_EQ(priorite_gpu::renduMateriel(s), (type & 5u) == 1u) << type;
    // The same type no longer counts once the record says it was not read.
    s.lecture = 4;
    EXPECT_FALSE(priorite_gpu::renduMateriel(s));
  }
}

// The class belongs to the process and is asked once, while the priority belongs to a thread and
// is raised at each call. The second Statut must equal the first, although the class was not asked
// again.
TEST(PoserPrioriteGpu, HardwareTwiceSetsHighOnceAndRaisesBothThreads) {
  NoyauFaux n;
  EtatProcessus etat;
  Fil fil;
  const DescriptionAdaptateur d = carte();
  const Statut a = priorite_gpu::poserAvec(&d, 0, n, etat, fil.f());
  EXPECT_EQ(n.classes, std::vector<std::int32_t>{4});
  EXPECT_TRUE(etat.hauteAccordee());
  n.statutClasse = kPrivilege;  // would show if the class were asked again
  const Statut b = priorite_gpu::poserAvec(&d, 0, n, etat, fil.f());
  EXPECT_EQ(n.classes, std::vector<std::int32_t>{4});
  EXPECT_EQ(b.statutClasse, 0);
  EXPECT_EQ(fil.appels, 2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.classeRendue, 0);
}

// A refusal is not remembered as a grant, so the next capture asks again. The thread is raised
// independently: both failures end up side by side in one Statut.
TEST(PoserPrioriteGpu, RefusedHighIsRetriedAndKeptAsStatus) {
  NoyauFaux n;
  EtatProcessus etat;
  Fil fil;
  fil.resultat = static_cast<std::int32_t>(0x80070005u);
  const DescriptionAdaptateur d = carte();
  n.statutClasse = kPrivilege;
  const Statut a = priorite_gpu::poserAvec(&d, 0, n, etat, fil.f());
  EXPECT_EQ(a.statutClasse, kPrivilege);
  EXPECT_EQ(a.statutFil, static_cast<std::int32_t>(0x80070005u));
  EXPECT_FALSE(etat.hauteAccordee());
  n.statutClasse = 0;
  const Statut b = priorite_gpu::poserAvec(&d, 0, n, etat, fil.f());
  EXPECT_EQ(n.classes, (std::vector<std::int32_t>{4, 4}));
  EXPECT_EQ(b.statutClasse, 0);
  EXPECT_TRUE(etat.hauteAccordee());
}

// Class 4 is given back as class 2 when a capture moves to a software adapter. classeRendue tells
// this apart from a capture that never held the class, and statutClasse then holds the result of
// the return.
TEST(PoserPrioriteGpu, SoftwareAfterHardwareGivesTheClassBack) {
  NoyauFaux n;
  EtatProcessus etat;
  Fil fil;
  const DescriptionAdaptateur d = carte();
  const DescriptionAdaptateur l = logicielle();
  priorite_gpu::poserAvec(&d, 0, n, etat, fil.f());
  n.type = 5;  // render + software: the basic render driver
  const Statut s = priorite_gpu::poserAvec(&l, 0, n, etat, fil.f());
  EXPECT_EQ(n.classes, (std::vector<std::int32_t>{4, 2}));
  EXPECT_EQ(s.classeRendue, 1);
  EXPECT_EQ(s.statutClasse, 0);
  EXPECT_EQ(s.statutFil, 0);
  EXPECT_EQ(fil.appels, 1);  // only the hardware capture raised its thread
  EXPECT_FALSE(etat.hauteAccordee());
  EXPECT_EQ(priorite_gpu::ligneJournal(s).rfind("priorite GPU : non posee, classe du processus rendue normale", 0), 0u);

  // Back on hardware, HIGH is asked again.
  n.type = 1;
  priorite_gpu::poserAvec(&d, 0, n, etat, fil.f());
  EXPECT_EQ(n.classes, (std::vector<std::int32_t>{4, 2, 4}));
}

// A null adapter counts as non-hardware and triggers the return. Since the return is refused, the
// state still says HIGH is held, and that is what makes the following call ask for class 2 again.
TEST(PoserPrioriteGpu, FailedReturnToNormalKeepsHighAndTriesAgain) {
  NoyauFaux n;
  EtatProcessus etat;
  Fil fil;
  const DescriptionAdaptateur d = carte();
  priorite_gpu::poserAvec(&d, 0, n, etat, fil.f());
  n.statutClasse = kPrivilege;
  const Statut s = priorite_gpu::poserAvec(nullptr, 0, n, etat, fil.f());
  EXPECT_EQ(s.classeRendue, 1);
  EXPECT_EQ(s.statutClasse, kPrivilege);
  EXPECT_TRUE(etat.hauteAccordee());
  priorite_gpu::poserAvec(nullptr, 0, n, etat, fil.f());
  EXPECT_EQ(n.classes, (std::vector<std::int32_t>{4, 2, 2}));
}

// Variant 0 reads a software type, 1 lacks the adapter functions and 2 has an unreadable
// description. With no class held beforehand, there is nothing to give back and no thread to
// raise.
TEST(PoserPrioriteGpu, NonHardwareFirstTouchesNothing) {
  for (int variante = 0; variante < 3; ++variante) {
    SCOPED_TRACE(variante);
    NoyauFaux n;
    EtatProcessus etat;
    Fil fil;
    const DescriptionAdaptateur l = logicielle();
    n.type = 5;
    if (variante == 1) n.presentes = false;
    const Statut s = variante == 2 ? priorite_gpu::poserAvec(&l, kEchecDescription, n, etat, fil.f())
                                   : priorite_gpu::poserAvec(&l, 0, n, etat, fil.f());
    EXPECT_TRUE(n.classes.empty());
    EXPECT_EQ(fil.appels, 0);
    EXPECT_EQ(s.statutClasse, 0);
    EXPECT_EQ(s.statutFil, 0);
    EXPECT_EQ(s.classeRendue, 0);
  }
}

// A missing entry point is handled like a refusal: the thread is still raised, and the class is
// asked again at the next call.
TEST(PoserPrioriteGpu, MissingClassEntryIsRecordedAndRetried) {
  NoyauFaux n;
  EtatProcessus etat;
  Fil fil;
  n.statutClasse = kProcedureAbsente;
  const DescriptionAdaptateur d = carte();
  const Statut s = priorite_gpu::poserAvec(&d, 0, n, etat, fil.f());
  EXPECT_EQ(s.statutClasse, kProcedureAbsente);
  EXPECT_EQ(fil.appels, 1);
  priorite_gpu::poserAvec(&d, 0, n, etat, fil.f());
  EXPECT_EQ(n.classes.size(), 2u);
}

TEST(PoserPrioriteGpu, ConcurrentCapturesGrantHighOnce) {
  // The thunk table of each thread is its own; the process state is shared.
  EtatProcessus etat;
  // Sized up front so the elements never move while the threads hold references to them. With one
  // fake per thread, the recording vectors need no lock.
  std::vector<NoyauFaux> noyaux(8);
  std::vector<std::thread> fils;
  const DescriptionAdaptateur d = carte();
  for (auto& n : noyaux)
    fils.emplace_back([&] { priorite_gpu::poserAvec(&d, 0, n, etat, [] { return 0; }); });
  for (auto& f : fils) f.join();
  std::size_t total = 0;
  // Read only after every join. Eight threads share etat, so a check and a grant that were not one
  // step could let two of them ask, giving a total above 1.
  for (auto& n : noyaux) total += n.classes.size();
  EXPECT_EQ(total, 1u);
}

// Covers each form of the line: granted, not granted, class given back, and one text per failed
// reading step. Identifiers are padded to four hex digits, so 0x8c appears as 008c, and status
// codes to eight.
TEST(LigneJournalPrioriteGpu, ExactTexts) {
  const std::string tiret = "\xE2\x80\x94";
  struct Cas {
    Statut s;
    std::string attendu;
  };
  Statut materiel;
  materiel.lecture = 0;
  materiel.typeAdaptateur = 0x21;
  materiel.vendeur = 0x10de;
  materiel.peripherique = 0x2204;
  materiel.drapeaux = 0;
  materiel.statutClasse = 0;
  materiel.statutFil = static_cast<std::int32_t>(0x80070005u);
  Statut logiciel;
  logiciel.lecture = 0;
  logiciel.typeAdaptateur = 5;
  logiciel.vendeur = 0x1414;
  logiciel.peripherique = 0x8c;
  logiciel.drapeaux = 2;
  // The records below start as copies, so each differs from its source only in the fields set
  // after it.
  Statut rendu = logiciel;
  rendu.classeRendue = 1;
  rendu.statutClasse = kPrivilege;
  Statut illisible;
  illisible.codeLecture = kEchecDescription;
  Statut absente;
  absente.lecture = 2;
  absente.codeLecture = kProcedureAbsente;
  absente.vendeur = 0xabcd;
  absente.peripherique = 1;
  absente.drapeaux = 0x10;
  Statut ouverture = absente;
  ouverture.lecture = 3;
  ouverture.codeLecture = static_cast<std::int32_t>(0xC0000225u);
  Statut requete = absente;
  requete.lecture = 4;
  requete.codeLecture = static_cast<std::int32_t>(0xC000000Du);
  Statut inconnue = absente;
  // A lecture outside the known values leaves the reason empty, yet the adapter part is still
  // printed after its comma.
  inconnue.lecture = 9;

  const Cas cas[] = {
      {materiel, "priorite GPU : processus haute (0x00000000), fil 7 (0x80070005) " + tiret +
                     " type 0x00000021 (rendu 1, logiciel 0), adaptateur 10de:2204, drapeaux 0x0"},
      {logiciel, "priorite GPU : non posee " + tiret +
                     " type 0x00000005 (rendu 1, logiciel 1), adaptateur 1414:008c, drapeaux 0x2"},
      {rendu, "priorite GPU : non posee, classe du processus rendue normale (0xC0000061) " + tiret +
                  " type 0x00000005 (rendu 1, logiciel 1), adaptateur 1414:008c, drapeaux 0x2"},
      {illisible, "priorite GPU : non posee " + tiret + " description illisible (0x887A0005)"},
      {absente, "priorite GPU : non posee " + tiret + " type illisible (fonction absente), adaptateur abcd:0001, drapeaux 0x10"},
      {ouverture, "priorite GPU : non posee " + tiret +
                      " type illisible (ouverture 0xC0000225), adaptateur abcd:0001, drapeaux 0x10"},
      {requete, "priorite GPU : non posee " + tiret +
                    " type illisible (requete 0xC000000D), adaptateur abcd:0001, drapeaux 0x10"},
      {inconnue, "priorite GPU : non posee " + tiret + " , adaptateur abcd:0001, drapeaux 0x10"},
  };
  for (const Cas& c : cas) EXPECT_EQ(priorite_gpu::ligneJournal(c.s), c.attendu);
}

// A default Statut must not read as a success: lecture starts on the description failure, with a
// zero code.
TEST(LigneJournalPrioriteGpu, NewRecordReadsAsUnreadableDescription) {
  EXPECT_EQ(priorite_gpu::ligneJournal(Statut{}),
            "priorite GPU : non posee \xE2\x80\x94 description illisible (0x00000000)");
}

}  // namespace
