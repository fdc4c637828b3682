// The phones that may open sessions on this PC, kept in paired-devices.txt
// beside agent-identity.bin and in one process-wide store (pairingStore()).
// The file is read once, when the store is built, and written back whole,
// through a temporary file, after every change.
//
// File: one phone per line, in list order, no header:
//   64 lower-case hex digits of the key, TAB, paired_at in decimal, TAB,
//   the label's bytes, CR LF
// The same bytes on every platform.
//
// Lock order: the store's mutex comes after the session holder's, the
// rendezvous' and the succession's, and before the log's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace agent {

struct PairedDevice {
  std::vector<std::uint8_t> public_key;  // 32 bytes, the phone's X25519 static key
  std::string label;                     // UTF-8, as received at pinning
  std::int64_t paired_at = 0;            // seconds since 1970-01-01 UTC, last pinning
};

class PairingStore {
 public:
  // Seconds since 1970-01-01 UTC; the system's wall clock unless a test
  // gives another.
  using HorlogeMurale = std::function<std::int64_t()>;

  ~PairingStore();
  PairingStore(PairingStore&&) noexcept;
  PairingStore& operator=(PairingStore&&) noexcept;

  // A store holding what lireFichier reads. When the file exists but cannot
  // be read (locked, unreadable), the store stays empty, tries the file again
  // at each later call, and refuses every change until it succeeds, so that
  // a passing lock never makes it overwrite the stored phones.
  static PairingStore load();
  static PairingStore load(HorlogeMurale horloge);

  // The phones in the file, in file order; lines that do not parse are
  // skipped, duplicates kept. A missing or unreadable file gives nothing.
  static std::vector<PairedDevice> lireFichier();

  // Constant-time comparison against every stored key of the same length.
  bool is_paired(const std::vector<std::uint8_t>& key) const;
  std::vector<PairedDevice> devices() const;

  // Adds the phone, or renews the label and time of the entry with that key
  // (its position stays). False, with nothing changed, when the key is not
  // 32 bytes or is a low-order point (crypto::cle_publique_utilisable), the
  // label holds CR or LF, the file could not be read at start, or the file
  // could not be rewritten (logged).
  bool epingler(const std::vector<std::uint8_t>& key, const std::string& label);

  enum class Revocation {
    aucunTelephone,       // no phone has that fingerprint; nothing changed
    retire,               // removed and saved
    // Removed and refused from now on, but the file could not be rewritten
    // (logged): the phone comes back at the next start, which the caller
    // must report.
    retireNonEnregistre,
  };
  // Removes every phone whose fingerprint is exactly `fingerprint` (the
  // upper-case, hyphenated form).
  Revocation revoquer(const std::string& fingerprint);
  // True when a phone was removed, saved or not (see revoquer).
  bool revoke(const std::string& fingerprint);

  // Straight from the file; the process-wide store is neither used nor changed.
  static std::vector<std::string> empreintesDuFichier();
  // True when neither the file nor its temporary file remains.
  static bool effacerFichier();

 private:
  struct Bloc;
  explicit PairingStore(std::unique_ptr<Bloc> bloc);
  void pin_locked(const std::vector<std::uint8_t>& key, const std::string& label);
  bool persist_locked() const;
  void relire_locked() const;

  std::unique_ptr<Bloc> bloc_;
};

// The process-wide store, built by PairingStore::load on first use (safe from
// any thread) and never reloaded.
PairingStore& pairingStore();

}  // namespace agent
