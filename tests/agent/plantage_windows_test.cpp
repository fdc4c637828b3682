// Real faults in child processes of this binary: the line must reach the log
// and its first offset must fall inside the function that faulted.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/journal_agent.h"
#include "agent/plantage.h"
#include "support.h"

namespace {

// No dialog and no debugger for the children's faults. Wine starts winedbg
// for an unhandled fault whatever the error mode says, so the children also
// put, before the net, a filter that ends the process with the fault's code:
// the net chains to it as it would to the system's handling.
LONG WINAPI finirAvecLeCode(EXCEPTION_POINTERS* p) {
  TerminateProcess(GetCurrentProcess(), p->ExceptionRecord->ExceptionCode);
  return EXCEPTION_CONTINUE_SEARCH;
}
void sansBoiteDeDialogue() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(finirAvecLeCode);
}

// Read from a volatile so that the compiler cannot see the null and drop or
// replace the store.
volatile std::uintptr_t gAdresseNulle = 0;
__attribute__((noinline)) void ecrirePointeurNul() {
  *reinterpret_cast<volatile int*>(gAdresseNulle) = 7;
}

// The [start, end) offsets of the function containing an address, from the
// image's own unwind table.
std::pair<std::uint64_t, std::uint64_t> etendueDeFonction(const void* adresse) {
  DWORD64 base = 0;
  PRUNTIME_FUNCTION f =
      RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(adresse), &base, nullptr);
  if (f == nullptr) return {0, 0};
  return {f->BeginAddress, f->EndAddress};
}

std::string nomDuProgramme() {
  wchar_t chemin[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, chemin, MAX_PATH);
  std::string nom;
  for (DWORD i = 0; i < n; ++i) {
    if (chemin[i] == L'\\' || chemin[i] == L'/' || chemin[i] == L':') nom.clear();
    else nom += static_cast<char>(chemin[i]);
  }
  return nom;
}

void ecrireTexte(const std::string& chemin, const std::string& texte) {
  test::ecrireFichier(chemin, texte);
}

ORVANE_ENFANT(acces_nul) {
  sansBoiteDeDialogue();
  plantage::poserFilet("9.8.7-essai");
  ecrirePointeurNul();
  return 0;
}

ORVANE_ENFANT(fil_qui_jette) {
  sansBoiteDeDialogue();
  plantage::poserFilet("9.8.7-essai");
  // Where the terminate handler lives, for the parent to check the first frame.
  const auto [debut, fin] = etendueDeFonction(reinterpret_cast<const void*>(std::get_terminate()));
  ecrireTexte(args.at(0), std::to_string(debut) + " " + std::to_string(fin));
  std::thread t([] { throw std::runtime_error("sortie du fil"); });
  t.join();
  return 0;
}

ORVANE_ENFANT(fautes_simultanees) {
  sansBoiteDeDialogue();
  plantage::poserFilet("9.8.7-essai");
  HANDLE depart = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> fils;
  for (int i = 0; i < 8; ++i)
    fils.emplace_back([depart] {
      WaitForSingleObject(depart, INFINITE);
      ecrirePointeurNul();
    });
  SetEvent(depart);
  for (auto& f : fils) f.join();
  return 0;
}

ORVANE_ENFANT(fins_simultanees) {
  sansBoiteDeDialogue();
  plantage::poserFilet("9.8.7-essai");
  HANDLE depart = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> fils;
  for (int i = 0; i < 8; ++i)
    fils.emplace_back([depart] {
      WaitForSingleObject(depart, INFINITE);
      throw std::runtime_error("ensemble");
    });
  SetEvent(depart);
  for (auto& f : fils) f.join();
  return 0;
}

int gAppelsDuPrecedent = 0;
LONG WINAPI filtrePrecedent(EXCEPTION_POINTERS*) {
  ++gAppelsDuPrecedent;
  return EXCEPTION_EXECUTE_HANDLER;
}

// The net chains to the filter that was there before it, records only the
// first fault, and a later terminate adds nothing.
ORVANE_ENFANT(chaine_et_une_seule_fois) {
  sansBoiteDeDialogue();
  SetUnhandledExceptionFilter(filtrePrecedent);
  plantage::poserFilet("9.8.7-essai");
  plantage::poserFilet("autre");  // must not chain the net to itself
  LPTOP_LEVEL_EXCEPTION_FILTER filet = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(filet);

  static CONTEXT contexte;
  RtlCaptureContext(&contexte);
  EXCEPTION_RECORD enregistrement{};
  enregistrement.ExceptionCode = 0x42;
  EXCEPTION_POINTERS pointeurs{&enregistrement, &contexte};
  const LONG premier = filet(&pointeurs);
  enregistrement.ExceptionCode = 0x43;
  const LONG second = filet(&pointeurs);
  EXCEPTION_POINTERS vides{nullptr, nullptr};
  const LONG vide = filet(&vides);
  ecrireTexte(args.at(0), std::to_string(premier) + " " + std::to_string(second) + " " +
                              std::to_string(vide) + " " + std::to_string(gAppelsDuPrecedent));
  std::terminate();
}

class FiletWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove(cheminJournalAgent(), ec);
  }
  static std::vector<std::string> lignesDePlantage() {
    const std::string contenu = test::lireFichier(cheminJournalAgent());
    std::vector<std::string> lignes;
    std::size_t debut = 0;
    for (std::size_t fin; (fin = contenu.find("\r\n", debut)) != std::string::npos; debut = fin + 2) {
      const std::string l = contenu.substr(debut, fin - debut);
      if (l.find("plantage natif: ") != std::string::npos) lignes.push_back(l);
    }
    return lignes;
  }
  // The offsets printed for this program's own frames, in order.
  static std::vector<std::uint64_t> decalagesDuProgramme(const std::string& ligne) {
    std::vector<std::uint64_t> r;
    const std::string cle = nomDuProgramme() + "+0x";
    for (std::size_t i = 0; (i = ligne.find(cle, i)) != std::string::npos; i += cle.size())
      r.push_back(std::strtoull(ligne.c_str() + i + cle.size(), nullptr, 16));
    return r;
  }
};

TEST_F(FiletWindows, AccessViolationIsRecordedWhereItHappened) {
  test::Enfant enfant("acces_nul", {});
  ASSERT_TRUE(enfant.lance());
  EXPECT_EQ(static_cast<DWORD>(enfant.attendre()), 0xC0000005u);
  const auto lignes = lignesDePlantage();
  ASSERT_EQ(lignes.size(), 1u);
  const std::string& l = lignes[0];
  EXPECT_EQ(l.find("plantage natif: version 9.8.7-essai, exception 0xC0000005, pile: " +
                   nomDuProgramme() + "+0x"),
            20u)
      << l.substr(0, 300);
  const auto decalages = decalagesDuProgramme(l);
  ASSERT_FALSE(decalages.empty());
  const auto [debut, fin] = etendueDeFonction(reinterpret_cast<const void*>(&ecrirePointeurNul));
  ASSERT_LT(debut, fin);
  EXPECT_GE(decalages[0], debut);
  EXPECT_LT(decalages[0], fin);
  // The walk goes on past the faulting function into its callers.
  EXPECT_GE(decalages.size(), 2u) << l.substr(0, 300);
  std::printf("ligne de plantage: %s\n", l.c_str());
}

TEST_F(FiletWindows, ExceptionLeavingAThreadIsAForcedEnd) {
  test::DossierTemporaire dossier;
  const std::string sortie = (dossier / "terminaison.txt").string();
  test::Enfant enfant("fil_qui_jette", {sortie});
  ASSERT_TRUE(enfant.lance());
  EXPECT_NE(enfant.attendre(), 0);
  unsigned long long debut = 0, fin = 0;
  ASSERT_EQ(std::sscanf(test::lireFichier(sortie).c_str(), "%llu %llu", &debut, &fin), 2);
  const auto lignes = lignesDePlantage();
  ASSERT_EQ(lignes.size(), 1u);
  const std::string& l = lignes[0];
  EXPECT_EQ(l.find("plantage natif: version 9.8.7-essai, fin imposee (std::terminate), pile: " +
                   nomDuProgramme() + "+0x"),
            20u)
      << l.substr(0, 300);
  const auto decalages = decalagesDuProgramme(l);
  ASSERT_GE(decalages.size(), 2u) << l.substr(0, 300);
  EXPECT_GE(decalages[0], debut);
  EXPECT_LT(decalages[0], fin);
  std::printf("ligne de plantage: %s\n", l.c_str());
}

TEST_F(FiletWindows, SimultaneousFaultsGiveOneLine) {
  test::Enfant enfant("fautes_simultanees", {});
  ASSERT_TRUE(enfant.lance());
  EXPECT_EQ(static_cast<DWORD>(enfant.attendre()), 0xC0000005u);
  const auto lignes = lignesDePlantage();
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_NE(lignes[0].find(", exception 0xC0000005, pile: "), std::string::npos);
}

TEST_F(FiletWindows, SimultaneousForcedEndsGiveOneWholeLine) {
  test::Enfant enfant("fins_simultanees", {});
  ASSERT_TRUE(enfant.lance());
  EXPECT_NE(enfant.attendre(), 0);
  const auto lignes = lignesDePlantage();
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_NE(lignes[0].find(", fin imposee (std::terminate), pile: " + nomDuProgramme() + "+0x"),
            std::string::npos)
      << lignes[0].substr(0, 300);
  EXPECT_GE(decalagesDuProgramme(lignes[0]).size(), 2u) << lignes[0].substr(0, 300);
}

TEST_F(FiletWindows, ChainsToThePreviousFilterAndRecordsOnce) {
  test::DossierTemporaire dossier;
  const std::string sortie = (dossier / "chaine.txt").string();
  test::Enfant enfant("chaine_et_une_seule_fois", {sortie});
  ASSERT_TRUE(enfant.lance());
  EXPECT_NE(enfant.attendre(), 0);
  // Each call answers what the earlier filter answered; it ran every time.
  EXPECT_EQ(test::lireFichier(sortie), "1 1 1 3");
  const auto lignes = lignesDePlantage();
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_NE(lignes[0].find("version 9.8.7-essai, exception 0x00000042, pile: "), std::string::npos)
      << lignes[0].substr(0, 300);
}

}  // namespace
