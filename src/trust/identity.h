// The PC's long-term X25519 key pair. Only the secret is stored, protected
// under the running account (DPAPI on Windows), in agent-identity.bin in the
// account's local data folder under "Orvane"; the public key is recomputed at
// every load. Nothing is cached: each call reads the file anew, so an erasure
// or a replacement is seen by the next one.
//
// load_or_create, charger and effacer take one process-wide lock of their
// own (held only around file work; no other lock is taken under it), so two
// threads that create the identity at the same moment end up with the one
// the file holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trust/noise.h"

namespace agent {

// Holds the PC's long-term secret: it moves but is never copied, and is
// wiped when the object goes. Code that needs only the public key or the
// fingerprint asks clePublique()/empreinte() and never holds the secret.
class Identity {
 public:
  std::vector<std::uint8_t> secret;      // 32 bytes, as drawn (unclamped)
  std::vector<std::uint8_t> public_key;  // 32 bytes

  Identity() = default;
  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&& autre) noexcept;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();

  // The folder; not created. Throws std::runtime_error
  // "dossier LocalAppData introuvable".
  static std::wstring dossier();
  // agent-identity.bin in the folder, which is created first.
  static std::wstring storage_path();

  // Loads the stored identity, or creates and stores one when the file does
  // not exist or is empty. Any other failure (the file cannot be read right
  // now, is damaged, was made under another account, or the new one cannot
  // be written) throws std::runtime_error and leaves the file as it is: a
  // file that is merely locked must never cost the PC its key.
  static Identity load_or_create();
  // The stored identity, or nothing. Never creates or writes; never throws.
  static std::optional<Identity> charger();
  // True when neither the file nor its temporary file remains. Never throws.
  static bool effacer();

  // The stored identity's public key and its fingerprint, created when
  // missing and failing as load_or_create does. The file is read at every
  // call, but decrypted only when its bytes differ from those of the key
  // last known (the secret is wiped at once): a file made anew, by this
  // process or another, is seen by the next call.
  static std::vector<std::uint8_t> clePublique();
  static std::string empreinte();

  // pairing::fingerprint of the public key.
  std::string fingerprint() const;

  // The key pair a session handshake takes: the one derived when this
  // identity was loaded or created, so a handshake derives nothing; derived
  // now from `secret` when that was set another way or has changed since.
  // Throws "cle statique : taille invalide" when `secret` is not 32 bytes.
  noise::PaireStatique paireStatique() const;

 private:
  friend Identity depuisSecret(std::vector<std::uint8_t> secret);
  std::optional<noise::PaireStatique> paire_;
};

}  // namespace agent
