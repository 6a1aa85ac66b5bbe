// The recording key store: the 32-byte workspace wrapping key of each
// recording key scope, kept in the operating system's credential store, and
// the layout of the per-scope data directories. A fresh key is made only
// where nothing shows that one existed before (no marker, no scope data),
// since a new key could never open earlier data: that case is reported as a
// lost key instead. A creation that the credential store did not answer in
// time (nothing was encrypted with its key) takes back the marker it made,
// so that the next open finds the key the store kept or makes one.
//
// Thread-safety: RecordingKeyStore serialises every open of every scope
// under one mutex; between processes the per-scope crash-lock directory
// keeps two opens apart. The free functions take no lock. Everything here
// blocks on the file system and the credential store and belongs on a
// blocking worker.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/credential_store.h"
#include "platform/file_io.h"

namespace tessaline::terminal::capture_store {

inline constexpr std::string_view kKeyServiceSuffix = ".terminal-recording-wrap.v1";
inline constexpr std::string_view kKeysDirName = "terminal-keys";
inline constexpr std::string_view kRecordingsDirName = "terminal-recordings";
inline constexpr std::string_view kContextsDirName = "terminal-contexts";
inline constexpr std::string_view kDocumentsDirName = "terminal-context-documents";

struct RecordingKeyScope {
  std::string origin;
  std::string owner_id;
  std::string tenant_id;
  std::string workspace_id;
};

// SHA-256 of ["origin without trailing /","owner","tenant","workspace"] in
// lower-case hex, no lengths checked; nothing when a text is not UTF-8.
std::optional<std::string> digest_scope_parts(std::string_view origin, std::string_view owner_id,
                                              std::string_view tenant_id,
                                              std::string_view workspace_id);

// The same for an account scope; "Recording key scope invalid." for
// lengths out of range.
Result<std::string> digest_recording_key_scope(const RecordingKeyScope& scope);

// Creates the directory and its missing parents (0700) and requires a real
// directory, not a link; "Recording directory unavailable." otherwise.
Result<void> open_terminal_data_dir(
    const std::filesystem::path& path,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// Creates the empty marker file (0600) when absent; a regular file is
// accepted unread.
Result<void> ensure_recording_key_marker(
    const std::filesystem::path& path,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// True when none of the scope's three data directories holds anything.
Result<bool> recording_scope_data_absent(
    const std::filesystem::path& keys_dir, std::string_view digest,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

class RecordingKeyStore {
 public:
  explicit RecordingKeyStore(
      platform::CredentialStore& credentials, RandomSource& random = system_random(),
      const platform::file_io::FileIo& files = platform::file_io::system_file_io())
      : credentials_(credentials), random_(random), files_(files) {}

  // The scope's 32-byte wrapping key. With `create` false it only finds an
  // existing key.
  Result<SecretBytes> open(std::string_view service_base, const RecordingKeyScope& scope,
                           const std::filesystem::path& keys_dir, bool create);

  // For the end of the process, which abandons the threads still running:
  // refuses every open from now on and waits up to `bound` for one in
  // progress to end, so that its crash-lock directory goes with it instead
  // of staying behind and refusing every later open of its scope, the next
  // run's too. False when the bound passed first.
  bool close_for_exit(std::chrono::milliseconds bound);

 private:
  Result<SecretBytes> open_locked(std::string_view service_base, std::string_view digest,
                                  const std::filesystem::path& keys_dir, bool create);

  platform::CredentialStore& credentials_;
  RandomSource& random_;
  const platform::file_io::FileIo& files_;  // the key directory, marker and crash lock
  // Serialises every open of every scope, from the lock directory's creation
  // to its removal, credential-store calls included. Taken before the
  // scope's crash-lock directory; released before any recording storage
  // lock. Poisoned when an open ended abnormally: the store then refuses
  // every later open instead of trusting state a failed holder left.
  PoisonableMutex<std::monostate> opens_;
  // Set once by close_for_exit; read by each open under opens_, so that an
  // open either sees it or holds opens_ while close_for_exit waits for it.
  std::atomic<bool> closed_{false};
};

}  // namespace tessaline::terminal::capture_store
