/*
 * Runs persist_policy_state and compares what it leaves in two places: the high-water state in the
 * credential store and the files of the policy directory. A run takes the sync.lock directory,
 * checks the packet against the stored state, saves the new state and reads it back, and only then
 * writes pending.json and renames it to current.json. After a failure the store can therefore be
 * ahead of the cache. Faults come from the memory store, the before_step hook, or FileFaults,
 * which fails or kills at a chosen file operation. The crash test runs CrashChild as a separate
 * process and shares the keyring and directory with it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "src/records/canonical_bytes.h"
#include "tests/support/file_faults.h"
#include "tests/support/keyring_session.h"
#include "tests/support/process.h"
#include "tests/terminal_distribution/policy_state_fixture.h"

namespace tessaline::terminal_distribution {
namespace {
namespace policy_state_test {

constexpr const char* kHighWater =
    "Policy high-water state is missing. Restore the OS credential store; cached authority "
    "cannot be used.";
constexpr const char* kBusy = "Policy state is busy or requires crash-lock recovery.";

using platform::file_io::FileOp;

TEST_F(PolicyStateTest, FirstSynchronisationStoresTheStateThenTheCache) {
  EXPECT_EQ(run(request(1)), "policy_current");
  const State state = stored().value();
  EXPECT_EQ(state.revision, 1u);
  EXPECT_EQ(state.trust_version, 1u);
  EXPECT_EQ(state.last_server_time, kNow);
  const auto secret = memory->read(entry()).value().value();
  // Parsing the stored bytes and encoding them again gives the same bytes, so nothing in the entry
  // is lost or ignored by the reader.
  EXPECT_EQ(std::string(secret.begin(), secret.end()), encode_policy_state(state).value());
  EXPECT_TRUE(std::string(secret.begin(), secret.end()).starts_with(R"({"scope":{"tenant_id")"));

  const Json document = Json::parse(file("current.json"));
  // The cache file is in canonical form: encoding the parsed document again must give the file
  // back byte for byte.
  EXPECT_EQ(file("current.json"), records::canonical_bytes_value(document).value());
  EXPECT_EQ(document["state"]["revision"], 1);
  EXPECT_TRUE(document["bundle"].is_object());
  // pending.json has become current.json by the rename, and the lock directory is given back at
  // the end.
  EXPECT_FALSE(exists("pending.json"));
  EXPECT_FALSE(exists("sync.lock"));
}

TEST_F(PolicyStateTest, UnixClockBeforeTheEpochIsInvalidClockAndStoresNothing) {
  for (const std::int64_t seconds : {-1, -1'800'000'000}) {
    clock.set(seconds);
    EXPECT_EQ(run(request(1)), "Invalid clock.") << seconds;
    EXPECT_FALSE(stored()) << seconds;
    EXPECT_FALSE(exists("current.json"));
    EXPECT_FALSE(exists("pending.json"));
    EXPECT_FALSE(exists("sync.lock"));  // the lock is given back
  }
  // The refused runs must leave nothing that hinders a later one, so the same directory and store
  // now accept the packet.
  clock.set(kNow);
  EXPECT_EQ(run(request(1)), "policy_current");
}

// The second argument is the packet's age. Revision 2 issued at kNow - 10 and then 3 at kNow - 5
// move forward. Revision 2 at kNow is newer in time but lower in number, so it is a rollback;
// revision 3 at kNow - 7 has the right number but is older than the stored kNow - 5.
TEST_F(PolicyStateTest, ANewerRevisionAdvancesAndAnOlderOneIsRefused) {
  EXPECT_EQ(run(request(2, 10)), "policy_current");
  EXPECT_EQ(run(request(3, 5)), "policy_current");
  EXPECT_EQ(stored()->revision, 3u);
  EXPECT_EQ(Json::parse(file("current.json"))["state"]["revision"], 3);
  EXPECT_EQ(run(request(2, 0)), "Policy denied: policy_rollback.");
  EXPECT_EQ(run(request(3, 7)), "Policy denied: stale_sync.");  // before last_server_time
  EXPECT_EQ(stored()->revision, 3u);
}

TEST_F(PolicyStateTest, StoredStatesAreBoundedAndScoped) {
  std::string text = encode_policy_state(fresh_state(kPolicyScope)).value();
  // Trailing spaces leave the JSON readable, so only the length is tested: exactly
  // kMaxStoredStateBytes is accepted, and one byte more is refused.
  text.resize(kMaxStoredStateBytes, ' ');
  ASSERT_TRUE(memory->write(entry(), SecretBytes(text.begin(), text.end())));
  EXPECT_EQ(run(request(1)), "policy_current");

  text = encode_policy_state(fresh_state(kPolicyScope)).value();
  text.resize(kMaxStoredStateBytes + 1, ' ');
  ASSERT_TRUE(memory->write(entry(), SecretBytes(text.begin(), text.end())));
  EXPECT_EQ(run(request(2)), "Policy state invalid.");

  // A valid state of another workspace under this entry. It is refused and must be left as it is,
  // which the byte comparison at the end confirms.
  text = encode_policy_state(fresh_state({"tenant-1", "workspace-2"})).value();
  ASSERT_TRUE(memory->write(entry(), SecretBytes(text.begin(), text.end())));
  EXPECT_EQ(run(request(2)), "Policy state scope mismatch.");
  const auto kept = memory->read(entry()).value().value();
  EXPECT_EQ(std::string(kept.begin(), kept.end()), text);
}

TEST_F(PolicyStateTest, ALostEntryWithACacheFileIsNotAFreshStart) {
  ASSERT_EQ(run(request(1, 5)), "policy_current");
  const std::string cache = file("current.json");
  // Stands for a credential store that lost its content while the cache stayed on disk. Starting
  // afresh here would forget the highest revision seen.
  ASSERT_TRUE(memory->remove(entry()).value());
  EXPECT_EQ(run(request(2)), kHighWater);
  EXPECT_EQ(file("current.json"), cache);
  EXPECT_FALSE(stored());

  // A pending file alone tells the same; so does metadata that cannot be
  // read (only "does not exist" counts as absent).
  std::filesystem::rename(directory() / "current.json", directory() / "pending.json");
  EXPECT_EQ(run(request(2)), kHighWater);
  std::filesystem::remove(directory() / "pending.json");
  test_support::FileFaults probing;
  // Both cache files are gone by now, so only the failing status call can cause the refusal. The
  // last run, without the fault, passes and shows that an empty policy directory is no hindrance.
  probing.fail_every(FileOp::status, "current.json", EIO);
  EXPECT_EQ(run(request(2), nullptr, probing.io()), kHighWater);
  EXPECT_EQ(run(request(2)), "policy_current");
}

// Each case takes a good packet and changes one thing, so the sentence belongs to that change.
// Even one second of difference in the expiry time counts as disagreement.
TEST_F(PolicyStateTest, TheDeviceAndTheServiceMustAgree) {
  auto late = request(1);
  late.packet.server.expires_at += 1;
  EXPECT_EQ(run(late), "Native/server policy disagreement. No execution is authorized.");
  auto unusable = request(1);
  unusable.packet.server.usable_policy = false;
  EXPECT_EQ(run(unusable), "Native/server policy disagreement. No execution is authorized.");
  EXPECT_FALSE(stored());
  EXPECT_FALSE(exists("current.json"));

  auto forged = request(1);
  // Picks "b" if the first character is "a" and "a" otherwise, so that the signature is sure to
  // change.
  forged.packet.sync.signature[0] = forged.packet.sync.signature[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(run(forged), "Policy denied: invalid_signature.");
  auto no_roots = request(1);
  // The service's own root key, but listed under another id. It is refused as untrusted, so the id
  // must match and not just the key.
  no_roots.roots = {{"root-9", service.policy_root.public_key_hex()}};
  EXPECT_EQ(run(no_roots), "Policy denied: untrusted_key.");
}

TEST_F(PolicyStateTest, APacketWithoutABundleCachesNull) {
  // A missing bundle is an outcome and not an error: the run succeeds with the receipt's code and
  // still writes the cache document.
  EXPECT_EQ(run(request(1, 0, false)), "missing_bundle");
  EXPECT_TRUE(Json::parse(file("current.json"))["bundle"].is_null());
}

TEST_F(PolicyStateTest, LeftoversBlockAsTheTablesSay) {
  // Looks like the lock of another run or of a crashed one; the two can't be told apart, so the
  // answer names both.
  std::filesystem::create_directories(directory() / "sync.lock");
  EXPECT_EQ(run(request(1)), kBusy);
  EXPECT_TRUE(exists("sync.lock"));  // not this run's lock, so not removed
  std::filesystem::remove(directory() / "sync.lock");

  // A pending file: the entry advances, the cache cannot be written.
  ASSERT_EQ(run(request(1, 10)), "policy_current");
  { std::ofstream(directory() / "pending.json") << "partial"; }
  EXPECT_EQ(run(request(2, 5)), "Policy cache unavailable.");
  EXPECT_EQ(stored()->revision, 2u);
  // pending.json is created exclusively, so a leftover is neither overwritten nor removed by the
  // failed run.
  EXPECT_EQ(file("pending.json"), "partial");
  std::filesystem::remove(directory() / "pending.json");

  // An old current.json that cannot be removed: the entry advanced and
  // the complete pending file stays.
  std::filesystem::remove(directory() / "current.json");
  // A directory with something in it can't be removed as a single file, which makes the
  // replacement step fail without a fault layer.
  std::filesystem::create_directories(directory() / "current.json" / "inside");
  EXPECT_EQ(run(request(3, 0)), "Policy cache replacement failed.");
  EXPECT_EQ(stored()->revision, 3u);
  EXPECT_EQ(Json::parse(file("pending.json"))["state"]["revision"], 3);
  EXPECT_FALSE(exists("sync.lock"));
}

TEST_F(PolicyStateTest, StoreAndLockFailures) {
  // A store that answers with an error asks the user to unlock it, while a cell that can't supply
  // a store at all gives the shorter sentence. An empty text switches the fault off again.
  memory->fail_with("locked");
  EXPECT_EQ(run(request(1)), "Policy state locked. Unlock the OS credential store.");
  memory->fail_with("");
  platform::CredentialStoreCell unavailable{
      []() -> Result<std::shared_ptr<platform::CredentialStore>> { return fail("no bus"); }};
  EXPECT_EQ(run(request(1), &unavailable), "Policy state locked.");
  EXPECT_FALSE(exists("sync.lock"));

  try {
    // The exception leaves the block while the guard is held, which poisons the lock. The mutex is
    // free afterwards, yet later runs are refused. It stays poisoned for this fixture, so this
    // case comes last.
    auto held = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(run(request(1)), "Policy state unavailable.");
}

// The high-water state counts as stored only once the store gives back
// exactly the bytes written. The faults begin at the step named (earlier
// reads of the store succeed), and no cache is written after any of them.
TEST_F(PolicyStateTest, AStateTheStoreDoesNotKeepIsNotCommitted) {
  const std::string other_state = R"({"other":"bytes"})";
  const struct {
    const char* name;
    // Step 10 is the write of the state and step 11 its read-back. A fault at 10 stops the write,
    // and one at 11 changes the store between the two.
    int step;
    std::function<void(PolicyStateTest&)> fault;
    const char* sentence;
  } cases[] = {
      {"the write fails", 10, [](PolicyStateTest& t) { t.memory->fail_with("write refused"); },
       "Policy state could not be saved."},
      {"the read-back fails", 11, [](PolicyStateTest& t) { t.memory->fail_with("read refused"); },
       "Policy state readback failed."},
      {"the entry is gone on read-back", 11,
       [](PolicyStateTest& t) { ASSERT_TRUE(t.memory->remove(t.entry())); },
       "Policy state readback failed."},
      {"the entry holds other bytes", 11,
       [&other_state](PolicyStateTest& t) {
         ASSERT_TRUE(
             t.memory->write(t.entry(), SecretBytes(other_state.begin(), other_state.end())));
       },
       "Policy state readback mismatch."},
  };
  for (const auto& c : cases) {
    // Each row starts from nothing: the fault is switched off, and cache and entry are both
    // removed. A cache left without its entry would end the next row with the high-water sentence.
    memory->fail_with("");
    std::filesystem::remove_all(root / "policy-v1");
    ASSERT_TRUE(memory->remove(entry()));
    PolicyStateServices faulty = services();
    // The hook runs before every numbered step, and the row's fault is applied at its own step
    // only.
    faulty.before_step = [&](int step) {
      if (step == c.step) c.fault(*this);
    };
    auto outcome = persist_policy_state(faulty, request(1));
    EXPECT_EQ(outcome ? outcome->code : outcome.error().message, c.sentence) << c.name;
    EXPECT_FALSE(exists("current.json")) << c.name;
    EXPECT_FALSE(exists("pending.json")) << c.name;
  }
}

// --- crash safety -----------------------------------------------------------

constexpr const char* kCrashStep = "TESSALINE_POLICY_CRASH_STEP";
constexpr const char* kCrashRoot = "TESSALINE_POLICY_CRASH_ROOT";
constexpr const char* kCrashKey = "TESSALINE_POLICY_CRASH_KEY";

// The file step that begins each numbered step made of file steps; the
// others are numbered steps of their own.
std::optional<test_support::FileFaults::Match> file_step_before(int step) {
  // The last number of a match says which occurrence is meant. make_directories appears twice in a
  // run, first for step 2 and again for step 12, when the state is already in the store.
  switch (step) {
    case 2:
      return test_support::FileFaults::Match{FileOp::make_directories, "", 1};
    case 3:
      return test_support::FileFaults::Match{FileOp::make_directory, "sync.lock", 1};
    case 12:
      return test_support::FileFaults::Match{FileOp::make_directories, "", 2};
    case 14:
      return test_support::FileFaults::Match{FileOp::create_exclusive, "pending.json", 1};
    case 15:
      return test_support::FileFaults::Match{FileOp::write, "pending.json", 1};
    case 16:
      // The first status call on current.json is this step only if the entry already exists; a run
      // without an entry probes the cache files earlier. The crash test stores revision 1
      // beforehand for that reason.
      return test_support::FileFaults::Match{FileOp::status, "current.json", 1};
    case 17:
      return test_support::FileFaults::Match{FileOp::rename, "pending.json", 1};
    case 18:
      return test_support::FileFaults::Match{FileOp::remove_directory, "sync.lock", 1};
    default:
      // Steps without a file operation of their own, such as 10 and 11, are reached through
      // before_step instead.
      return std::nullopt;
  }
}

// Run by the crash test as its own process: the revision 2 synchronisation,
// killed before the step named in the environment.
TEST_F(PolicyStateTest, CrashChild) {
  // Without the variable this is an ordinary run of the whole suite, and there is nothing to do.
  const char* step = getenv(kCrashStep);
  if (step == nullptr) GTEST_SKIP() << "run by PolicyStateTest.SigkillAtEachStepNeverGoesBackwards";
  // SetUp has made a directory for this process too. It is removed before root is pointed at the
  // parent's.
  std::filesystem::remove_all(root);
  root = getenv(kCrashRoot);
  cache_key = getenv(kCrashKey);
  platform::CredentialStoreCell keyring(platform::install_default_credential_store);
  test_support::FileFaults faults;
  auto killing = services(&keyring, faults.io());
  const int at = std::stoi(step);
  if (const auto file_step = file_step_before(at)) {
    // Kills on entering the file operation, so the operation itself is not carried out.
    faults.kill_at(*file_step);
  } else {
    killing.before_step = [at](int number) {
      if (number == at) ::raise(SIGKILL);
    };
  }
  (void)persist_policy_state(killing, request(2, 20));
  // Reached only if the kill did not happen. TearDown then has nothing to remove, and the parent
  // can examine what is left.
  root.clear();  // the parent owns the directory
}

TEST_F(PolicyStateTest, SigkillAtEachStepNeverGoesBackwards) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "PolicyStateTest.SigkillAtEachStepNeverGoesBackwards");
    return;
  }
  // The memory store would die with the child. Only a keyring outside both processes can show what
  // a killed run had really saved.
  platform::CredentialStoreCell keyring(platform::install_default_credential_store);
  auto store = platform::install_default_credential_store().value();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (int step = 1; step <= 18; ++step) {
    SCOPED_TRACE("killed before step " + std::to_string(step));
    // A key of 64 characters for each step, ending in "01" to "18", so that a crash can't affect
    // the next round.
    cache_key = std::string(62, 'c') + (step < 10 ? "0" : "") + std::to_string(step);
    // The ages fall from 25 to 20 in the child and 10 afterwards, so each packet is newer than the
    // one before and none is refused as stale.
    ASSERT_EQ(run(request(1, 25), &keyring), "policy_current");

    const auto child = test_support::run_program(
        {"env", std::string(kCrashStep) + "=" + std::to_string(step),
         std::string(kCrashRoot) + "=" + root.string(), std::string(kCrashKey) + "=" + cache_key,
         self, "--gtest_filter=PolicyStateTest.CrashChild"});
    EXPECT_EQ(child.exit_code, -1) << child.out;  // killed, not exited
    const std::uint64_t after_crash = stored(*store)->revision;
    // The state is written in step 10. A kill before steps 1 to 10 leaves revision 1, and from
    // step 11 on the store holds revision 2.
    EXPECT_EQ(after_crash, step <= 10 ? 1u : 2u);

    const std::string next = run(request(3, 10), &keyring);
    // The lock directory is made in step 3, so a kill up to that point leaves no lock and the next
    // run goes straight through. Later kills leave it behind, and nothing advances until it is
    // removed by hand.
    if (step <= 3) {
      EXPECT_EQ(next, "policy_current");
    } else {
      EXPECT_EQ(next, kBusy);
      EXPECT_EQ(stored(*store)->revision, after_crash);
      std::filesystem::remove(directory() / "sync.lock");  // recovery outside the program
      const std::string recovered = run(request(3, 10), &keyring);
      // pending.json is created in step 14 and renamed in step 17. Kills before steps 15 to 17
      // leave it in the way of the next exclusive creation; before 14 it doesn't exist yet, and
      // before 18 it has already been renamed.
      EXPECT_EQ(recovered,
                step >= 15 && step <= 17 ? "Policy cache unavailable." : "policy_current");
    }
    // Holds even where the cache could not be written, because the store is updated first.
    EXPECT_EQ(stored(*store)->revision, 3u);
  }
}

// --- the file layer -----------------------------------------------------------

using FileIoPolicyState = PolicyStateTest;

// Every file step of a synchronisation, in order, as the layer's seam sees
// them: the first one (no entry yet, so both cache files are probed) and a
// later one (the old cache file is removed before the rename).
TEST_F(FileIoPolicyState, TheSeamSeesEveryFileStepInOrder) {
  test_support::FileFaults faults;
  ASSERT_EQ(run(request(1, 10), nullptr, faults.io()), "policy_current");
  std::vector<std::string> expected = {"make_directories " + cache_key,
                                       "make_directory sync.lock",
                                       "status current.json",
                                       "status pending.json",
                                       "make_directories " + cache_key,
                                       "create_exclusive pending.json",
                                       "write pending.json",
                                       "sync_file pending.json",
                                       "status current.json",
                                       "rename pending.json",
                                       "remove_directory sync.lock"};
  EXPECT_EQ(faults.log(), expected);
  faults.clear_log();
  ASSERT_EQ(run(request(2, 5), nullptr, faults.io()), "policy_current");
  // First the two status probes at positions 2 and 3 are dropped, since the entry now exists. In
  // the shortened list the rename is at position 7, so the removal of the old file goes in just
  // before it.
  expected.erase(expected.begin() + 2, expected.begin() + 4);
  expected.insert(expected.begin() + 7, "remove_file current.json");
  EXPECT_EQ(faults.log(), expected);
}

// Each file step failed through the layer answers its own sentence and
// leaves what the step's row of the state table says.
TEST_F(FileIoPolicyState, EveryFileStepFailsWithItsSentence) {
  struct Case {
    test_support::FileFaults::Match step;
    int error;
    const char* sentence;
    std::uint64_t revision_after;  // in the credential store
    bool pending_left;
  };
  // The rows follow the order of a run. The first two fail before the state is saved and leave
  // revision 1; all later ones leave 2. pending.json stays behind from the moment it has been
  // created.
  const Case cases[] = {
      {{FileOp::make_directories, "", 1}, EACCES, "Policy cache unavailable.", 1, false},
      {{FileOp::make_directory, "sync.lock", 1}, EEXIST, kBusy, 1, false},
      {{FileOp::make_directories, "", 2}, ENOSPC, "Policy cache unavailable.", 2, false},
      {{FileOp::create_exclusive, "pending.json", 1},
       ENOSPC,
       "Policy cache unavailable.",
       2,
       false},
      {{FileOp::write, "pending.json", 1}, ENOSPC, "Policy cache write failed.", 2, true},
      {{FileOp::sync_file, "pending.json", 1}, EIO, "Policy cache write failed.", 2, true},
      {{FileOp::status, "current.json", 1}, EIO, "Policy cache replacement failed.", 2, true},
      {{FileOp::remove_file, "current.json", 1},
       EBUSY,
       "Policy cache replacement failed.",
       2,
       true},
      {{FileOp::rename, "pending.json", 1}, EIO, "Policy cache commit failed.", 2, true},
  };
  int row_number = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(platform::file_io::op_name(row.step.op)) + " " + row.step.name);
    // Counting from 10 keeps the suffix at two digits and the key at 64 characters.
    cache_key = std::string(62, 'f') + std::to_string(10 + row_number++);
    // The first run supplies the entry and the old current.json. Without them the remove_file row
    // would never be reached, and the status row would hit the early probe.
    ASSERT_EQ(run(request(1, 10)), "policy_current");
    test_support::FileFaults faults;
    faults.fail_at(row.step, row.error, 5);
    EXPECT_EQ(run(request(2, 5), nullptr, faults.io()), row.sentence);
    EXPECT_EQ(stored()->revision, row.revision_after);
    EXPECT_EQ(exists("pending.json"), row.pending_left);
    // Whatever step fails, the run gives its lock back, so the next attempt is not blocked.
    EXPECT_FALSE(exists("sync.lock"));
  }
  // A "sync.lock" that cannot be removed stays behind, as after a crash.
  cache_key = std::string(64, 'e');
  test_support::FileFaults faults;
  faults.fail_at({FileOp::remove_directory, "sync.lock", 1}, EIO);
  // The state and cache are complete by then, so the run still reports success; the leftover lock
  // shows only in the next run.
  EXPECT_EQ(run(request(1, 10), nullptr, faults.io()), "policy_current");
  EXPECT_TRUE(exists("sync.lock"));
  EXPECT_EQ(run(request(2, 5)), kBusy);
}

// A link, FIFO or directory planted at a path of the policy directory is
// refused with the step's sentence, and no open waits on the FIFO.
TEST_F(FileIoPolicyState, PlantedObjectsAreRefusedWithoutBlocking) {
  struct Case {
    const char* name;
    const char* kind;
    const char* sentence;
  };
  const Case cases[] = {
      {"pending.json", "link", "Policy cache unavailable."},
      {"pending.json", "fifo", "Policy cache unavailable."},
      {"pending.json", "directory", "Policy cache unavailable."},
      {"sync.lock", "link", kBusy},
      {"sync.lock", "fifo", kBusy},
  };
  int row_number = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.name) + " as " + row.kind);
    cache_key = std::string(62, 'd') + std::to_string(10 + row_number++);
    // After a first run the entry exists, so the cache files are not probed.
    ASSERT_EQ(run(request(1, 10)), "policy_current");
    const std::filesystem::path planted = directory() / row.name;
    const std::string kind = row.kind;
    if (kind == "link") {
      // The target does not exist. If the link were followed, a file would be created at
      // "elsewhere", which the check at the end of the loop would find.
      std::filesystem::create_symlink(root / "elsewhere", planted);
    } else if (kind == "fifo") {
      // Opening a FIFO normally waits for the other end, so the run is made under
      // without_blocking.
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(planted);
    }
    EXPECT_EQ(test_support::without_blocking([&] { return run(request(2, 5)); }), row.sentence);
    EXPECT_FALSE(std::filesystem::exists(root / "elsewhere"));
  }
  // A link in place of the policy directory itself.
  cache_key = std::string(64, 'd');
  // Only the parent is created, which leaves the name of the policy directory itself free for the
  // link.
  std::filesystem::create_directories(root / "policy-v1");
  std::filesystem::create_directories(root / "target");
  std::filesystem::create_directory_symlink(root / "target", directory());
  EXPECT_EQ(run(request(1, 10)), "Policy cache unavailable.");
  // Nothing may be written through the link, not even the lock directory.
  EXPECT_TRUE(std::filesystem::is_empty(root / "target"));
}

// A first synchronisation on a machine without the application-data
// directory makes every directory on the way private, whatever the umask.
using DataDirectoryModes = PolicyStateTest;

TEST_F(DataDirectoryModes, AfterAFirstPolicySync) {
  // With this mask a directory made with default permissions would come out as 0755, so 0700 has
  // to be asked for by the code. The old mask is put back before the first assertion, which could
  // end the test early.
  const mode_t previous = ::umask(022);
  const std::filesystem::path data = root / "data" / "com.varexworks.desktop";
  auto first = request(1, 10);
  // Moves the policy directory below two levels that don't exist yet, so that the run has to
  // create the whole path.
  first.directory = data / kPolicyDirName / cache_key;
  const auto outcome = persist_policy_state(services(), first);
  ::umask(previous);
  ASSERT_TRUE(outcome) << outcome.error().message;
  for (const auto& made : {root / "data", data, data / kPolicyDirName, first.directory}) {
    struct stat info {};
    // lstat looks at the path itself and would not follow a link to some other directory.
    ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
  }
}

}  // namespace policy_state_test
}  // namespace
}  // namespace tessaline::terminal_distribution
