// The sealed datagrams opened by an independent implementation (Python's
// cryptography package, written from the datagram layout).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "port/hex.h"
#include "recepteur_video.h"
#include "session/video_sender.h"
#include "support.h"

namespace {

// Writes the keys, the expected contents and every datagram received to a text file, then lets a
// Python script open them. Shared mistakes in the C++ sender and receiver would cancel out; they
// do not here.
TEST(EmetteurPython, DatagramsOpenWithTheProtocolsNonceAndAssociatedData) {
  const test::ClesSession cles = test::clesDeTest(77);
  test::RecepteurVideo r(cles);
  ASSERT_TRUE(r.pret());
  // Must come before the first send, since the raw datagrams are what the script reads.
  r.garderBruts(true);
  VideoSender e;
  const std::uint64_t session = 0x0102030405060708;
  ASSERT_TRUE(e.init(session, "127.0.0.1", r.adresse().port));
  ASSERT_TRUE(e.arm(cles.envoiPc, cles.receptionPc, cles.idPc, cles.idTelephone, cles.routage));
  std::vector<std::uint8_t> image(5 * 1200 + 333);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::vector<std::uint8_t> audio(300);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(255 - i);
  ASSERT_EQ(e.deposerImage(image.data(), image.size(), true, true, 0xCAFE, false), 1u);
  ASSERT_TRUE(e.sendAudio(audio.data(), audio.size()));
  // The mask starts at fragment 1, so 0b101 asks for fragments 1 and 3.
  e.demanderReemission({1, 1, 0b101});  // resends carry their own counters
  // Six fragments (five full ones and 333 bytes), one audio datagram and two resends make nine.
  // More may come, as the sender can repeat the last fragment on its own.
  ASSERT_TRUE(r.attendre(5000, [](test::RecepteurVideo& x) { return x.bruts().size() >= 9; }));
  e.close();

  test::DossierTemporaire dossier;
  const auto fichier = dossier / "paquets.txt";
  {
    // The receiver's thread may still be adding datagrams.
    std::lock_guard<std::mutex> l(r.verrou());
    std::ofstream f(fichier);
    // One field per line, name first. The flags value 6 is HEVC (2) plus key picture (4), as
    // passed to deposerImage() above.
    f << "cle " << port::ecrireHex(cles.envoiPc, 32) << "\n"
      << "routage " << port::ecrireHex(cles.routage, 32) << "\n"
      << "idpc " << cles.idPc << "\n"
      << "session " << session << "\n"
      << "numero 1\ndrapeaux 6\nmarque " << 0xCAFE << "\n"
      << "image " << port::ecrireHex(image.data(), image.size()) << "\n"
      << "audio " << port::ecrireHex(audio.data(), audio.size()) << "\n";
    for (const auto& d : r.bruts()) f << "datagramme " << port::ecrireHex(d.data(), d.size()) << "\n";
  }
  const std::string commande = "/usr/bin/python3 " ORVANE_SOURCE_DIR "/tests/session/ouvrir_paquets.py " +
                               fichier.string();
  // The script's exit status is the whole verdict.
  EXPECT_EQ(std::system(commande.c_str()), 0);
}

}  // namespace
