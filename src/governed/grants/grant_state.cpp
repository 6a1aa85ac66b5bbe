/*
 * Keeps a grant trust state in a credential-store secret, with a file as its mirror. A load builds
 * a store from the secret, or from the initial state when neither a secret nor a cache file is
 * found. A commit checks the next state against the one held in that store, then updates the
 * secret, the file and the held state in that order. Loading and committing share one canonical
 * encoding, so equal text stands for equal state.
 */
#include "src/governed/grants/grant_state.h"

#include <algorithm>
#include <optional>

#include "src/governed/grants/grant_cache.h"
#include "src/records/canonical_bytes.h"
#include "src/records/record_reader.h"
#include "src/terminal_distribution/records.h"

namespace tessaline::terminal_runbook_broker {
namespace {

namespace file_io = platform::file_io;

constexpr std::string_view kPendingFile = "pending.json";
constexpr std::string_view kCurrentFile = "current.json";
// Far above the canonical text of any valid state (about 250 bytes); a
// larger secret is not ours.
constexpr std::size_t kMaxStateBytes = 4'096;

std::unexpected<Error> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

// Empty when the state has no canonical form. A commit reports that as invalid, and the comparison
// in stored_state fails, since an empty optional equals no text.
std::optional<std::string> state_bytes(const policy::GrantTrustState& state) {
  return records::canonical_bytes_value(terminal_distribution::serialize_trust_state(state));
}

// The view borrows the secret's bytes, so the secret must outlive it.
std::string_view text_of(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The monotonic test of a commit: a valid state of the same scope, no
// lower version, no earlier server time, and one digest per version.
bool moves_forward(const policy::GrantTrustState& next, const policy::GrantTrustState& current) {
  // This covers the scope and the shape of the next state only; the comparisons with the current
  // version and time follow here.
  if (!grant_state_matches(next, current)) return false;
  if (next.trust_version < current.trust_version ||
      next.last_server_time < current.last_server_time)
    return false;
  // With version 5 and digest A current, version 5 with A passes at the same or a later time,
  // version 5 with B is refused, and version 6 passes with either digest.
  return next.trust_version != current.trust_version || next.trust_digest == current.trust_digest;
}

// The state a secret holds: exactly the canonical text of a valid state of
// the scope.
Result<policy::GrantTrustState> stored_state(const SecretBytes& secret,
                                             const policy::Scope& scope) {
  // Checked before parsing, so the parser never sees an oversized secret; exactly 4,096 bytes
  // still pass.
  if (secret.size() > kMaxStateBytes) return refuse(kGrantStateInvalid);
  auto state = records::read_json_text<policy::GrantTrustState>(text_of(secret));
  // The initial state only lends its scope to the check. Encoding the parsed state again and
  // comparing texts refuses a secret that parses but is not canonical, for instance one with an
  // extra space.
  if (!state || !grant_state_matches(*state, initial_grant_state(scope)) ||
      state_bytes(*state) != text_of(secret))
    return refuse(kGrantStateInvalid);
  return std::move(*state);
}

// True when something is at the path or its metadata cannot be read: only
// a path seen absent proves that nothing is there.
bool maybe_present(const file_io::FileIo& files, const std::filesystem::path& path) {
  const auto status = files.status(path);
  return !status || status->kind != file_io::PathKind::absent;
}

}  // namespace

GrantStateLocation grant_state_location(std::string_view application_identifier,
                                        const std::filesystem::path& grant_storage_root,
                                        std::string key, policy::Scope scope) {
  // Built before the return statement, which moves the key away.
  std::filesystem::path directory = grant_storage_root / key;
  return {std::string(application_identifier) + std::string(kGrantStateServiceSuffix),
          std::move(key), std::move(directory), std::move(scope)};
}

policy::GrantTrustState initial_grant_state(policy::Scope scope) {
  return {std::move(scope), 0, std::nullopt, 0};
}

Result<GrantStateStore> open_grant_state_store(const GrantStateServices& services,
                                               const GrantStateLocation& location) {
  auto entry = services.credentials.create_credential_entry(location.service, location.account);
  if (!entry) return refuse(kGrantStateLocked);
  (void)services.files.status(location.directory);
  return refuse(kGrantStorageUnavailable);
}

Result<GrantStateStore> load_grant_state_store(const GrantStateServices& services,
                                               const GrantStateLocation& location) {
  const file_io::FileIo& files = services.files;
  auto entry = services.credentials.create_credential_entry(location.service, location.account);
  if (!entry) return refuse(kGrantStateLocked);
  // Follows the credential entry, so a store that cannot be used leaves no new directory behind.
  if (!files.make_directories(location.directory)) return refuse(kGrantCacheUnavailable);

  auto secret = entry->read();
  // A failed read and a missing secret are different answers. Taking the first for the second
  // could restart a workspace at version 0 while its secret still exists.
  if (!secret) return refuse(kGrantStateLocked);
  const std::filesystem::path pending = location.directory / kPendingFile;
  if (!*secret) {
    if (maybe_present(files, location.directory / kCurrentFile) || maybe_present(files, pending))
      return refuse(kGrantStateHighWaterMissing);
    return GrantStateStore(services, std::move(*entry), location.directory,
                           initial_grant_state(location.scope));
  }
  // Validated before any leftover is touched, so an invalid secret ends the load with the files as
  // they were.
  policy::GrantTrustState current = TRY(stored_state(**secret, location.scope));
  if (maybe_present(files, pending)) {
    // The directory flush makes the removal last. Without it the name could return after a power
    // loss and make a later commit's exclusive creation fail.
    if (!files.remove_file(pending) || !files.sync_directory(location.directory))
      return refuse(kGrantCacheUnavailable);
  }
  return GrantStateStore(services, std::move(*entry), location.directory, std::move(current));
}

Result<void> commit_grant_state(GrantStateStore& store, const policy::GrantTrustState& next) {
  const file_io::FileIo& files = *store.files_;

  if (!moves_forward(next, store.current_)) return refuse(kGrantStateDenied);
  // Encoded before the first write, so a state that cannot be encoded changes nothing.
  const std::optional<std::string> bytes = state_bytes(next);
  if (!bytes) return refuse(kGrantStateInvalid);

  const SecretBytes written(bytes->begin(), bytes->end());
  if (!store.entry_.write(written)) return refuse("Grant state could not be saved.");
  auto read_back = store.entry_.read();
  // The second test catches an entry that reads without error but holds no secret, even though the
  // write succeeded.
  if (!read_back || !*read_back) return refuse("Grant state readback failed.");
  if (!std::ranges::equal(**read_back, written)) return refuse("Grant state readback mismatch.");

  // From here on the authority has moved: a failure leaves the cache behind
  // it (and, after the creation, "pending.json" as the mark of it).
  const std::filesystem::path pending = store.directory_ / kPendingFile;
  // Creation is exclusive, so a file already under this name ends the commit here. The descriptor
  // closes by itself on every return below.
  const platform::UniqueFd file = TRY(read_grant_cache_file(files, pending, true));
  // The contents are flushed before the rename; otherwise a crash could leave the current name on
  // a file whose data never reached the disk.
  if (!files.write_all(file.get(), *bytes) || !files.sync_file(file.get()))
    return refuse("Grant cache durability failed.");
  if (!files.replace_by_rename(pending, store.directory_ / kCurrentFile))
    return refuse("Grant cache commit failed.");
  // The rename is a change to the directory, which flushing the file does not cover.
  if (!files.sync_directory(store.directory_))
    return refuse("Grant cache directory durability failed.");
  // Assigned last. If a cache step fails while moving from version 5 to 6, this store still says 5
  // although the secret holds 6; a new load takes the 6 from the secret.
  store.current_ = next;
  return {};
}

namespace {

class UnavailableGrantStateStorage final : public GrantStateStorage {
 public:
  Result<GrantStateStore> open(const GrantStateServices& services,
                               const GrantStateLocation& location) const override {
    return open_grant_state_store(services, location);
  }
};

class ProvidedGrantStateStorage final : public GrantStateStorage {
 public:
  Result<GrantStateStore> open(const GrantStateServices& services,
                               const GrantStateLocation& location) const override {
    return load_grant_state_store(services, location);
  }
};

}  // namespace

// Both accessors return one shared object without fields, created on first use, so the choice
// between them decides only which open function runs.
const GrantStateStorage& system_grant_state_storage() {
  static const UnavailableGrantStateStorage storage;
  return storage;
}

const GrantStateStorage& provided_grant_state_storage() {
  static const ProvidedGrantStateStorage storage;
  return storage;
}

}  // namespace tessaline::terminal_runbook_broker
