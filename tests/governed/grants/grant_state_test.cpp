// The grant-trust state store against a real Secret Service (a throw-away
// gnome-keyring per test) and a real directory: the commit's monotonic
// check, the order of the credential store and the file cache, the loading
// that takes the credential store as the state, crashes between the two
// copies, commits that run at once, the commit and open tasks, and this
// platform's open, which stores nothing.
#include "src/governed/grants/grant_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/credential_store_memory.h"
#include "platform/credential_store_secret.h"
#include "src/governed/grants/grant_state_tasks.h"
#include "tests/support/command_task.h"
#include "tests/support/file_faults.h"
#include "tests/support/keyring_session.h"
#include "tests/support/process.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook_broker {
namespace {
namespace grant_state_test {

namespace fs = std::filesystem;
using platform::file_io::FileOp;
using policy::GrantTrustState;
using test_support::message;

constexpr const char* kUnavailable =
    "Finite command grant storage is unavailable on this platform.";
// The crash test and its child process share these two names: the parent sets them for the child,
// and CrashChild skips itself when the step is not set.
constexpr const char* kCrashStep = "TESSALINE_GRANT_STATE_CRASH_STEP";
constexpr const char* kCrashRoot = "TESSALINE_GRANT_STATE_CRASH_ROOT";

const policy::Scope kScope{"tenant-1", "workspace-1"};
const std::string kKey(64, 'e');

// Sixty-four copies of one character have the form of a digest when the character is 0 to 9 or a
// to f. Tests pass other characters or lengths on purpose to get a refusal.
std::string digest(char c) {
  return std::string(64, c);
}

GrantTrustState state(std::uint64_t version, std::optional<std::string> trust_digest,
                      std::uint64_t server_time, policy::Scope scope = kScope) {
  return {std::move(scope), version, std::move(trust_digest), server_time};
}

// Builds the expected bytes by hand, so that the tests do not check the store's writer against
// itself. Members are in alphabetical order without blanks, and nothing is escaped, so scopes used
// here must not contain quotes or backslashes.
std::string canonical(const GrantTrustState& s) {
  std::string text = "{\"last_server_time\":" + std::to_string(s.last_server_time) +
                     ",\"scope\":{\"tenant_id\":\"" + s.scope.tenant_id + "\",\"workspace_id\":\"" +
                     s.scope.workspace_id + "\"},\"trust_digest\":";
  // A missing digest is the bare word null, without the quotes a digest gets.
  text += s.trust_digest ? "\"" + *s.trust_digest + "\"" : "null";
  return text + ",\"trust_version\":" + std::to_string(s.trust_version) + "}";
}

// Runs the named test again inside its own keyring session when it is not
// in one; true when the caller is that rerun and goes on.
bool in_keyring(const char* test) {
  if (test_support::inside_keyring_session()) return true;
  // The name is joined to the fixture's name to select the test to run again, so each caller has
  // to pass its own test name exactly. The caller must return on false, because the work is done
  // in the rerun.
  test_support::rerun_inside_keyring_session(std::string("GrantStateStore.") + test);
  return false;
}

// A credential store in front of the real one whose reads and writes a test
// can spoil after the store was loaded.
class SpoilingStore final : public platform::CredentialStore {
 public:
  // The three read variants leave writes alone, so the new secret reaches the real store even
  // though the commit then fails at its readback.
  enum class Spoil { nothing, write_fails, read_fails, read_other_bytes, read_nothing };

  explicit SpoilingStore(std::shared_ptr<platform::CredentialStore> real)
      : real_(std::move(real)) {}

  Result<std::optional<SecretBytes>> read(const platform::CredentialEntry& entry) override {
    if (spoil == Spoil::read_fails) return fail("no read");
    if (spoil == Spoil::read_nothing) return std::optional<SecretBytes>();
    auto secret = real_->read(entry);
    // Flips the lowest bit of the last byte in the copy just read. The length stays right and the
    // stored secret is untouched, so only a comparison of the bytes can notice.
    if (spoil == Spoil::read_other_bytes && secret && *secret) (**secret).back() ^= 1;
    return secret;
  }
  Result<void> write(const platform::CredentialEntry& entry, const SecretBytes& secret) override {
    if (spoil == Spoil::write_fails) return fail("no write");
    return real_->write(entry, secret);
  }
  Result<bool> remove(const platform::CredentialEntry& entry) override {
    return real_->remove(entry);
  }

  // Tests set this after loading and put it back to nothing after the commit, because loading
  // reads through the same store.
  Spoil spoil = Spoil::nothing;

 private:
  std::shared_ptr<platform::CredentialStore> real_;
};

// The fixture has the same name as the type under test and hides it inside this namespace, which
// is why that type is written with its full namespace below.
class GrantStateStore : public ::testing::Test {
 protected:
  GrantStateStore() {
    std::string pattern = (fs::temp_directory_path() / "grant-state-XXXXXX").string();
    // mkdtemp replaces the X characters in the string it is given and creates the directory, so
    // pattern has to be a writable string.
    root = mkdtemp(pattern.data());
  }
  ~GrantStateStore() override {
    // An empty root means that the directory belongs to someone else, as in CrashChild, and must
    // not be removed.
    if (!root.empty()) fs::remove_all(root);
  }

  // Inside a keyring session only: the real store behind `spoiling`.
  void use_keyring() {
    // Tests look at the secret through real and let the code under test work through spoiling, so
    // a spoiled read cannot distort what a test sees.
    real = platform::install_default_credential_store().value();
    spoiling = std::make_shared<SpoilingStore>(real);
  }

  GrantStateLocation location() const {
    // Worked out from root on every call, so a test that changes root moves its directory and
    // entry description with it.
    return grant_state_location("dev.tessaline.test", root / "command-grants-v1", kKey, kScope);
  }
  fs::path directory() const { return location().directory; }
  GrantStateServices services(const platform::file_io::FileIo& files) { return {cell, files}; }
  Result<terminal_runbook_broker::GrantStateStore> load(
      const platform::file_io::FileIo& files = platform::file_io::system_file_io()) {
    // Loads directly, because this platform's own open refuses and would leave nothing to test.
    return load_grant_state_store(services(files), location());
  }

  platform::CredentialEntry entry() const { return {location().service, location().account}; }
  // The secret's text, or "(none)".
  std::string secret() const {
    const auto read = real->read(entry()).value();
    return read ? std::string(read->begin(), read->end()) : "(none)";
  }
  void put_secret(std::string_view text) const {
    // ASSERT_TRUE leaves only this helper when it fails. The failure is recorded, but the calling
    // test goes on.
    ASSERT_TRUE(real->write(entry(), SecretBytes(text.begin(), text.end())));
  }
  // A cache file's bytes, or "(none)".
  std::string file(const char* name) const {
    std::ifstream in(directory() / name, std::ios::binary);
    // A missing file and an empty one give different answers, "(none)" and an empty string. The
    // test of a commit that faults in the middle of its write relies on that.
    if (!in) return "(none)";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void put_file(const char* name, std::string_view text) const {
    fs::create_directories(directory());
    std::ofstream(directory() / name, std::ios::binary) << text;
  }

  fs::path root;
  std::shared_ptr<platform::CredentialStore> real;
  std::shared_ptr<SpoilingStore> spoiling;
  // The lambda looks up spoiling when it is called and not when the fixture is built, so
  // use_keyring has to run before the first load.
  platform::CredentialStoreCell cell{
      [this]() -> Result<std::shared_ptr<platform::CredentialStore>> { return spoiling; }};
};

// --- the commit ---------------------------------------------------------------

TEST_F(GrantStateStore, CommitsMoveForwardAndEveryRollbackOrReplacementIsDenied) {
  if (!in_keyring("CommitsMoveForwardAndEveryRollbackOrReplacementIsDenied")) return;
  use_keyring();
  auto store = load();
  ASSERT_TRUE(store) << message(store);
  EXPECT_EQ(store->current(), state(0, std::nullopt, 0));
  // Loading an empty store yields version 0 without writing it down; the first secret appears with
  // the first commit.
  EXPECT_EQ(secret(), "(none)");

  ASSERT_EQ(message(commit_grant_state(*store, state(3, digest('a'), 100))), "ok");
  struct Case {
    const char* what;
    GrantTrustState next;
    bool accepted;
  };
  // The rows are in order: an accepted one becomes the state the next is measured against. The
  // second row moves the time to 150, which is why 149 is too early in the fifth row while 150 is
  // still good enough in the last.
  const Case cases[] = {
      {"the same state again", state(3, digest('a'), 100), true},
      {"same version, later time, same digest", state(3, digest('a'), 150), true},
      {"same version, another digest", state(3, digest('b'), 160), false},
      {"lower version, matching digest", state(2, digest('a'), 160), false},
      {"earlier server time, matching digest", state(3, digest('a'), 149), false},
      {"no digest with version 1", state(1, std::nullopt, 0), false},
      {"the initial state", state(0, std::nullopt, 0), false},
      {"a 63-character digest", state(4, std::string(63, 'c'), 160), false},
      {"an upper-case digest", state(4, std::string(63, 'c') + "C", 160), false},
      {"a digest with version 0", state(0, digest('c'), 160), false},
      {"another workspace of the tenant", state(4, digest('c'), 160, {"tenant-1", "workspace-2"}),
       false},
      {"a server time beyond 2^53 - 1", state(4, digest('c'), 9'007'199'254'740'992), false},
      {"a higher version with any digest", state(4, digest('f'), 150), true},
  };
  GrantTrustState expected = state(3, digest('a'), 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A rewrite must be visible: the cache file is replaced even when the
    // bytes stay the same.
    fs::remove(directory() / "current.json");
    // The marker shows whether the commit touched the cache. An accepted state must replace it
    // even when the state is the same as before, and a denied one must leave it alone.
    put_file("current.json", "stale");
    const std::string answer = message(commit_grant_state(*store, c.next));
    if (c.accepted) {
      EXPECT_EQ(answer, "ok");
      expected = c.next;
      EXPECT_EQ(file("current.json"), canonical(expected));
    } else {
      EXPECT_EQ(answer, "Grant state rollback or replacement denied.");
      EXPECT_EQ(file("current.json"), "stale");
    }
    // Memory, credential store and cache are checked after every row, so a denial that had already
    // changed one of them would show up here.
    EXPECT_EQ(store->current(), expected);
    EXPECT_EQ(secret(), canonical(expected));
    EXPECT_EQ(file("pending.json"), "(none)");
  }
  struct stat info {};
  // The last row is an accepted commit, so this file was made by the commit and not by put_file,
  // and its mode is the one the store chose.
  ASSERT_EQ(::stat((directory() / "current.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(directory().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(GrantStateStore, ALeftoverPendingFileFailsEveryCommitAfterTheCredentialStoreMoved) {
  if (!in_keyring("ALeftoverPendingFileFailsEveryCommitAfterTheCredentialStoreMoved")) return;
  use_keyring();
  auto store = load();
  ASSERT_TRUE(store) << message(store);
  ASSERT_EQ(message(commit_grant_state(*store, state(1, digest('a'), 10))), "ok");
  put_file("pending.json", "left by an interrupted commit");

  // Both commits are measured against version 1, since the failed one does not advance the store
  // in memory. The credential store still moves to 2 and then to 3.
  for (const auto& next : {state(2, digest('b'), 20), state(3, digest('c'), 30)}) {
    EXPECT_EQ(message(commit_grant_state(*store, next)), "Grant cache file unavailable.");
    EXPECT_EQ(secret(), canonical(next));  // the authority moved first
    EXPECT_EQ(file("current.json"), canonical(state(1, digest('a'), 10)));
    EXPECT_EQ(file("pending.json"), "left by an interrupted commit");  // never deleted
    EXPECT_EQ(store->current(), state(1, digest('a'), 10));
  }

  // A new open takes the credential store's state and clears the leftover.
  store = load();
  ASSERT_TRUE(store) << message(store);
  EXPECT_EQ(store->current(), state(3, digest('c'), 30));
  EXPECT_EQ(file("pending.json"), "(none)");
  // Version 2 was acceptable to the old store object, which still held version 1. The reloaded one
  // holds version 3 and refuses it.
  EXPECT_EQ(message(commit_grant_state(*store, state(2, digest('b'), 40))),
            "Grant state rollback or replacement denied.");
  EXPECT_EQ(message(commit_grant_state(*store, state(3, digest('c'), 40))), "ok");
  EXPECT_EQ(file("current.json"), canonical(state(3, digest('c'), 40)));
}

TEST_F(GrantStateStore, ACredentialStoreThatFailsStopsTheCommitBeforeAnyFile) {
  if (!in_keyring("ACredentialStoreThatFailsStopsTheCommitBeforeAnyFile")) return;
  use_keyring();
  auto store = load();
  ASSERT_TRUE(store) << message(store);
  ASSERT_EQ(message(commit_grant_state(*store, state(1, digest('a'), 10))), "ok");
  const struct {
    SpoilingStore::Spoil spoil;
    const char* sentence;
  } cases[] = {
      {SpoilingStore::Spoil::write_fails, "Grant state could not be saved."},
      {SpoilingStore::Spoil::read_fails, "Grant state readback failed."},
      {SpoilingStore::Spoil::read_nothing, "Grant state readback failed."},
      {SpoilingStore::Spoil::read_other_bytes, "Grant state readback mismatch."},
  };
  test_support::FileFaults files;
  // A second store works through the recording file layer, so the log shows whether a commit that
  // failed in the credential store went on to touch a file.
  auto watched = load_grant_state_store(services(files.io()), location());
  ASSERT_TRUE(watched) << message(watched);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    // Loading and earlier rounds may have used files, so the log is emptied right before the
    // commit that is being watched.
    files.clear_log();
    spoiling->spoil = c.spoil;
    EXPECT_EQ(message(commit_grant_state(*watched, state(2, digest('b'), 20))), c.sentence);
    spoiling->spoil = SpoilingStore::Spoil::nothing;
    // The front of the log is read only when the expectation fails, and then the log is not empty.
    EXPECT_TRUE(files.log().empty()) << files.log().front();
    // Every round can offer version 2 again, because the failed commit leaves version 1 in memory
    // even where the write had already gone through.
    EXPECT_EQ(watched->current(), state(1, digest('a'), 10));
    EXPECT_EQ(file("current.json"), canonical(state(1, digest('a'), 10)));
  }
}

TEST_F(GrantStateStore, EachCacheStepHasItsSentenceAndTheFilesStayWhereTheyFailed) {
  if (!in_keyring("EachCacheStepHasItsSentenceAndTheFilesStayWhereTheyFailed")) return;
  use_keyring();
  test_support::FileFaults files;
  auto store = load(files.io());
  ASSERT_TRUE(store) << message(store);
  ASSERT_EQ(message(commit_grant_state(*store, state(1, digest('a'), 10))), "ok");
  // This order is what makes the cache replacement durable: the new file is written and flushed
  // under a temporary name, then renamed over the old one, then the directory is flushed so that
  // the rename itself lasts.
  EXPECT_EQ(files.log_of({FileOp::create_exclusive, FileOp::write, FileOp::sync_file,
                          FileOp::rename, FileOp::sync_directory}),
            (std::vector<std::string>{"create_exclusive pending.json", "write pending.json",
                                      "sync_file pending.json", "rename pending.json",
                                      "sync_directory " + kKey}));

  // pending.json is left behind when the failure falls between its creation and its rename. A
  // failed creation has made no file, and by the directory flush the file already has its final
  // name.
  const struct {
    test_support::FileFaults::Match match;
    const char* sentence;
    bool pending_left;
  } cases[] = {
      {{FileOp::create_exclusive, "pending.json"}, "Grant cache file unavailable.", false},
      {{FileOp::write, "pending.json"}, "Grant cache durability failed.", true},
      {{FileOp::sync_file, "pending.json"}, "Grant cache durability failed.", true},
      {{FileOp::rename, "pending.json"}, "Grant cache commit failed.", true},
      {{FileOp::sync_directory, kKey}, "Grant cache directory durability failed.", false},
  };
  std::uint64_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    const GrantTrustState before = store->current();
    // Every round uses a higher version, because the credential store has moved even though the
    // store in memory stays at version 1. The first round offers version 2 with time 12.
    ++version;
    const GrantTrustState next = state(version, digest('a'), 10 + version);
    files.fail_at(c.match, EIO, 3);
    EXPECT_EQ(message(commit_grant_state(*store, next)), c.sentence);
    files.clear();
    EXPECT_EQ(store->current(), before);
    EXPECT_EQ(secret(), canonical(next));
    EXPECT_EQ(file("pending.json") != "(none)", c.pending_left);
    // Without this, the next commit would stop at the exclusive creation and not reach the step
    // its row is about.
    fs::remove(directory() / "pending.json");
  }
  // After the directory flush failed the rename had happened: the cache
  // holds the new bytes while the store keeps the old state.
  EXPECT_EQ(file("current.json"), secret());
}

// --- loading ------------------------------------------------------------------

TEST_F(GrantStateStore, LoadingTakesTheCredentialStoreAsTheState) {
  if (!in_keyring("LoadingTakesTheCredentialStoreAsTheState")) return;
  use_keyring();
  EXPECT_FALSE(fs::exists(directory()));
  auto fresh = load();
  ASSERT_TRUE(fresh) << message(fresh);
  EXPECT_EQ(fresh->current(), state(0, std::nullopt, 0));
  EXPECT_TRUE(fs::is_directory(directory()));  // made for the first commit
  EXPECT_EQ(fresh->directory(), directory());

  // The credential store wins over a cache that says otherwise.
  put_secret(canonical(state(5, digest('d'), 50)));
  put_file("current.json", canonical(state(7, digest('e'), 70)));
  auto loaded = load();
  ASSERT_TRUE(loaded) << message(loaded);
  EXPECT_EQ(loaded->current(), state(5, digest('d'), 50));

  // The third row holds the right values with its members in another order, and the second only
  // adds a blank. Both parse as JSON, so the loader has to compare the exact text as well as the
  // values.
  const struct {
    const char* what;
    std::string secret;
  } invalid[] = {
      {"not JSON", "garbage"},
      {"blanks after the state", canonical(state(5, digest('d'), 50)) + " "},
      {"not canonical",
       "{\"scope\":{\"tenant_id\":\"tenant-1\",\"workspace_id\":\"workspace-1\"},"
       "\"trust_version\":5,\"trust_digest\":\"" +
           digest('d') + "\",\"last_server_time\":50}"},
      {"another workspace", canonical(state(5, digest('d'), 50, {"tenant-1", "workspace-2"}))},
      {"a digest without a version", canonical(state(0, digest('d'), 0))},
      {"oversized", std::string(5'000, ' ')},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.what);
    put_secret(c.secret);
    EXPECT_EQ(message(load()), "Grant state invalid.");
    // The bad secret stays where it is. Overwriting it with a fresh state would drop the highest
    // version seen so far and open the way for a rollback.
    EXPECT_EQ(secret(), c.secret);  // refused, not repaired
  }
}

TEST_F(GrantStateStore, ALostCredentialEntryBesideACacheIsNotAFreshStart) {
  if (!in_keyring("ALostCredentialEntryBesideACacheIsNotAFreshStart")) return;
  use_keyring();
  // Either file alone is enough to show that a state once existed, so each is tried by itself and
  // removed before the next.
  for (const char* name : {"current.json", "pending.json"}) {
    SCOPED_TRACE(name);
    put_file(name, canonical(state(4, digest('a'), 40)));
    EXPECT_EQ(message(load()), kGrantStateHighWaterMissing);
    EXPECT_EQ(file(name), canonical(state(4, digest('a'), 40)));
    fs::remove(directory() / name);
  }
  // The link leads nowhere, so a check that follows links would find no file and treat this as a
  // fresh start. The entry itself has to count.
  fs::create_symlink("/nonexistent", directory() / "current.json");
  EXPECT_EQ(message(load()), kGrantStateHighWaterMissing);
  fs::remove(directory() / "current.json");
  // With both traces gone the empty directory is accepted, so the directory alone does not count
  // as evidence of an earlier state.
  EXPECT_EQ(message(load()), "ok");

  // A planted link in place of the directory is refused, not followed.
  fs::remove_all(directory());
  fs::create_directories(root / "elsewhere");
  // The target is a usable directory, so the load would succeed if the link were followed.
  fs::create_directory_symlink(root / "elsewhere", directory());
  EXPECT_EQ(message(load()), "Grant cache file unavailable.");
}

// --- crashes ------------------------------------------------------------------

std::optional<test_support::FileFaults::Match> crash_step(int step) {
  // The steps are numbered from 1 without a gap, because the crash test counts upwards and stops
  // at the first number that has no step. A new step has to take the next number.
  switch (step) {
    case 1:  // after the credential store, before the cache
      return test_support::FileFaults::Match{FileOp::create_exclusive, "pending.json"};
    case 2:
      return test_support::FileFaults::Match{FileOp::write, "pending.json"};
    case 3:
      return test_support::FileFaults::Match{FileOp::rename, "pending.json"};
    case 4:
      return test_support::FileFaults::Match{FileOp::sync_directory, kKey};
    default:
      return std::nullopt;
  }
}

// Run by the crash test as its own process: the commit of version 2,
// killed before the file step named in the environment.
TEST_F(GrantStateStore, CrashChild) {
  const char* step = getenv(kCrashStep);
  if (step == nullptr)
    GTEST_SKIP() << "run by GrantStateStore.ACrashBetweenTheCopiesKeepsTheNewState";
  // The fixture has already made a directory for this process. It is removed here, and the
  // parent's directory takes its place before anything is loaded.
  fs::remove_all(root);
  root = getenv(kCrashRoot);
  // in_keyring is not needed, because the parent is already inside a keyring session and this
  // process inherits its environment.
  use_keyring();
  test_support::FileFaults files;
  auto store = load(files.io());
  ASSERT_TRUE(store) << message(store);
  // Set after the load, so that the process dies in the commit and not in a file step of loading.
  files.kill_at(crash_step(std::stoi(step)).value());
  (void)commit_grant_state(*store, state(2, digest('b'), 20));
  // Reached only if the commit was not killed. Clearing root keeps the destructor from deleting
  // the directory the parent is about to inspect.
  root.clear();  // the parent owns the directory
}

TEST_F(GrantStateStore, ACrashBetweenTheCopiesKeepsTheNewState) {
  if (!in_keyring("ACrashBetweenTheCopiesKeepsTheNewState")) return;
  use_keyring();
  const std::string self = fs::read_symlink("/proc/self/exe");
  for (int step = 1; crash_step(step); ++step) {
    // Both copies are cleared together. Version 2 left in the credential store would deny the
    // commit of version 1, and a cache left without its secret would be refused as a lost entry.
    SCOPED_TRACE("killed before crash step " + std::to_string(step));
    (void)real->remove(entry());
    fs::remove_all(directory());
    auto store = load();
    ASSERT_TRUE(store) << message(store);
    ASSERT_EQ(message(commit_grant_state(*store, state(1, digest('a'), 10))), "ok");

    const auto child =
        test_support::run_program({"env", std::string(kCrashStep) + "=" + std::to_string(step),
                                   std::string(kCrashRoot) + "=" + root.string(), self,
                                   "--gtest_filter=GrantStateStore.CrashChild"});
    EXPECT_EQ(child.exit_code, -1) << child.out;  // killed, not exited
    // The credential store is written before the first file step, so version 2 is there whichever
    // step was interrupted.
    EXPECT_EQ(secret(), canonical(state(2, digest('b'), 20)));
    // Step 1 dies before the file is created and step 4 after it was renamed, so the leftover
    // exists for steps 2 and 3 alone.
    EXPECT_EQ(file("pending.json") != "(none)", step == 2 || step == 3);

    auto reopened = load();
    ASSERT_TRUE(reopened) << message(reopened);
    EXPECT_EQ(reopened->current(), state(2, digest('b'), 20));
    EXPECT_EQ(file("pending.json"), "(none)");
    EXPECT_EQ(message(commit_grant_state(*reopened, state(1, digest('a'), 30))),
              "Grant state rollback or replacement denied.");
    // The same version with a later time is accepted and writes the cache again, which brings the
    // two copies back together after the crash.
    ASSERT_EQ(message(commit_grant_state(*reopened, state(2, digest('b'), 30))), "ok");
    EXPECT_EQ(file("current.json"), secret());
  }
}

// --- the lock and the tasks ---------------------------------------------------

using test_support::run_on_workers;

// A file layer whose write of "pending.json" throws, as an internal fault
// in the middle of a commit would.
platform::file_io::FileIo throwing_files() {
  return platform::file_io::FileIo([](const platform::file_io::FileStep& step) {
    // The exception comes after the exclusive creation and before any byte is written, so an empty
    // pending.json is left behind. Every other step gets an empty Fault and proceeds.
    if (step.op == FileOp::write && test_support::step_file_name(step) == "pending.json")
      throw std::runtime_error("fault inside the commit");
    return platform::file_io::Fault{};
  });
}

TEST_F(GrantStateStore, TheCommitTaskHandsTheStoreBackOrItsSentence) {
  if (!in_keyring("TheCommitTaskHandsTheStoreBackOrItsSentence")) return;
  use_keyring();
  shell::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto opened = run_on_workers<Result<terminal_runbook_broker::GrantStateStore>>(
      runtime, [&]() -> asio::awaitable<Result<terminal_runbook_broker::GrantStateStore>> {
        // Arguments are named first: g++ 12 mishandles temporaries built
        // inside a co_await expression.
        GrantStateOpen open{provided_grant_state_storage(),
                            services(platform::file_io::system_file_io()), location()};
        std::string join_failure(kRunbookGrantStateUnavailable);
        co_return co_await run_grant_state_open_worker(runtime, std::move(open),
                                                       std::move(join_failure));
      });
  ASSERT_TRUE(opened) << message(opened);

  // The store is moved into the task and comes back only inside a successful result. After a
  // failure the caller has no store and must load again.
  auto commit = [&](terminal_runbook_broker::GrantStateStore store, GrantTrustState next) {
    return run_on_workers<Result<terminal_runbook_broker::GrantStateStore>>(
        runtime, [&]() -> asio::awaitable<Result<terminal_runbook_broker::GrantStateStore>> {
          co_return co_await run_protected_state_worker(runtime, std::move(store), std::move(next));
        });
  };
  auto committed = commit(std::move(*opened), state(1, digest('a'), 10));
  ASSERT_TRUE(committed) << message(committed);
  EXPECT_EQ(committed->current(), state(1, digest('a'), 10));
  EXPECT_EQ(secret(), canonical(state(1, digest('a'), 10)));
  EXPECT_EQ(message(commit(std::move(*committed), state(0, std::nullopt, 0))),
            "Grant state rollback or replacement denied.");

  // A commit that faults inside the task: no result, the credential store
  // already moved, and the "pending.json" it left stops every later commit
  // until a load clears it.
  const platform::file_io::FileIo faulting = throwing_files();
  auto doomed = load(faulting);
  ASSERT_TRUE(doomed) << message(doomed);
  // Loaded before the faulting commit on purpose: it holds version 1, and a load made afterwards
  // would have removed the leftover this part is about.
  auto before = load();
  ASSERT_TRUE(before) << message(before);
  EXPECT_EQ(message(commit(std::move(*doomed), state(2, digest('b'), 20))),
            "Runbook protected state worker stopped.");
  EXPECT_EQ(secret(), canonical(state(2, digest('b'), 20)));
  // An empty string, not "(none)": the file was created, and the fault struck before its contents
  // were written.
  EXPECT_EQ(file("pending.json"), "");
  // Version 3 is newer than the version 1 held by before, so it passes the check and reaches the
  // credential store. Then the leftover file stops it, which is why the reload below finds version
  // 3.
  EXPECT_EQ(message(commit_grant_state(*before, state(3, digest('c'), 30))),
            "Grant cache file unavailable.");
  EXPECT_EQ(file("current.json"), canonical(state(1, digest('a'), 10)));
  auto reloaded = load();
  ASSERT_TRUE(reloaded) << message(reloaded);
  EXPECT_EQ(reloaded->current(), state(3, digest('c'), 30));
  EXPECT_EQ(file("pending.json"), "(none)");
  ASSERT_EQ(message(commit_grant_state(*reloaded, state(4, digest('d'), 40))), "ok");
  EXPECT_EQ(file("current.json"), secret());
}

// Two stores of one key committing at once in one process, through the
// real Secret Service: a commit that meets the other's "pending.json" or
// reads back the other's secret fails with that step's sentence, nothing is
// left half done, and a load then takes the credential store's state.
TEST_F(GrantStateStore, ParallelCommitsOfOneKeyFailCleanlyWhereTheyMeet) {
  if (!in_keyring("ParallelCommitsOfOneKeyFailCleanlyWhereTheyMeet")) return;
  use_keyring();
  // Both stores start from the same initial state and know nothing of each other, so what one
  // commits does not advance the version the other holds in memory.
  auto first = load();
  auto second = load();
  ASSERT_TRUE(first && second);
  std::vector<std::string> answers[2];
  auto commit_all = [](terminal_runbook_broker::GrantStateStore& store,
                       std::vector<std::string>& out) {
    for (std::uint64_t version = 1; version <= 15; ++version)
      out.push_back(message(commit_grant_state(
          store, state(version, digest(static_cast<char>('a' + version % 6)), version * 10))));
  };
  std::thread other([&] { commit_all(*second, answers[1]); });
  commit_all(*first, answers[0]);
  // Each thread fills its own list and uses its own store, so the lists need no lock, but they may
  // be read only after this join.
  other.join();
  const std::set<std::string> where_they_meet{"ok", "Grant cache file unavailable.",
                                              "Grant state readback mismatch."};
  for (const auto& list : answers) {
    for (const std::string& answer : list) EXPECT_TRUE(where_they_meet.contains(answer)) << answer;
  }
  // Both write the last state last; a commit of it fails only where the
  // other's goes through.
  EXPECT_TRUE(answers[0].back() == "ok" || answers[1].back() == "ok");
  // 15 % 6 is 3, so the last digest is made of the letter d. Both threads end with this state, so
  // the result does not depend on which of them finished last.
  EXPECT_EQ(secret(), canonical(state(15, digest('a' + 15 % 6), 150)));
  EXPECT_EQ(file("pending.json"), "(none)");
  auto reloaded = load();
  ASSERT_TRUE(reloaded) << message(reloaded);
  EXPECT_EQ(reloaded->current(), state(15, digest('a' + 15 % 6), 150));
}

// A credential store whose writes of one account wait at a gate the test
// opens; every other call goes straight to the store behind it.
class GatedStore final : public platform::CredentialStore {
 public:
  GatedStore(std::shared_ptr<platform::CredentialStore> real, std::string gated_account)
      : real_(std::move(real)), gated_account_(std::move(gated_account)) {}
  Result<std::optional<SecretBytes>> read(const platform::CredentialEntry& entry) override {
    return real_->read(entry);
  }
  Result<void> write(const platform::CredentialEntry& entry, const SecretBytes& secret) override {
    if (entry.account == gated_account_) {
      // The lock is given up while waiting, so that open can get in, and ends with this block. The
      // write to the store behind runs without it and does not hold up other callers.
      std::unique_lock held(mutex_);
      // Set before the wait and under the lock, so a test that asks later still sees it and the
      // notification cannot be missed.
      waiting_ = true;
      changed_.notify_all();
      // Bounded, so that a commit that waits for this one cannot hang the
      // test: it fails instead.
      gave_up_ = !changed_.wait_for(held, std::chrono::seconds(10), [&] { return open_; });
    }
    return real_->write(entry, secret);
  }
  Result<bool> remove(const platform::CredentialEntry& entry) override {
    return real_->remove(entry);
  }
  void wait_until_a_write_waits() {
    std::unique_lock held(mutex_);
    // This wait has no time limit, so it may be called only when a write of the gated account is
    // certain to come from another thread.
    changed_.wait(held, [&] { return waiting_; });
  }
  void open() {
    std::lock_guard held(mutex_);
    // The gate stays open once opened, so later writes of the gated account pass without waiting.
    open_ = true;
    changed_.notify_all();
  }
  bool gave_up() {
    std::lock_guard held(mutex_);
    return gave_up_;
  }

 private:
  std::shared_ptr<platform::CredentialStore> real_;
  std::string gated_account_;
  std::mutex mutex_;  // guards the three flags
  std::condition_variable changed_;
  bool waiting_ = false;
  bool open_ = false;
  bool gave_up_ = false;
};

// A commit held up in the credential store (a slow D-Bus round trip, an
// unlock prompt) holds up no commit of another key.
TEST_F(GrantStateStore, ACommitWaitsForNoOtherCommit) {
  const std::string other_key(64, 'f');
  // The store behind the gate is kept in memory, so this test needs no keyring session and does
  // not call in_keyring.
  auto gate =
      std::make_shared<GatedStore>(std::make_shared<platform::MemoryCredentialStore>(), kKey);
  platform::CredentialStoreCell gated_cell(
      [gate]() -> Result<std::shared_ptr<platform::CredentialStore>> { return gate; });
  const GrantStateServices gated{gated_cell, platform::file_io::system_file_io()};
  // The other key lies under the same root but has its own account and directory, so the two
  // commits have neither a secret nor a pending.json in common.
  const GrantStateLocation other =
      grant_state_location("dev.tessaline.test", root / "command-grants-v1", other_key, kScope);
  auto held_up = load_grant_state_store(gated, location());
  auto free = load_grant_state_store(gated, other);
  ASSERT_TRUE(held_up && free);

  std::string held_up_answer;
  std::thread slow(
      [&] { held_up_answer = message(commit_grant_state(*held_up, state(1, digest('a'), 10))); });
  // Without this wait the second commit could finish before the first had reached the gate, and
  // the test would pass without the two overlapping.
  gate->wait_until_a_write_waits();
  // This runs while the first commit is held at the gate. If commits shared one lock, it would be
  // stuck until the gate gave up after ten seconds.
  EXPECT_EQ(message(commit_grant_state(*free, state(2, digest('b'), 20))), "ok");
  EXPECT_EQ(free->current(), state(2, digest('b'), 20));
  gate->open();
  // held_up_answer is written by the other thread, so it may be read only after the join.
  slow.join();
  // Both commits could still answer "ok" after a timeout, so this flag is what tells a wait from a
  // free passage.
  EXPECT_FALSE(gate->gave_up()) << "the other key's commit waited for the held-up one";
  EXPECT_EQ(held_up_answer, "ok");
  EXPECT_EQ(held_up->current(), state(1, digest('a'), 10));
}

// A storage whose open faults, for the open task's join failure.
class FaultingStorage final : public GrantStateStorage {
 public:
  Result<terminal_runbook_broker::GrantStateStore> open(const GrantStateServices&,
                                                        const GrantStateLocation&) const override {
    throw std::runtime_error("fault inside the open");
  }
};

TEST_F(GrantStateStore, AnOpenTaskWithoutAResultAnswersItsCallersSentence) {
  shell::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  const FaultingStorage faulting;
  // Two different sentences are tried, so a task that answered with a fixed text of its own would
  // fail one of the rounds.
  for (const std::string_view sentence :
       {kRunbookGrantStateUnavailable, kCommandGrantStateUnavailable}) {
    auto opened = run_on_workers<Result<terminal_runbook_broker::GrantStateStore>>(
        runtime, [&]() -> asio::awaitable<Result<terminal_runbook_broker::GrantStateStore>> {
          // The storage throws where it would return a result, so the task ends without one and
          // the sentence given as join_failure takes its place.
          GrantStateOpen open{faulting, services(platform::file_io::system_file_io()), location()};
          std::string join_failure(sentence);
          co_return co_await run_grant_state_open_worker(runtime, std::move(open),
                                                         std::move(join_failure));
        });
    EXPECT_EQ(message(opened), sentence);
  }
}

// --- this platform ------------------------------------------------------------

TEST_F(GrantStateStore, ThisPlatformsOpenStoresNothing) {
  if (!in_keyring("ThisPlatformsOpenStoresNothing")) return;
  use_keyring();
  // The null entry stands for the free function open_grant_state_store, so both ways to this
  // platform's open are held to the same answer.
  const GrantStateStorage* const storages[] = {&system_grant_state_storage(), nullptr};
  for (const GrantStateStorage* storage : storages) {
    const auto opened =
        storage ? storage->open(services(platform::file_io::system_file_io()), location())
                : open_grant_state_store(services(platform::file_io::system_file_io()), location());
    EXPECT_EQ(message(opened), kUnavailable);
  }
  // A usable credential store is present during these opens, so the empty entry and the missing
  // directory show that the refusal itself writes nothing.
  EXPECT_EQ(secret(), "(none)");
  EXPECT_FALSE(fs::exists(root / "command-grants-v1"));

  // No usable credential store: the entry cannot even be made.
  platform::CredentialStoreCell locked(
      []() -> Result<std::shared_ptr<platform::CredentialStore>> { return fail("no store"); });
  const GrantStateServices without{locked, platform::file_io::system_file_io()};
  EXPECT_EQ(message(open_grant_state_store(without, location())), "Grant state locked.");
  EXPECT_EQ(message(load_grant_state_store(without, location())), "Grant state locked.");
  EXPECT_FALSE(fs::exists(root / "command-grants-v1"));
}

// These names are where existing state is found again. Were one to change, stored secrets and
// cache files would no longer be looked up, and a store with history would appear new or lost.
TEST_F(GrantStateStore, TheLocationNamesTheEntryAndTheDirectoryAfterTheKey) {
  const GrantStateLocation where = location();
  EXPECT_EQ(where.service, "dev.tessaline.test.terminal-grants.v1");
  EXPECT_EQ(where.account, kKey);
  EXPECT_EQ(where.directory, root / "command-grants-v1" / kKey);
  EXPECT_EQ(where.scope, kScope);
}

}  // namespace grant_state_test
}  // namespace
}  // namespace tessaline::terminal_runbook_broker
