/*
 * Checks the audit records of local analyses at two levels: the JSON text of a single record, and
 * the directory store that keeps one file per record. Opening an entry marks records left open as
 * abandoned, refuses when 256 records are present, and otherwise adds a reviewed record that
 * stamps then move on. The tests compare the file on disk with the record in memory after such
 * steps. Clock and file layer come in through AuditStoreIo, so a test can set the time, fail one
 * file step or have a forked child killed at it. Entries dropped while open rewrite their file, so
 * a test that needs fixed bytes stamps a final outcome first.
 */
#include "src/terminal/diagnosis/local_ai_audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "common/uuid.h"
#include "src/terminal/recording/capture_store.h"
#include "tests/support/file_faults.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::terminal::local_ai_audit {
namespace {
namespace local_ai_audit_test {

namespace fs = std::filesystem;
using platform::file_io::FileOp;

// Has the length and lower-case form of a digest; the record text uses it for the review id and
// all three digests.
const std::string kHex(64, 'a');

// The arguments are pasted in as raw JSON, so the outcome brings its own quotes. That lets a
// caller pass a wrong type, such as 3 for the outcome or 1.5 for the generation.
std::string record_text(std::string_view schema = "1", std::string_view generation = "7",
                        std::string_view outcome = R"("begun")") {
  return R"({"schema_version":)" + std::string(schema) + R"(,"review_id":")" + kHex +
         R"(","generation":)" + std::string(generation) + R"(,"scope_digest":")" + kHex +
         R"(","payload_digest":")" + kHex + R"(","wire_digest":")" + kHex + R"(","outcome":)" +
         std::string(outcome) + R"(,"created_at":10,"updated_at":11})";
}

TEST(LocalAiAudit, ReadsObjectArrayAndEitherOrder) {
  auto record = read_local_ai_audit_record(record_text());
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->outcome, Outcome::begun);
  EXPECT_EQ(record->generation, 7u);
  // Writing the record back must give the same bytes, which fixes the key order and the compact
  // form that record_text() spells out.
  EXPECT_EQ(write_local_ai_audit_record(*record), record_text());
  EXPECT_TRUE(outcome_is_open(Outcome::reviewed));
  EXPECT_FALSE(outcome_is_open(Outcome::abandoned));

  // Keys may come in another order, and an outcome may be an object with its name as key and null
  // as value. The text reader takes short strings as digests and a generation of 0; the stricter
  // digest checks belong to the store.
  const std::string reordered = R"({"updated_at":11,"outcome":{"abandoned":null},"created_at":10,)"
                                R"("wire_digest":"x","payload_digest":"y","scope_digest":"z",)"
                                R"("generation":0,"review_id":"r","schema_version":255})";
  auto other = read_local_ai_audit_record(reordered);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(other->outcome, Outcome::abandoned);
  EXPECT_EQ(other->schema_version, 255);

  // The array form is positional: nine values in the order of the written keys. The same array
  // with its last value dropped has eight and is refused.
  auto array = read_local_ai_audit_record(R"([1,"r",2,"s","p","w","failed",3,4])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->outcome, Outcome::failed);
  EXPECT_FALSE(read_local_ai_audit_record(R"([1,"r",2,"s","p","w","failed",3])"));
  // A newline after the record is accepted as white space, unlike the second record that Refusals
  // appends.
  EXPECT_TRUE(read_local_ai_audit_record(record_text() + "\n"));
}

TEST(LocalAiAudit, Refusals) {
  std::string extra = record_text();
  // The last character is the closing brace, so inserting one position before the end adds a
  // member inside the object.
  extra.insert(extra.size() - 1, R"(,"extra":1)");
  std::string duplicate = record_text();
  duplicate.insert(duplicate.size() - 1, R"(,"created_at":10)");
  std::string missing = record_text();
  // The 16 characters erased are the comma, the quoted key, the colon and the 11. The closing
  // brace is part of the search text but stays, so the rest is still valid JSON.
  missing.erase(missing.find(R"(,"updated_at":11)"), 16);
  // The version must fit 0 to 255, so 256 and -1 fail at either end. Outcome names are
  // case-sensitive, and a number is not taken as an outcome.
  for (const std::string& text :
       {extra, duplicate, missing, record_text("256"), record_text("-1"), record_text("1", "1.5"),
        record_text("1", "-3"), record_text("1", "7", R"("Begun")"),
        record_text("1", "7", R"("done")"), record_text("1", "7", "3")})
    EXPECT_FALSE(read_local_ai_audit_record(text)) << text;
  // Two complete records in a row must fail for the text after the first, not for some other
  // reason, hence the check of the message.
  auto trailing = read_local_ai_audit_record(record_text() + record_text());
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().message.find("trailing characters"), std::string::npos)
      << trailing.error().message;
}

// ---------------------------------------------------------------------------
// The store.

constexpr std::string_view kStorage =
    "Local AI audit metadata could not be stored. Analysis is unavailable.";
// A full store has its own sentence, so the tests can tell the limit from a store that could not
// be read or written.
constexpr std::string_view kFull =
    "Local AI metadata retention is full. Export and review retention before another analysis.";

// Whole seconds it is set to; may be set before the epoch.
class SettableWallClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  }
  // Steady time stands still, so the stamps the tests see come from wall time alone.
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(0));
  }
  // Signed, so that a test can set a time before the epoch. The default is the creation time that
  // many expectations below repeat.
  std::int64_t seconds = 1'800'000'000;
};

// The result has a digest's length for any character, but is a valid digest only for 0 to 9 and a
// to f.
std::string digest_of(char c) {
  return std::string(64, c);
}

session::Binding authority() {
  return session::Binding{
      "https://api.example.test", "tenant-1", "workspace-1", "owner-1", "device-1", "session-1", 3};
}

// The three digests use different letters, so a record with two of them swapped would not pass the
// comparisons.
AuditReview review(std::uint64_t generation = 1) {
  return AuditReview{digest_of('a'), generation, digest_of('b'), digest_of('c')};
}

// A file that cannot be opened reads as an empty string instead of failing the test.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An existing file is replaced whole. The parent directory must exist already, as nothing here
// creates it or reports a failed open.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string new_uuid() {
  return uuid::random_v4(system_random()).value();
}

// Every name in the directory with its bytes.
std::map<std::string, std::string> contents_of(const fs::path& directory) {
  // Keyed by name, so the size counts every entry of the directory, leftovers and subdirectories
  // included. The directory must exist, or the iterator throws.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(directory))
    out[entry.path().filename().string()] = read_text(entry.path());
  return out;
}

// The store's directory is not created in advance. Opening an entry has to create it, and a
// refusal of bad input is checked by its absence.
class AuditStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return root_.path() / "local-ai-audit"; }
  // Without a file layer the default of AuditStoreIo stays in place. The result points at clock_,
  // so later changes to the clock reach entries already open.
  AuditStoreIo io(const platform::file_io::FileIo* files = nullptr) {
    AuditStoreIo out;
    out.clock = &clock_;
    if (files) out.files = files;
    return out;
  }
  // A record file as an earlier run left it.
  fs::path put_record(Outcome outcome, std::optional<fs::path> in = std::nullopt) {
    const fs::path directory = in.value_or(dir());
    fs::create_directories(directory);
    // Both times are 100, far from the clock's values, so a test can see that abandoning changes
    // updated_at and keeps created_at.
    Record record{
        1, digest_of('d'), 5, digest_of('e'), digest_of('f'), digest_of('0'), outcome, 100, 100};
    const fs::path path = directory / (new_uuid() + ".json");
    write_text(path, write_local_ai_audit_record(record));
    return path;
  }
  Result<LocalAiAuditEntry> open(AuditReview r = review()) {
    return open_local_ai_audit_entry(dir(), authority(), r, io());
  }

  test_support::TempDir root_;
  SettableWallClock clock_;
};

std::string message_of(const Result<LocalAiAuditEntry>& result) {
  return result ? std::string("ok") : result.error().message;
}

// A fresh entry is already on disk as reviewed, with equal creation and update times, before any
// stamp.
TEST_F(AuditStoreTest, LocalAiAuditStoreOpensReviewedRecordFile) {
  auto entry = open();
  ASSERT_TRUE(entry) << entry.error().message;
  const fs::path& path = entry->path();
  EXPECT_EQ(path.parent_path(), dir());
  EXPECT_EQ(path.extension(), ".json");
  EXPECT_TRUE(uuid::is_canonical_uuid(path.stem().string())) << path;
  const Record& record = entry->record();
  EXPECT_EQ(record.outcome, Outcome::reviewed);
  EXPECT_EQ(record.created_at, 1'800'000'000u);
  EXPECT_EQ(record.updated_at, 1'800'000'000u);
  EXPECT_EQ(record.review_id, digest_of('a'));
  EXPECT_EQ(record.generation, 1u);
  EXPECT_EQ(record.payload_digest, digest_of('b'));
  EXPECT_EQ(record.wire_digest, digest_of('c'));
  const session::Binding a = authority();
  // The scope digest covers origin, owner, tenant and workspace. Device, session and account
  // generation have no part in it, and the order here differs from that of the binding.
  EXPECT_EQ(record.scope_digest, capture_store::digest_recording_key_scope(
                                     {a.origin, a.owner_id, a.tenant_id, a.workspace_id})
                                     .value());
  // Only the record is left, compact, private, and reads back as written.
  const auto files = contents_of(dir());
  // A single file also shows that the temporary file of the write is gone.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, write_local_ai_audit_record(record));
  // The owner may read and write the record and nobody else has access; the directory below is
  // likewise open to its owner alone.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read_local_ai_audit_record(files.begin()->second).value(), record);
}

// The limit counts the records found before the new one: 255 leave room for a 256th, while 256 and
// 257 are refused.
TEST_F(AuditStoreTest, LocalAiAuditStoreRetentionLimit) {
  struct Case {
    int present;
    std::string expected;
  };
  for (const Case& c :
       {Case{255, "ok"}, Case{256, std::string(kFull)}, Case{257, std::string(kFull)}}) {
    SCOPED_TRACE(c.present);
    // Every case has its own directory, so its count starts from zero.
    test_support::TempDir root;
    const fs::path d = root.path() / "local-ai-audit";
    std::vector<fs::path> open_ones;
    // With 255 records, i % 64 is 0 or 1 for eight of them: 0, 1, 64, 65, 128, 129, 192 and 193.
    // With 257, record 256 makes a ninth.
    for (int i = 0; i < c.present; ++i) {
      // A few still open, as a crashed run leaves them.
      const Outcome outcome = i % 64 == 0   ? Outcome::begun
                              : i % 64 == 1 ? Outcome::reviewed
                                            : Outcome::validated;
      const fs::path path = put_record(outcome, d);
      if (outcome_is_open(outcome)) open_ones.push_back(path);
    }
    auto entry = open_local_ai_audit_entry(d, authority(), review(), io());
    EXPECT_EQ(message_of(entry), c.expected);
    const auto files = contents_of(d);
    // A refused open adds no file, and no old record is deleted to make room.
    EXPECT_EQ(files.size(), static_cast<std::size_t>(c.present + (entry ? 1 : 0)));
    // This runs for the refused cases too: open records are abandoned even when the store turns
    // out to be full.
    for (const fs::path& path : open_ones) {
      auto record = read_local_ai_audit_record(files.at(path.filename().string()));
      ASSERT_TRUE(record);
      EXPECT_EQ(record->outcome, Outcome::abandoned);
      EXPECT_EQ(record->updated_at, 1'800'000'000u);
      EXPECT_EQ(record->created_at, 100u);
    }
  }
}

TEST_F(AuditStoreTest, LocalAiAuditStoreAbandonsOpenRecordsAndKeepsFinalOnes) {
  const fs::path begun = put_record(Outcome::begun);
  const fs::path reviewed = put_record(Outcome::reviewed);
  std::map<fs::path, std::string> final_bytes;
  for (Outcome outcome :
       {Outcome::validated, Outcome::cancelled, Outcome::failed, Outcome::abandoned}) {
    const fs::path path = put_record(outcome);
    // Final records are kept as bytes, so even a rewrite with another updated_at would be noticed.
    final_bytes[path] = read_text(path);
  }
  // Moving the clock shows that the abandoned records take the time of this open.
  clock_.seconds = 1'900'000'000;
  auto entry = open();
  ASSERT_TRUE(entry) << entry.error().message;
  for (const fs::path& path : {begun, reviewed}) {
    auto record = read_local_ai_audit_record(read_text(path)).value();
    EXPECT_EQ(record.outcome, Outcome::abandoned);
    EXPECT_EQ(record.updated_at, 1'900'000'000u);
    EXPECT_EQ(record.created_at, 100u);
  }
  for (const auto& [path, bytes] : final_bytes) EXPECT_EQ(read_text(path), bytes) << path;
  // Two abandoned, four final and one new record make seven.
  EXPECT_EQ(contents_of(dir()).size(), 7u);
}

// One entry that is neither a record nor a write's leftover blocks the whole store. It is left in
// place, so the refusal lasts until something else removes it.
TEST_F(AuditStoreTest, LocalAiAuditStoreForeignEntriesFailEveryOpen) {
  // A valid record to start from, so that a case built on it differs in one respect only.
  const Record good{
      1, digest_of('d'), 5, digest_of('e'), digest_of('f'), digest_of('0'), Outcome::failed, 1, 2};
  std::string upper = write_local_ai_audit_record(good);
  // Changes the first letter of the scope digest, the one field filled with e; length and JSON
  // stay valid.
  upper.replace(upper.find(digest_of('e')), 1, "E");
  Record schema_two = good;
  schema_two.schema_version = 2;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"another extension", [](const fs::path& d) { write_text(d / "notes.txt", "x"); }},
      {"a subdirectory",
       [](const fs::path& d) { fs::create_directory(d / (new_uuid() + ".json")); }},
      {"over 4096 bytes",
       [&](const fs::path& d) {
         std::string text = write_local_ai_audit_record(good);
         // Padding with spaces leaves the record itself intact and brings the file to 4097 bytes,
         // one over the limit.
         text.append(4097 - text.size(), ' ');
         write_text(d / (new_uuid() + ".json"), text);
       }},
      {"a link to a record",
       [&](const fs::path& d) {
         write_text(d.parent_path() / "outside.json", write_local_ai_audit_record(good));
         // The link leads to a valid record outside the directory, so it is the link itself that
         // is refused.
         fs::create_symlink(d.parent_path() / "outside.json", d / (new_uuid() + ".json"));
       }},
      {"not a record", [](const fs::path& d) { write_text(d / (new_uuid() + ".json"), "{}"); }},
      {"trailing text",
       [&](const fs::path& d) {
         write_text(d / (new_uuid() + ".json"), write_local_ai_audit_record(good) + "x");
       }},
      {"an upper-case digest",
       [&](const fs::path& d) { write_text(d / (new_uuid() + ".json"), upper); }},
      {"schema version 2",
       [&](const fs::path& d) {
         write_text(d / (new_uuid() + ".json"), write_local_ai_audit_record(schema_two));
       }},
      // Named like a write's leftover, but not a file such a write leaves.
      {"a directory named like a leftover",
       [](const fs::path& d) {
         fs::create_directory(d / (new_uuid() + "." + new_uuid() + ".tmp"));
       }},
      {"an upper-case leftover name",
       [](const fs::path& d) {
         // The first character of the first UUID becomes an upper-case A. The name then no longer
         // counts as a leftover, and the file is treated as foreign.
         write_text(d / ("A" + new_uuid().substr(1) + "." + new_uuid() + ".tmp"), "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    const fs::path d = root.path() / "local-ai-audit";
    fs::create_directories(d);
    c.make(d);
    const auto before = contents_of(d).size();
    // The second attempt shows that the first neither repaired nor removed the entry.
    for (int attempt = 0; attempt < 2; ++attempt)
      EXPECT_EQ(message_of(open_local_ai_audit_entry(d, authority(), review(), io())), kStorage);
    EXPECT_EQ(contents_of(d).size(), before);
  }
}

// Bad input is refused before the directory is created, so a failed open leaves no trace at all.
TEST_F(AuditStoreTest, LocalAiAuditStoreRefusesBadInputsBeforeTouchingTheDisk) {
  struct Case {
    std::string name;
    std::function<void(AuditReview&)> change;
  };
  // Generations run from 1 to 2^53 - 1, the range in which a double holds every integer exactly.
  // Digests and review id must be 64 lower-case hex digits.
  const std::vector<Case> cases = {
      {"upper-case review id", [](AuditReview& r) { r.review_id[3] = 'A'; }},
      {"short review id", [](AuditReview& r) { r.review_id.pop_back(); }},
      {"generation 0", [](AuditReview& r) { r.generation = 0; }},
      {"generation 2^53", [](AuditReview& r) { r.generation = std::uint64_t{1} << 53; }},
      {"upper-case payload digest", [](AuditReview& r) { r.payload_digest[0] = 'F'; }},
      {"long wire digest", [](AuditReview& r) { r.wire_digest += "0"; }},
      {"non-hex wire digest", [](AuditReview& r) { r.wire_digest[10] = 'g'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditReview r = review();
    c.change(r);
    EXPECT_EQ(message_of(open(r)), kStorage);
    EXPECT_FALSE(fs::exists(dir()));
  }
  // The highest allowed generation. It comes last because this open succeeds and creates the
  // directory the loop expects to be absent.
  EXPECT_EQ(message_of(open(review((std::uint64_t{1} << 53) - 1))), "ok");
}

TEST_F(AuditStoreTest, LocalAiAuditStorePassesDirectoryScopeAndClockFailures) {
  // The directory must be a real one.
  fs::create_directories(root_.path() / "elsewhere");
  // A link is refused even though it leads to a real directory; a plain file under that name gets
  // the same sentence below.
  fs::create_symlink(root_.path() / "elsewhere", dir());
  EXPECT_EQ(message_of(open()), "Recording directory unavailable.");
  fs::remove(dir());
  write_text(dir(), "file");
  EXPECT_EQ(message_of(open()), "Recording directory unavailable.");
  fs::remove(dir());

  session::Binding no_owner = authority();
  // An empty owner makes the scope digest fail, and that sentence is passed on unchanged instead
  // of the storage one.
  no_owner.owner_id.clear();
  EXPECT_EQ(message_of(open_local_ai_audit_entry(dir(), no_owner, review(), io())),
            "Recording key scope invalid.");
  // The iterator would throw on an absent directory, so this also shows that the directory was
  // created before the scope was refused.
  EXPECT_TRUE(contents_of(dir()).empty());

  // Stamps are unsigned seconds since the epoch, so a time before it is an error and not a huge
  // number; 0 itself is allowed.
  clock_.seconds = -5;
  EXPECT_EQ(message_of(open()), kStorage);
  EXPECT_EQ(audit_clock_seconds(clock_).error().message, kStorage);
  EXPECT_TRUE(contents_of(dir()).empty());
  clock_.seconds = 0;
  EXPECT_EQ(audit_clock_seconds(clock_).value(), 0u);
}

TEST_F(AuditStoreTest, LocalAiAuditStoreStampsAndRefusesFinalOutcomes) {
  auto entry = open();
  ASSERT_TRUE(entry);
  const fs::path path = entry->path();
  struct Step {
    Outcome outcome;
    std::int64_t at;
    bool accepted;
  };
  // begun may be stamped twice and takes the later time. After validated, a final outcome, the
  // entry refuses both failed and cancelled.
  const std::vector<Step> steps = {{Outcome::begun, 1'800'000'010, true},
                                   {Outcome::begun, 1'800'000'020, true},
                                   {Outcome::validated, 1'800'000'030, true},
                                   {Outcome::failed, 1'800'000'040, false},
                                   {Outcome::cancelled, 1'800'000'050, false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(records::enum_text(step.outcome)));
    const std::string before = read_text(path);
    clock_.seconds = step.at;
    auto stamped = stamp_local_ai_audit(*entry, step.outcome);
    EXPECT_EQ(stamped.has_value(), step.accepted);
    if (!step.accepted) {
      // A refused stamp changes neither the file nor the record in memory, which stays at
      // validated, the last accepted step.
      EXPECT_EQ(stamped.error().message, kStorage);
      EXPECT_EQ(read_text(path), before);
      EXPECT_EQ(entry->record().outcome, Outcome::validated);
      continue;
    }
    const Record on_disk = read_local_ai_audit_record(read_text(path)).value();
    // Memory and disk must agree after an accepted stamp, since later stamps start from the record
    // in memory.
    EXPECT_EQ(on_disk, entry->record());
    EXPECT_EQ(on_disk.outcome, step.outcome);
    EXPECT_EQ(on_disk.updated_at, static_cast<std::uint64_t>(step.at));
    EXPECT_EQ(on_disk.created_at, 1'800'000'000u);
  }
  // Five stamps later there is still one file: accepted stamps replaced it and left no temporary
  // files.
  EXPECT_EQ(contents_of(dir()).size(), 1u);
}

// An entry dropped in an open state writes cancelled. One with a final outcome is left alone, so
// its file keeps the earlier time.
TEST_F(AuditStoreTest, LocalAiAuditStoreDroppedOpenEntriesAreCancelled) {
  struct Case {
    std::optional<Outcome> stamp;  // before the drop
    Outcome on_disk;
  };
  for (const Case& c :
       {Case{std::nullopt, Outcome::cancelled}, Case{Outcome::begun, Outcome::cancelled},
        Case{Outcome::failed, Outcome::failed}}) {
    SCOPED_TRACE(c.stamp ? std::string(records::enum_text(*c.stamp)) : "reviewed");
    // The previous row left the clock 77 seconds ahead, so it is set back before the next open.
    clock_.seconds = 1'800'000'000;
    fs::path path;
    {
      auto entry = open();
      ASSERT_TRUE(entry);
      path = entry->path();
      if (c.stamp) {
        ASSERT_TRUE(stamp_local_ai_audit(*entry, *c.stamp));
      }
      // The clock moves just before the drop. An updated_at ending in 77 therefore proves that the
      // drop wrote the file, while the failed row must still show the stamp's time.
      clock_.seconds = 1'800'000'077;
      // A move hands the file on; only the last owner's drop stamps it.
      LocalAiAuditEntry moved = std::move(*entry);
      EXPECT_TRUE(moved.record().outcome == (c.stamp ? *c.stamp : Outcome::reviewed));
    }
    const Record record = read_local_ai_audit_record(read_text(path)).value();
    EXPECT_EQ(record.outcome, c.on_disk);
    EXPECT_EQ(record.updated_at, c.stamp == Outcome::failed ? 1'800'000'000u : 1'800'000'077u);
  }
}

// Whichever step of a stamp fails, the record in memory goes back to what it was and the entry
// remains usable.
TEST_F(AuditStoreTest, LocalAiAuditStoreFailedStampRestoresTheEntry) {
  for (const FileOp step : {FileOp::create_exclusive, FileOp::write, FileOp::sync_file,
                            FileOp::status, FileOp::rename, FileOp::sync_directory}) {
    SCOPED_TRACE(std::string(platform::file_io::op_name(step)));
    // Declared before the entry, which goes on using this file layer for its stamps, so it is also
    // destroyed after it.
    test_support::FileFaults faults;
    clock_.seconds = 1'800'000'000;
    auto entry = open_local_ai_audit_entry(dir(), authority(), review(), io(&faults.io()));
    ASSERT_TRUE(entry) << entry.error().message;
    const std::string before = read_text(entry->path());
    const Record kept = entry->record();
    // Armed after the open has finished, so the fault hits the stamp and not the writing of the
    // first record.
    faults.fail_at({step, "", 1}, EIO, 3);
    clock_.seconds = 1'800'000'009;
    auto stamped = stamp_local_ai_audit(*entry, Outcome::begun);
    ASSERT_FALSE(stamped);
    EXPECT_EQ(stamped.error().message, kStorage);
    EXPECT_EQ(entry->record(), kept);
    // The directory is synced after the rename. When that step fails the new bytes may already be
    // under the name, so the file's content is not checked.
    if (step != FileOp::sync_directory) {
      EXPECT_EQ(read_text(entry->path()), before);
    }
    // Nothing but the records is left; the entry can still be stamped.
    for (const auto& [name, bytes] : contents_of(dir()))
      EXPECT_TRUE(name.ends_with(".json")) << name;
    faults.clear();
    // A final outcome also closes the entry, so dropping it at the end of this round does not
    // write again.
    EXPECT_TRUE(stamp_local_ai_audit(*entry, Outcome::validated));
  }
}

// The steps of one write, in order, as the file layer's seam sees them.
constexpr FileOp kCreateSteps[] = {
    FileOp::create_exclusive, FileOp::write,         FileOp::sync_file, FileOp::close, FileOp::link,
    FileOp::remove_file,      FileOp::sync_directory};
// A replace renames over the existing file after checking its status. A create uses a link
// instead, which fails if the name is taken, and then removes the temporary name.
constexpr FileOp kReplaceSteps[] = {
    FileOp::create_exclusive, FileOp::write,  FileOp::sync_file,   FileOp::close,
    FileOp::status,           FileOp::rename, FileOp::remove_file, FileOp::sync_directory};

// Runs `write` in a child process that the file layer kills just before
// the `occurrence`-th `step`; true when it died of that SIGKILL.
bool killed_at(FileOp step, int occurrence, const std::function<void(const AuditStoreIo&)>& write,
               const Clock& clock) {
  const pid_t child = ::fork();
  // A failed fork counts as not killed, so the calling test fails instead of passing without a
  // crash.
  if (child < 0) return false;
  if (child == 0) {
    // Built in the child after the fork, so the kill is armed there and the parent's file
    // operations are unaffected.
    test_support::FileFaults faults;
    faults.kill_at({step, "", occurrence});
    AuditStoreIo io;
    io.files = &faults.io();
    io.clock = &clock;
    // If the write returns, the step was not reached. The child then leaves with status 3, without
    // running the test's destructors, and the parent reports false because no signal ended it.
    write(io);
    ::_exit(3);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGKILL;
}

// Kills a create at each of its seven steps and a replace at each of its eight. After each crash
// the store must hold whole records and accept another open.
TEST_F(AuditStoreTest, LocalAiAuditStoreSkipsLeftoversOfCrashedWrites) {
  struct Case {
    std::string name;
    FileOp step;
    bool replace;
  };
  std::vector<Case> cases;
  for (FileOp step : kCreateSteps) cases.push_back({"create", step, false});
  for (FileOp step : kReplaceSteps) cases.push_back({"replace", step, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::string(platform::file_io::op_name(c.step)));
    test_support::TempDir root;
    const fs::path d = root.path() / "local-ai-audit";
    fs::create_directories(d);
    // 255 records: a crash that left a record behind would fill the store.
    for (int i = 0; i < 254; ++i) {
      // These records are final, so the opens below do not rewrite them.
      Record done{1,
                  digest_of('d'),
                  5,
                  digest_of('e'),
                  digest_of('f'),
                  digest_of('0'),
                  Outcome::validated,
                  1,
                  1};
      write_text(d / (new_uuid() + ".json"), write_local_ai_audit_record(done));
    }
    fs::path stamped;
    if (c.replace) {
      auto entry = open_local_ai_audit_entry(d, authority(), review(), io());
      ASSERT_TRUE(entry) << entry.error().message;
      stamped = entry->path();
      // The entry goes away without a stamp of its own: only the child's
      // stamp below touches the file.
      ASSERT_TRUE(stamp_local_ai_audit(*entry, Outcome::failed));
      // The entry in memory is final and will not write when dropped, but the file is set back to
      // begun directly. The child's replace then starts from an open record that no living entry
      // owns.
      Record open_again = entry->record();
      open_again.outcome = Outcome::begun;
      ASSERT_TRUE(record_local_ai_audit(stamped, open_again, WriteMode::replace, io()));
    }
    // Create cases come here with 254 records. Replace cases have 255, the stamped one included.
    const std::size_t records_before = contents_of(d).size();
    ASSERT_TRUE(killed_at(
        c.step, 1,
        [&](const AuditStoreIo& child_io) {
          if (c.replace) {
            // The record is read back from disk, so the child changes nothing but the outcome.
            Record record = read_local_ai_audit_record(read_text(stamped)).value();
            record.outcome = Outcome::validated;
            (void)record_local_ai_audit(stamped, record, WriteMode::replace, child_io);
          } else {
            (void)open_local_ai_audit_entry(d, authority(), review(), child_io);
          }
        },
        clock_));
    // Whatever the crash left: whole records under record names, at most a
    // leftover temporary file beside them.
    std::size_t records = 0;
    // The loop skips leftovers by name and parses the rest. A half-written file may exist under a
    // temporary name, but not under a record name, because the link or rename comes after the file
    // is written, synced and closed.
    for (const auto& [name, bytes] : contents_of(d)) {
      if (is_audit_write_leftover(name)) continue;
      ++records;
      EXPECT_TRUE(read_local_ai_audit_record(bytes)) << name << ": " << bytes;
    }
    // A create killed before its link leaves no new record. Killed before the removal that
    // follows, it leaves the record and the temporary file together, hence one more at most.
    EXPECT_LE(records, records_before + 1);
    if (c.replace) {
      // Killed up to the rename, the file still says begun; killed later, it says validated. Both
      // are whole records, so either is accepted.
      const Outcome outcome = read_local_ai_audit_record(read_text(stamped)).value().outcome;
      EXPECT_TRUE(outcome == Outcome::begun || outcome == Outcome::validated);
    }
    // The next open works and counts only records.
    auto next = open_local_ai_audit_entry(d, authority(), review(), io());
    // A leftover must not use up a place. Starting from 254, a create leaves at most 255 records,
    // so the next one still fits.
    if (records < 256) {
      EXPECT_TRUE(next) << next.error().message;
    } else {
      EXPECT_EQ(message_of(next), kFull);
    }
  }
}

TEST_F(AuditStoreTest, LocalAiAuditStoreCreateNeverReplaces) {
  fs::create_directories(dir());
  const fs::path path = put_record(Outcome::failed);
  const std::string before = read_text(path);
  // Differs from the stored record in every field but the version, so any overwrite would show in
  // the bytes.
  Record other{
      1, digest_of('1'), 9, digest_of('2'), digest_of('3'), digest_of('4'), Outcome::reviewed, 5,
      5};
  auto written = record_local_ai_audit(path, other, WriteMode::create, io());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, kStorage);
  EXPECT_EQ(read_text(path), before);
  EXPECT_EQ(contents_of(dir()).size(), 1u);
  // A replace needs a record file to replace.
  EXPECT_FALSE(
      record_local_ai_audit(dir() / (new_uuid() + ".json"), other, WriteMode::replace, io()));
  // A path without a parent directory is refused, and nothing is written to the current directory
  // under that name.
  EXPECT_FALSE(
      record_local_ai_audit("relative-without-parent.json", other, WriteMode::create, io()));
  EXPECT_EQ(contents_of(dir()).size(), 1u);
}

TEST(LocalAiAuditStoreShape, LeftoverNamesAndFileShapes) {
  const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string v = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // A leftover is named by two canonical lower-case UUIDs joined by a dot and followed by .tmp.
  // The other rows each break one part of that: the count, the separator, the ending or the case.
  for (const auto& [name, leftover] : std::vector<std::pair<std::string, bool>>{
           {u + "." + v + ".tmp", true},
           {u + ".json", false},
           {u + "." + v + ".json", false},
           {u + ".tmp", false},
           {u + "." + v + ".TMP", false},
           {u + "-" + v + ".tmp", false},
           {"0F8FAD5B-d9cb-469f-a165-70867728950e." + v + ".tmp", false},
       })
    EXPECT_EQ(is_audit_write_leftover(name), leftover) << name;

  test_support::TempDir root;
  const fs::path small = root.path() / "small";
  // 4096 bytes is the largest accepted size, and 4097 is refused. The content does not matter to
  // this check, as x's are no record.
  write_text(small, std::string(4096, 'x'));
  EXPECT_TRUE(check_audit_file_shape(small));
  const fs::path big = root.path() / "big";
  write_text(big, std::string(4097, 'x'));
  EXPECT_FALSE(check_audit_file_shape(big));
  // The link leads to the file just accepted, so the check looks at the link and does not follow
  // it.
  fs::create_symlink(small, root.path() / "link");
  EXPECT_FALSE(check_audit_file_shape(root.path() / "link"));
  EXPECT_FALSE(check_audit_file_shape(root.path()));
  // An absent file is refused like one of the wrong shape, so a caller needs no check of its own
  // for existence.
  EXPECT_FALSE(check_audit_file_shape(root.path() / "absent"));
}

}  // namespace local_ai_audit_test
}  // namespace
}  // namespace tessaline::terminal::local_ai_audit
