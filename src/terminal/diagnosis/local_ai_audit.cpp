#include "src/terminal/diagnosis/local_ai_audit.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/uuid.h"
#include "src/terminal/recording/capture_store.h"

namespace tessaline::terminal::local_ai_audit {

namespace fs = std::filesystem;
using platform::file_io::FileIo;
using platform::file_io::PathKind;

namespace {

constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
// A listing stops once it has seen one record past the limit: enough to
// tell a full store from one that still has room.
constexpr std::size_t kListingLimit = kRetentionLimit + 1;

std::unexpected<Error> storage_failure() {
  return fail(std::string(kStorageUnavailable));
}

bool is_digest(std::string_view text) {
  return is_lower_hex_text(text, 64);
}

bool review_well_formed(const AuditReview& review) {
  return is_digest(review.review_id) && review.generation >= 1 &&
         review.generation <= kMaxSafeInteger && is_digest(review.payload_digest) &&
         is_digest(review.wire_digest);
}

// The checks a stored record must pass to be counted; its outcome and times
// are whatever the record says.
bool record_well_formed(const Record& record) {
  return record.schema_version == 1 && is_digest(record.review_id) &&
         is_digest(record.scope_digest) && is_digest(record.payload_digest) &&
         is_digest(record.wire_digest);
}

// "<stem>.<uuid>.tmp" beside the record "<stem>.json".
Result<fs::path> temporary_path_for(const fs::path& path, RandomSource& random) {
  auto suffix = uuid::random_v4(random);
  if (!suffix) return storage_failure();
  fs::path temporary = path;
  temporary.replace_extension(*suffix + ".tmp");
  return temporary;
}

// Creates the temporary file exclusively and leaves the whole record in it,
// flushed; on failure nothing of it remains.
Result<void> write_temporary(const FileIo& files, const fs::path& temporary,
                             std::string_view text) {
  auto file = files.create_exclusive(temporary, 0600);
  if (!file) return storage_failure();
  if (!files.write_all(file->get(), text) || !files.sync_file_and_close(std::move(*file))) {
    (void)files.remove_file(temporary);
    return storage_failure();
  }
  return {};
}

Result<Record> read_stored_record(const FileIo& files, const fs::path& path) {
  auto file = files.open_regular_for_read(path, kAuditFileLimit);
  if (!file) return storage_failure();
  std::array<std::uint8_t, kAuditFileLimit + 1> bytes{};
  auto read = file->read_up_to(bytes);
  if (!read || *read > kAuditFileLimit) return storage_failure();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), *read);
  auto record = read_local_ai_audit_record(text);
  if (!record || !record_well_formed(*record)) return storage_failure();
  return std::move(*record);
}

// The names of the directory's record files, at most kListingLimit of them,
// taken before any record is rewritten: a listing that runs while its
// directory changes may show a renamed entry twice or not at all. A write's
// leftover temporary file is passed over (its shape still checked, so that
// nothing foreign hides behind such a name); anything else is a record.
Result<std::vector<std::string>> list_record_names(const FileIo& files, const fs::path& directory) {
  auto listing = files.list_directory(directory);
  if (!listing) return storage_failure();
  std::vector<std::string> names;
  while (names.size() < kListingLimit) {
    auto next = listing->next();
    if (!next) return storage_failure();
    if (!*next) break;
    const std::string name(**next);
    if (is_audit_write_leftover(name)) {
      TRY(check_audit_file_shape(directory / name, files));
      continue;
    }
    names.push_back(name);
  }
  return names;
}

// One listed record's shape, extension and content; an open record is then
// rewritten as "abandoned".
Result<void> settle_listed_record(const fs::path& path, const AuditStoreIo& io) {
  TRY(check_audit_file_shape(path, *io.files));
  if (path.extension() != ".json") return storage_failure();
  Record record = TRY(read_stored_record(*io.files, path));
  if (!outcome_is_open(record.outcome)) return {};
  record.outcome = Outcome::abandoned;
  record.updated_at = TRY(audit_clock_seconds(*io.clock));
  return record_local_ai_audit(path, record, WriteMode::replace, io);
}

}  // namespace

Result<Record> read_local_ai_audit_record(std::string_view text) {
  return records::read_json_text<Record>(text);
}

std::string write_local_ai_audit_record(const Record& record) {
  return records::write_json(record).dump();
}

LocalAiAuditEntry::LocalAiAuditEntry(LocalAiAuditEntry&& other) noexcept
    : path_(std::exchange(other.path_, {})), record_(std::move(other.record_)), io_(other.io_) {}

LocalAiAuditEntry& LocalAiAuditEntry::operator=(LocalAiAuditEntry&& other) noexcept {
  if (this != &other) {
    cancel_if_open();
    path_ = std::exchange(other.path_, {});
    record_ = std::move(other.record_);
    io_ = other.io_;
  }
  return *this;
}

LocalAiAuditEntry::~LocalAiAuditEntry() {
  cancel_if_open();
}

void LocalAiAuditEntry::cancel_if_open() noexcept {
  if (path_.empty() || !outcome_is_open(record_.outcome)) return;
  try {
    (void)stamp_local_ai_audit(*this, Outcome::cancelled);
  } catch (...) {
    // A drop must not fail; the next open marks the record "abandoned".
  }
}

Result<void> check_audit_file_shape(const fs::path& path, const FileIo& files) {
  auto status = files.status(path);
  if (!status || status->kind != PathKind::regular || status->size > kAuditFileLimit)
    return storage_failure();
  return {};
}

Result<std::uint64_t> audit_clock_seconds(const Clock& clock) {
  auto seconds = current_unix_time(clock);
  if (!seconds) return storage_failure();
  return *seconds;
}

bool is_audit_write_leftover(std::string_view name) {
  // 36 + "." + 36 + ".tmp"
  constexpr std::size_t kUuid = 36;
  if (name.size() != kUuid + 1 + kUuid + 4 || !name.ends_with(".tmp") || name[kUuid] != '.')
    return false;
  return uuid::is_canonical_uuid(name.substr(0, kUuid)) &&
         uuid::is_canonical_uuid(name.substr(kUuid + 1, kUuid));
}

Result<void> record_local_ai_audit(const fs::path& path, const Record& record, WriteMode mode,
                                   const AuditStoreIo& io) {
  const FileIo& files = *io.files;
  const fs::path directory = path.parent_path();
  if (directory.empty() || !path.has_filename()) return storage_failure();
  const std::string text = write_local_ai_audit_record(record);
  const fs::path temporary = TRY(temporary_path_for(path, *io.random));
  TRY(write_temporary(files, temporary, text));
  bool placed = false;
  if (mode == WriteMode::create) {
    // A second name, never a replacement: whatever is at the path stays.
    placed = files.link_new(temporary, path).has_value();
  } else {
    placed = check_audit_file_shape(path, files) && files.replace_by_rename(temporary, path);
  }
  // After a link the temporary name is a second name of the record; after
  // a rename it is gone. A name that stays is a leftover later opens skip.
  (void)files.remove_file(temporary);
  if (!placed || !files.sync_directory(directory)) return storage_failure();
  return {};
}

Result<void> stamp_local_ai_audit(LocalAiAuditEntry& entry, Outcome outcome) {
  if (entry.path_.empty() || !outcome_is_open(entry.record_.outcome)) return storage_failure();
  const std::uint64_t now = TRY(audit_clock_seconds(*entry.io_.clock));
  const Record previous = entry.record_;
  entry.record_.outcome = outcome;
  entry.record_.updated_at = now;
  auto written = record_local_ai_audit(entry.path_, entry.record_, WriteMode::replace, entry.io_);
  if (!written) {
    entry.record_ = previous;
    return storage_failure();
  }
  return {};
}

Result<LocalAiAuditEntry> open_local_ai_audit_entry(const fs::path& directory,
                                                    const session::Binding& authority,
                                                    const AuditReview& review, AuditStoreIo io) {
  if (!review_well_formed(review)) return storage_failure();
  TRY(capture_store::open_terminal_data_dir(directory, *io.files));
  const std::vector<std::string> names = TRY(list_record_names(*io.files, directory));
  for (const std::string& name : names) TRY(settle_listed_record(directory / name, io));
  if (names.size() >= kRetentionLimit) return fail(std::string(kRetentionFull));

  const std::uint64_t now = TRY(audit_clock_seconds(*io.clock));
  const std::string scope_digest = TRY(capture_store::digest_recording_key_scope(
      {authority.origin, authority.owner_id, authority.tenant_id, authority.workspace_id}));
  Record record{.schema_version = 1,
                .review_id = review.review_id,
                .generation = review.generation,
                .scope_digest = scope_digest,
                .payload_digest = review.payload_digest,
                .wire_digest = review.wire_digest,
                .outcome = Outcome::reviewed,
                .created_at = now,
                .updated_at = now};
  auto name = uuid::random_v4(*io.random);
  if (!name) return storage_failure();
  const fs::path path = directory / (*name + ".json");
  TRY(record_local_ai_audit(path, record, WriteMode::create, io));
  return LocalAiAuditEntry(path, std::move(record), io);
}

}  // namespace tessaline::terminal::local_ai_audit
