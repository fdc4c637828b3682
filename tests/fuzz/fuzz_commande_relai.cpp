// The relay's commands ("probe", "session", "fin_session") as flat JSON from
// the network: the handler answers every input with one line that ends with a
// line feed and never throws, and a session it reports started is running.
// The session's threads are empty bodies and the services fixed, so each input
// runs in microseconds.
#include <cstdint>
#include <string>
#include <vector>

#include "session/heartbeat_server.h"

namespace {

HeartbeatServer::Services services() {
  HeartbeatServer::Services s;
  DisplayInfo d;
  d.width = 1920;
  d.height = 1080;
  d.primary = 1;
  d.desktop = video::Rect{0, 0, 1920, 1080};
  s.listerAffichages = [d] { return std::vector<DisplayInfo>{d}; };
  s.codeMeilleureChaine = [](std::uint64_t) { return std::string("nvenc"); };
  s.empreinteIdentite = [] { return std::string("ABCD-EFGH-IJKL-MNOP"); };
  s.entourage.corpsVideo = [](StreamSession&) {};
  s.entourage.corpsCommandes = [](StreamSession&) {};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  static SessionHolder detenteur;
  static session::EtatAlimentation alimentation{0};
  static HeartbeatServer serveur(&detenteur, &alimentation, services());
  const std::string commande(reinterpret_cast<const char*>(data), size);
  std::string r;
  try {
    r = serveur.traiter(commande);
  } catch (...) {
    __builtin_trap();  // no exception leaves the handler
  }
  if (r.empty() || r.back() != '\n' || r.find('\n') != r.size() - 1 || r.front() != '{')
    __builtin_trap();
  if (r.rfind("{\"ok\":true,\"version\"", 0) == 0) {
    std::lock_guard<std::mutex> l(detenteur.mutex);
    if (!detenteur.courante || !detenteur.courante->actif) __builtin_trap();
  }
  return 0;
}
