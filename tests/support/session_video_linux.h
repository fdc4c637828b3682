// A streaming session on loopback with the Linux stand-ins, for the
// end-to-end tests and the benchmarks: the synthetic desktop composed by the
// capture stand-in at the display's refresh rate, the session's own video
// and command threads (OpenH264 behind the software chain, the real sender
// and repair), a lossy link between the sender and the phone's relay socket,
// and the command socket on an ephemeral loopback port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lien_perte.h"
#include "session/session.h"

namespace test {

struct ReglagesSessionVideo {
  std::int32_t largeur = 320;
  std::int32_t hauteur = 180;
  std::uint32_t rafraichissement = 60;  // Hz of the synthetic display
  ReglagesLien lien;
  bool son = false;  // run the session's sound thread too
  // Each image handed to the sender (session::Entourage::imageRemise).
  std::function<void(std::uint32_t, std::int64_t, std::int64_t, std::int64_t)> imageRemise;
};

// The keys the session is armed with; the phone takes their mirror.
inline constexpr std::uint64_t kSessionVideo = 0x5E55'1011'C0DE'0022ull;
inline constexpr std::uint64_t kIdPcVideo = 0xAAAA, kIdTelephoneVideo = 0xBBBB;
// The phone's "keys" command for the session's keys.
std::string clesDuTelephone();

class SessionVideo {
 public:
  // `portTelephone`: the phone's relay socket, where commands and (through
  // the link) video arrive.
  SessionVideo(const ReglagesSessionVideo& r, std::uint16_t portTelephone);
  ~SessionVideo();
  SessionVideo(const SessionVideo&) = delete;
  SessionVideo& operator=(const SessionVideo&) = delete;

  // Starts the desktop's composition and the session; false when the link
  // cannot start.
  bool demarrer();
  // The session's command port once its socket is open (0 when not within 3 s).
  std::uint16_t portCommandes();
  void arreter();

  StreamSession& session() { return *s_; }
  LienPerte& lien() { return *lien_; }
  // Desktop images composed so far, kept once stopped (image n is
  // bureau_synthetique::peindre(n)).
  std::uint64_t imagesFournies() const;

 private:
  ReglagesSessionVideo r_;
  std::unique_ptr<LienPerte> lien_;
  std::unique_ptr<StreamSession> s_;
  std::atomic<std::uint64_t> fournies_{0};
  bool demarree_ = false;
};

// A free loopback UDP port (bound then released).
std::uint16_t portUdpLibre();

}  // namespace test
