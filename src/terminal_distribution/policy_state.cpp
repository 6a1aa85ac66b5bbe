/*
 * Checks a policy packet against the state held in the credential store and, if it passes,
 * replaces that state and then the cache file. persist_policy_state runs the sequence under two
 * locks, the process mutex first and the "sync.lock" directory second. held_state supplies the
 * base of the check: the stored entry, or a fresh state when neither an entry nor a cache file
 * exists. No state or cache is written before both the verification and the comparison with the
 * server's receipt have passed, and the cache files are touched only after the entry reads back
 * unchanged.
 */
#include "src/terminal_distribution/policy_state.h"

#include <algorithm>

#include "src/records/canonical_bytes.h"

namespace tessaline::terminal_distribution {
namespace {

constexpr const char* kCacheUnavailable = "Policy cache unavailable.";
constexpr const char* kHighWaterMissing =
    "Policy high-water state is missing. Restore the OS credential store; cached authority "
    "cannot be used.";

using platform::file_io::FileIo;
using platform::file_io::PathKind;

// Removes "sync.lock" when the run ends, on every path (errors ignored).
class SyncLock {
 public:
  SyncLock(const FileIo& files, std::filesystem::path path)
      : files_(files), path_(std::move(path)) {}
  // A copy would remove the directory a second time, possibly after another process had taken it
  // as its own lock.
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;
  ~SyncLock() { (void)files_.remove_directory(path_); }

 private:
  const FileIo& files_;
  std::filesystem::path path_;
};

// Whether a path's own metadata (a link is not followed) can be read: true,
// false when it does not exist, an error for any other failure.
Result<bool> path_metadata_exists(const FileIo& files, const std::filesystem::path& path) {
  // An absent path arrives as a successful status of kind absent, so a failed status means that
  // nothing is known about the path, and the caller must not take it for "no file".
  auto status = files.status(path);
  if (!status) return fail("metadata unreadable");
  return status->kind != PathKind::absent;
}

// The held state, or the reason there is none to use.
Result<State> held_state(const PolicyStateServices& services,
                         const platform::CredentialStoreEntry& entry,
                         const PersistRequest& request) {
  // Two levels of result: the outer one fails when the store cannot be read, the inner one is
  // empty when the store works but holds no entry. Only the second case may lead to a fresh state.
  auto stored = entry.read();
  if (!stored) return fail("Policy state locked. Unlock the OS credential store.");
  if (*stored) {
    const SecretBytes& bytes = **stored;
    // The size is checked before parsing: 4,096 bytes are still accepted, 4,097 are refused.
    if (bytes.size() > kMaxStoredStateBytes) return fail("Policy state invalid.");
    auto state = read_distribution_state(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!state) return fail("Policy state invalid.");
    // The entry is looked up by cache key, so the scope inside it is compared as well; a state of
    // another workspace must not become the base of the verification.
    if (!(state->scope == request.scope)) return fail("Policy state scope mismatch.");
    return state;
  }
  // No entry: a fresh workspace only when no cache file shows an earlier
  // state; a file whose metadata cannot be read proves nothing either way.
  for (const char* name : {"current.json", "pending.json"}) {
    // Both names count because a run can stop between removing "current.json" and the rename,
    // leaving just "pending.json". With no entry, no "current.json" and a "pending.json" present,
    // the second pass returns kHighWaterMissing instead of a fresh state, which would start again
    // from zero versions.
    auto present = path_metadata_exists(services.files, request.directory / name);
    if (!present || *present) return fail(kHighWaterMissing);
  }
  return fresh_state(request.scope);
}

}  // namespace

PolicyStateLock& policy_state_lock() {
  // Process-wide by design: all durable steps of this process, for every
  // cache key, run one at a time.
  static PolicyStateLock lock;
  return lock;
}

Result<std::string> encode_policy_state(const State& state) {
  return distribution_state_text(state);
}

Result<PolicySyncOutcome> persist_policy_state(const PolicyStateServices& services,
                                               const PersistRequest& request) {
  const auto step = [&](int number) {
    // Calling an empty std::function throws, so the unset default is skipped.
    if (services.before_step) services.before_step(number);
  };
  step(1);
  // The mutex comes before the lock directory so that threads of this process wait here for their
  // turn; without it the second thread would find "sync.lock" and fail as busy. Locals are
  // destroyed in reverse order, so the directory is gone before the next thread enters.
  auto held_lock = services.lock.lock();
  if (!held_lock) return fail("Policy state unavailable.");

  const FileIo& files = services.files;
  // The policy directory itself must be a real directory, not a planted link.
  if (!files.make_directories(request.directory)) return fail(kCacheUnavailable);
  const std::filesystem::path lock_path = request.directory / "sync.lock";
  // Creating the directory is the test and the acquisition in one step. A directory left by a
  // crashed run gives the same failure as a live holder, since the two look alike from here.
  if (!files.make_directory(lock_path))
    return fail("Policy state is busy or requires crash-lock recovery.");
  // Constructed only after the creation succeeded; otherwise a run that lost the race would delete
  // the winner's lock on its way out.
  const SyncLock sync_lock(files, lock_path);

  step(4);
  auto entry = services.credentials.create_credential_entry(request.service, request.cache_key);
  if (!entry) return fail("Policy state locked.");
  step(5);
  const State held = TRY(held_state(services, *entry, request));

  step(6);
  // Read after both locks are held, so time spent waiting for them does not make the verification
  // use an old clock value.
  const std::uint64_t now = TRY(current_unix_time(services.clock));
  step(7);
  auto verified = policy::verify_policy_sync(
      request.roots, held, request.owner_id, request.device_id, request.nonce, now,
      request.packet.trust, request.packet.bundle, request.packet.sync);
  if (!verified) return fail("Policy denied: " + verified.error().message + ".");
  PolicySyncOutcome outcome = std::move(*verified);

  step(8);
  const ServerReceipt& server = request.packet.server;
  // The service's own verdict must match the locally computed one in all three fields. For
  // example, equal codes with expires_at 1000 against 1001 end the run here, with the stored state
  // still unchanged.
  if (server.code != outcome.code || server.usable_policy != outcome.usable_policy ||
      server.expires_at != outcome.expires_at)
    return fail("Native/server policy disagreement. No execution is authorized.");

  step(9);
  auto encoded = encode_policy_state(outcome.state);
  if (!encoded) return fail("Policy state invalid.");
  const SecretBytes written(encoded->begin(), encoded->end());
  step(10);
  // From here on the new state is the base of the next run, even if a later cache step fails and
  // this call returns an error.
  if (!entry->write(written)) return fail("Policy state could not be saved.");
  step(11);
  auto read_back = entry->read();
  // A store that reports success but returns no entry or other bytes is caught before the cache is
  // replaced.
  if (!read_back || !*read_back) return fail("Policy state readback failed.");
  if (!std::ranges::equal(**read_back, written)) return fail("Policy state readback mismatch.");

  if (!files.make_directories(request.directory)) return fail(kCacheUnavailable);
  step(13);
  // A packet without a bundle gets an explicit null, so the document has the same three members
  // either way.
  const Json document = {
      {"trust", policy::serialize_envelope(request.packet.trust)},
      {"bundle",
       request.packet.bundle ? policy::serialize_envelope(*request.packet.bundle) : Json(nullptr)},
      {"state", serialize_distribution_state(outcome.state)}};
  const auto bytes = records::canonical_bytes_value(document);
  if (!bytes) return fail("Policy cache invalid.");

  const std::filesystem::path pending = request.directory / "pending.json";
  const std::filesystem::path current = request.directory / "current.json";
  const auto file = files.create_exclusive(pending, 0600);
  if (!file) return fail(kCacheUnavailable);
  // The content is flushed before the rename, so that "current.json" does not come to name a file
  // whose bytes have not reached the disk.
  if (!files.write_all(file->get(), *bytes) || !files.sync_file(file->get()))
    return fail("Policy cache write failed.");
  auto current_present = path_metadata_exists(files, current);
  // An unreadable status stops the replacement; treating it as absent would skip the removal on a
  // guess.
  if (!current_present) return fail("Policy cache replacement failed.");
  if (*current_present && !files.remove_file(current))
    return fail("Policy cache replacement failed.");
  if (!files.replace_by_rename(pending, current)) return fail("Policy cache commit failed.");
  return outcome;
}

}  // namespace tessaline::terminal_distribution
