// The two encrypted, append-only stores of the context compiler on this
// device: saved contexts ("VWCTX001" files named "{context_id}.vctx",
// lock "contexts.lock") and pinned documents ("VWDOC001" files named
// "{document_id}.vdoc", lock "documents.lock"), one directory per owner
// scope. A file is the magic, a 12-byte random nonce and the AES-256-GCM
// ciphertext of the record's compact JSON with its 16-byte tag; the key is
// HMAC-SHA-256 of the master key over a per-store label, the associated
// data the store's tag, the owner's five identity texts and the record id.
//
// A write holds the store's lock file, refuses a different record under an
// existing id (an equal one succeeds unwritten), refuses to grow the store
// past 64 files or 16 MiB, writes the file under a temporary name that does
// not carry the store's extension, flushes it, gives it its final name with
// a link that never replaces, syncs the directory and reads the file back.
// A crash therefore leaves at most a temporary file, which no store counts
// or reads, and never a broken file under a record's own name. Nothing is
// ever deleted to make room.
//
// Thread-safety: no state between calls; writers of one store exclude
// each other (in and across processes) through the lock file; readers take
// no lock. Everything blocks on the file system and belongs on a blocking
// worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "src/terminal/context/context.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context_store {

using context::ContextPreview;
using context::PinnedDocument;

inline constexpr std::string_view kContextMagic = "VWCTX001";
inline constexpr std::string_view kDocumentMagic = "VWDOC001";
inline constexpr std::string_view kContextExtension = ".vctx";
inline constexpr std::string_view kDocumentExtension = ".vdoc";
inline constexpr std::string_view kContextLockName = "contexts.lock";
inline constexpr std::string_view kDocumentLockName = "documents.lock";
inline constexpr std::string_view kContextScopeTag = "varex-context-local-1";
inline constexpr std::string_view kDocumentScopeTag = "varex-context-document-1";

inline constexpr std::size_t kMostStoreFiles = 64;
inline constexpr std::uint64_t kMostStoreBytes = 16'777'216;
inline constexpr std::uint64_t kLeastFileBytes = 36;
inline constexpr std::uint64_t kMostFileBytes = 2'097'188;

// What a write needs besides the record: the account generation it must
// still run under, and the seams of its file work, clock and randomness.
struct StoreWrite {
  std::shared_ptr<const std::atomic<std::uint64_t>> account;
  std::uint64_t observed_generation = 0;
  const platform::file_io::FileIo* files = &platform::file_io::system_file_io();
  const Clock* clock = &system_clock();
  RandomSource* random = &system_random();
};

Result<crypto::AesGcmKey> derive_context_store_key(std::span<const std::uint8_t> master_key);
Result<crypto::AesGcmKey> derive_document_store_key(std::span<const std::uint8_t> master_key);
Result<std::string> context_associated_data(const session::Binding& binding,
                                            std::string_view context_id);
Result<std::string> document_associated_data(const session::Binding& binding,
                                             std::string_view document_id);

// Writes the preview (validated first against the binding under its own
// id) into the context store of `directory`.
Result<void> store_saved_context(const std::filesystem::path& directory,
                                 const session::Binding& binding,
                                 std::span<const std::uint8_t> master_key,
                                 const ContextPreview& preview, const StoreWrite& write);
Result<void> store_pinned_document(const std::filesystem::path& directory,
                                   const session::Binding& binding,
                                   std::span<const std::uint8_t> master_key,
                                   const PinnedDocument& document, const StoreWrite& write);

// The validated record of that id; a missing saved context is "Saved
// context unavailable.", a missing pinned document is nothing.
Result<ContextPreview> read_saved_context_file(
    const std::filesystem::path& directory, const session::Binding& binding,
    std::span<const std::uint8_t> master_key, std::string_view context_id,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());
Result<std::optional<PinnedDocument>> read_pinned_document(
    const std::filesystem::path& directory, const session::Binding& binding,
    std::span<const std::uint8_t> master_key, std::string_view document_id,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

}  // namespace tessaline::terminal::context_store
