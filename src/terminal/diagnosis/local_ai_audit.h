// The local AI audit store: one small JSON file per local analysis in the
// "local-ai-audit" directory, saying which review it was, what was reviewed
// and sent (as digests) and how it ended. The record is read strictly (the
// nine members exactly, object or array form, nothing but blanks after the
// value); the store checks the strings' contents afterwards.
//
// An analysis never runs without its file, so every failure to store it is
// the one sentence kStorageUnavailable. The store holds at most 256 records;
// opening a new entry first marks every record still open "abandoned",
// since only one analysis runs at a time and an open record left behind
// belongs to one that can no longer finish.
//
// A write never leaves a cut record under a record's name: both modes write
// a complete, flushed temporary file "<record uuid>.<uuid>.tmp" first; a
// create then links it to the record's name (never replacing anything), a
// replace renames it over the record. A crash can leave only such a
// temporary file, which opens skip and do not count.
//
// Thread-safety: the store takes no lock. Entries are opened one at a time
// by the review preparation (it is single-flight), and an entry is stamped
// only by its one owner at a time. Everything here blocks on the file
// system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::local_ai_audit {

enum class Outcome : std::uint8_t { reviewed, begun, validated, cancelled, failed, abandoned };

constexpr auto describe_enum(records::EnumTag<Outcome>) {
  return records::vocabulary<Outcome>(
      "Outcome", {"reviewed", "begun", "validated", "cancelled", "failed", "abandoned"});
}

struct Record {
  std::uint8_t schema_version = 1;
  std::string review_id;
  std::uint64_t generation = 0;
  std::string scope_digest;
  std::string payload_digest;
  std::string wire_digest;
  Outcome outcome = Outcome::reviewed;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  friend bool operator==(const Record&, const Record&) = default;
};

constexpr auto describe_record(records::RecordTag<Record>) {
  using records::field;
  return records::record<Record>(
      "Record", field("schema_version", &Record::schema_version),
      field("review_id", &Record::review_id), field("generation", &Record::generation),
      field("scope_digest", &Record::scope_digest),
      field("payload_digest", &Record::payload_digest), field("wire_digest", &Record::wire_digest),
      field("outcome", &Record::outcome), field("created_at", &Record::created_at),
      field("updated_at", &Record::updated_at));
}

// "reviewed" and "begun" may still change; the other four are final.
constexpr bool outcome_is_open(Outcome outcome) {
  return outcome == Outcome::reviewed || outcome == Outcome::begun;
}

// One record file's whole text; the reader's own error text on failure.
Result<Record> read_local_ai_audit_record(std::string_view text);

// The compact JSON the store writes, members in declaration order.
std::string write_local_ai_audit_record(const Record& record);

inline constexpr std::string_view kAuditDirName = "local-ai-audit";
inline constexpr std::string_view kStorageUnavailable =
    "Local AI audit metadata could not be stored. Analysis is unavailable.";
inline constexpr std::string_view kRetentionFull =
    "Local AI metadata retention is full. Export and review retention before another analysis.";
// Records a directory may hold before no further analysis starts.
inline constexpr std::size_t kRetentionLimit = 256;
// No record file is read beyond this size.
inline constexpr std::uint64_t kAuditFileLimit = 4096;

// What the store's steps reach: the file layer, the wall clock of the
// stamps and the random source of the file names. Each must outlive every
// entry made with it.
struct AuditStoreIo {
  const platform::file_io::FileIo* files = &platform::file_io::system_file_io();
  const Clock* clock = &system_clock();
  RandomSource* random = &system_random();
};

// One analysis's file and its record as last written. Whoever prepared the
// review owns it until the retained request review takes it over. Dropping
// an entry whose outcome is still open stamps it "cancelled" first
// (failures ignored), so a review that goes away unsent is never left
// looking as if it might still run.
class LocalAiAuditEntry {
 public:
  LocalAiAuditEntry(std::filesystem::path path, Record record, AuditStoreIo io)
      : path_(std::move(path)), record_(std::move(record)), io_(io) {}
  LocalAiAuditEntry(LocalAiAuditEntry&& other) noexcept;
  LocalAiAuditEntry& operator=(LocalAiAuditEntry&& other) noexcept;
  LocalAiAuditEntry(const LocalAiAuditEntry&) = delete;
  LocalAiAuditEntry& operator=(const LocalAiAuditEntry&) = delete;
  ~LocalAiAuditEntry();

  const std::filesystem::path& path() const { return path_; }
  const Record& record() const { return record_; }

 private:
  friend Result<void> stamp_local_ai_audit(LocalAiAuditEntry& entry, Outcome outcome);
  void cancel_if_open() noexcept;

  std::filesystem::path path_;  // empty once moved from: nothing to stamp
  Record record_;
  AuditStoreIo io_;
};

// What one new entry records of its review: the ticket (review id and
// generation) and the digests of the reviewed payload and of the prepared
// wire request's body.
struct AuditReview {
  std::string review_id;
  std::uint64_t generation = 0;
  std::string payload_digest;
  std::string wire_digest;
};

// Opens the directory (created 0700 with its parents; it must be a real
// directory: "Recording directory unavailable."), checks every record in
// it, marks the open ones "abandoned", refuses with kRetentionFull once 256
// or more are present and otherwise writes a new "reviewed" record named by
// a random UUID. "Recording key scope invalid." passes through from the
// authority's scope digest; every other failure is kStorageUnavailable.
Result<LocalAiAuditEntry> open_local_ai_audit_entry(const std::filesystem::path& directory,
                                                    const session::Binding& authority,
                                                    const AuditReview& review,
                                                    AuditStoreIo io = {});

// Moves an open entry to `outcome` with a new `updated_at` and rewrites its
// file. A final entry is refused; a failed write puts the previous outcome
// and time back in memory. kStorageUnavailable on any failure.
Result<void> stamp_local_ai_audit(LocalAiAuditEntry& entry, Outcome outcome);

enum class WriteMode {
  create,   // a new record file; nothing may be at the path
  replace,  // an existing record file
};

// Writes one record durably (the file and then its directory flushed).
Result<void> record_local_ai_audit(const std::filesystem::path& path, const Record& record,
                                   WriteMode mode, const AuditStoreIo& io = {});

// A regular file (not a directory, not a link) of at most 4096 bytes.
Result<void> check_audit_file_shape(
    const std::filesystem::path& path,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// Whole seconds since the Unix epoch; a clock before it is a storage failure.
Result<std::uint64_t> audit_clock_seconds(const Clock& clock = system_clock());

// True for the name of a temporary file the store's writes go through,
// "<uuid>.<uuid>.tmp": what a crash in a write can leave behind.
bool is_audit_write_leftover(std::string_view name);

}  // namespace tessaline::terminal::local_ai_audit
