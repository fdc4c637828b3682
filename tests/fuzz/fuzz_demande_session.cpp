// A phone's session request is attacker-chosen bytes: the answer is message
// 2 (48 bytes) or a 6-byte refusal, reason 1 for any size but 144, and
// nothing throws.
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "network/directory_client.h"
#include "network/session_request.h"
#include "trust/identity.h"
#include "trust/pairing_store.h"
#include "port/primitives.h"

namespace {

agent::Identity identiteFixe() {
  agent::Identity id;
  id.secret.assign(32, 0x5A);
  id.public_key.resize(32);
  crypto::x25519_public(id.public_key.data(), id.secret.data());
  return id;
}

}  // namespace

namespace {
std::filesystem::path g_dossier;
void effacerDossier() {
  std::error_code ec;
  std::filesystem::remove_all(g_dossier, ec);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The log and the (empty) pairing store in a folder of this run's own,
  // removed at exit.
  g_dossier = std::filesystem::temp_directory_path() / ("fuzz-demande-" + std::to_string(::getpid()));
  const auto& dossier = g_dossier;
  std::atexit(effacerDossier);
  std::filesystem::create_directories(dossier / "local");
  ::setenv("ProgramData", dossier.c_str(), 1);
  ::setenv("LOCALAPPDATA", (dossier / "local").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static agent::PairingStore store = agent::PairingStore::load();
  agent::DirectoryClient client;
  client.pairingStore = &store;
  // A fresh object per load: the identity is never copied.
  client.chargerIdentite = [] { return identiteFixe(); };
  client.onSessionArmed = [](const StreamSession::Cles&, const std::string&) { __builtin_trap(); };
  const auto r = client.handleSessionRequest(std::vector<std::uint8_t>(data, data + size));
  if (r.size() == 6) {
    if (r[0] != 'R' || r[1] != 'E' || r[2] != 'F' || r[3] != 'U' || r[4] != 'S') __builtin_trap();
    if ((size != 144) != (r[5] == 1)) __builtin_trap();
    if (r[5] < 1 || r[5] > 4) __builtin_trap();
  } else {
    __builtin_trap();  // no phone is paired: never message 2
  }
  return 0;
}
