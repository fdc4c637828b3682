// The whole video path on loopback: the synthetic desktop through the
// scripted capture, the session's video loop, the CPU NV12 conversion and
// OpenH264 behind the software chain, the sender and its repair, a lossy
// link, and the test phone (tools/test_phone.py), which reassembles the
// images, asks for missing fragments, reports what it gave up and saves what
// it got; libavcodec (python3-av) then decodes the saved stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "fake_session_entourage.h"
#include "session/video_sender.h"
#include "session_video_linux.h"
#include "trust_python.h"
#include "video/bureau_synthetique_linux.h"
#include "video/texture_linux.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string commande(test::PairPython& tel, const std::string& json) {
  tel.ecrireLigne(json);
  return tel.lireLigne().value_or("");
}

// The desktop images 0..n-1 as the encoder's luma (BT.709, limited range).
void ecrireReferences(const fs::path& chemin, std::uint64_t n, std::int32_t w, std::int32_t h) {
  std::ofstream f(chemin, std::ios::binary);
  video::Texture t;
  video::dimensionner(t, w, h);
  std::vector<std::uint8_t> y(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (std::uint64_t i = 0; i < n; ++i) {
    bureau_synthetique::peindre(t, i);
    for (std::int32_t r = 0; r < h; ++r)
      for (std::int32_t c = 0; c < w; ++c) {
        const std::uint8_t* p = t.pixels.data() + static_cast<std::size_t>(r) * t.pas + 4 * c;
        y[static_cast<std::size_t>(r) * w + c] =
            static_cast<std::uint8_t>(((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8) + 16);
      }
    f.write(reinterpret_cast<const char*>(y.data()), static_cast<std::streamsize>(y.size()));
  }
}

std::string executer(const std::string& cmd) {
  std::string sortie;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char b[4096];
    while (std::fgets(b, sizeof b, p)) sortie += b;
    ::pclose(p);
  }
  return sortie;
}

long long champ(const std::string& json, const std::string& nom) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + nom + "\": (-?[0-9]+)"))) return -1;
  return std::stoll(m[1]);
}
double reel(const std::string& json, const std::string& nom) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + nom + "\": (-?[0-9.]+)"))) return -1;
  return std::stod(m[1]);
}

std::uint64_t imagesEmises(StreamSession& s) {
  std::lock_guard<std::mutex> l(s.mutexEmetteur);
  return s.emetteur ? s.emetteur->compteursVideo()[session::compteur::kImages] : 0;
}

// A streaming session and the test phone on its relay socket, with the
// session's keys.
struct SessionEtTelephone {
  explicit SessionEtTelephone(const test::ReglagesSessionVideo& r)
      : portTelephone(test::portUdpLibre()), sv(r, portTelephone) {}
  ~SessionEtTelephone() { arreter(); }
  bool demarrer() {
    if (portTelephone == 0 || !sv.demarrer()) return false;
    const std::uint16_t agent = sv.portCommandes();
    if (agent == 0) return false;
    tel = std::make_unique<test::PairPython>(
        test::outil("test_phone.py"),
        std::vector<std::string>{"--agent", "127.0.0.1:" + std::to_string(agent), "--session",
                                 std::to_string(test::kSessionVideo), "--relay-bind",
                                 "127.0.0.1:" + std::to_string(portTelephone)});
    return tel->lance() && !tel->lireLigne().value_or("").empty() &&
           (*this)(test::clesDuTelephone()) == R"({"ok": true})";
  }
  std::string operator()(const std::string& json) { return commande(*tel, json); }
  // Stops the session, then the phone.
  void arreter() {
    sv.arreter();
    if (tel) {
      (*this)(R"({"op":"quit"})");
      tel->terminer();
      tel.reset();
    }
  }

  const std::uint16_t portTelephone;
  test::SessionVideo sv;
  std::unique_ptr<test::PairPython> tel;
};

struct Cas {
  const char* nom;
  double perte;
};

class BoucleVideoDeBoutEnBout : public ::testing::TestWithParam<Cas> {};

TEST_P(BoucleVideoDeBoutEnBout, ThePhoneDecodesTheDesktop) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  if (executer("/usr/bin/python3 -c 'import av, numpy; print(1)' 2>/dev/null") != "1\n")
    GTEST_SKIP() << "python3-av or numpy missing";
  const fs::path dossier =
      fs::temp_directory_path() / ("orvane-video-" + std::to_string(::getpid()) + "-" + GetParam().nom);
  fs::create_directories(dossier);
  const fs::path images = dossier / "images.bin";
  const fs::path refs = dossier / "refs.y";
  fs::remove(images);

  test::JournalDepuis journal;
  test::ReglagesSessionVideo r;
  r.lien.graine = 2026;
  r.lien.perte = GetParam().perte;
  r.lien.delaiUs = 5000;
  r.son = true;
  SessionEtTelephone b(r);
  ASSERT_TRUE(b.demarrer());
  test::SessionVideo& sv = b.sv;
  b(R"({"op":"repair","on":true,"save":")" + images.string() + R"("})");
  b(R"({"op":"hello","formats":1,"lines":1080,"pixels":62208000})");
  b(R"({"op":"reports","on":true,"period_ms":250})");

  // Streaming, then 1.5 s of total loss (longer than the sender keeps images
  // for repair), then streaming again.
  const auto debut = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const std::uint64_t avantRafale = imagesEmises(sv.session());
  sv.lien().couper(true);
  std::this_thread::sleep_for(1500ms);
  sv.lien().couper(false);
  const std::uint64_t apresRafale = imagesEmises(sv.session());
  std::this_thread::sleep_until(debut + 7500ms);
  const std::string audio = b(R"({"op":"audio"})");
  const std::string stats = b(R"({"op":"stats"})");
  b.arreter();

  ecrireReferences(refs, sv.imagesFournies(), r.largeur, r.hauteur);
  const std::string v = executer("/usr/bin/python3 " + std::string(ORVANE_SOURCE_DIR) +
                                 "/tests/session/verifier_video.py " + images.string() + " " +
                                 refs.string() + " " + std::to_string(r.largeur) + " " +
                                 std::to_string(r.hauteur));
  SCOPED_TRACE(v + "\n" + stats);
  EXPECT_GE(champ(v, "decodees"), 60);  // about 180 on an idle machine
  EXPECT_EQ(champ(v, "erreurs"), 0);
  EXPECT_NE(v.find(R"("premiere_cle": true)"), std::string::npos);
  // Each decoded picture is the desktop image it stands for, within the
  // encoder's loss: 30 dB of luma PSNR at the worst, 35 dB on average.
  EXPECT_GE(reel(v, "psnr_min"), 30.0);
  EXPECT_GE(reel(v, "psnr_moyen"), 35.0);
  // A key image comes back after the burst: the phone gave the images the
  // sender could no longer repair up and said so, the loop answered with a
  // key frame.
  bool cleApres = false;
  std::smatch m;
  const std::string cles = std::regex_search(v, m, std::regex(R"("cles": \[([0-9, ]*)\])")) ? m[1].str() : "";
  const std::regex nombre("[0-9]+");
  for (std::sregex_iterator it(cles.begin(), cles.end(), nombre), e; it != e; ++it)
    if (std::stoull(it->str()) > apresRafale) cleApres = true;
  EXPECT_TRUE(cleApres) << "images before the burst " << avantRafale << ", after " << apresRafale;
  EXPECT_GE(champ(stats, "loss_reports"), 1);
  // The 5-s report and the end of the session are in the log.
  const std::string l = journal.nouveau();
  EXPECT_NE(l.find("video loop started (relay 127.0.0.1)"), std::string::npos);
  EXPECT_NE(l.find("session: chaine d'encodage logiciel en h264"), std::string::npos);
  EXPECT_TRUE(std::regex_search(l, std::regex(R"(video [0-9]+ ms : emis [0-9]+ kbit/s)"))) << l;
  EXPECT_NE(l.find("emission video: fin de session"), std::string::npos);
  EXPECT_NE(l.find("session 5e551011c0de0022: detail: mesure "), std::string::npos);
  EXPECT_NE(l.find("emission video: fermee"), std::string::npos);
  // The sound thread ran beside the video and sent through the same sender.
  EXPECT_NE(audio.find("\"seq\""), std::string::npos) << audio.substr(0, 200);
  if (!HasFailure()) fs::remove_all(dossier);  // kept for a look when it failed
}

// The phone speaks from its own address: the video leaves the relay route
// and goes straight to it through the command socket the sender borrows.
TEST(BoucleVideoDirecte, TheVideoFollowsThePhoneToTheDirectPath) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  test::JournalDepuis journal;
  SessionEtTelephone b(test::ReglagesSessionVideo{});
  ASSERT_TRUE(b.demarrer());
  b(R"({"op":"hello","formats":1,"lines":1080,"pixels":62208000})");
  std::this_thread::sleep_for(1s);
  b(R"({"op":"hello","via":"direct","formats":1,"lines":1080,"pixels":62208000})");
  std::this_thread::sleep_for(1500ms);
  const std::string v = b(R"({"op":"video"})");
  b.arreter();
  EXPECT_NE(v.find(R"("via": "relay")"), std::string::npos);
  EXPECT_NE(v.find(R"("via": "direct")"), std::string::npos) << v.substr(0, 300);
  EXPECT_TRUE(journal.contient("video deroutee vers le chemin direct"));
}

INSTANTIATE_TEST_SUITE_P(Pertes, BoucleVideoDeBoutEnBout,
                         ::testing::Values(Cas{"SansPerte", 0.0}, Cas{"CinqPourCent", 0.05}),
                         [](const auto& i) { return std::string(i.param.nom); });

}  // namespace
