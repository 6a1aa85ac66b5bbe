#include "src/terminal/recording/capture_store.h"

#include <thread>

#include "common/canonical_text.h"
#include "common/crypto.h"
#include "common/hex.h"

namespace tessaline::terminal::capture_store {

namespace {

namespace fs = std::filesystem;

bool length_within(std::string_view text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high;
}

using platform::file_io::FileIo;
using platform::file_io::PathKind;

// What the path itself is, links not followed; nothing when its metadata
// cannot be read.
std::optional<PathKind> path_kind(const FileIo& files, const fs::path& path) {
  auto status = files.status(path);
  if (!status) return std::nullopt;
  return status->kind;
}

// Removes the crash-lock directory when the open ends, whatever its outcome;
// a failed removal leaves the lock for the operator, which is what a crash
// would have left.
class CrashLock {
 public:
  CrashLock(const FileIo& files, fs::path path) : files_(files), path_(std::move(path)) {}
  CrashLock(const CrashLock&) = delete;
  CrashLock& operator=(const CrashLock&) = delete;
  ~CrashLock() { (void)files_.remove_directory(path_); }

 private:
  const FileIo& files_;
  fs::path path_;
};

}  // namespace

std::optional<std::string> digest_scope_parts(std::string_view origin, std::string_view owner_id,
                                              std::string_view tenant_id,
                                              std::string_view workspace_id) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  std::string array;
  array.reserve(128);
  array.push_back('[');
  bool written = canonical_text::append_string(array, origin);
  for (const std::string_view part : {owner_id, tenant_id, workspace_id}) {
    array.push_back(',');
    written = written && canonical_text::append_string(array, part);
  }
  array.push_back(']');
  if (!written) return std::nullopt;
  std::string digest;
  hex_encode_lower(crypto::sha256(array), digest);
  return digest;
}

Result<std::string> digest_recording_key_scope(const RecordingKeyScope& scope) {
  if (!length_within(scope.origin, 1, 512) || !length_within(scope.owner_id, 1, 128) ||
      !length_within(scope.tenant_id, 1, 128) || !length_within(scope.workspace_id, 1, 128))
    return fail("Recording key scope invalid.");
  auto digest =
      digest_scope_parts(scope.origin, scope.owner_id, scope.tenant_id, scope.workspace_id);
  if (!digest) return fail("Recording key scope invalid.");
  return std::move(*digest);
}

Result<void> open_terminal_data_dir(const fs::path& path, const FileIo& files) {
  return platform::file_io::or_fail(files.make_directories(path),
                                    "Recording directory unavailable.");
}

Result<void> ensure_recording_key_marker(const fs::path& path, const FileIo& files) {
  const std::optional<PathKind> kind = path_kind(files, path);
  if (!kind) return fail("Recording key marker unavailable.");
  switch (*kind) {
    case PathKind::regular:
      return {};
    case PathKind::directory:
    case PathKind::link:
    case PathKind::other:
      return fail("Recording key marker invalid.");
    case PathKind::absent:
      break;
  }
  auto marker = files.create_exclusive(path, 0600);
  if (!marker || !files.sync_file(marker->get())) return fail("Recording key marker unavailable.");
  return {};
}

Result<bool> recording_scope_data_absent(const fs::path& keys_dir, std::string_view digest,
                                         const FileIo& files) {
  const fs::path application_dir = keys_dir.parent_path();
  if (application_dir.empty() || application_dir == keys_dir)
    return fail("Recording directory unavailable.");
  for (const std::string_view name : {kRecordingsDirName, kContextsDirName, kDocumentsDirName}) {
    const fs::path scope_dir = application_dir / name / digest;
    const std::optional<PathKind> kind = path_kind(files, scope_dir);
    if (kind == PathKind::absent) continue;
    if (kind != PathKind::directory) return fail("Recording directory unavailable.");
    auto listing = files.list_directory(scope_dir);
    if (!listing) return fail("Recording directory unavailable.");
    // An error while reading counts as something being there.
    auto first = listing->next();
    if (!first || *first) return false;
  }
  return true;
}

Result<SecretBytes> RecordingKeyStore::open(std::string_view service_base,
                                            const RecordingKeyScope& scope,
                                            const fs::path& keys_dir, bool create) {
  if (service_base.empty() || service_base.size() > 128)
    return fail("Recording key service invalid.");
  const std::string digest = TRY(digest_recording_key_scope(scope));
  auto guard = opens_.lock();
  if (!guard || closed_.load()) return fail("Recording key unavailable.");
  try {
    return open_locked(service_base, digest, keys_dir, create);
  } catch (...) {
    // Only allocation can throw here; whatever the open had done is
    // unknown, so no later open trusts this store.
    guard->poison();
    return fail("Recording key unavailable.");
  }
}

bool RecordingKeyStore::close_for_exit(std::chrono::milliseconds bound) {
  closed_.store(true);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::optional<PoisonableMutex<std::monostate>::Guard> guard;
    if (opens_.try_lock(guard) != PoisonableMutex<std::monostate>::Tried::kBusy) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Result<SecretBytes> RecordingKeyStore::open_locked(std::string_view service_base,
                                                   std::string_view digest,
                                                   const fs::path& keys_dir, bool create) {
  if (!open_terminal_data_dir(keys_dir, files_))
    return fail("Recording key directory unavailable.");
  const fs::path lock_path = keys_dir / (std::string(digest) + ".lock");
  if (!files_.make_directory(lock_path))
    return fail("Recording key is busy or requires crash-lock recovery.");
  const CrashLock crash_lock(files_, lock_path);

  const fs::path marker = keys_dir / (std::string(digest) + ".created");
  const platform::CredentialEntry entry{std::string(service_base) + std::string(kKeyServiceSuffix),
                                        std::string(digest)};
  auto stored = credentials_.read(entry);
  if (!stored) return fail("OS recording key store locked or unavailable.");

  const auto accept = [&](SecretBytes key) -> Result<SecretBytes> {
    if (key.size() != crypto::kAesGcmKeyBytes) return fail("OS recording key invalid.");
    TRY(ensure_recording_key_marker(marker, files_));
    return key;
  };
  if (*stored) return accept(std::move(**stored));

  constexpr std::string_view kMissing = "Recording key missing; restore the OS credential store.";
  if (!create) return fail(std::string(kMissing));
  if (path_kind(files_, marker) != PathKind::absent) return fail(std::string(kMissing));
  const bool absent = TRY(recording_scope_data_absent(keys_dir, digest, files_));
  if (!absent) return fail(std::string(kMissing));
  // The marker goes first: a creation that fails from here on leaves the
  // scope reported as lost rather than silently given a second key.
  TRY(ensure_recording_key_marker(marker, files_));
  SecretBytes generated(crypto::kAesGcmKeyBytes);
  if (!random_.fill(generated)) return fail("Recording key generation failed.");
  // A write or read-back that the keyring did not answer in time is the one
  // failure that says nothing about the key: it may never have been stored,
  // or be stored when the keyring resumes. Nothing was encrypted with it
  // yet, so the marker this open made goes again, and a later open finds
  // the key the keyring kept or makes one of its own. A late write cannot
  // overwrite that one: it was sent, in order, before this open returned,
  // so the keyring applies it before any later open's write and read-back.
  const auto unavailable = [&](const Error& error) -> Result<SecretBytes> {
    if (error.kind == Error::Kind::timed_out) (void)files_.remove_file(marker);
    return fail("OS recording key store unavailable.");
  };
  if (auto written = credentials_.write(entry, generated); !written)
    return unavailable(written.error());
  auto read_back = credentials_.read(entry);
  if (!read_back) return unavailable(read_back.error());
  if (!*read_back || !crypto::constant_time_equal(**read_back, generated))
    return fail("OS recording key store unavailable.");
  return accept(std::move(**read_back));
}

}  // namespace tessaline::terminal::capture_store
