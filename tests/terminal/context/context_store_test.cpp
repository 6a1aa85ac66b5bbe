/*
 * Checks the on-disk stores for saved contexts and pinned documents: writing, reopening, listing,
 * limits, locking, and what remains after a failed or killed write. StoreFixture gives a test its
 * own directories, key and account number. Its write() packs the account, the file layer and the
 * clock into the options of a store call, which is where tests put file faults or a clock that
 * moves by itself. Results are compared as sentences through message(), often followed by a count
 * of the files in the store. CrashChild is run as a separate process by the crash test and skips
 * itself otherwise.
 */
#include "src/terminal/context/context_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "common/crypto.h"
#include "src/terminal/context/context_sources.h"
#include "tests/support/file_faults.h"
#include "tests/support/lock_holder.h"
#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal::context_store {
namespace {
namespace context_store_test {

using context::ContextRequest;
using context::Exclusion;
using context::SourceSelection;
using platform::file_io::Fault;
using platform::file_io::FileIo;
using platform::file_io::FileOp;
using platform::file_io::FileStep;
using ::tessaline::test_support::message;

session::Binding owner() {
  // The last value, 7, equals the number in the fixture's account and the one write() reports as
  // observed.
  return session::Binding{"https://api.example.test",
                          "tenant-1",
                          "workspace-1",
                          "user-1",
                          "device-1",
                          std::string(test_support::kSessionId),
                          7};
}

std::vector<std::uint8_t> master_key() {
  // The same bytes on every call, so a file written under this key opens again later in the test.
  return std::vector<std::uint8_t>(32, 0x42);
}

// A monotonic clock that moves a second at every reading and first runs
// `on_read` with the number of the reading (from 1): the lock's wait for
// another holder ends after three readings, not two real seconds.
class SteppingClock : public Clock {
 public:
  // May be left empty; steady_now checks before calling it.
  std::function<void(int)> on_read;
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    const int reading = ++readings_;
    // The hook runs before the time is returned, so whatever it changes is in place when the
    // waiting code goes on.
    if (on_read) on_read(reading);
    return start_ + std::chrono::seconds(reading);
  }

 private:
  // Fixed once, so reading n is exactly n seconds after it, however long the test really takes.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // mutable because steady_now is const. It is a plain int, so one clock must not be read from two
  // threads.
  mutable int readings_ = 0;
};

// Environment variable that carries the store directory from the crash test to its child process.
// If it is unset, CrashChild is skipped.
constexpr const char* kCrashDirectory = "TESSALINE_STORE_CRASH_DIRECTORY";

// A version 1 context whose one recording source was left out: the smallest
// preview that passes validation.
ContextPreview excluded_preview(std::uint64_t last_event = 1) {
  // A different last_event changes the request and with it the id, so excluded_preview(1) and
  // excluded_preview(2) are two separate records.
  ContextPreview preview;
  preview.schema_version = 1;
  preview.compiler_version = "varex-context-local-1";
  const session::Binding b = owner();
  preview.origin = b.origin;
  preview.owner_id = b.owner_id;
  preview.tenant_id = b.tenant_id;
  preview.workspace_id = b.workspace_id;
  preview.device_id = b.device_id;
  const SourceSelection source{std::string(test_support::kRecordingId), 1, last_event, false};
  preview.request = ContextRequest{{source}, 4096, 4096};
  // The exclusion repeats the requested source, so the one source asked for is accounted for.
  preview.exclusions = {Exclusion{source, std::nullopt, "source_unavailable"}};
  // With its source left out the content is the empty list "[]": two bytes, two as the token
  // estimate, and the digest of those two characters.
  preview.content_bytes = 2;
  preview.token_upper_estimate = 2;
  preview.token_measure = "utf8_bytes_not_provider_tokenization";
  preview.content_digest = crypto::sha256_hex("[]");
  // Has to come last. The id is the digest of the encoded record taken before the id itself is
  // set, so a field changed after this line would no longer agree with it.
  preview.context_id = crypto::sha256_hex(context::encode_saved_context(preview)->view());
  return preview;
}

struct StoreFixture : ::testing::Test {
  // Declared before the two store paths, which are built from it; members are initialised in the
  // order of their declaration.
  test_support::TempDir dir;
  // Not created here. The store makes the directory when it writes, and AccountChangeWritesNothing
  // relies on its absence.
  std::filesystem::path contexts = dir.path() / "terminal-contexts" / "scope";
  std::filesystem::path documents = dir.path() / "terminal-context-documents" / "scope";
  // Shared with the options that write() returns, so a test can change the number while a store
  // call is running.
  std::shared_ptr<std::atomic<std::uint64_t>> account =
      std::make_shared<std::atomic<std::uint64_t>>(7);
  std::vector<std::uint8_t> key = master_key();

  StoreWrite write(const FileIo* files = &platform::file_io::system_file_io(),
                   const Clock* clock = &system_clock()) {
    StoreWrite w;
    w.account = account;
    // A fixed 7 rather than a reading of the account: when a test sets the account to 8, the two
    // differ and the write is refused.
    w.observed_generation = 7;
    w.files = files;
    w.clock = clock;
    return w;
  }

  // Puts the source file in the temporary root, outside both stores, so it does not count as a
  // store file. Binary mode keeps the bytes as given.
  std::filesystem::path write_text(const std::string& name, std::string_view text) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  PinnedDocument document(std::string_view text, const std::string& name = "notes.txt") {
    // Throws if the import is refused, so this helper is for text that must be accepted; tests of
    // refusals call prepare_pinned_document themselves.
    return context_sources::prepare_pinned_document(write_text(name, text), owner(),
                                                    context::DocumentKind::file)
        .value();
  }

  std::size_t files_named(const std::filesystem::path& where, std::string_view suffix) {
    std::size_t count = 0;
    // Throws if the directory does not exist, so call it only once the store or the test has
    // created it.
    for (const auto& entry : std::filesystem::directory_iterator(where))
      if (entry.path().filename().string().ends_with(suffix)) ++count;
    return count;
  }

  void fill(const std::filesystem::path& where, std::size_t count, std::string_view extension) {
    std::filesystem::create_directories(where);
    for (std::size_t i = 0; i < count; ++i) {
      // The digest gives a name of 64 hex characters, the form the store uses. The 40 bytes inside
      // are no valid record, which is enough because capacity goes by file names and sizes.
      const std::string id = crypto::sha256_hex("filler-" + std::to_string(i));
      std::ofstream(where / (id + std::string(extension)), std::ios::binary)
          << std::string(40, 'x');
    }
  }
};

using PinnedDocumentStore = StoreFixture;
using ContextStoreFiles = StoreFixture;

TEST_F(PinnedDocumentStore, StoreListAndReopen) {
  const PinnedDocument first = document("a\nb\nc", "b.txt");
  const PinnedDocument second = document("line\\ one\n", "a.txt");
  ASSERT_EQ(message(store_pinned_document(documents, owner(), key, first, write())), "ok");
  ASSERT_EQ(message(store_pinned_document(documents, owner(), key, second, write())), "ok");
  // The same record again is a success that writes nothing.
  ASSERT_EQ(message(store_pinned_document(documents, owner(), key, first, write())), "ok");
  // Three successful calls and two files: the repeated one added nothing.
  EXPECT_EQ(files_named(documents, ".vdoc"), 2u);
  EXPECT_EQ(files_named(documents, ".partial"), 0u);

  auto reopened = read_pinned_document(documents, owner(), key, first.document_id);
  // Two levels are checked: the call succeeded, and it found a document. A missing document is a
  // success that holds nothing.
  ASSERT_TRUE(reopened && *reopened) << message(reopened);
  EXPECT_EQ(**reopened, first);

  auto catalog = context_sources::list_pinned_documents(documents, owner(), key);
  ASSERT_TRUE(catalog) << message(catalog);
  ASSERT_EQ(catalog->size(), 2u);
  // The catalog is sorted by id, not by name or by time of writing.
  EXPECT_LT((*catalog)[0].document_id, (*catalog)[1].document_id);
  for (const auto& entry : *catalog) {
    // Which document comes first depends on the digests, so entries are paired with their sources
    // by id.
    const PinnedDocument& source = entry.document_id == first.document_id ? first : second;
    EXPECT_EQ(entry.name, source.name);
    EXPECT_EQ(entry.source_bytes, source.text.size());
    EXPECT_EQ(entry.basis, "immutable_local_pin");
  }

  // Absent is not a failure for documents.
  auto missing = read_pinned_document(documents, owner(), key, std::string(64, 'a'));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Upper case is not a valid id. This is a failure, unlike a well-formed id with no file.
  EXPECT_EQ(message(read_pinned_document(documents, owner(), key, std::string(64, 'A'))),
            "Pinned document identity invalid.");
  // An empty catalog for a scope that never pinned anything.
  auto empty = context_sources::list_pinned_documents(dir.path() / "none", owner(), key);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(PinnedDocumentStore, FlippedByteAndStrayEntries) {
  const PinnedDocument doc = document("evidence\n");
  ASSERT_EQ(message(store_pinned_document(documents, owner(), key, doc, write())), "ok");
  const auto path = documents / (doc.document_id + ".vdoc");
  auto bytes = test_support::read_file(path);
  // Positions near the start, further in and at the very end. One changed bit is enough, and it
  // fails the whole listing instead of dropping that document from it.
  for (std::size_t at : {std::size_t{8}, std::size_t{25}, bytes.size() - 1}) {
    auto flipped = bytes;
    flipped[at] ^= 0x01;
    // Makes the rewrite independent of the mode the store gave the file.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    test_support::write_file(path, flipped);
    EXPECT_EQ(message(context_sources::list_pinned_documents(documents, owner(), key)),
              "Pinned document locked or integrity check failed.")
        << at;
  }
  test_support::write_file(path, bytes);
  // Another owner's binding cannot open it.
  session::Binding other = owner();
  // Same key, same file, another workspace: the binding is part of what the integrity check
  // covers, so the document does not open.
  other.workspace_id = "workspace-2";
  EXPECT_EQ(message(read_pinned_document(documents, other, key, doc.document_id)),
            "Pinned document locked or integrity check failed.");

  // Another extension is ignored, but a .vdoc file must have an id as its name, and readme.vdoc
  // fails the listing.
  std::ofstream(documents / "other.txt") << "ignored";
  EXPECT_EQ(message(context_sources::list_pinned_documents(documents, owner(), key)), "ok");
  std::ofstream(documents / "readme.vdoc") << "not a document";
  EXPECT_EQ(message(context_sources::list_pinned_documents(documents, owner(), key)),
            "Document store file invalid.");
  std::filesystem::remove(documents / "readme.vdoc");
  // Here the name is well formed and the entry is a directory. The write refuses too, since it
  // checks what is already in the store.
  std::filesystem::create_directory(documents / (std::string(64, 'b') + ".vdoc"));
  EXPECT_EQ(message(store_pinned_document(documents, owner(), key, document("x"), write())),
            "Document store file invalid.");
}

TEST_F(PinnedDocumentStore, ImportRules) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The size limit is tested on both sides: 1,048,576 bytes pass and one more is refused. The NUL
  // case gives its length, since the literal would otherwise end after "a". A NUL makes a document
  // binary, while the control byte 0x01 is accepted. Names may have 240 bytes.
  const std::vector<Case> cases = {
      {"empty.txt", "", "Choose a nonempty UTF-8 text file of at most 1 MiB."},
      {"big.txt", std::string(1'048'577, 'a'),
       "Choose a nonempty UTF-8 text file of at most 1 MiB."},
      {"full.txt", std::string(1'048'576, 'a'), "ok"},
      {"nul.txt", std::string("a\0b", 3), "Binary documents are unavailable."},
      {"ctl.txt", "a\x01", "ok"},
      {"bad.txt", "\xff", "Document must be valid UTF-8 text."},
      {std::string(240, 'n'), "x", "ok"},
      {std::string(241, 'n'), "x", "Document name too long."},
  };
  for (const Case& c : cases) {
    auto prepared = context_sources::prepare_pinned_document(write_text(c.name, c.text), owner(),
                                                             context::DocumentKind::file);
    // Shortens the name in a failure report; two of them are 240 characters or longer.
    EXPECT_EQ(message(prepared), c.expected) << c.name.substr(0, 20);
  }
  const PinnedDocument named = document("x", "a\\b");
  // A backslash in a name is doubled, so a\b, three characters, is kept as four.
  EXPECT_EQ(named.name, "a\\\\b");
  auto as_runbook = context_sources::prepare_pinned_document(write_text("r.txt", "x"), owner(),
                                                             context::DocumentKind::runbook);
  // The kind is part of the identity: the same name and text as a runbook get another id, while a
  // second import as a file gets the same one.
  EXPECT_NE(as_runbook->document_id, document("x", "r.txt").document_id);
  EXPECT_EQ(document("x", "r.txt").document_id, document("x", "r.txt").document_id);
  // The target was imported above without trouble, so it is the link itself that is refused.
  std::filesystem::create_symlink(dir.path() / "r.txt", dir.path() / "link.txt");
  EXPECT_EQ(message(context_sources::prepare_pinned_document(dir.path() / "link.txt", owner(),
                                                             context::DocumentKind::file)),
            "Selected document type invalid.");
}

TEST_F(ContextStoreFiles, StoreAndReopen) {
  const ContextPreview preview = excluded_preview();
  ASSERT_EQ(message(store_saved_context(contexts, owner(), key, preview, write())), "ok");
  auto reopened = read_saved_context_file(contexts, owner(), key, preview.context_id);
  ASSERT_TRUE(reopened) << message(reopened);
  EXPECT_EQ(*reopened, preview);
  EXPECT_EQ(message(read_saved_context_file(contexts, owner(), key, std::string(64, 'c'))),
            "Saved context unavailable.");

  const auto path = contexts / (preview.context_id + ".vctx");
  auto bytes = test_support::read_file(path);
  // The first eight bytes are a readable format mark. The flips below begin right after it, at
  // offset 8.
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "VWCTX001");
  // Samples the rest of the file at offsets 8, 45, 82 and so on, and flips the top bit there.
  for (std::size_t at = 8; at < bytes.size(); at += 37) {
    auto flipped = bytes;
    flipped[at] ^= 0x80;
    test_support::write_file(path, flipped);
    EXPECT_EQ(message(read_saved_context_file(contexts, owner(), key, preview.context_id)),
              "Saved context locked or integrity check failed.")
        << at;
  }
  auto wrong_magic = bytes;
  // A wrong mark has its own sentence, apart from that of a failed integrity check.
  wrong_magic[0] = 'X';
  test_support::write_file(path, wrong_magic);
  EXPECT_EQ(message(read_saved_context_file(contexts, owner(), key, preview.context_id)),
            "Saved context format invalid.");
  // One byte less than the 36 that a file needs beyond its encoded record, so it is refused by its
  // length.
  test_support::write_file(path, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 35));
  EXPECT_EQ(message(read_saved_context_file(contexts, owner(), key, preview.context_id)),
            "Saved context file invalid.");
  // The broken file under the id is a conflict for a later write.
  EXPECT_EQ(message(store_saved_context(contexts, owner(), key, preview, write())),
            "Saved context file invalid.");
}

TEST_F(ContextStoreFiles, CapacityCountsOnlyStoreFiles) {
  // One below the limit of 64, so the first write below fits and a write of a second record does
  // not.
  fill(contexts, 63, ".vctx");
  // A temporary file a crashed write left behind is neither counted nor read.
  std::ofstream(contexts / (std::string(64, 'd') + ".0011223344556677.partial")) << "partial";
  ASSERT_EQ(message(store_saved_context(contexts, owner(), key, excluded_preview(1), write())),
            "ok");
  EXPECT_EQ(files_named(contexts, ".vctx"), 64u);
  // The successful write also removed the leftover temporary file.
  EXPECT_EQ(files_named(contexts, ".partial"), 0u);
  // A full store refuses a new record; it does not make room by deleting an older one.
  EXPECT_EQ(message(store_saved_context(contexts, owner(), key, excluded_preview(2), write())),
            "Context store is full; no saved evidence was deleted.");
  EXPECT_EQ(files_named(contexts, ".vctx"), 64u);
  // The record already stored still succeeds in a full store.
  EXPECT_EQ(message(store_saved_context(contexts, owner(), key, excluded_preview(1), write())),
            "ok");
}

TEST_F(ContextStoreFiles, ByteLimitIncludesTheNewFile) {
  const ContextPreview preview = excluded_preview();
  // A stored file is 36 bytes larger than the encoded record, and the limit goes by the size of
  // the file.
  const std::uint64_t new_file = context::encode_saved_context(preview)->size() + 36;
  std::filesystem::create_directories(contexts);
  const auto filler = contexts / (std::string(64, 'e') + ".vctx");
  // Filler and new file together are one byte over the limit. Shrinking the filler by that byte
  // brings the sum to exactly kMostStoreBytes, which is still allowed.
  std::ofstream(filler, std::ios::binary) << std::string(kMostStoreBytes - new_file + 1, 'x');
  EXPECT_EQ(message(store_saved_context(contexts, owner(), key, preview, write())),
            "Context store is full; no saved evidence was deleted.");
  std::filesystem::resize_file(filler, kMostStoreBytes - new_file);
  EXPECT_EQ(message(store_saved_context(contexts, owner(), key, preview, write())), "ok");
}

TEST_F(ContextStoreFiles, FailedWriteLeavesNoFileUnderTheRecordsName) {
  const ContextPreview preview = excluded_preview();
  const FileIo failing_write([](const FileStep& step) {
    // Faults the write step alone; other file operations run as usual.
    return step.op == FileOp::write ? Fault{28, 10} : Fault{};
  });
  EXPECT_EQ(message(store_saved_context(contexts, owner(), key, preview, write(&failing_write))),
            "Context persistence failed; an incomplete file may remain.");
  // The sentence warns that a file may remain, but in this case the temporary file could be
  // removed.
  EXPECT_EQ(files_named(contexts, ".vctx"), 0u);
  EXPECT_EQ(files_named(contexts, ".partial"), 0u);
  // The id is not blocked: the next write succeeds.
  EXPECT_EQ(message(store_saved_context(contexts, owner(), key, preview, write())), "ok");

  const FileIo failing_link([](const FileStep& step) {
    // Linking is the step that gives the finished file its final name. When it fails, neither that
    // name nor the temporary file is left behind.
    return step.op == FileOp::link ? Fault{5, 0} : Fault{};
  });
  EXPECT_EQ(
      message(store_pinned_document(documents, owner(), key, document("y"), write(&failing_link))),
      "Document store write unavailable.");
  EXPECT_EQ(files_named(documents, ".vdoc") + files_named(documents, ".partial"), 0u);
}

// What the name of a pinned document is decides the sentence before the
// file is opened: a directory or link there is the path's type.
TEST_F(PinnedDocumentStore, ThePathsTypeIsReadBeforeTheFile) {
  const PinnedDocument doc = document("evidence\n");
  ASSERT_EQ(message(store_pinned_document(documents, owner(), key, doc, write())), "ok");
  const auto stored = documents / (doc.document_id + ".vdoc");
  struct Case {
    const char* name;
    // Puts one kind of entry at the path where the document would be.
    std::function<void(const std::filesystem::path&)> plant;
    const char* expected;
  };
  // The directory and the link get the sentence about the type, the fifo and the short file the
  // one about the file. Opening a fifo to read can block until a writer comes, so the reader must
  // not wait on it, or this test would hang.
  const std::vector<Case> cases = {
      {"directory", [](const auto& at) { std::filesystem::create_directory(at); },
       "Pinned document type invalid."},
      {"link to a stored document",
       [&](const auto& at) { std::filesystem::create_symlink(stored, at); },
       "Pinned document type invalid."},
      {"fifo", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "Pinned document file invalid."},
      {"short file", [](const auto& at) { std::ofstream(at) << std::string(35, 'x'); },
       "Pinned document file invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own valid id, so the entries planted by earlier cases stay out of the
    // way.
    const std::string id = crypto::sha256_hex(c.name);
    c.plant(documents / (id + ".vdoc"));
    EXPECT_EQ(message(read_pinned_document(documents, owner(), key, id)), c.expected);
  }
}

// The write's lock, one thing at a time: what is at the lock file's name,
// another holder, and the account moving while the write waits for it.
TEST_F(PinnedDocumentStore, LockOutcomes) {
  const auto lock_file = documents / "documents.lock";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* expected;
  };
  // The link points to a path that does not exist. Its expected refusal means the store does not
  // follow it to make a lock file elsewhere.
  const std::vector<Case> cases = {
      {"directory", [&] { std::filesystem::create_directory(lock_file); },
       "Document store lock invalid."},
      {"link", [&] { std::filesystem::create_symlink(dir.path() / "elsewhere", lock_file); },
       "Document store lock invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away what the last case planted; the directory must exist again before something can
    // be planted in it.
    std::filesystem::remove_all(documents);
    std::filesystem::create_directories(documents);
    c.plant();
    EXPECT_EQ(message(store_pinned_document(documents, owner(), key, document("x"), write())),
              c.expected);
    EXPECT_EQ(files_named(documents, ".vdoc"), 0u);
  }
  // Removes the planted link, which would otherwise hide the faults tested next.
  std::filesystem::remove_all(documents);

  test_support::FileFaults faults;
  // An error from the lock call itself is reported as unavailable, not as busy: busy is kept for a
  // lock that someone else holds.
  faults.fail_at({FileOp::lock, ""}, EIO);
  EXPECT_EQ(
      message(store_pinned_document(documents, owner(), key, document("x"), write(&faults.io()))),
      "Document store lock unavailable.");
  std::filesystem::remove(lock_file);
  // Without this the first fault would stay set and the result could not be put down to the open.
  faults.clear();
  faults.fail_at({FileOp::open_or_create, "documents.lock"}, EACCES);
  EXPECT_EQ(
      message(store_pinned_document(documents, owner(), key, document("x"), write(&faults.io()))),
      "Document store lock unavailable.");

  test_support::LockHolder holder(lock_file);
  // If the lock is not really held, the busy case below would prove nothing.
  ASSERT_TRUE(holder.held());
  SteppingClock waiting;
  EXPECT_EQ(message(store_pinned_document(documents, owner(), key, document("x"),
                                          write(&platform::file_io::system_file_io(), &waiting))),
            "Document store busy. Retry later.");
  // The account is checked again before every attempt, not only once.
  SteppingClock moving;
  // Reading 1 passes with the account at 7. At reading 2 the account moves to 8, so the wait ends
  // with the account's sentence instead of the busy one.
  moving.on_read = [&](int reading) {
    if (reading == 2) account->store(8);
  };
  EXPECT_EQ(message(store_pinned_document(documents, owner(), key, document("x"),
                                          write(&platform::file_io::system_file_io(), &moving))),
            "Document account session changed.");
  holder.release();
  holder.join();
  // None of the attempts in this test stored a document.
  EXPECT_EQ(files_named(documents, ".vdoc"), 0u);
}

// A file under the record's name that the reader cannot find is no record,
// so the write refuses rather than succeed or write beside it; a saved
// context's missing file is the reader's own sentence.
TEST_F(ContextStoreFiles, AFileThatVanishesUnderTheLockIsNotTheRecord) {
  const PinnedDocument doc = document("evidence\n");
  ASSERT_EQ(message(store_pinned_document(documents, owner(), key, doc, write())), "ok");
  test_support::FileFaults faults;
  // The file is on disk and its name still shows in the directory, but opening it reports that it
  // does not exist.
  faults.fail_every(FileOp::open_read, doc.document_id + ".vdoc", ENOENT);
  EXPECT_EQ(message(store_pinned_document(documents, owner(), key, doc, write(&faults.io()))),
            "Immutable pinned document conflict.");

  const ContextPreview preview = excluded_preview();
  ASSERT_EQ(message(store_saved_context(contexts, owner(), key, preview, write())), "ok");
  // The same fault on the other store gives another sentence: a missing context is already a
  // failure in its reader, while a missing document is a success that holds nothing.
  faults.fail_every(FileOp::open_read, preview.context_id + ".vctx", ENOENT);
  EXPECT_EQ(message(store_saved_context(contexts, owner(), key, preview, write(&faults.io()))),
            "Saved context unavailable.");
}

// Run by the crash test as its own process: a write killed after its
// temporary file was written and before it took the record's name.
TEST_F(ContextStoreFiles, CrashChild) {
  const char* where = std::getenv(kCrashDirectory);
  // In an ordinary run the variable is unset and there is nothing to do.
  if (where == nullptr) GTEST_SKIP() << "run by ContextStoreFiles.ACrashedWritesFileIsRemoved";
  test_support::FileFaults faults;
  // Kills the process at the link step, so the call below does not return and no cleanup runs.
  faults.kill_at({FileOp::link, ""});
  (void)store_saved_context(where, owner(), key, excluded_preview(1), write(&faults.io()));
}

TEST_F(ContextStoreFiles, ACrashedWritesFileIsRemoved) {
  // Resolves to the running test program, so the child is the same build. This path exists only on
  // Linux.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // env sets the variable for the child alone, and the filter limits it to the one test that reads
  // it.
  const auto child =
      test_support::run_program({"env", std::string(kCrashDirectory) + "=" + contexts.string(),
                                 self, "--gtest_filter=ContextStoreFiles.CrashChild"});
  EXPECT_EQ(child.exit_code, -1) << child.out;  // killed, not exited
  // Exactly the state a crash leaves: the written temporary file, and nothing under the record's
  // name.
  ASSERT_EQ(files_named(contexts, ".partial"), 1u);
  EXPECT_EQ(files_named(contexts, ".vctx"), 0u);
  // Not a file of the store: the record it was to hold is read as missing.
  EXPECT_EQ(
      message(read_saved_context_file(contexts, owner(), key, excluded_preview(1).context_id)),
      "Saved context unavailable.");

  // The next write, of another record, clears it and counts only its own.
  std::ofstream(contexts / "notes.partial") << "not a write's";
  ASSERT_EQ(message(store_saved_context(contexts, owner(), key, excluded_preview(2), write())),
            "ok");
  EXPECT_EQ(files_named(contexts, ".vctx"), 1u);
  // The one left is notes.partial. Its name lacks the form of a write's temporary file, an id and
  // a second part before the extension, so the store leaves it alone.
  EXPECT_EQ(files_named(contexts, ".partial"), 1u);
  EXPECT_TRUE(std::filesystem::exists(contexts / "notes.partial"));
}

TEST_F(ContextStoreFiles, AccountChangeWritesNothing) {
  // Changed before the call: the options still say 7 was observed, and the account now holds 8.
  account->store(8);
  EXPECT_EQ(message(store_saved_context(contexts, owner(), key, excluded_preview(), write())),
            "Context account session changed.");
  // The account is checked before anything is created, so not even the directory appears.
  EXPECT_FALSE(std::filesystem::exists(contexts));
}

TEST_F(ContextStoreFiles, AssociatedDataBindsTheOwner) {
  const std::string id(64, 'f');
  session::Binding b = owner();
  b.origin = "quote\" back\\ tab\t\x01";
  // The list holds a version text, the origin, owner, tenant, workspace and device, then the
  // record id, in that order. The session id is not in it, so the text stays the same from one
  // session of this owner to the next.
  EXPECT_EQ(*context_associated_data(b, id),
            R"(["varex-context-local-1","quote\" back\\ tab\t\u0001","user-1","tenant-1",)"
            R"("workspace-1","device-1",")" +
                id + R"("])");
  // An id that is not of the full form is refused before any text is built from it.
  EXPECT_EQ(message(document_associated_data(b, "short")), "Document scope invalid.");
}

}  // namespace context_store_test
}  // namespace
}  // namespace tessaline::terminal::context_store
