// The Media Foundation encoder over the OpenH264 stand-in, checked by
// programs that were not written here: ffprobe for the key flags, ffmpeg for
// the decoding, x264 and x265 for the streams of the key-picture test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "video/conversion_cpu.h"
#include "video/convertisseur_nv12.h"
#include "video/encodeur_mf.h"
#include "video/encodeur_mf_openh264_linux.h"
#include "video/texture_linux.h"

namespace {

using agent::FormatVideo;

// Commands go through the shell, which handles the quoting and redirections used below.
// std::system returns a wait status rather than an exit code, so WEXITSTATUS extracts it; -1 means
// the command could not be started at all.
int executer(const std::string& commande) {
  const int r = std::system(commande.c_str());
  return r == -1 ? -1 : WEXITSTATUS(r);
}

std::string lire(const std::filesystem::path& p) { return test::lireFichier(p); }

void ecrireOctets(const std::filesystem::path& p, const std::vector<std::uint8_t>& o) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(o.data()), static_cast<std::streamsize>(o.size()));
}

// A moving test pattern: a smooth gradient that drifts, a coloured block
// that crosses the screen and soft stripes that scroll.
void motif(video::Texture& t, int n) {
  // Filled on the first call and kept for later ones, so no sine is computed per pixel. One period
  // spans 314 entries, which is why the lookup below can wrap at 314 without a visible seam;
  // values run from about 68 to 188.
  static std::vector<std::uint8_t> sinus;
  if (sinus.empty()) {
    sinus.resize(1024);
    for (std::size_t i = 0; i < sinus.size(); ++i)
      sinus[i] = static_cast<std::uint8_t>(128 + 60 * std::sin(static_cast<double>(i) * 6.283185307 / 314.0));
  }
  // The block wraps horizontally and stays in the middle third vertically. At 1280x720, by runs
  // from 240 to 477 in steps of 3 and is back at 240 for n = 80. The height must be at least 3,
  // otherwise the modulo divides by zero.
  const int bx = (n * 9) % t.largeur, by = t.hauteur / 3 + (n * 3) % (t.hauteur / 3);
  for (int y = 0; y < t.hauteur; ++y) {
    // Rows are found through the pitch in bytes, not through 4 times the width, as a texture row
    // may be padded.
    std::uint8_t* ligne = t.pixels.data() + static_cast<std::size_t>(y) * t.pas;
    // The 240 added to the divisor leaves room for the drift: at height 720 and n = 119 the last
    // row gives (719 + 238) * 255 / 960 = 254. Larger n wraps round in the cast to eight bits.
    const std::uint8_t g = static_cast<std::uint8_t>((y + 2 * n) * 255 / (t.hauteur + 240));
    const bool rangee = y >= by && y < by + t.hauteur / 6;
    for (int x = 0; x < t.largeur; ++x) {
      std::uint8_t* px = ligne + 4 * x;
      if (rangee && x >= bx && x < bx + t.largeur / 8) {
        px[0] = 40;
        px[1] = 200;
        px[2] = 230;
      } else {
        px[0] = static_cast<std::uint8_t>((x + 3 * n) * 255 / (t.largeur + 360));
        px[1] = g;
        px[2] = sinus[static_cast<std::size_t>(x + y + 4 * n) % 314];
      }
      px[3] = 255;
    }
  }
}

// Key flags of every packet of an Annex-B file, as ffprobe sees them.
std::vector<bool> clesFfprobe(const std::filesystem::path& fichier, const std::filesystem::path& dossier) {
  const auto sortie = dossier / "paquets.txt";
  EXPECT_EQ(executer("ffprobe -v error -show_entries packet=flags -of csv=p=0 '" + fichier.string() +
                     "' > '" + sortie.string() + "'"),
            0);
  // Each non-empty line describes one packet, in file order, so the index in the result is the
  // index of the access unit. The flag text contains a K for a key packet.
  std::vector<bool> cles;
  std::istringstream l(lire(sortie));
  for (std::string ligne; std::getline(l, ligne);)
    if (!ligne.empty()) cles.push_back(ligne.find('K') != std::string::npos);
  return cles;
}

struct Cas {
  int largeur, hauteur, kbps;
  mf::TransformOpenH264::Mode mode;
};

class EncodeurOpenH264 : public testing::TestWithParam<Cas> {};

// The key flags are checked three ways, from the encoder's own report, from the project's stream
// test and from ffprobe, then the stream is decoded and measured against the source. Local objects
// are destroyed in reverse order, so the encoder goes before the platform, memory and device it
// was given.
TEST_P(EncodeurOpenH264, CentVingtImagesDecodeesEtClesExactes) {
  const Cas c = GetParam();
  auto plateforme = mf::creerPlateformeLinux(c.mode);
  agent::MemoirePlafonds memoire;
  std::shared_ptr<agent::ConvertisseurNv12> conv;
  video::Appareil appareil;
  auto e = agent::ouvrirEncodeurMediaFoundation(*plateforme, memoire, &appareil,
                                                {c.largeur, c.hauteur}, c.largeur, c.hauteur, 30,
                                                c.kbps, false, 1, conv);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->chaine(), agent::ChaineEncodage::logiciel);
  EXPECT_EQ(e->format(), FormatVideo::h264);

  // One forced picture falls on a multiple of 8 and the other does not. The reference therefore
  // holds the 15 multiples of 8 below 120 plus image 85, 16 images in all.
  const std::set<int> forcees{40, 85};
  std::vector<std::uint8_t> flux, reference;
  std::vector<bool> reponses, nosCles;
  agent::TravailReduction travail;
  const agent::TailleImage taille{c.largeur, c.hauteur};
  std::vector<std::uint8_t> nv12(agent::tailleNv12(taille));
  video::Texture t;
  video::dimensionner(t, c.largeur, c.hauteur);
  // Used both while encoding and while draining. It appends one entry per output to each list, so
  // entry i belongs to the i-th output, which the checks below match with the i-th input.
  const agent::SurSortie surSortie = [&](const std::uint8_t* o, std::size_t n,
                                         const agent::InfoSortie& info) {
    flux.insert(flux.end(), o, o + n);
    reponses.push_back(info.reponseALOrdre);
    nosCles.push_back(agent::encodeur_mf::estImageCle(FormatVideo::h264, o, n));
    EXPECT_EQ(info.quantificateur, -1);
    EXPECT_FALSE(info.referenceLongue);
  };
  for (int i = 0; i < 120; ++i) {
    motif(t, i);
    ASSERT_TRUE(agent::preparerNv12SurProcesseur(t.pixels.data(), static_cast<std::size_t>(t.pas),
                                                 c.largeur, c.hauteur, taille, travail, nv12.data(),
                                                 nv12.size()));
    // The reference is kept as NV12, the layout ffmpeg is asked to write, so the later comparison
    // measures coding loss and not colour conversion. This selection must stay the same as the
    // select filter in the ffmpeg command.
    if (i % 8 == 0 || forcees.count(i)) reference.insert(reference.end(), nv12.begin(), nv12.end());
    // The request has to precede the encoding of its own image: the checks expect the key at
    // exactly 40 and 85, not one image later.
    if (forcees.count(i)) e->forcerIdr();
    ASSERT_TRUE(e->encoder(&t, surSortie, {})) << i;
  }
  // Collects what the encoder still holds after the last input, until it reports nothing more. The
  // counts of 120 are only meaningful after this.
  while (e->recupererSorties(surSortie)) {
  }
  const auto compteurs = e->compteurs();
  EXPECT_EQ(compteurs.entrees, 120u);
  EXPECT_EQ(compteurs.sorties, 120u);
  EXPECT_EQ(compteurs.refusees + compteurs.erreurs, 0u);
  ASSERT_EQ(reponses.size(), 120u);
  for (int i = 0; i < 120; ++i) {
    // Image 0 is a key picture without being asked for, and it is also expected to be reported as
    // an answer to a key request.
    const bool cle = i == 0 || forcees.count(i);
    EXPECT_EQ(reponses[static_cast<std::size_t>(i)], cle) << i;
    EXPECT_EQ(nosCles[static_cast<std::size_t>(i)], cle) << i;
  }

  test::DossierTemporaire d;
  ecrireOctets(d / "flux.h264", flux);
  const std::vector<bool> cles = clesFfprobe(d / "flux.h264", d.chemin());
  ASSERT_EQ(cles.size(), 120u);
  for (int i = 0; i < 120; ++i)
    EXPECT_EQ(cles[static_cast<std::size_t>(i)], i == 0 || forcees.count(i) > 0) << i;

  // Every access unit decodes.
  const auto f = (d / "flux.h264").string();
  ASSERT_EQ(executer("ffmpeg -v error -xerror -i '" + f + "' -f null - 2> '" +
                     (d / "erreurs.txt").string() + "'"),
            0)
      << lire(d / "erreurs.txt");
  // The exit code alone is not enough, since ffmpeg can print a decoding error and still succeed;
  // its error output must be empty too.
  EXPECT_EQ(lire(d / "erreurs.txt"), "");
  // The pictures match the source: every 8th and the forced ones compared.
  ASSERT_EQ(executer("ffmpeg -v error -i '" + f +
                     "' -vf \"select='not(mod(n\\,8))+eq(n\\,40)+eq(n\\,85)'\" -vsync 0 -f rawvideo "
                     "-pix_fmt nv12 '" + (d / "decode.yuv").string() + "'"),
            0);
  const std::string decode = lire(d / "decode.yuv");
  // Equal sizes prove that the same number of images was selected on both sides: 16 of 1,382,400
  // bytes at 1280x720. Image 40 satisfies two terms of the filter, but a sum of 2 still selects it
  // just once, and -vsync 0 keeps ffmpeg from filling the gaps with duplicates.
  ASSERT_EQ(decode.size(), reference.size());
  double pire = 1e9;
  const std::size_t parImage = nv12.size();
  for (std::size_t i = 0; i < reference.size() / parImage; ++i) {
    std::uint64_t somme = 0;
    const auto* a = reinterpret_cast<const std::uint8_t*>(decode.data()) + i * parImage;
    const std::uint8_t* b = reference.data() + i * parImage;
    for (std::size_t k = 0; k < parImage; ++k) {
      const int dv = static_cast<int>(a[k]) - static_cast<int>(b[k]);
      somme += static_cast<std::uint64_t>(dv * dv);
    }
    const double mse = static_cast<double>(somme) / static_cast<double>(parImage);
    // Taken over luma and chroma bytes together. An identical image has a zero error, which would
    // divide by zero, so it counts as 99 dB. The 35 dB floor corresponds to a mean squared error
    // of about 20.6.
    const double psnr = mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    pire = std::min(pire, psnr);
  }
  EXPECT_GE(pire, 35.0) << "worst PSNR " << pire << " dB";
}

INSTANTIATE_TEST_SUITE_P(
    Tailles, EncodeurOpenH264,
    testing::Values(Cas{1280, 720, 6000, mf::TransformOpenH264::Mode::synchrone},
                    Cas{1920, 1080, 10000, mf::TransformOpenH264::Mode::synchrone},
                    Cas{1280, 720, 6000, mf::TransformOpenH264::Mode::asynchrone},
                    Cas{1920, 1080, 10000, mf::TransformOpenH264::Mode::asynchrone}));

TEST(EncodeurOpenH264Chaine, LogicielSeulementEtSansHevc) {
  EXPECT_TRUE(agent::chaineMediaFoundationDisponible(false));
  EXPECT_FALSE(agent::chaineMediaFoundationDisponible(true));
  std::shared_ptr<agent::ConvertisseurNv12> conv;
  video::Appareil appareil;
  // Asking for HEVC must yield no encoder at all, rather than a silent fall back to H.264; the
  // same call without HEVC succeeds just below.
  EXPECT_EQ(agent::ouvrirEncodeurMediaFoundation(&appareil, {1920, 1080}, 1280, 720, 30, 4000,
                                                 true, 3, conv),
            nullptr);
  auto e = agent::ouvrirEncodeurMediaFoundation(&appareil, {1920, 1080}, 1280, 720, 30, 4000,
                                                false, 3, conv);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->format(), FormatVideo::h264);
  EXPECT_FALSE(e->capacitesReprise().referenceLongue);
  EXPECT_FALSE(e->plafond().actif);  // OpenH264 has no per-image buffer setting
  // The pointer started out null, so opening the encoder is what supplies the shared converter,
  // and with this chain it works on the processor.
  ASSERT_NE(conv, nullptr);
  EXPECT_TRUE(conv->surProcesseur);
}

TEST(EncodeurOpenH264Chaine, LeDebitSuitLaConsigne) {
  auto plateforme = mf::creerPlateformeLinux(mf::TransformOpenH264::Mode::synchrone);
  agent::MemoirePlafonds memoire;
  std::shared_ptr<agent::ConvertisseurNv12> conv;
  video::Appareil appareil;
  auto e = agent::ouvrirEncodeurMediaFoundation(*plateforme, memoire, &appareil, {640, 360}, 640,
                                                360, 30, 500, false, 1, conv);
  ASSERT_NE(e, nullptr);
  video::Texture t;
  video::dimensionner(t, 640, 360);
  std::vector<std::size_t> tailles;
  const agent::SurSortie noter = [&](const std::uint8_t*, std::size_t n,
                                     const agent::InfoSortie&) { tailles.push_back(n); };
  for (int i = 0; i < 120; ++i) {
    // The target drops from 500 to 100 kbit/s between two images of the same session; the frame
    // rate stays at 30 and the encoder is not reopened.
    if (i == 60) {
      ASSERT_TRUE(e->reconfigurer(30, 100));
    }
    // Steps of five make the pattern move five times faster per image than in the first test.
    motif(t, 5 * i);
    ASSERT_TRUE(e->encoder(&t, noter, {}));
  }
  ASSERT_EQ(tailles.size(), 120u);
  std::size_t avant = 0, apres = 0;
  for (int i = 30; i < 60; ++i) avant += tailles[static_cast<std::size_t>(i)];
  // The first 30 images after each rate takes effect are left out. The later size must be under
  // two thirds of the earlier one: with 62,500 bytes before, fewer than 41,667 after, which the
  // 260 kbit/s floor, about 32,500 bytes, still meets.
  for (int i = 90; i < 120; ++i) apres += tailles[static_cast<std::size_t>(i)];
  // One second at each rate, once the rate control has settled.
  EXPECT_GT(avant, 500000u / 8 / 2) << avant;
  // 500 kbit/s is 62,500 bytes per second, so the accepted range lies between 31,250 and 125,000
  // bytes.
  EXPECT_LT(avant, 500000u / 8 * 2) << avant;
  // OpenH264 stops near 260 kbit/s on this content at its highest quantiser.
  EXPECT_LT(apres * 3, avant * 2) << avant << " then " << apres;
}

// The key-picture test against streams of real encoders, open and closed
// groups of pictures, compared with ffprobe's key flags.
TEST(TestDImageCle, FluxDeX264EtX265) {
  test::DossierTemporaire d;
  const auto source = d / "source.yuv";
  ASSERT_EQ(executer("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 60 "
                     "-pix_fmt yuv420p '" + source.string() + "'"),
            0);
  // The command contains a single %s, replaced by the output path before it runs. The ouvert flag
  // decides which disagreements with ffprobe are acceptable.
  struct Flux {
    const char* nom;
    FormatVideo format;
    std::string commande;
    bool ouvert;
  };
  const std::string commun = " --keyint 20 --min-keyint 20 --bframes 3 --input-res 320x240 --fps 30 ";
  const Flux flux[] = {
      {"ferme.264", FormatVideo::h264, "x264 --quiet" + commun + "-o '%s' '" + source.string() + "'", false},
      {"ouvert.264", FormatVideo::h264, "x264 --quiet --open-gop" + commun + "-o '%s' '" + source.string() + "'", true},
      {"ferme.265", FormatVideo::h265, "x265 --log-level error --no-open-gop" + commun + "--input '" + source.string() + "' -o '%s'", false},
      {"ouvert.265", FormatVideo::h265, "x265 --log-level error --open-gop" + commun + "--input '" + source.string() + "' -o '%s'", true},
  };
  for (const Flux& f : flux) {
    SCOPED_TRACE(f.nom);
    const auto fichier = d / f.nom;
    std::string cmd = f.commande;
    cmd.replace(cmd.find("%s"), 2, fichier.string());
    ASSERT_EQ(executer(cmd + " 2>/dev/null"), 0);
    // Packet positions and sizes cut the file into access units.
    const auto liste = d / "paquets.csv";
    ASSERT_EQ(executer("ffprobe -v error -show_entries packet=pos,size,flags -of csv=p=0 '" +
                       fichier.string() + "' > '" + liste.string() + "'"),
              0);
    const std::string octets = lire(fichier);
    std::istringstream l(lire(liste));
    int paquets = 0, clesFfprobe = 0, clesNous = 0, desaccords = 0;
    for (std::string ligne; std::getline(l, ligne);) {
      std::size_t taille = 0, pos = 0;
      char drapeaux[8] = {};
      // ffprobe prints the size before the position, whatever order the command names them in, so
      // the fields are read that way. Lines that do not parse are skipped, and the count of 60
      // packets below would reveal a lost one.
      if (std::sscanf(ligne.c_str(), "%zu,%zu,%7s", &taille, &pos, drapeaux) != 3) continue;
      // Must hold before the pointer into the file is formed, since the test below reads taille
      // bytes from that position.
      ASSERT_LE(pos + taille, octets.size());
      const bool k = std::string(drapeaux).find('K') != std::string::npos;
      const bool nous = agent::encodeur_mf::estImageCle(
          f.format, reinterpret_cast<const std::uint8_t*>(octets.data()) + pos, taille);
      ++paquets;
      clesFfprobe += k;
      clesNous += nous;
      if (k != nous) {
        ++desaccords;
        // Only open-GOP H.264 recovery points differ: ffprobe calls them key,
        // while for H.264 only an IDR picture is one to the session.
        EXPECT_TRUE(f.ouvert && f.format == FormatVideo::h264 && k && !nous) << ligne;
      }
    }
    EXPECT_EQ(paquets, 60);
    EXPECT_GE(clesNous, 1);
    if (f.ouvert && f.format == FormatVideo::h264) {
      EXPECT_GT(desaccords, 0);  // the stream really had open groups
    } else {
      EXPECT_EQ(desaccords, 0);
      // 60 images with a key every 20 make three groups, starting at 0, 20 and 40. This holds for
      // open-GOP H.265 as well, where both sides must agree on every packet.
      EXPECT_EQ(clesNous, 3);
    }
  }
}

// The CPU engine's NV12 buffers: a sample keeps its own as long as it lives;
// once none holds one it serves the next image, converted afresh, instead
// of a new cleared allocation per image.
TEST(MoteurProcesseurLinux, LesTamponsReviennentQuandPlusAucunEchantillonNeLesTient) {
  auto plateforme = mf::creerPlateformeLinux(mf::TransformOpenH264::Mode::synchrone);
  const agent::TailleImage taille{64, 32};
  // Starts as true so that the check below proves the call cleared it.
  bool refuse = true;
  auto moteur = plateforme->fabriqueConvertisseur().moteurProcesseur(nullptr, taille, refuse);
  ASSERT_NE(moteur, nullptr);
  ASSERT_FALSE(refuse);
  agent::ConvertisseurNv12::Origine origine{nullptr, taille, taille, true};
  agent::ConvertisseurNv12 conv(std::move(moteur), true, origine, port::horlogeSysteme());
  video::Texture t;
  video::dimensionner(t, taille.largeur, taille.hauteur);
  std::vector<std::uint8_t> attendu(agent::tailleNv12(taille));
  agent::TravailReduction travail;
  // Prepares image n through the platform and compares it with a separate conversion of the same
  // texture, so a reused buffer with stale content fails. The sample dies on return; the returned
  // pointer alone then keeps the buffer held for the caller. Null means the sample was of another
  // type or had no data.
  const auto preparer = [&](int n) -> std::shared_ptr<const std::vector<std::uint8_t>> {
    motif(t, n);
    EXPECT_TRUE(agent::preparerNv12SurProcesseur(t.pixels.data(), static_cast<std::size_t>(t.pas),
                                                 taille.largeur, taille.hauteur, taille, travail,
                                                 attendu.data(), attendu.size()));
    auto e = plateforme->preparer(conv, &t);
    auto* nv12 = dynamic_cast<mf::EchantillonNv12*>(e.get());
    if (nv12 == nullptr || !nv12->donnees) return nullptr;
    EXPECT_EQ(*nv12->donnees, attendu) << "image " << n;
    return nv12->donnees;
  };

  auto a = preparer(1);
  ASSERT_NE(a, nullptr);
  // A copy of the bytes, not another reference, so that a later write into the held buffer would
  // show up as a difference.
  const std::vector<std::uint8_t> image1 = *a;
  auto b = preparer(2);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(preparer(3), nullptr);
  // The samples still hold their buffers: nobody wrote over them.
  EXPECT_NE(a->data(), b->data());
  EXPECT_EQ(*a, image1);
  a.reset();
  b.reset();
  // Held by nothing but the prepared image: a stream of images turns over
  // the same buffers (a fresh allocation each time would not, least of all
  // under the address sanitizer, which keeps freed memory aside).
  std::set<const std::uint8_t*> vus;
  // Each buffer is released at the end of its turn, before the next image is prepared. The 36
  // images may show at most two distinct addresses; the set only compares these pointers and never
  // reads through them.
  for (int n = 4; n < 40; ++n) {
    auto c = preparer(n);
    ASSERT_NE(c, nullptr);
    vus.insert(c->data());
  }
  EXPECT_LE(vus.size(), 2u);
}

}  // namespace
