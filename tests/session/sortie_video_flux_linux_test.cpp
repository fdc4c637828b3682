// The key-picture scan against real encoders' streams, judged by ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "session/sortie_video.h"
#include "support.h"

namespace {

// Returns what the command wrote to standard output, and an empty string if it could not be
// started. The exit status is dropped, so a command that fails shows up only as missing output;
// the test's count of 60 entries catches that.
std::string executer(const std::string& cmd) {
  std::string sortie;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return sortie;
  char tampon[4096];
  std::size_t n;
  while ((n = fread(tampon, 1, sizeof tampon, f)) > 0) sortie.append(tampon, n);
  pclose(f);
  return sortie;
}

// Access units of a stream written with access-unit delimiters.
std::vector<std::string> unites(const std::string& flux, bool hevc) {
  // The first unit opens at byte 0 whatever is there, so a delimiter found at offset 0 must not
  // open a second one: that is what debut > 0 tests further down.
  std::vector<std::size_t> debuts{0};
  for (std::size_t i = 0; i + 3 < flux.size(); ++i) {
    if (flux[i] != 0 || flux[i + 1] != 0 || flux[i + 2] != 1) continue;
    const auto h = static_cast<std::uint8_t>(flux[i + 3]);
    // The NAL type sits in bits 1 to 6 of the first header byte in HEVC, where 35 is the
    // access-unit delimiter, and in the low five bits in H.264, where it is 9.
    const bool delimiteur = hevc ? ((h >> 1) & 0x3F) == 35 : (h & 0x1F) == 9;
    // A four-byte start code belongs to the unit it opens.
    const std::size_t debut = i > 0 && flux[i - 1] == 0 ? i - 1 : i;
    if (delimiteur && debut > 0) debuts.push_back(debut);
    // With the loop's own increment this lands on the header byte, just past the start code.
    i += 2;
  }
  // The end of the stream closes the last unit, so that every unit is the span between two
  // neighbouring entries.
  debuts.push_back(flux.size());
  std::vector<std::string> u;
  for (std::size_t k = 0; k + 1 < debuts.size(); ++k)
    u.push_back(flux.substr(debuts[k], debuts[k + 1] - debuts[k]));
  return u;
}

// Gives one character per packet, in file order: K for a key packet, an underscore otherwise.
// ffprobe prints the flags alone on a line, with K in first place when it is set.
std::string clesFfprobe(const std::string& fichier) {
  const std::string sortie = executer(
      "ffprobe -v error -show_entries packet=flags -of csv=p=0 '" + fichier + "'");
  std::string cles;
  std::size_t i = 0;
  while (i < sortie.size()) {
    std::size_t fin = sortie.find('\n', i);
    if (fin == std::string::npos) fin = sortie.size();
    if (fin > i) cles.push_back(sortie[i] == 'K' ? 'K' : '_');
    i = fin + 1;
  }
  return cles;
}

// Same alphabet as clesFfprobe(), so the two strings compare position by position.
std::string nosCles(const std::vector<std::string>& u, agent::FormatVideo f) {
  std::string cles;
  for (const auto& x : u)
    cles.push_back(sortie_video::estImageCle(f, reinterpret_cast<const std::uint8_t*>(x.data()),
                                             x.size())
                       ? 'K'
                       : '_');
  return cles;
}

TEST(SortieVideoFlux, CommeFfprobeSurDesFluxX264EtX265) {
  if (std::system("command -v x264 >/dev/null && command -v x265 >/dev/null && "
                  "command -v ffprobe >/dev/null && command -v ffmpeg >/dev/null") != 0)
    GTEST_SKIP() << "x264, x265 or ffmpeg missing";
  test::DossierTemporaire dossier;
  const std::string d = dossier.chemin().string();
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 "
                         "-frames:v 60 -pix_fmt yuv420p -f rawvideo '" + d + "/src.yuv'")
                            .c_str()),
            0);
  struct Cas {
    const char* fichier;
    const char* commande;
    bool ouvert;
  };
  // Sixty pictures with an interval fixed at 20 put intra pictures at 0, 20 and 40, hence the
  // minimum of three keys below. The delimiters asked for here are what unites() cuts on.
  const std::string commun = " --input-res 320x240 --fps 30 --keyint 20 --min-keyint 20 --aud ";
  const std::vector<Cas> cas = {
      {"ferme.264", "x264 --quiet --no-scenecut", false},
      {"ouvert.264", "x264 --quiet --open-gop", true},
      {"ferme.265", "x265 --log-level error --no-open-gop", false},
      {"ouvert.265", "x265 --log-level error --open-gop", true},
  };
  for (const auto& c : cas) {
    const std::string f = d + "/" + c.fichier;
    ASSERT_EQ(std::system((std::string(c.commande) + commun + "-o '" + f + "' '" + d +
                           "/src.yuv' >/dev/null 2>&1")
                              .c_str()),
              0)
        << c.fichier;
    // The last character of the file name tells the codec: .265 or .264.
    const bool hevc = f.back() == '5';
    const auto u = unites(test::lireFichier(f), hevc);
    const std::string nous = nosCles(u, hevc ? agent::FormatVideo::h265 : agent::FormatVideo::h264);
    const std::string ffprobe = clesFfprobe(f);
    // One unit per source picture on both sides; without equal lengths the comparisons by index
    // below would mean nothing.
    ASSERT_EQ(nous.size(), 60u) << c.fichier;
    ASSERT_EQ(ffprobe.size(), 60u) << c.fichier;
    EXPECT_EQ(nous[0], 'K') << c.fichier;
    if (!hevc && c.ouvert) {
      // An open-GOP H.264 stream's later I pictures are recovery points, not
      // IDR: ffprobe calls them key frames, but a decoder cannot start there
      // without what came before, so they are not key pictures for the phone.
      for (std::size_t i = 0; i < nous.size(); ++i)
        if (nous[i] == 'K') {
          EXPECT_EQ(ffprobe[i], 'K') << c.fichier << " " << i;
        }
      EXPECT_LT(std::count(nous.begin(), nous.end(), 'K'),
                std::count(ffprobe.begin(), ffprobe.end(), 'K'));
    } else {
      EXPECT_EQ(nous, ffprobe) << c.fichier;
      EXPECT_GE(std::count(nous.begin(), nous.end(), 'K'), 3) << c.fichier;
    }
  }
}

}  // namespace
