// A thin UDP/IPv4 socket layer, one definition file per target (Winsock on
// Windows, BSD sockets on Linux). Addresses are host order here; the
// definition files convert. Every call reports failure as a result. The
// process holds a DemarrageReseau while it uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "port/reseau.h"

namespace port {

// An IPv4 address and port, both in host order.
struct AdresseUdp {
  std::uint32_t adresse = 0;
  std::uint16_t port = 0;
  friend bool operator==(const AdresseUdp&, const AdresseUdp&) = default;
};

// Four decimal numbers 0..255 separated by dots, nothing else.
std::optional<std::uint32_t> lireIpv4(std::string_view texte);

// A socket as the target knows it (a SOCKET on Windows, a descriptor on
// Linux); kPriseUdpInvalide on both for none.
using PriseUdp = std::intptr_t;
inline constexpr PriseUdp kPriseUdpInvalide = -1;

// A new IPv4 datagram socket, or kPriseUdpInvalide (then `erreur`, when
// given, receives the system's error code).
PriseUdp udpOuvrir(unsigned long* erreur = nullptr);
void udpFermer(PriseUdp prise);
// False with the system's error code in `erreur` (when given) when the
// address cannot be bound, a port held by another socket among others.
bool udpLier(PriseUdp prise, AdresseUdp locale, unsigned long* erreur = nullptr);
// Before the bind: no other socket may bind the same port while this one
// holds it (SO_EXCLUSIVEADDRUSE on Windows, where another program could
// otherwise take over a port bound without it; a Linux bind is already
// exclusive unless both sockets ask to share).
bool udpExclusif(PriseUdp prise, unsigned long* erreur = nullptr);
std::optional<AdresseUdp> udpAdresseLocale(PriseUdp prise);
bool udpTamponEmission(PriseUdp prise, int octets);
bool udpTamponReception(PriseUdp prise, int octets);

// True when the whole datagram was handed to the system.
bool udpEnvoyer(PriseUdp prise, const void* donnees, std::size_t taille, AdresseUdp destination);

// Waits up to `delaiMs` for one datagram. The datagram's length (possibly
// cut to `capacite`), 0 when nothing came in time, -1 on an error. A
// datagram longer than `capacite` gives its first `capacite` bytes and sets
// `tronque` (when given) on both targets, though Windows reports it as an
// error and Linux does not.
long udpRecevoir(PriseUdp prise, void* tampon, std::size_t capacite, AdresseUdp& source,
                 int delaiMs, bool* tronque = nullptr);

}  // namespace port
