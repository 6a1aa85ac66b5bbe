/*
 * Keeps saved contexts and pinned documents as encrypted files, one file per record, named by the
 * record's id plus the store's extension. Both kinds share one read path and one write path, and
 * the two Store specializations supply the keys, scopes, sentences and parsing that differ. A
 * write checks the account, validates the record, takes the store lock, refuses a different record
 * under the same id, checks capacity, seals, places the file and reads it back. A read checks the
 * id, the size and the header before it decrypts, then parses and validates. Nothing is kept in
 * memory between calls: the directory is the shared state, and the lock file puts writers in
 * order.
 */
#include "src/terminal/context/context_store.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "common/shared_routines.h"
#include "src/terminal/recording/capture_store.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal::context_store {

namespace {

using platform::file_io::FileErrorKind;
using platform::file_io::FileIo;
using platform::file_io::PathKind;

// The labels the store keys are derived over; fixed for ever, since a new
// label could never open the files written under the old one.
constexpr std::string_view kContextKeyLabel = "varex-context-store-key-1";
// A second label gives the document store its own key from the same master key, so a file sealed
// by one store does not open in the other.
constexpr std::string_view kDocumentKeyLabel = "varex-document-store-key-1";

// A file is the magic, the nonce, the sealed text and the tag, in that order. The nonce starts at
// byte 8 in both the read and the write, so each store's magic has to fill exactly 8 bytes.
constexpr std::size_t kHeaderBytes = 8 + crypto::kAesGcmNonceBytes;
constexpr std::chrono::seconds kLockWait{2};
// The pause between two tries for the lock. With 5 ms pauses, a wait of 2 s makes at most about
// 400 tries.
constexpr std::chrono::milliseconds kLockRetry{5};

// The sentences of one store, in the order of its failure table.
struct Sentences {
  // The tables below fill these fields by position, so a field added or moved here needs the same
  // change at the same place in both tables. Several neighbours are similar sentences, and the
  // compiler would accept a swap.
  std::string_view account_changed, lock_unavailable, lock_invalid, busy, store_unavailable,
      conflict, file_invalid, store_full, randomness_unavailable, encryption_unavailable,
      scope_invalid, encryption_failed, write_unavailable, persistence_failed, verification_failed;
  // From here on the sentences belong to the read path. A write can answer them too, because it
  // reads an existing record and its own result through read_record.
  std::string_view identity_invalid, unavailable, type_invalid, read_file_invalid, unreadable,
      format_invalid, integrity_failed, record_invalid;
};

// place_file compares the address of this table to tell the stores apart, so it is passed by
// reference and must not be copied on the way. The entries for a missing file and for a wrong path
// type are the same sentence, so the caller cannot tell a link from an absent file.
constexpr Sentences kContextSentences{
    "Context account session changed.",
    "Context store lock unavailable.",
    "Context store lock invalid.",
    "Context store is busy; retry after the current operation finishes.",
    "Context store unavailable.",
    "Immutable context conflict.",
    "Context store file invalid.",
    "Context store is full; no saved evidence was deleted.",
    "Context randomness unavailable.",
    "Context encryption unavailable.",
    "Context scope invalid.",
    "Context encryption failed.",
    "Context store write unavailable.",
    "Context persistence failed; an incomplete file may remain.",
    "Context persistence verification failed.",
    "Context identity invalid.",
    "Saved context unavailable.",
    "Saved context unavailable.",
    "Saved context file invalid.",
    "Saved context unreadable.",
    "Saved context format invalid.",
    "Saved context locked or integrity check failed.",
    "Saved context invalid.",
};

// Here the wrong path type has a sentence of its own, which the status check in read_record uses
// for a directory or a link.
constexpr Sentences kDocumentSentences{
    "Document account session changed.",
    "Document store lock unavailable.",
    "Document store lock invalid.",
    "Document store busy. Retry later.",
    "Document store unavailable.",
    "Immutable pinned document conflict.",
    "Document store file invalid.",
    "Document store full; no evidence was deleted.",
    "Document randomness unavailable.",
    "Document encryption unavailable.",
    "Document scope invalid.",
    "Document encryption failed.",
    "Document store write unavailable.",
    "Document persistence failed; incomplete evidence may remain.",
    "Document persistence verification failed.",
    "Pinned document identity invalid.",
    "Pinned document unavailable.",
    "Pinned document type invalid.",
    "Pinned document file invalid.",
    "Pinned document unreadable.",
    "Pinned document format invalid.",
    "Pinned document locked or integrity check failed.",
    "Pinned document invalid.",
};

// The key is the HMAC-SHA256 of the label under the master key. The same master key and label give
// the same key again, so no key has to be stored beside the files. A failed HMAC and a failed key
// setup both answer the caller's one failure sentence.
Result<crypto::AesGcmKey> derive_store_key(std::span<const std::uint8_t> master_key,
                                           std::string_view label, std::string_view failure) {
  std::array<std::uint8_t, 32> derived{};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(label.data());
  auto made = crypto::hmac_sha256(master_key, {bytes, label.size()}, derived);
  Result<crypto::AesGcmKey> key = made ? crypto::AesGcmKey::make(derived)
                                       : Result<crypto::AesGcmKey>(fail(std::string(failure)));
  // The raw key bytes are wiped before the result is looked at, so the failing path clears them as
  // well. OPENSSL_cleanse is used because a plain memset on a dying local may be optimized away.
  OPENSSL_cleanse(derived.data(), derived.size());
  if (!key) return fail(std::string(failure));
  return key;
}

// Builds the text that is authenticated with a record but not stored in its file. It takes in the
// tag, the identity fields of the binding and the record id, so a file renamed to another id, or
// read under another binding, fails the tag check instead of opening as a different record.
Result<std::string> associated_data(const session::Binding& binding, std::string_view tag,
                                    std::string_view record_id, std::string_view failure) {
  // The array is written into memory and cannot fail; a record id that is
  // not an identifier would bind nothing meaningful, so it is refused.
  if (!policy::is_hex_digest_64(record_id)) return fail(std::string(failure));
  return personal_ai::write_identity_scope_array(tag, binding.origin, binding.owner_id,
                                                 binding.tenant_id, binding.workspace_id,
                                                 binding.device_id, record_id);
}

// A view of the same memory, not a copy: the text has to outlive the span. That is why callers
// keep the scope in a named local while they seal or open.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What differs between the two stores.
template <class Record>
struct Store;

// The context side of the shared templates. With both flags false, a missing file is answered as a
// failure and read_record has no path that gives an empty optional; read_saved_context_file relies
// on that.
template <>
struct Store<ContextPreview> {
  static constexpr const Sentences& says = kContextSentences;
  static constexpr std::string_view magic = kContextMagic;
  static constexpr std::string_view extension = kContextExtension;
  static constexpr std::string_view lock_name = kContextLockName;
  // A saved context's path is only opened: any failure there is the one
  // "unavailable" sentence, so its type is not asked first.
  static constexpr bool checks_path_type = false;
  // A saved context is asked for by an id that was written: a missing file
  // is a failure, not an empty answer.
  static constexpr bool missing_is_absent = false;
  static const std::string& id_of(const ContextPreview& p) { return p.context_id; }
  static Result<crypto::AesGcmKey> key(std::span<const std::uint8_t> master) {
    return derive_context_store_key(master);
  }
  static Result<std::string> scope(const session::Binding& b, std::string_view id) {
    return context_associated_data(b, id);
  }
  static Result<void> validate(const ContextPreview& p, const session::Binding& b,
                               std::string_view id) {
    return context::validate_saved_context(p, b, id);
  }
  static Result<canonical_text::WipedText> encode(const ContextPreview& p) {
    return context::encode_saved_context(p);
  }
  static Result<ContextPreview> parse(std::string_view text) {
    return context::read_context_preview(text);
  }
};

// The document side of the shared templates. Both flags are true, so a missing document is a
// success with an empty optional, and a directory or a link under the record's name gets its own
// sentence.
template <>
struct Store<PinnedDocument> {
  static constexpr const Sentences& says = kDocumentSentences;
  static constexpr std::string_view magic = kDocumentMagic;
  static constexpr std::string_view extension = kDocumentExtension;
  static constexpr std::string_view lock_name = kDocumentLockName;
  static constexpr bool checks_path_type = true;
  static constexpr bool missing_is_absent = true;
  static const std::string& id_of(const PinnedDocument& d) { return d.document_id; }
  static Result<crypto::AesGcmKey> key(std::span<const std::uint8_t> master) {
    return derive_document_store_key(master);
  }
  static Result<std::string> scope(const session::Binding& b, std::string_view id) {
    return document_associated_data(b, id);
  }
  static Result<void> validate(const PinnedDocument& d, const session::Binding& b,
                               std::string_view id) {
    return context::validate_pinned_document(d, b, id);
  }
  static Result<canonical_text::WipedText> encode(const PinnedDocument& d) {
    return context::encode_pinned_document(d);
  }
  static Result<PinnedDocument> parse(std::string_view text) {
    return context::read_pinned_document(text);
  }
};

std::filesystem::path record_path(const std::filesystem::path& directory, std::string_view id,
                                  std::string_view extension) {
  return directory / (std::string(id) + std::string(extension));
}

// ---- Read ----------------------------------------------------------------

// The record of that id, nothing when no file has its name.
template <class Record>
Result<std::optional<Record>> read_record(const std::filesystem::path& directory,
                                          const session::Binding& binding,
                                          std::span<const std::uint8_t> master_key,
                                          std::string_view id, const FileIo& files) {
  using S = Store<Record>;
  const Sentences& says = S::says;
  const auto sentence = [](std::string_view text) { return fail(std::string(text)); };
  // The id is checked before it becomes part of a path, so a refused id never reaches the file
  // system.
  if (!policy::is_hex_digest_64(id)) return sentence(says.identity_invalid);
  const std::filesystem::path path = record_path(directory, id, S::extension);
  if constexpr (S::checks_path_type) {
    // What the name itself is, before anything is opened: a directory or a
    // link there is the path's type, not a file that failed to read.
    auto status = files.status(path);
    if (!status) return sentence(says.unavailable);
    // The file can still vanish or change between this look and the open below, so the open's own
    // error kinds are handled again there.
    if (status->kind == PathKind::absent) return std::optional<Record>();
    if (status->kind == PathKind::directory || status->kind == PathKind::link)
      return sentence(says.type_invalid);
  }
  auto opened = files.open_regular_for_read(path, kMostFileBytes);
  if (!opened) {
    switch (opened.error().kind) {
      case FileErrorKind::missing:
        if constexpr (!S::missing_is_absent) return sentence(says.unavailable);
        return std::optional<Record>();
      case FileErrorKind::link:
        return sentence(says.type_invalid);
      case FileErrorKind::not_regular:
      case FileErrorKind::too_large:
        return sentence(says.read_file_invalid);
      default:
        return sentence(says.unavailable);
    }
  }
  // The open was given only the upper limit; a file too short to be a record is refused here,
  // before the buffer is allocated.
  if (opened->size() < kLeastFileBytes || opened->size() > kMostFileBytes)
    return sentence(says.read_file_invalid);
  // One byte more than the largest file. If the file grew after its size was taken, the read can
  // return kMostFileBytes + 1 bytes, and the size check below refuses it instead of taking a
  // cut-off text for the whole. The decrypted text later lies in this same buffer.
  SecretBytes buffer(kMostFileBytes + 1);
  auto read = opened->read_up_to(buffer);
  if (!read) return sentence(says.unreadable);
  buffer.resize(*read);
  // The length is tested first, so the comparison with the magic and the copy of the nonce stay
  // inside the buffer.
  if (buffer.size() < kHeaderBytes || buffer.size() > kMostFileBytes ||
      !std::equal(S::magic.begin(), S::magic.end(), buffer.begin()))
    return sentence(says.format_invalid);
  crypto::AesGcmNonce nonce{};
  std::copy_n(buffer.begin() + 8, nonce.size(), nonce.begin());
  crypto::AesGcmKey key = TRY(S::key(master_key));
  const std::string scope = TRY(S::scope(binding, id));
  // This must come before the subtraction below: the sizes are unsigned, and a file shorter than
  // header and tag together would wrap round to a huge text length.
  if (buffer.size() < kHeaderBytes + crypto::kAesGcmTagBytes)
    return sentence(says.integrity_failed);
  // What is left between header and tag. With a 12-byte nonce and a 16-byte tag, a file of 100
  // bytes has a header of 20 and a text of 100 - 20 - 16 = 64 bytes, and the tag starts at byte
  // 84.
  const std::size_t text_bytes = buffer.size() - kHeaderBytes - crypto::kAesGcmTagBytes;
  std::span<std::uint8_t> text(buffer.data() + kHeaderBytes, text_bytes);
  std::span<const std::uint8_t, crypto::kAesGcmTagBytes> tag(
      buffer.data() + kHeaderBytes + text_bytes, crypto::kAesGcmTagBytes);
  // Decrypts over the sealed bytes in the buffer. A wrong master key, another binding, another id
  // or a changed byte all end in this one sentence, and the text is parsed only after the tag has
  // matched.
  if (!key.open_in_place(nonce, bytes_of(scope), text, tag)) return sentence(says.integrity_failed);
  auto record = S::parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!record) return sentence(says.record_invalid);
  // A file that decrypts must still hold a record that fits this binding and the id it was asked
  // for by. The failure here keeps the validator's own words instead of one from the table.
  TRY(S::validate(*record, binding, id));
  return std::optional<Record>(std::move(*record));
}

// ---- Write ---------------------------------------------------------------

bool account_current(const StoreWrite& write) {
  // A write without an account counter counts as out of date and is refused. Otherwise the live
  // generation has to equal the one the caller saw when it prepared the write.
  return write.account && write.account->load() == write.observed_generation;
}

// Returns the open lock file, whose descriptor carries the lock; the caller has to keep it for as
// long as it works on the store. The file is created when missing and is not removed afterwards.
Result<platform::UniqueFd> take_store_lock(const std::filesystem::path& directory,
                                           std::string_view lock_name, const Sentences& says,
                                           const StoreWrite& write) {
  const FileIo& files = *write.files;
  const std::filesystem::path lock_path = directory / std::string(lock_name);
  auto lock = files.open_or_create_regular(lock_path);
  if (!lock) {
    // A directory cannot be opened for writing at all, so its open fails
    // for another reason than its type; it is still no lock file.
    const auto at_path = files.status(lock_path);
    if (lock.error().kind == FileErrorKind::link ||
        lock.error().kind == FileErrorKind::not_regular ||
        (at_path && at_path->kind == PathKind::directory))
      return fail(std::string(says.lock_invalid));
    return fail(std::string(says.lock_unavailable));
  }
  // The type is asked of the open descriptor, not of the path, so the answer is about the very
  // file that will be locked.
  struct stat seen {};
  if (::fstat(lock->get(), &seen) != 0) return fail(std::string(says.lock_unavailable));
  if (!S_ISREG(seen.st_mode)) return fail(std::string(says.lock_invalid));
  // Elapsed time comes from the write's clock, while the pause below is a real sleep, so the clock
  // passed in has to advance for the wait to end.
  const auto started = write.clock->steady_now();
  for (;;) {
    // Asked again on every round, so an account change during the wait ends it at once and a lock
    // is not taken for an old account.
    if (!account_current(write)) return fail(std::string(says.account_changed));
    auto taken = files.try_lock_exclusive(lock->get());
    if (!taken) return fail(std::string(says.lock_unavailable));
    if (*taken) return std::move(*lock);
    // Looked at only after a failed try, so there is at least one try however slow the start was.
    // A try that fails at 1.998 s is followed by another after the pause, at about 2.003 s, and if
    // that fails too the answer is busy.
    if (write.clock->steady_now() - started >= kLockWait) return fail(std::string(says.busy));
    std::this_thread::sleep_for(kLockRetry);
  }
}

// The sizes are those on disk, with header and tag included, so they compare directly with the
// store's byte limit.
struct StoreUsage {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// The files with the store's extension and their sizes. Temporary files of
// writes carry another name and are not counted.
Result<StoreUsage> scan_store(const std::filesystem::path& directory, std::string_view extension,
                              const Sentences& says, const FileIo& files) {
  auto listing = files.list_directory(directory);
  if (!listing) return fail(std::string(says.store_unavailable));
  StoreUsage usage;
  for (;;) {
    auto next = listing->next();
    if (!next) return fail(std::string(says.store_unavailable));
    // An empty entry is the end of the listing; an error is caught one line earlier, so a listing
    // that breaks off is not taken for a smaller store.
    if (!*next) break;
    const std::string_view name = **next;
    // A name that is nothing but the extension has no id in front of it and is passed over.
    if (name.size() <= extension.size() || !name.ends_with(extension)) continue;
    auto status = listing->status_of(name);
    if (!status) return fail(std::string(says.store_unavailable));
    // An odd entry under a record's extension stops the write instead of being skipped, since its
    // size could not be counted as a record's.
    if (status->kind == PathKind::directory || status->kind == PathKind::link)
      return fail(std::string(says.file_invalid));
    usage.files += 1;
    usage.bytes += status->size;
  }
  return usage;
}

constexpr std::string_view kPartialSuffix = ".partial";

// The name a file is written under before it takes its record's name: the
// id, a random part (two writers never meet, since both hold the lock, but a
// crashed one may have left its file) and an extension no store reads.
Result<std::filesystem::path> temporary_path(const std::filesystem::path& directory,
                                             std::string_view id, const Sentences& says,
                                             RandomSource& random) {
  // Eight bytes become 16 hex digits. is_leftover_partial expects exactly that length, so the two
  // have to change together, or leftovers would stay in the directory.
  std::array<std::uint8_t, 8> part{};
  if (!random.fill(part)) return fail(std::string(says.randomness_unavailable));
  return directory / (std::string(id) + "." + hex_lower(part) + std::string(kPartialSuffix));
}

// "{id}.{16 hex}.partial", the name temporary_path gives.
bool is_leftover_partial(std::string_view name) {
  constexpr std::size_t kIdBytes = 64;
  constexpr std::size_t kPartBytes = 16;
  // The full name is 64 + 1 + 16 + 8 = 89 characters. The length is tested first, which keeps the
  // look at name[64] and both substrings in range.
  if (name.size() != kIdBytes + 1 + kPartBytes + kPartialSuffix.size() ||
      !name.ends_with(kPartialSuffix) || name[kIdBytes] != '.')
    return false;
  const std::string_view part = name.substr(kIdBytes + 1, kPartBytes);
  // Only lower-case digits pass for the random part, as hex_lower writes them; a file with any
  // other name is left alone.
  return policy::is_hex_digest_64(name.substr(0, kIdBytes)) &&
         std::all_of(part.begin(), part.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporary files of writes whose process died before it could
// remove them. Only called under the store lock, so no live write's file is
// among them; one that cannot be listed or removed waits for the next write.
void remove_leftover_partials(const std::filesystem::path& directory, const FileIo& files) {
  auto listing = files.list_directory(directory);
  if (!listing) return;
  // The names are gathered first and removed after the loop, because removing entries while a
  // directory is being listed can change what the listing returns.
  std::vector<std::string> leftovers;
  // The loop ends at the last entry or at the first listing error; what was found until then is
  // still removed.
  for (auto next = listing->next(); next && *next; next = listing->next()) {
    if (is_leftover_partial(**next)) leftovers.emplace_back(**next);
  }
  for (const std::string& name : leftovers) (void)files.remove_file(directory / name);
}

// Writes, flushes and names the sealed file; on any failure the temporary
// file is removed again (it never held a record under its own name).
Result<void> place_file(const std::filesystem::path& directory, const std::filesystem::path& target,
                        std::span<const std::uint8_t> head, std::span<const std::uint8_t> sealed,
                        const Sentences& says, const StoreWrite& write, std::string_view id) {
  const FileIo& files = *write.files;
  const std::filesystem::path temporary = TRY(temporary_path(directory, id, says, *write.random));
  // The last account check of a write. From here on a change of account no longer stops it.
  if (!account_current(write)) return fail(std::string(says.account_changed));
  auto created = files.create_exclusive(temporary);
  if (!created) return fail(std::string(says.write_unavailable));
  // The shared exit for a failed write or flush. The context store takes its sentence from
  // context_persistence_failure, the document store from its table.
  const auto persistence = [&]() -> Result<void> {
    (void)files.remove_file(temporary);
    if (&says == &kContextSentences)
      return fail(personal_ai::context_persistence_failure(platform::file_io::FileError{}));
    return fail(std::string(says.persistence_failed));
  };
  // The content is flushed before the link below, so after a crash the record's name does not
  // stand for a file whose bytes never reached the disk. The head goes first because the reader
  // expects magic and nonce at the start.
  if (!files.write_all(created->get(), head) || !files.write_all(created->get(), sealed) ||
      !files.sync_file_and_close(std::move(*created)))
    return persistence();
  // The finished file gets its record name as a second name. The temporary name is then removed
  // whether or not the link succeeded.
  auto linked = files.link_new(temporary, target);
  (void)files.remove_file(temporary);
  if (!linked) return fail(std::string(says.write_unavailable));
  // Flushing the directory makes the new name itself durable. A failure here leaves the record
  // under its name, and a later write of the same id finds it and compares.
  if (!files.sync_directory(directory)) return persistence();
  return {};
}

// Storing is repeatable: the same record under the same id succeeds without a new file, and a
// different one is a conflict, so a stored record is not replaced.
template <class Record>
Result<void> write_record(const std::filesystem::path& directory, const session::Binding& binding,
                          std::span<const std::uint8_t> master_key, const Record& record,
                          const StoreWrite& write) {
  using S = Store<Record>;
  const Sentences& says = S::says;
  const FileIo& files = *write.files;
  const std::string& id = S::id_of(record);
  if (!account_current(write)) return fail(std::string(says.account_changed));
  // Validation comes before the directory and the lock, so an invalid record leaves no trace on
  // disk.
  TRY(S::validate(record, binding, id));
  TRY(capture_store::open_terminal_data_dir(directory, files));
  // Held until this function returns. The look for an existing record, the count of the store and
  // the placing of the file must happen under one lock, or two writers could both pass the checks.
  const platform::UniqueFd lock = TRY(take_store_lock(directory, S::lock_name, says, write));
  remove_leftover_partials(directory, files);

  const std::filesystem::path target = record_path(directory, id, S::extension);
  auto present = files.status(target);
  if (!present) return fail(std::string(says.store_unavailable));
  if (present->kind != PathKind::absent) {
    // An existing file that cannot be opened or decrypted ends the write with the read's own
    // sentence; it is not overwritten.
    auto existing = TRY(read_record<Record>(directory, binding, master_key, id, files));
    if (existing && *existing == record) return {};
    return fail(std::string(says.conflict));
  }
  const StoreUsage usage = TRY(scan_store(directory, S::extension, says, files));
  // The count uses >= because this write adds one file: with a limit of 100, 99 files pass and 100
  // do not. The bytes are only an early test here, as the new file's size is not known until it is
  // sealed.
  if (usage.files >= kMostStoreFiles || usage.bytes > kMostStoreBytes)
    return fail(std::string(says.store_full));

  canonical_text::WipedText encoded = TRY(S::encode(record));
  SecretBytes sealed(encoded.view().begin(), encoded.view().end());
  // The plain text is now in the buffer that gets sealed in place, so the encoder's copy is wiped
  // at once instead of lingering through the rest of the write.
  encoded.wipe();
  std::array<std::uint8_t, kHeaderBytes> head{};
  std::copy(S::magic.begin(), S::magic.end(), head.begin());
  crypto::AesGcmNonce nonce{};
  // A fresh random nonce for each write. All records of a store under one master key share one
  // key, and AES-GCM loses its protection when a nonce repeats under the same key.
  if (!write.random->fill(nonce)) return fail(std::string(says.randomness_unavailable));
  std::copy(nonce.begin(), nonce.end(), head.begin() + 8);
  crypto::AesGcmKey key = TRY(S::key(master_key));
  const std::string scope = TRY(S::scope(binding, id));
  const std::size_t text_bytes = sealed.size();
  // Room for the tag is added before any span is taken, because the resize may move the buffer.
  sealed.resize(text_bytes + crypto::kAesGcmTagBytes);
  std::span<std::uint8_t, crypto::kAesGcmTagBytes> tag(sealed.data() + text_bytes,
                                                       crypto::kAesGcmTagBytes);
  if (!key.seal_in_place(nonce, bytes_of(scope), std::span(sealed.data(), text_bytes), tag))
    return fail(std::string(says.encryption_failed));
  // The exact test: header, text and tag together are the size of the new file. A text of 1000
  // bytes with a 20-byte header and a 16-byte tag adds 1036 bytes. Nothing has been written yet,
  // so a refusal leaves the store as it was.
  if (usage.bytes + kHeaderBytes + sealed.size() > kMostStoreBytes)
    return fail(std::string(says.store_full));

  TRY(place_file(directory, target, head, sealed, says, write, id));
  // Reads the file back through the normal read path, so success means that the bytes on disk
  // decrypt, parse and equal the record. The file stays in place when this fails.
  auto again = TRY(read_record<Record>(directory, binding, master_key, id, files));
  if (!again || !(*again == record)) return fail(std::string(says.verification_failed));
  return {};
}

}  // namespace

// The Store traits call this same function, so a caller from outside gets the very key the files
// are sealed with.
Result<crypto::AesGcmKey> derive_context_store_key(std::span<const std::uint8_t> master_key) {
  return derive_store_key(master_key, kContextKeyLabel, kContextSentences.encryption_unavailable);
}

Result<crypto::AesGcmKey> derive_document_store_key(std::span<const std::uint8_t> master_key) {
  return derive_store_key(master_key, kDocumentKeyLabel, kDocumentSentences.encryption_unavailable);
}

// The tag sets a context's scope apart from a document's, even for the same binding and id.
Result<std::string> context_associated_data(const session::Binding& binding,
                                            std::string_view context_id) {
  return associated_data(binding, kContextScopeTag, context_id, kContextSentences.scope_invalid);
}

Result<std::string> document_associated_data(const session::Binding& binding,
                                             std::string_view document_id) {
  return associated_data(binding, kDocumentScopeTag, document_id, kDocumentSentences.scope_invalid);
}

// The type of the record picks the Store specialization, and with it the key, the magic, the
// extension and the lock.
Result<void> store_saved_context(const std::filesystem::path& directory,
                                 const session::Binding& binding,
                                 std::span<const std::uint8_t> master_key,
                                 const ContextPreview& preview, const StoreWrite& write) {
  return write_record(directory, binding, master_key, preview, write);
}

Result<void> store_pinned_document(const std::filesystem::path& directory,
                                   const session::Binding& binding,
                                   std::span<const std::uint8_t> master_key,
                                   const PinnedDocument& document, const StoreWrite& write) {
  return write_record(directory, binding, master_key, document, write);
}

Result<ContextPreview> read_saved_context_file(const std::filesystem::path& directory,
                                               const session::Binding& binding,
                                               std::span<const std::uint8_t> master_key,
                                               std::string_view context_id, const FileIo& files) {
  auto record = TRY(read_record<ContextPreview>(directory, binding, master_key, context_id, files));
  // The optional is filled here, because for contexts a missing file has already become a failure.
  // If the context flags were changed to allow an absent answer, this access would throw.
  return std::move(record.value());
}

Result<std::optional<PinnedDocument>> read_pinned_document(const std::filesystem::path& directory,
                                                           const session::Binding& binding,
                                                           std::span<const std::uint8_t> master_key,
                                                           std::string_view document_id,
                                                           const FileIo& files) {
  // An empty optional means that no file has this id's name; a file that is there but cannot be
  // opened or verified is a failure.
  return read_record<PinnedDocument>(directory, binding, master_key, document_id, files);
}

}  // namespace tessaline::terminal::context_store
