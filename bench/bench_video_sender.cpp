// The video sender on loopback: pacing accuracy and the emission thread's
// CPU (timer and spin paths), repair through a seeded lossy link, and the
// cost of sealing one fragment against raw ChaCha20-Poly1305. Figures are
// reported as counters; nothing is asserted.
//
//   build/linux-release/bench/bench_video_sender --benchmark_filter=...
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lien_perte.h"
#include "recepteur_video.h"
#include "session/etaleur.h"
#include "session/video_sender.h"

// Allocations of the whole program, to see that steady sending allocates
// nothing per datagram.
// Not inlined, so the compiler never pairs a new-expression with the free()
// inside (a false "mismatched allocation" warning).
static std::atomic<std::uint64_t> g_allocations{0};
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace cpt = session::compteur;


// CPU time (µs) of each thread of the process.
std::map<int, double> tempsFils() {
  std::map<int, double> r;
  const long hz = sysconf(_SC_CLK_TCK);
  DIR* d = opendir("/proc/self/task");
  if (!d) return r;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const auto p = s.rfind(')');
    if (p == std::string::npos) continue;
    std::istringstream in(s.substr(p + 2));
    std::string champ;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> champ; ++i) {
      if (i == 14) utime = std::stoull(champ);
      if (i == 15) stime = std::stoull(champ);
    }
    r[std::atoi(e->d_name)] = static_cast<double>(utime + stime) * 1e6 / static_cast<double>(hz);
  }
  closedir(d);
  return r;
}

double centile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void attendreJusqua(std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }

// 20 Mbit/s at 60 images/s: each image is one interval's share of the
// bitrate; lateness of each datagram against origin + bytes x 10^6 / R.
void BM_Etalement(benchmark::State& state) {
  // 1: timer path, 0: spin path, 2: no pacing to speak of (a rate 100 times
  // higher), for the cost of sealing and sending alone.
  const bool minuterie = state.range(0) != 0;
  const int images = 180;
  const std::int32_t kbps = state.range(0) == 2 ? 2'000'000 : 20000, ips = 60;
  const std::size_t taille = 20'000'000 / 8 / ips;
  const auto cles = test::clesDeTest(3);
  for (auto _ : state) {
    test::RecepteurVideo r(cles);
    const auto avant = tempsFils();
    VideoSender::Reglages reglages;
    reglages.minuteriesFines = minuterie;
    VideoSender e(reglages);
    e.init(9, "127.0.0.1", r.adresse().port);
    e.arm(cles.envoiPc, cles.receptionPc, cles.idPc, cles.idTelephone, cles.routage);
    e.definirConsigne(kbps, ips);
    const auto fils = tempsFils();
    const auto img = test::octetsDeTest(taille, 1);
    auto t = std::chrono::steady_clock::now();
    const auto debut = t;
    for (int k = 0; k < images; ++k) {
      e.deposerImage(img.data(), img.size(), false, false, 0, false);
      t += std::chrono::microseconds(1000000 / ips);
      attendreJusqua(t);
    }
    const double mur = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - debut).count();
    const auto apres = tempsFils();
    double cpuEmission = 0;
    for (const auto& [tid, us] : apres)
      if (!avant.count(tid) && fils.count(tid)) cpuEmission = std::max(cpuEmission, us - fils.at(tid));
    e.close();
    r.attendre(500, [&](test::RecepteurVideo& x) { return x.journal().size() >= images * 35u; });
    std::lock_guard<std::mutex> l(r.verrou());
    const std::int64_t fil = paquet_video::octetsFil(taille);
    const std::int64_t debit = session::debitEmission(fil, kbps, ips, 0, false);
    std::vector<double> retards;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::int64_t>> parImage;  // t0, cumul
    for (const auto& tr : r.journal()) {
      auto [it, neuf] = parImage.try_emplace(tr.entete.image, tr.entete.heure, 0);
      it->second.second += static_cast<std::int64_t>(tr.datagramme);
      const double t0 = it->second.first;
      const double origine = t0 - 5096e6 / static_cast<double>(debit);
      const double du = std::max(t0, origine + static_cast<double>(it->second.second) * 1e6 / static_cast<double>(debit));
      const double envoi = static_cast<double>(static_cast<std::uint32_t>(tr.entete.heure - it->second.first)) + t0;
      retards.push_back(std::max(0.0, envoi - du));
    }
    state.counters["datagrams"] = static_cast<double>(retards.size());
    state.counters["late_p50_us"] = centile(retards, 0.50);
    state.counters["late_p99_us"] = centile(retards, 0.99);
    state.counters["late_max_us"] = retards.empty() ? 0 : *std::max_element(retards.begin(), retards.end());
    state.counters["emission_cpu_pct"] = 100.0 * cpuEmission / mur;
    state.counters["cpu_us_per_datagram"] = cpuEmission / static_cast<double>(std::max<std::size_t>(1, retards.size()));
  }
}
BENCHMARK(BM_Etalement)->Arg(1)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Repair through the lossy link: 40 ms round trip, the phone asking again
// for what is missing; share of images complete within 200 ms of their
// first fragment, and resent bytes over lost bytes.
void BM_Reparation(benchmark::State& state) {
  const double perte = static_cast<double>(state.range(0)) / 100.0;
  const bool gilbert = state.range(0) < 0;
  const int copies = static_cast<int>(state.range(1));
  const int images = 240;
  const std::int32_t kbps = 10000, ips = 60;
  const std::size_t taille = 10'000'000 / 8 / ips;
  const auto cles = test::clesDeTest(4);
  for (auto _ : state) {
    test::RecepteurVideo r(cles);
    test::ReglagesLien reglages;
    reglages.graine = 2026;
    reglages.delaiUs = 20000;
    if (gilbert) {
      reglages.gilbert = true;
      reglages.bonVersMauvais = 0.02;
      reglages.mauvaisVersBon = 0.3;
      reglages.perteBon = 0.01;
      reglages.perteMauvais = 0.5;
    } else {
      reglages.perte = perte;
    }
    VideoSender e;  // outlives the link, which hands it the requests
    test::LienPerte lien(reglages, r.adresse());
    r.redemanderSeul(
        [&](const contract::NackTranches& n) { lien.retour([&e, n] { e.demanderReemission(n); }); },
        20000, 50000);
    e.init(11, "127.0.0.1", lien.entree().port);
    e.arm(cles.envoiPc, cles.receptionPc, cles.idPc, cles.idTelephone, cles.routage);
    e.definirConsigne(kbps, ips);
    e.definirAllerRetour(40);
    e.definirExemplaires(copies);
    const auto img = test::octetsDeTest(taille, 2);
    auto t = std::chrono::steady_clock::now();
    const auto fin = t + std::chrono::microseconds(1000000LL * images / ips + 400000);
    int deposees = 0;
    while (std::chrono::steady_clock::now() < fin) {
      const auto maintenant = std::chrono::steady_clock::now();
      if (deposees < images && maintenant >= t) {
        e.deposerImage(img.data(), img.size(), false, deposees == 0, 0, false);
        ++deposees;
        t += std::chrono::microseconds(1000000 / ips);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    r.redemanderSeul(nullptr, 0, 0);
    const auto c = e.compteursVideo();
    e.close();
    std::lock_guard<std::mutex> l(r.verrou());
    int aTemps = 0;
    for (const auto& [n, im] : r.images())
      if (im.complete() && im.completeUs - im.premiereUs <= 200000) ++aTemps;
    state.counters["images"] = images;
    state.counters["complete_pct"] = 100.0 * aTemps / images;
    state.counters["lost_pct"] = 100.0 * static_cast<double>(lien.perdus()) / static_cast<double>(std::max<std::uint64_t>(1, lien.recus()));
    state.counters["repair_over_lost"] = static_cast<double>(c[cpt::kOctetsRenvoyes]) /
                                         static_cast<double>(std::max<std::uint64_t>(1, lien.octetsPerdus()));
    state.counters["probes"] = static_cast<double>(c[cpt::kSondes]);
    state.counters["too_late"] = static_cast<double>(c[cpt::kHorsDelai] + c[cpt::kDemandeTardive]);
  }
}
BENCHMARK(BM_Reparation)
    ->ArgsProduct({{0, 1, 5, 10, 20, -1}, {1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One 1200-byte fragment sealed by the sender's channel (header + payload,
// routing tag) against raw ChaCha20-Poly1305 of the same plaintext.
void BM_ScellerTranche(benchmark::State& state) {
  const auto cles = test::clesDeTest(5);
  secure::Channel canal;
  canal.arm(cles.envoiPc, cles.receptionPc, cles.idPc, cles.idTelephone, cles.routage);
  std::vector<std::uint8_t> tampon(paquet_video::kDatagrammeMax);
  const std::uint64_t avant = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(canal.seal(tampon.data(), tampon.size(), 1225, 2,
                                        state.range(0) ? secure::kDirect : secure::kViaRelais));
  }
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - avant);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1225);
}
BENCHMARK(BM_ScellerTranche)->Arg(0)->Arg(1);  // 0 relay route (routing tag), 1 direct

void BM_ChaChaPolyBrut(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium");
  std::uint8_t cle[32] = {1};
  std::uint8_t nonce[12] = {2};
  std::uint8_t ad[17] = {3};
  std::vector<std::uint8_t> tampon(1225 + 16);
  for (auto _ : state) {
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(tampon.data(), &n, tampon.data(), 1225, ad, 17,
                                              nullptr, nonce, cle);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1225);
}
BENCHMARK(BM_ChaChaPolyBrut);

// Steady sending: allocations per datagram once the buffers have grown. The
// datagrams go to a socket nobody reads, so only the sender is counted.
void BM_AllocationsEnRegime(benchmark::State& state) {
  const auto cles = test::clesDeTest(6);
  port::DemarrageReseau reseau;
  const port::PriseUdp puits = port::udpOuvrir();
  port::udpLier(puits, {port::kBoucleLocale, 0});
  VideoSender e;
  e.init(12, "127.0.0.1", port::udpAdresseLocale(puits)->port);
  e.arm(cles.envoiPc, cles.receptionPc, cles.idPc, cles.idTelephone, cles.routage);
  e.definirConsigne(200000, 240);
  const auto img = test::octetsDeTest(30000, 3);
  for (int k = 0; k < 10; ++k) e.deposerImage(img.data(), img.size(), false, true, 0, false);
  std::uint64_t allocations = 0, datagrammes = 0;
  for (auto _ : state) {
    const auto c0 = e.compteursVideo()[cpt::kDatagrammes];
    const std::uint64_t a0 = g_allocations.load();
    const std::uint32_t n = e.deposerImage(img.data(), img.size(), false, true, 0, false);  // waits for its burst
    e.demanderReemission({n, 0, 0x3});
    allocations += g_allocations.load() - a0;
    datagrammes += e.compteursVideo()[cpt::kDatagrammes] - c0;
  }
  e.close();
  port::udpFermer(puits);
  state.counters["allocs_per_datagram"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<std::uint64_t>(1, datagrammes));
  state.counters["allocs"] = static_cast<double>(allocations);
}
BENCHMARK(BM_AllocationsEnRegime)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
