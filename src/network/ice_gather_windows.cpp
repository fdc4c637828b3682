// GetAdaptersAddresses, IPv4 family: at most two calls, the first to learn
// the size.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "network/ice_gather.h"

namespace ice {

std::optional<std::vector<Adaptateur>> listerAdaptateurs() {
  const ULONG drapeaux = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG taille = 0;
  if (GetAdaptersAddresses(AF_INET, drapeaux, nullptr, nullptr, &taille) != ERROR_BUFFER_OVERFLOW)
    return std::nullopt;
  // Some room in case an adapter appears between the two calls; 8-byte
  // aligned storage for the structures.
  std::vector<std::uint64_t> tampon((static_cast<std::size_t>(taille) + 8192 + 7) / 8, 0);
  taille = static_cast<ULONG>(tampon.size() * 8);
  auto* premier = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(tampon.data());
  if (GetAdaptersAddresses(AF_INET, drapeaux, nullptr, premier, &taille) != NO_ERROR)
    return std::nullopt;
  std::vector<Adaptateur> out;
  for (const IP_ADAPTER_ADDRESSES* a = premier; a; a = a->Next) {
    Adaptateur ad;
    ad.etat = static_cast<std::uint32_t>(a->OperStatus);
    ad.type = static_cast<std::uint32_t>(a->IfType);
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
      ad.ipv4.push_back(ntohl(sin->sin_addr.s_addr));
    }
    out.push_back(std::move(ad));
  }
  return out;
}

}  // namespace ice
