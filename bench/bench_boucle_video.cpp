// The whole video path of one session on loopback (synthetic desktop,
// composed on a thread of its own -> capture stand-in, which hands frames
// over as the duplication does -> video loop -> CPU NV12 + OpenH264 -> sender -> link
// without loss -> a receiver that opens and reassembles the images, and
// reports to the session as a phone does, so that the rate control runs as
// it would): capture-to-arrival latency with its split once the rate has
// settled, the process's resident memory over a minute at 1080p and the
// video thread's CPU outside the encoder; what the stand-in desktop costs
// (its thread's CPU, its textures) is shown apart. Figures are counters;
// nothing is asserted.
//
//   build/linux-release/bench/bench_boucle_video --benchmark_filter=Latence
//   build/linux-release/bench/bench_boucle_video --benchmark_filter=Memoire
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rapports_telephone.h"
#include "recepteur_video.h"
#include "session/rate_controller.h"
#include "session/video_sender.h"
#include "session_video_linux.h"
#include "video/capture_script_linux.h"
#include "video/encodeur_mf_openh264_linux.h"

namespace {

using namespace std::chrono_literals;

struct Passage {
  std::int64_t acquis = 0, soumis = 0, remis = 0;
};

std::int64_t tempsFil(std::thread& t) {
  clockid_t c;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &c) != 0 || clock_gettime(c, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The process's minor page faults so far: fresh memory touched for the
// first time (a buffer allocated per image shows here).
long fautesDePages() {
  rusage u{};
  return getrusage(RUSAGE_SELF, &u) == 0 ? u.ru_minflt : 0;
}

double rssMo() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double centile(std::vector<std::int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]) / 1000.0;
}

// The stand-in desktop's textures, MB: not the agent's memory (a real
// duplication's images live in the graphics driver).
double memoireDuBureau() {
  return static_cast<double>(capture_script::bilanComposition().octets) / (1024.0 * 1024.0);
}

// The receiver keeps every image and fragment it got: its share of the
// process's memory, MB, so the agent's own can be told apart.
double memoireDuRecepteur(test::RecepteurVideo& r) {
  std::lock_guard<std::mutex> l(r.verrou());
  double octets = static_cast<double>(r.journal().capacity() * sizeof(test::TrancheRecue));
  for (const auto& [n, im] : r.images())
    octets += static_cast<double>(im.octets.capacity() + im.recue.capacity() + 96);
  return octets / (1024.0 * 1024.0);
}

// One streaming run of `duree`, measured from `debutMesure` on; `releve` is
// called once a second with the receiver.
template <class Releve>
void executer(benchmark::State& etat, std::int32_t w, std::int32_t h, std::uint32_t hz,
              std::chrono::seconds debutMesure, std::chrono::seconds duree, Releve releve) {
  test::ClesSession cles{};
  std::memset(cles.envoiPc, 0x11, 32);
  std::memset(cles.receptionPc, 0x22, 32);
  std::memset(cles.routage, 0x33, 32);
  cles.idPc = test::kIdPcVideo;
  cles.idTelephone = test::kIdTelephoneVideo;
  test::RecepteurVideo recepteur(cles);
  test::ReglagesSessionVideo r;
  r.largeur = w;
  r.hauteur = h;
  r.rafraichissement = hz;
  std::mutex m;
  std::vector<std::pair<std::uint32_t, Passage>> passages;
  r.imageRemise = [&](std::uint32_t k, std::int64_t a, std::int64_t so, std::int64_t re) {
    std::lock_guard<std::mutex> l(m);
    passages.push_back({k, {a, so, re}});
  };
  test::SessionVideo sv(r, recepteur.adresse().port);
  StreamSession& s = sv.session();
  const std::uint16_t agent = sv.demarrer() ? sv.portCommandes() : 0;
  // The phone: H.264 only, decodes the display's size at 60 images/s.
  test::ReglagesRapports rr;
  rr.capacite = {static_cast<std::uint16_t>(h), static_cast<std::uint32_t>(w * h * 60)};
  test::RapportsTelephone telephone(recepteur, test::kSessionVideo, {port::kBoucleLocale, agent}, rr);
  if (agent == 0 || !telephone.demarrer()) {
    sv.arreter();
    etat.SkipWithError("the session or its phone did not start");
    return;
  }
  const auto debut = std::chrono::steady_clock::now();
  auto debutFenetre = debut;
  std::int64_t cpuDebut = -1, encodeurDebut = 0;
  capture_script::BilanComposition bureauDebut;
  std::size_t imagesDebut = 0;
  long fautesDebut = 0;
  for (int seconde = 1; std::chrono::steady_clock::now() - debut < duree; ++seconde) {
    std::this_thread::sleep_until(debut + std::chrono::milliseconds(1000 * seconde));
    if (seconde == debutMesure.count()) {
      debutFenetre = std::chrono::steady_clock::now();
      cpuDebut = tempsFil(s.filVideo);
      fautesDebut = fautesDePages();
      encodeurDebut = mf::cpuEncodageUs();
      bureauDebut = capture_script::bilanComposition();
      std::lock_guard<std::mutex> l(m);
      imagesDebut = passages.size();
    }
    releve(seconde, recepteur);
  }
  const std::int64_t cpuFin = tempsFil(s.filVideo);
  const long fautesFin = fautesDePages();
  const std::int64_t encodeurFin = mf::cpuEncodageUs();
  const capture_script::BilanComposition bureauFin = capture_script::bilanComposition();
  const double secondesMesurees =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - debutFenetre).count();
  telephone.arreter();
  sv.arreter();

  std::vector<std::int64_t> total, attente, encodage, envoi;
  {
    std::lock_guard<std::mutex> l(recepteur.verrou());
    for (std::size_t i = imagesDebut; i < passages.size(); ++i) {
      const auto& [k, p] = passages[i];
      const auto it = recepteur.images().find(k);
      if (it == recepteur.images().end() || !it->second.complete()) continue;
      total.push_back(it->second.completeUs - p.acquis);
      attente.push_back(p.soumis - p.acquis);
      encodage.push_back(p.remis - p.soumis);
      envoi.push_back(it->second.completeUs - p.remis);
    }
  }
  const double images = static_cast<double>(passages.size() - std::min(imagesDebut, passages.size()));
  std::int32_t ips = 0, debit = 0, hauteur = 0;
  {
    std::lock_guard<std::mutex> l(s.regulation.verrou());
    ips = s.regulation.cadence();
    debit = s.regulation.debit();
    hauteur = s.regulation.hauteur();
  }
  etat.counters["images"] = static_cast<double>(total.size());
  etat.counters["ips"] = ips;  // the rate controller's, at the end
  etat.counters["ips_reelles"] = secondesMesurees > 0 ? images / secondesMesurees : 0;
  etat.counters["debit_kbps"] = debit;
  etat.counters["hauteur"] = hauteur;
  etat.counters["rapports"] = static_cast<double>(telephone.rapportsEnvoyes());
  etat.counters["p50_ms"] = centile(total, 0.5);
  etat.counters["p99_ms"] = centile(total, 0.99);
  etat.counters["attente_p50_ms"] = centile(attente, 0.5);
  etat.counters["encodage_p50_ms"] = centile(encodage, 0.5);
  etat.counters["encodage_p99_ms"] = centile(encodage, 0.99);
  etat.counters["envoi_p50_ms"] = centile(envoi, 0.5);
  etat.counters["envoi_p99_ms"] = centile(envoi, 0.99);
  if (cpuDebut >= 0 && images > 0)
    etat.counters["fautes_pages_par_image"] = static_cast<double>(fautesFin - fautesDebut) / images;
  if (cpuDebut >= 0 && images > 0 && ips > 0) {
    // The video thread's CPU outside the work of its encoder calls (the NV12
    // conversion and OpenH264, counted on the thread's own CPU clock), per
    // image, as a share of the frame period.
    const double encodeur = static_cast<double>(encodeurFin - encodeurDebut) / images;
    const double hors = static_cast<double>(cpuFin - cpuDebut) / images - encodeur;
    etat.counters["encodeur_cpu_us"] = encodeur;
    etat.counters["fil_hors_encodeur_us"] = hors;
    etat.counters["fil_hors_encodeur_pct"] = hors * ips / 10000.0;
  }
  // The stand-in desktop's own thread, per image it presented and as a share
  // of one core.
  const std::uint64_t presentees = bureauFin.presentees - bureauDebut.presentees;
  if (cpuDebut >= 0 && presentees > 0 && secondesMesurees > 0) {
    const double cpu = static_cast<double>(bureauFin.cpuUs - bureauDebut.cpuUs);
    etat.counters["bureau_images_par_s"] = static_cast<double>(presentees) / secondesMesurees;
    etat.counters["bureau_cpu_us"] = cpu / static_cast<double>(presentees);
    etat.counters["bureau_cpu_pct"] = cpu / (secondesMesurees * 10000.0);
  }
}

// Until the rate has settled: the software tier lifts its 720-line bound
// after 15 calm seconds, and the ladder then needs 10 clean seconds of
// reports before it allows 60 images/s.
constexpr auto kMiseEnRoute = 30s;

void Latence(benchmark::State& etat) {
  const std::int32_t h = static_cast<std::int32_t>(etat.range(0));
  const std::int32_t w = h * 16 / 9;
  for (auto _ : etat)
    executer(etat, w, h, static_cast<std::uint32_t>(etat.range(1)), kMiseEnRoute,
             kMiseEnRoute + 10s, [](int, test::RecepteurVideo&) {});
}
BENCHMARK(Latence)->Args({720, 30})->Args({720, 60})->Args({1080, 30})->Args({1080, 60})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Memoire(benchmark::State& etat) {
  for (auto _ : etat) {
    // The process's resident memory less what the receiver and the stand-in
    // desktop hold; both are shown apart.
    double a10 = 0, max = 0, fin = 0, maxApres10 = 0;
    executer(etat, 1920, 1080, 60, 2s, 60s, [&](int seconde, test::RecepteurVideo& rec) {
      const double recepteur = memoireDuRecepteur(rec), bureau = memoireDuBureau();
      const double r = rssMo() - recepteur - bureau;
      max = std::max(max, r);
      if (seconde == 10) a10 = r;
      if (seconde % 10 == 0) {
        const std::string s = std::to_string(seconde) + "s_mo";
        etat.counters["rss_" + s] = r;
        etat.counters["recepteur_" + s] = recepteur;
        etat.counters["bureau_" + s] = bureau;
      }
      if (seconde > 10) maxApres10 = std::max(maxApres10, r);
      fin = r;
    });
    etat.counters["rss_10s_mo"] = a10;
    etat.counters["rss_max_apres_10s_mo"] = maxApres10;
    etat.counters["rss_fin_mo"] = fin;
    etat.counters["rss_max_mo"] = max;
  }
}
BENCHMARK(Memoire)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
