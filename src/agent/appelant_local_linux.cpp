// Linux stand-in of the caller check over /proc (see appelant_local.h).
#include "agent/appelant_local.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "agent/relay_config.h"
#include "port/hex.h"

namespace appelant_local {

namespace {

// Clock ticks since boot, rounded up so that a process started this very tick
// is never younger than a row stamped now.
std::int64_t ticksMaintenant() {
  timespec t{};
  if (clock_gettime(CLOCK_BOOTTIME, &t) != 0) return 0;
  const long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return 0;
  const __int128 ns = static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec;
  return static_cast<std::int64_t>((ns * hz + 999999999) / 1000000000);
}

std::optional<std::string> lire(const std::string& chemin, std::size_t max) {
  std::ifstream f(chemin, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s(max, '\0');
  f.read(s.data(), static_cast<std::streamsize>(max));
  s.resize(static_cast<std::size_t>(f.gcount()));
  return s;
}

bool hex(std::string_view t, std::uint64_t& v) {
  if (t.empty() || t.size() > 16) return false;
  v = 0;
  for (char c : t) {
    const int d = port::valeurHex(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return true;
}

bool decimal(std::string_view t, std::uint64_t& v) {
  if (t.empty() || t.size() > 19) return false;
  v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// "0100007F:1F90": the address as the kernel stores it (network order read
// as a native integer) and the port in host order.
bool adresse(std::string_view t, std::uint32_t& a, std::uint16_t& p) {
  const auto deux = t.find(':');
  if (deux == std::string_view::npos || deux != 8) return false;
  std::uint64_t brute, port;
  if (!hex(t.substr(0, 8), brute) || !hex(t.substr(9), port) || port > 0xFFFF) return false;
  const std::uint32_t b = static_cast<std::uint32_t>(brute);
  // The kernel prints the in-memory bytes as a little-endian integer.
  a = ((b & 0xFF) << 24) | ((b & 0xFF00) << 8) | ((b >> 8) & 0xFF00) | (b >> 24);
  p = static_cast<std::uint16_t>(port);
  return true;
}

// Socket inode -> owning process; 0 when several processes hold it, since
// then no single owner can be named.
std::map<std::uint64_t, std::uint32_t> proprietairesDesSockets() {
  std::map<std::uint64_t, std::uint32_t> r;
  DIR* proc = opendir("/proc");
  if (!proc) return r;
  while (dirent* e = readdir(proc)) {
    std::uint64_t pid;
    if (!decimal(e->d_name, pid) || pid == 0 || pid > 0xFFFFFFFFu) continue;
    const std::string dossier = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(dossier.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char cible[64];
      const std::string lien = dossier + "/" + f->d_name;
      const ssize_t n = readlink(lien.c_str(), cible, sizeof cible - 1);
      if (n <= 0) continue;
      const std::string_view c(cible, static_cast<std::size_t>(n));
      if (c.size() < 10 || c.substr(0, 8) != "socket:[" || c.back() != ']') continue;
      std::uint64_t inode;
      if (!decimal(c.substr(8, c.size() - 9), inode)) continue;
      const auto p = static_cast<std::uint32_t>(pid);
      auto [it, neuf] = r.emplace(inode, p);
      if (!neuf && it->second != p) it->second = 0;
    }
    closedir(fds);
  }
  closedir(proc);
  return r;
}

std::optional<std::int64_t> debutDuProcessus(std::uint32_t pid) {
  const auto stat = lire("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  const auto fin = stat->rfind(')');
  if (fin == std::string::npos) return std::nullopt;
  std::istringstream champs(stat->substr(fin + 1));
  std::string champ;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(champs >> champ)) return std::nullopt;
  std::uint64_t v;
  if (!decimal(champ, v)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<std::uint32_t> sessionDe(const std::string& pid) {
  const auto t = lire("/proc/" + pid + "/sessionid", 32);
  if (!t) return std::nullopt;
  std::string s = *t;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  std::uint64_t v;
  if (!decimal(s, v) || v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::vector<Ligne> lignesDesConnexions() {
  std::vector<Ligne> lignes;
  // Few, large reads: the kernel restarts its walk of the table at each
  // read, which is where a changing table repeats or skips rows.
  const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lignes;
  std::string texte;
  constexpr std::size_t kBloc = 1 << 20;
  constexpr std::size_t kMax = 64u << 20;
  for (;;) {
    const std::size_t avant = texte.size();
    texte.resize(avant + kBloc);
    const ssize_t n = ::read(fd, texte.data() + avant, kBloc);
    if (n <= 0) {
      texte.resize(avant);
      break;
    }
    texte.resize(avant + static_cast<std::size_t>(n));
    if (texte.size() >= kMax) break;
  }
  ::close(fd);
  std::istringstream f(texte);
  const auto proprietaires = proprietairesDesSockets();
  const std::int64_t maintenant = ticksMaintenant();
  std::string ligne;
  std::getline(f, ligne);  // header
  while (std::getline(f, ligne)) {
    std::istringstream champs(ligne);
    std::string sl, local, distant, etat, files, minuterie, reprises, uid, delai, inode;
    if (!(champs >> sl >> local >> distant >> etat >> files >> minuterie >> reprises >> uid >>
          delai >> inode))
      continue;
    Ligne l;
    std::uint64_t st, ino;
    if (!adresse(local, l.adresseLocale, l.portLocal) ||
        !adresse(distant, l.adresseDistante, l.portDistant) || !hex(etat, st) ||
        !decimal(inode, ino))
      continue;
    l.etablie = st == 1;  // TCP_ESTABLISHED
    const auto p = proprietaires.find(ino);
    if (ino != 0 && p != proprietaires.end()) {
      l.processus = p->second;
      l.horodatage = maintenant;
    }
    lignes.push_back(l);
  }
  return lignes;
}

Identite identiteDeLaLigne(const Ligne* ligne) {
  if (!ligne || ligne->processus == 0) return {};
  const auto debut = debutDuProcessus(ligne->processus);
  // Boot-time processes start at tick 0, which would read as "unknown".
  if (!debut || !ligneDeConfiance(ligne->horodatage, std::max<std::int64_t>(*debut, 1))) return {};
  const std::string pid = std::to_string(ligne->processus);
  const auto status = lire("/proc/" + pid + "/status", 16384);
  if (!status) return {};
  const auto u = status->find("\nUid:");
  if (u == std::string::npos) return {};
  std::istringstream champs(status->substr(u + 5, 128));
  std::string reel, effectif;
  std::uint64_t uid;
  if (!(champs >> reel >> effectif) || !decimal(effectif, uid)) return {};
  Identite id;
  id.sid = "S-1-22-1-" + std::to_string(uid);
  const auto session = sessionDe(pid);
  if (!session) return id;  // the account alone: not readable
  // The process may have ended and its id been taken since the stamp.
  const auto encore = debutDuProcessus(ligne->processus);
  if (!encore || *encore != *debut) return {};
  id.session = *session;
  id.lisible = true;
  id.integrite = kIntegriteMoyenne;
  return id;
}

std::optional<std::string> compteDuServiceInscrit() {
  std::string valeur;
  if (const char* e = std::getenv("ORVANE_COMPTE_DU_SERVICE")) {
    valeur.assign(e);
    if (valeur.size() > 255) valeur.resize(255);
  } else {
    const auto t = lire(agent::detail::cheminVoisin("compte-du-service").string(), 255);
    if (!t) return std::nullopt;
    valeur = *t;
    while (!valeur.empty() && (valeur.back() == '\n' || valeur.back() == '\r')) valeur.pop_back();
  }
  return texteDuCompte(valeur.data(), valeur.size());
}

std::optional<std::uint32_t> sessionDuProcessus() { return sessionDe("self"); }

}  // namespace appelant_local
