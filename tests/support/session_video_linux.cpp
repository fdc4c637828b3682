/*
 * Assembles a streaming session on loopback: the capture script provides the display, the session
 * is given the entry port of the lossy link, and the link leads to the phone's port. The
 * constructor wires the parts and arms the session with fixed keys. demarrer starts the
 * composition and then the session; arreter, also run by the destructor, stops them in the reverse
 * order.
 */
#include "session_video_linux.h"

#include <chrono>
#include <thread>

#include "agent/displays.h"
#include "port/udp.h"
#include "session/prise_commandes.h"
#include "sound/son_de_session.h"
#include "video/bureau_synthetique_linux.h"
#include "video/capture_script_linux.h"

namespace test {
namespace {

constexpr std::uint32_t kBoucle = 0x7F000001u;

// One hex digit repeated 64 times spells a 32-byte key: hex(2) gives 32 bytes of 0x22, matching
// what the constructor puts in `reception`.
std::string hex(std::uint8_t o) { return std::string(64, "0123456789abcdef"[o & 15]); }

}  // namespace

std::string clesDuTelephone() {
  // The PC sends with 0x11.., receives with 0x22..; the phone the reverse.
  return R"({"op":"keys","send":")" + hex(2) + R"(","recv":")" + hex(1) +
         R"(","id_phone":)" + std::to_string(kIdTelephoneVideo) +
         R"(,"id_pc":)" + std::to_string(kIdPcVideo) + R"(,"routing_key":")" + hex(3) + R"("})";
}

std::uint16_t portUdpLibre() {
  const port::PriseUdp p = port::udpOuvrir();
  if (p == port::kPriseUdpInvalide) return 0;
  std::uint16_t r = 0;
  // Port 0 lets the system choose, and the local address then tells which port it took; the result
  // stays 0 on failure.
  if (port::udpLier(p, {kBoucle, 0}))
    if (const auto a = port::udpAdresseLocale(p)) r = a->port;
  port::udpFermer(p);
  return r;
}

SessionVideo::SessionVideo(const ReglagesSessionVideo& r, std::uint16_t portTelephone) : r_(r) {
  // The link comes first because the session below is built with its entry port.
  lien_ = std::make_unique<LienPerte>(r.lien, port::AdresseUdp{kBoucle, portTelephone});
  capture_script::reinitialiser();
  capture_script::ecranUnique(r.largeur, r.hauteur);
  capture_script::rafraichissement({r.rafraichissement, 1});
  session::Entourage e;
  e.ouvrirCommandes = session::ouvrirPriseCommandes;
  e.portCommandesLocal = 0;
  e.portStun = 9;  // discard: no STUN server in these runs
  if (r.son) e.corpsSon = audio::tournerPourSession;
  e.imageRemise = r.imageRemise;
  s_ = std::make_unique<StreamSession>(kSessionVideo, "127.0.0.1", lien_->entree().port,
                                       portTelephone, enumerateDisplays(), nullptr, std::move(e));
  std::array<std::uint8_t, 32> envoi{}, reception{}, routage{};
  envoi.fill(0x11);
  reception.fill(0x22);
  routage.fill(0x33);
  s_->arm(envoi.data(), reception.data(), kIdPcVideo, kIdTelephoneVideo, routage.data());
}

SessionVideo::~SessionVideo() { arreter(); }

bool SessionVideo::demarrer() {
  if (!lien_->pret()) return false;
  capture_script::Composition c;
  c.scene = bureau_synthetique::scene();
  capture_script::composer(std::move(c));
  s_->start();
  demarree_ = true;
  return true;
}

std::uint64_t SessionVideo::imagesFournies() const {
  return demarree_ ? capture_script::bilanComposition().images : fournies_.load();
}

std::uint16_t SessionVideo::portCommandes() {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The socket may open only some time after the start, so it is polled every 5 ms under
  // mutexReseau, with the lock released during the sleep.
  while (std::chrono::steady_clock::now() < fin) {
    {
      std::lock_guard<std::mutex> l(s_->mutexReseau);
      if (s_->socketCommandes) return s_->socketCommandes->portLocal();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

void SessionVideo::arreter() {
  if (demarree_) {
    s_->stop();
    // The count is read once the session has stopped but before the composition does, so
    // imagesFournies can still answer afterwards.
    fournies_ = capture_script::bilanComposition().images;
    capture_script::arreterComposition();
    demarree_ = false;
  }
}

}  // namespace test
