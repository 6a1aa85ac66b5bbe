// The storage index of one account scope's recordings and the policy that
// governs them. The directory "terminal-recordings/<scope digest>" holds the
// recording files, "storage.vmeta" (the index: every recording's owning
// session, creation time, hold and deletion mark, and the scope's storage
// policy, sealed with AES-256-GCM under the workspace wrapping key and bound
// to the scope digest) and ".storage.lock", whose whole-file lock is the one
// mutual exclusion of the index.
//
// Here are the index (open, commit, entries), the policy limits, the quota
// check the writer runs before every write, holds, the status answer and the
// explicit retention clean-up.
//
// A commit first removes the temporary files that earlier commits left when
// their process died: under the lock no other commit can be under way.
//
// A capturing session's writer takes the lock for every event and gives up
// after 3 s, ending the capture. So the storage commands never read a whole
// recording file under the lock: the clean-up and the status let go of it
// while they decrypt a candidate or an unindexed file, take it again, read
// the index afresh and check again what the read was for before they commit.
// No hold is longer than one index read and commit. The opens of this
// process take the lock in the order they asked (platform/lock_turns): a
// writer whose next event is ready at once never keeps it from the others.
//
// Thread-safety: a LockedStorage belongs to one caller; two opens of one
// directory exclude each other through the lock file whether they come from
// two threads or two processes (the lock belongs to the open file
// description). Everything blocks on the file system and belongs on a
// blocking worker or the session's reader thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/file_io.h"
#include "platform/lock_turns.h"
#include "src/records/record_reader.h"
#include "src/terminal/recording/capture_records.h"
#include "src/terminal/recording/storage_policy.h"

namespace tessaline::terminal::capture_storage {

inline constexpr std::string_view kIndexName = "storage.vmeta";
inline constexpr std::string_view kLockName = ".storage.lock";
inline constexpr std::string_view kTemporarySuffix = ".vmeta.tmp";
inline constexpr std::uint64_t kIndexFileLimit = 2'097'152;
inline constexpr std::size_t kStatePlaintextLimit = 1'048'576;
inline constexpr std::size_t kCiphertextLimit = kStatePlaintextLimit + 16;
inline constexpr std::size_t kMaxEntries = 1'024;
inline constexpr std::size_t kMaxRecordingFiles = 256;
inline constexpr std::uint64_t kRecordingReadBound = 1'073'741'824;
inline constexpr std::uint64_t kDayMs = 86'400'000;

struct Metadata {
  std::string session_id;
  std::uint64_t created_ms = 0;
  bool hold = false;
  std::optional<std::uint64_t> deleted_ms;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// Ordered by recording id, byte-wise.
using MetadataMap = std::map<std::string, Metadata>;

struct State {
  std::uint8_t version = 1;
  std::string scope;
  StoragePolicy policy;
  MetadataMap records;
};

struct Envelope {
  std::uint8_t version = 1;
  std::string nonce;       // base64 of 12 bytes
  std::string ciphertext;  // base64 of ciphertext and tag
};

// 30 / 365 days, 4 GiB per workspace, 1 GiB per recording.
StoragePolicy new_store_policy();
// "Recording storage policy is outside supported limits." unless every
// value lies in its range and the recording quota is not above the
// workspace quota.
Result<void> check_storage_policy_limits(const StoragePolicy& policy);

struct StorageContext {
  std::filesystem::path directory;
  std::string scope;
  SecretBytes key;
  RandomSource* random = &system_random();  // not owned
  const Clock* clock = &system_clock();     // not owned; the lock deadline
  // Not owned; every file step of the store, the writer's included.
  const platform::file_io::FileIo* files = &platform::file_io::system_file_io();
};

// The exclusive lock of ".storage.lock", taken in this process's turn.
// The file goes first, letting the lock go, then the turn, so the next
// waiter of this process finds the lock free.
struct StorageLock {
  platform::lock_turns::LockTurn turn;
  platform::file_io::ReadableFile file;
};

class LockedStorage {
 public:
  LockedStorage(State read_state, StorageContext opened, StorageLock lock)
      : state(std::move(read_state)), context(std::move(opened)), lock_(std::move(lock)) {}
  LockedStorage(LockedStorage&&) noexcept = default;
  LockedStorage& operator=(LockedStorage&&) noexcept = default;

  // Lets go of the lock for work that needs none (reading a whole recording
  // file); `state` stays as last read and must not be committed meanwhile.
  void unlock() { lock_.reset(); }
  // Takes the lock again, with the open's wait and sentences, and reads the
  // index afresh into `state`: another holder may have committed meanwhile.
  Result<void> relock();
  bool locked() const { return lock_.has_value(); }

  State state;
  StorageContext context;

 private:
  // Holds the exclusive lock while it is there.
  std::optional<StorageLock> lock_;
};

// The storage as one event's append needs it: the lock held, the index
// read, authenticated and checked entry by entry as open_recording_storage
// checks it, and only its policy kept. An append changes no entry, so no
// map of them is built; it refers to the context it was opened with, which
// must outlive it.
class AppendStorage {
 public:
  AppendStorage(StoragePolicy policy, const StorageContext& opened, StorageLock lock)
      : policy_(policy), context_(&opened), lock_(std::move(lock)) {}
  AppendStorage(AppendStorage&&) noexcept = default;
  AppendStorage& operator=(AppendStorage&&) noexcept = default;

  const StoragePolicy& policy() const { return policy_; }
  const StorageContext& context() const { return *context_; }

 private:
  StoragePolicy policy_;
  const StorageContext* context_;  // not owned
  StorageLock lock_;               // holds the exclusive lock until released
};

// The scope digest of a recording's binding; "Recording scope invalid."
// when the array cannot be written.
Result<std::string> recording_scope_digest(const capture_records::WrapBinding& binding);

Result<StorageContext> check_recording_storage_scope(
    const std::filesystem::path& directory, std::span<const std::uint8_t> key,
    std::string_view scope,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// Opens a file of the storage directory, refusing directories, links and
// other non-regular files; with `create` read-write and created when
// missing (never truncated), else read only.
Result<platform::file_io::ReadableFile> recording_storage_file_check(
    const std::filesystem::path& path, bool create,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

Result<LockedStorage> open_recording_storage(const StorageContext& context);
// The same steps and verdicts as open_recording_storage, for an append.
Result<AppendStorage> open_recording_storage_for_append(const StorageContext& context);
Result<void> save_recording_storage(LockedStorage& storage);
Result<void> register_recording_metadata(LockedStorage& storage,
                                         const capture_records::WrapBinding& binding,
                                         std::uint64_t created_ms);
// Adopts an unindexed recording file's own metadata into the index. The file
// is read with the lock let go; an entry registered meanwhile is kept.
Result<void> ensure_recording_metadata(LockedStorage& storage, std::string_view recording_id);
Result<Metadata> read_recording_metadata_from_file(const StorageContext& context,
                                                   std::string_view recording_id);

// The sealed index as its file holds it, and the state's compact JSON (into
// a buffer the caller wipes); exposed for tests and tools.
Result<Envelope> read_envelope(std::string_view text);
Result<State> read_state(std::string_view text);
bool write_state(const State& state, std::string& out);
// Seals index plaintext in place (the caller wipes it) into the envelope
// text a commit writes.
Result<std::string> seal_index_plaintext(const StorageContext& context, std::string& plain);

struct RecordingFileItem {
  std::string recording_id;
  std::filesystem::path path;
  std::uint64_t size = 0;
};

Result<std::vector<RecordingFileItem>> scan_recording_files(const LockedStorage& storage);
// The view of the index and files as they stood under the lock; unindexed
// files are then read with the lock let go, and it is taken again before the
// answer.
Result<Json> recording_storage_status(LockedStorage& storage);
Result<void> set_recording_storage_policy(LockedStorage& storage, const StoragePolicy& policy);
Result<void> set_recording_hold(LockedStorage& storage, std::string_view recording_id, bool hold);

// The signed-in account's current generation; cleanup stops when it moves.
using AccountGeneration = std::function<std::uint64_t()>;

// {"removed": n, "preserved": m}. Each candidate is read and verified with
// the lock let go; under the lock again its entry must still be expired and
// unheld and its file still there at the listed size, or it is preserved.
Result<Json> cleanup_recording_storage(LockedStorage& storage, std::uint64_t now_ms,
                                       const AccountGeneration& account,
                                       std::uint64_t expected_generation);

Result<void> check_recording_quota(const LockedStorage& storage, std::uint64_t added_bytes,
                                   bool new_file, std::uint64_t size_after);
Result<void> check_recording_quota(const AppendStorage& storage, std::uint64_t added_bytes,
                                   bool new_file, std::uint64_t size_after);

}  // namespace tessaline::terminal::capture_storage

namespace tessaline::terminal::capture_storage {

constexpr auto describe_record(records::RecordTag<Metadata>) {
  using records::field;
  return records::record<Metadata>("Metadata", field("session_id", &Metadata::session_id),
                                   field("created_ms", &Metadata::created_ms),
                                   field("hold", &Metadata::hold),
                                   field("deleted_ms", &Metadata::deleted_ms));
}

}  // namespace tessaline::terminal::capture_storage
