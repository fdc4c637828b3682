// Descriptors, accounts and owners through the real security calls.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/dossier_donnees.h"
#include "agent/securite_noyau.h"
#include "support.h"

namespace {

std::wstring texteDuDescripteur(void* sd, SECURITY_INFORMATION quoi) {
  LPWSTR texte = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, quoi, &texte,
                                                            nullptr))
    return L"(echec)";
  std::wstring copie(texte);
  LocalFree(texte);
  return copie;
}

std::wstring large(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring nomUnique(const char* base) {
  return large(std::string("Global\\OrvaneTest-") + base + "-" +
               std::to_string(GetCurrentProcessId()));
}

TEST(SecuriteNoyauWindows, DescriptorRoundTrip) {
  const auto compte = agent::compteDuProcessus();
  ASSERT_TRUE(compte.has_value());
  EXPECT_EQ(compte->rfind("S-1-", 0), 0u) << *compte;

  // An account without a well-known alias comes back exactly as written.
  void* sd = agent::descripteurDeMonObjet(*compte);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(texteDuDescripteur(sd, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION),
            large(appelant_local::sddlDeMonObjet(*compte)));
  LocalFree(sd);

  // LocalSystem is written back under its alias, with nothing else granted.
  sd = agent::descripteurDeMonObjet("S-1-5-18");
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(texteDuDescripteur(sd, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                       DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION),
            L"O:SYD:P(A;;GA;;;SY)");
  LocalFree(sd);
}

TEST(SecuriteNoyauWindows, DataFolderDescriptorRoundTrip) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      large(agent::kSddlDossierDonnees).c_str(), SDDL_REVISION_1, &sd, nullptr));
  const std::wstring texte =
      texteDuDescripteur(sd, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  LocalFree(sd);
  // Owner SYSTEM; nothing inherited from %ProgramData%; SYSTEM and
  // Administrators all access, Users read and execute (0x1200a9), for the
  // folder and everything created in it.
  const bool lisible = texte == L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)" ||
                       texte == L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
  EXPECT_TRUE(lisible) << std::string(texte.begin(), texte.end());
}

TEST(SecuriteNoyauWindows, OwnerOfKernelObjects) {
  const auto compte = agent::compteDuProcessus();
  ASSERT_TRUE(compte.has_value());

  // Made with our own descriptor: we are its owner.
  void* sd = agent::descripteurDeMonObjet(*compte);
  ASSERT_NE(sd, nullptr);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE mien = CreateMutexW(&sa, FALSE, nomUnique("mien").c_str());
  LocalFree(sd);
  ASSERT_NE(mien, nullptr);
  EXPECT_TRUE(agent::memeCompte(agent::proprietaireDuNoyau(mien), *compte));

  // Found again by name, the owner is read from the existing object.
  HANDLE retrouve = CreateMutexW(nullptr, FALSE, nomUnique("mien").c_str());
  ASSERT_NE(retrouve, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(agent::memeCompte(agent::proprietaireDuNoyau(retrouve), *compte));
  CloseHandle(retrouve);
  CloseHandle(mien);

  // An event that belongs to LocalSystem is foreign to us. Windows refuses
  // to let another account name SYSTEM as owner; where it is allowed, the
  // owner must read back as SYSTEM.
  sd = agent::descripteurDeMonObjet("S-1-5-18");
  ASSERT_NE(sd, nullptr);
  SECURITY_ATTRIBUTES saSysteme{sizeof saSysteme, sd, FALSE};
  HANDLE systeme = CreateEventW(&saSysteme, TRUE, FALSE, nomUnique("systeme").c_str());
  LocalFree(sd);
  if (systeme) {
    const auto proprietaire = agent::proprietaireDuNoyau(systeme);
    EXPECT_TRUE(agent::memeCompte(proprietaire, "S-1-5-18"));
    EXPECT_FALSE(agent::memeCompte(proprietaire, *compte));
    CloseHandle(systeme);
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_OWNER));
  }

  EXPECT_FALSE(agent::proprietaireDuNoyau(nullptr).has_value());
}

TEST(SecuriteNoyauWindows, OwnerOfTheDataFolder) {
  const auto compte = agent::compteDuProcessus();
  ASSERT_TRUE(compte.has_value());
  test::DossierTemporaire racine;

  // Made with default security by this (non-SYSTEM) account, as a user would
  // plant it: a LocalSystem process refuses it, this account's agent keeps it.
  const auto plante = racine / "Orvane-plante";
  ASSERT_TRUE(CreateDirectoryW(plante.c_str(), nullptr));
  const agent::EtatDossier etat = agent::examinerDossier(plante);
  EXPECT_TRUE(etat.existe && etat.dossier && !etat.lien);
  EXPECT_TRUE(agent::memeCompte(etat.proprietaire, *compte));
  EXPECT_EQ(agent::jugerDossier(std::string("S-1-5-18"), etat), agent::Jugement::etranger);
  EXPECT_EQ(agent::jugerDossier(compte, etat), agent::Jugement::accepte);

  // Made with the explicit descriptor. Only LocalSystem may name SYSTEM as
  // owner on Windows; a system that lets us, or that keeps no owner of its
  // own on files, still yields a readable owner.
  const auto protege = racine / "Orvane-protege";
  if (agent::creerDossierProtege(protege)) {
    const agent::EtatDossier p = agent::examinerDossier(protege);
    EXPECT_TRUE(p.existe && p.dossier && !p.lien);
    ASSERT_TRUE(p.proprietaire.has_value());
    EXPECT_TRUE(agent::memeCompte(p.proprietaire, "S-1-5-18") ||
                agent::memeCompte(p.proprietaire, *compte))
        << *p.proprietaire;
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_OWNER));
  }

  const agent::EtatDossier absent = agent::examinerDossier(racine / "absent");
  EXPECT_FALSE(absent.existe);
  EXPECT_EQ(agent::jugerDossier(std::string("S-1-5-18"), absent), agent::Jugement::absent);

  // A file where the folder should be.
  test::ecrireFichier(racine / "fichier", "x");
  const agent::EtatDossier fichier = agent::examinerDossier(racine / "fichier");
  EXPECT_TRUE(fichier.existe);
  EXPECT_FALSE(fichier.dossier);
}

}  // namespace
