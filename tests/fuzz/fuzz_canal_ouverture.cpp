// Datagrams from the network: open() accepts only what the peer sealed. Most
// random bytes never pass the AEAD tag, so the input is read as a series of
// datagrams, each either taken raw or sealed first with the peer's real keys
// (fuzzer-chosen channel, counter, sender id and payload), so the replay
// window and the length handling behind the tag are fuzzed too. Each record:
//   mode (bit 0: seal, bit 1: open as another channel, bit 2: wrong sender
//   id, bit 3: flip one sealed byte before the routing tag), channel, counter (8 bytes LE), length
//   (1 byte), then that many payload bytes.
// A sealed, intact datagram opened as its own channel is accepted exactly when
// a reference replay window (the set of accepted counters) accepts it, and
// gives back its payload; anything else is refused.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "port/primitives.h"
#include "trust/secure_channel.h"

namespace {

constexpr std::uint64_t kIdTelephone = 0x2222, kIdPc = 0x1111;
const std::uint8_t kEnvoi[32] = {1}, kReception[32] = {2}, kRoute[32] = {3};

void ecrire64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// What the phone sends: header (its id, the counter, the channel), the
// payload sealed under the PC's receive key with the header as associated
// data, the AEAD tag, then a routing tag the PC ignores.
std::vector<std::uint8_t> sceller(std::uint64_t id, std::uint8_t canal, std::uint64_t compteur,
                                  const std::uint8_t* charge, std::size_t n) {
  std::vector<std::uint8_t> d(n + secure::kSurcout, 0);
  ecrire64(d.data(), id);
  ecrire64(d.data() + 8, compteur);
  d[16] = canal;
  std::uint8_t nonce[12];
  secure::make_nonce(nonce, canal, compteur);
  std::memcpy(d.data() + secure::kEntete, charge, n);
  crypto::aead_encrypt(d.data() + secure::kEntete, d.data() + secure::kEntete + n, kReception,
                       nonce, d.data(), secure::kEntete, d.data() + secure::kEntete, n);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  secure::Channel canal;
  if (!canal.arm(kEnvoi, kReception, kIdPc, kIdTelephone, kRoute)) __builtin_trap();
  std::set<std::uint64_t> acceptes;
  std::size_t i = 0;
  while (i + 11 <= size) {
    const std::uint8_t mode = data[i], numero = data[i + 1];
    std::uint64_t compteur = 0;
    for (int b = 7; b >= 0; --b) compteur = compteur << 8 | data[i + 2 + b];
    const std::size_t n = std::min<std::size_t>(data[i + 10], size - (i + 11));
    const std::uint8_t* charge = data + i + 11;
    i += 11 + n;

    std::vector<std::uint8_t> d;
    if (mode & 1) {
      d = sceller((mode & 4) ? kIdTelephone ^ 1 : kIdTelephone, numero, compteur, charge, n);
      // The routing tag (the last 16 bytes) is the relay's: the PC does not
      // check it, so only the bytes before it are flipped.
      if (mode & 8) d[compteur % (d.size() - secure::kEtiquetteRoutage)] ^= 0x40;
    } else {
      d.assign(charge, charge + n);
    }
    const std::uint8_t ouvert = (mode & 2) ? static_cast<std::uint8_t>(numero + 1) : numero;
    std::size_t lu = 0;
    const bool ok = canal.open(d.data(), d.size(), ouvert, lu);
    if (ok && lu + secure::kSurcout != d.size()) __builtin_trap();

    const bool intact = (mode & 1) && !(mode & 2) && !(mode & 4) && !(mode & 8);
    if (!intact) {
      // Raw bytes pass only if they happen to be a valid datagram: never here,
      // short of forging the tag.
      if (ok && (mode & 1)) __builtin_trap();
      continue;
    }
    const bool attendu =
        !acceptes.count(compteur) &&
        (acceptes.empty() || compteur > *acceptes.rbegin() || *acceptes.rbegin() - compteur < 64);
    if (ok != attendu) __builtin_trap();
    if (ok) {
      if (std::memcmp(d.data() + secure::kEntete, charge, n) != 0) __builtin_trap();
      acceptes.insert(compteur);
    }
  }
  return 0;
}
