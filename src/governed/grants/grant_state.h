// The protected grant-trust state of one grant-state key: the high-water
// mark of the grant trust the device has accepted for a workspace
// (`policy::GrantTrustState`). The operating system's credential store
// holds the authoritative copy; a file cache in the key's directory
// ("pending.json" renamed over "current.json") mirrors the same canonical
// bytes. A commit only moves the state forward: it writes and reads back
// the credential store before it touches any file, so a commit that fails
// or dies part-way has either left everything as it was or already moved
// the authority forward, never the cache alone.
//
// This platform provides no grant-state store: `open_grant_state_store`
// always ends with "Finite command grant storage is unavailable on this
// platform.". Where a platform provides it, `load_grant_state_store` opens
// it; callers reach either through a `GrantStateStorage`, so tests run the
// steps past the open.
//
// Thread-safety: every function blocks on the credential store and the
// file system (run it on the blocking pool). A `GrantStateStore` belongs to
// one task at a time and holds no lock, so no commit waits behind another
// one's credential-store round trips or disk flushes. Two commits of one
// key, from this process or another, are ordered only by the exclusive
// creation of "pending.json": the later one fails there ("Grant cache file
// unavailable.") or at the read-back of the credential store ("Grant state
// readback mismatch."), and the credential store stays the authority.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/credential_entry.h"
#include "platform/file_io.h"
#include "terminal-policy/src/grant_trust.h"

namespace tessaline::terminal_runbook_broker {

inline constexpr std::string_view kGrantStateServiceSuffix = ".terminal-grants.v1";

inline constexpr std::string_view kGrantStateLocked = "Grant state locked.";
inline constexpr std::string_view kGrantStateUnavailable = "Grant state unavailable.";
inline constexpr std::string_view kGrantStateDenied = "Grant state rollback or replacement denied.";
inline constexpr std::string_view kGrantStateInvalid = "Grant state invalid.";
inline constexpr std::string_view kGrantStateHighWaterMissing =
    "Grant state high-water mark is missing. Restore the OS credential store; cached grant "
    "trust cannot be used.";

// Where the state of one grant-state key lives.
struct GrantStateLocation {
  std::string service;              // "{application identifier}.terminal-grants.v1"
  std::string account;              // the grant-state key, 64 lower-case hexadecimal digits
  std::filesystem::path directory;  // the grant storage root, then the key
  policy::Scope scope;              // the workspace the state belongs to
};

// The location of `key` under the grant storage root (the application data
// directory's "command-grants-v1").
GrantStateLocation grant_state_location(std::string_view application_identifier,
                                        const std::filesystem::path& grant_storage_root,
                                        std::string key, policy::Scope scope);

// What the store works through. The referenced objects outlive every store
// opened with them.
struct GrantStateServices {
  platform::CredentialStoreCell& credentials = platform::default_credential_store_cell();
  const platform::file_io::FileIo& files = platform::file_io::system_file_io();
};

// An opened store: the key's directory, the state last committed or loaded
// and the credential-store entry whose secret holds that state's canonical
// bytes. Move-only; dropping it releases the entry.
class GrantStateStore {
 public:
  GrantStateStore(GrantStateStore&&) noexcept = default;
  GrantStateStore& operator=(GrantStateStore&&) noexcept = default;
  GrantStateStore(const GrantStateStore&) = delete;
  GrantStateStore& operator=(const GrantStateStore&) = delete;

  const std::filesystem::path& directory() const noexcept { return directory_; }
  const policy::GrantTrustState& current() const noexcept { return current_; }

 private:
  friend Result<GrantStateStore> load_grant_state_store(const GrantStateServices& services,
                                                        const GrantStateLocation& location);
  friend Result<void> commit_grant_state(GrantStateStore& store,
                                         const policy::GrantTrustState& next);

  GrantStateStore(const GrantStateServices& services, platform::CredentialStoreEntry entry,
                  std::filesystem::path directory, policy::GrantTrustState current)
      : entry_(std::move(entry)),
        directory_(std::move(directory)),
        current_(std::move(current)),
        files_(&services.files) {}

  platform::CredentialStoreEntry entry_;
  std::filesystem::path directory_;
  policy::GrantTrustState current_;         // equal to the entry's secret after every commit
  const platform::file_io::FileIo* files_;  // not owned
};

// The state of a scope before any grant trust was accepted: no digest,
// version and server time 0.
policy::GrantTrustState initial_grant_state(policy::Scope scope);

// This platform's open: creates the credential-store entry
// (kGrantStateLocked when the store is unusable or refuses the names),
// reads the directory's own metadata, then releases the entry and answers
// "Finite command grant storage is unavailable on this platform.". Nothing
// is written.
Result<GrantStateStore> open_grant_state_store(const GrantStateServices& services,
                                               const GrantStateLocation& location);

// The open of a platform that provides the store. The credential store is
// the state: its secret must be the canonical text of a valid state of the
// scope (else kGrantStateInvalid). Without a secret the state is the
// initial one, unless a cache file shows that a state existed
// (kGrantStateHighWaterMissing: a lost entry is never a fresh start). A
// leftover "pending.json" is a commit that died after its secret was read
// back, so the secret already holds its outcome: the file is removed and
// the cache lags until the next commit. (A load beside a live commit of the
// same key, in any process, takes that commit's file for such a leftover;
// the commit then fails at its rename with the credential store already
// moved, as a commit interrupted there does.) Creates the directory (0700) when
// missing. kGrantStateLocked when the credential store cannot be used,
// "Grant cache file unavailable." when the directory or the leftover cannot
// be dealt with.
Result<GrantStateStore> load_grant_state_store(const GrantStateServices& services,
                                               const GrantStateLocation& location);

// Moves the store to `next`: the monotonic check against the current
// state, the credential store (write, read back, compare), then the cache
// ("pending.json" created new, written, flushed, renamed over
// "current.json", the directory flushed). The first failing step answers
// its sentence; the store keeps its previous current state on every
// failure, and no file is ever deleted.
Result<void> commit_grant_state(GrantStateStore& store, const policy::GrantTrustState& next);

// How callers open a store: this platform's (open_grant_state_store) or a
// providing platform's (load_grant_state_store).
class GrantStateStorage {
 public:
  virtual ~GrantStateStorage() = default;
  virtual Result<GrantStateStore> open(const GrantStateServices& services,
                                       const GrantStateLocation& location) const = 0;
};

const GrantStateStorage& system_grant_state_storage();
const GrantStateStorage& provided_grant_state_storage();

}  // namespace tessaline::terminal_runbook_broker
