// Linux stand-in: getifaddrs. An interface counts as up when it is up and
// running; Wi-Fi is told by its "wireless" folder under /sys/class/net.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <filesystem>
#include <map>
#include <string>

#include "network/ice_gather.h"

namespace ice {

std::optional<std::vector<Adaptateur>> listerAdaptateurs() {
  ifaddrs* liste = nullptr;
  if (::getifaddrs(&liste) != 0) return std::nullopt;
  std::vector<Adaptateur> out;
  std::map<std::string, std::size_t> index;
  for (ifaddrs* i = liste; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    // getifaddrs gives an entry per address, so one name can come back several times. The map
    // holds its position in out; out.size() is right for a new name only because the push_back
    // follows at once.
    auto [it, neuf] = index.try_emplace(i->ifa_name, out.size());
    if (neuf) {
      Adaptateur a;
      // The 2 only has to differ from kEnService for the adapter to be skipped later.
      a.etat = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING) ? Adaptateur::kEnService : 2;
      // With an error_code, exists() returns false instead of throwing past freeifaddrs.
      std::error_code ec;
      a.type = (i->ifa_flags & IFF_LOOPBACK) ? Adaptateur::kBouclage
               : std::filesystem::exists(std::string("/sys/class/net/") + i->ifa_name + "/wireless", ec)
                   ? Adaptateur::kWifi
                   : Adaptateur::kEthernet;
      out.push_back(std::move(a));
    }
    // ifa_addr can be null, and entries of other families still register the adapter.
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out[it->second].ipv4.push_back(ntohl(sin->sin_addr.s_addr));
    }
  }
  ::freeifaddrs(liste);
  return out;
}

}  // namespace ice
