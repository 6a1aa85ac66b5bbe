/*
 * Drives RecordingKeyStore through its public calls and checks both the returned message and what
 * is left behind: the credential entry, the marker and the crash lock. Each case gets a fresh
 * temporary directory, and most put an in-memory credential store behind the key store, so state
 * passes between opens through the disk and the credentials. Small credential store wrappers
 * inject altered bytes, exceptions and stalls at chosen calls. The last two tests need a real
 * keyring and run again inside a keyring session when started outside one. Paths and entries are
 * rebuilt here from the scope digest, so a change of naming in the store shows up as failures.
 */
#include "src/terminal/recording/capture_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#include "common/crypto.h"
#include "common/hex.h"
#include "platform/credential_store_memory.h"
#include "platform/credential_store_secret.h"
#include "tests/support/gated_credential_store.h"
#include "tests/support/keyring_session.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal::capture_store {
namespace {
namespace capture_store_test {

namespace fs = std::filesystem;

constexpr std::string_view kService = "com.varexworks.desktop";

// Only the origin varies by argument. Tests that need a second scope pass another origin or
// overwrite workspace_id, and either change yields a different digest.
RecordingKeyScope scope(std::string origin = "https://api.example.test") {
  return {std::move(origin), "user-1", "tenant-1", "workspace-1"};
}

using ::tessaline::test_support::message;

// lstat does not follow a symlink, so the mode is that of the path itself. The mask drops the file
// type bits, and a failed call records a failure and returns 0 because status starts zeroed.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

// The order of the members matters, because each initializer uses earlier ones: keys needs app,
// store needs credentials, and entry, marker and lock need digest. The keys directory is only
// named here, not created, which lets tests check whether an open made it.
struct KeyStoreFixture {
  test_support::TempDir app;
  fs::path keys = app.path() / "terminal-keys";
  platform::MemoryCredentialStore credentials;
  RecordingKeyStore store{credentials};
  std::string digest = *digest_recording_key_scope(scope());
  // The same entry the key store uses, built by hand so that a test can read, plant or remove the
  // key without going through open.
  platform::CredentialEntry entry{std::string(kService) + ".terminal-recording-wrap.v1", digest};
  fs::path marker = keys / (digest + ".created");
  fs::path lock = keys / (digest + ".lock");

  Result<SecretBytes> open(bool create) { return store.open(kService, scope(), keys, create); }
};

// The digest is the lowercase hex SHA-256 of a compact JSON array of the four fields, in a fixed
// order. All trailing slashes of the origin are dropped first, so "a", "a/" and "a//" share one
// key, and "/" becomes an empty string.
TEST(RecordingKeyStore, ScopeDigest) {
  const std::string expected =
      hex_lower(crypto::sha256(std::string_view(R"(["a","u1","t1","w1"])")));
  EXPECT_EQ(*digest_recording_key_scope({"a/", "u1", "t1", "w1"}), expected);
  EXPECT_EQ(*digest_recording_key_scope({"a", "u1", "t1", "w1"}), expected);
  EXPECT_EQ(*digest_recording_key_scope({"a//", "u1", "t1", "w1"}), expected);
  EXPECT_EQ(*digest_recording_key_scope({"/", "u1", "t1", "w1"}),
            hex_lower(crypto::sha256(std::string_view(R"(["","u1","t1","w1"])"))));
  EXPECT_EQ(*digest_recording_key_scope({"a\"\n\x01", "u1", "t1", "w1"}),
            hex_lower(crypto::sha256(std::string_view(R"(["a\"\n\u0001","u1","t1","w1"])"))));
  // An origin may have up to 512 characters: 513 fails and 512 passes. An empty user or one of 129
  // characters is refused as well.
  EXPECT_EQ(message(digest_recording_key_scope({std::string(513, 'o'), "u", "t", "w"})),
            "Recording key scope invalid.");
  EXPECT_EQ(message(digest_recording_key_scope({std::string(512, 'o'), "u", "t", "w"})), "ok");
  EXPECT_EQ(message(digest_recording_key_scope({"o", "", "t", "w"})),
            "Recording key scope invalid.");
  EXPECT_EQ(message(digest_recording_key_scope({"o", std::string(129, 'u'), "t", "w"})),
            "Recording key scope invalid.");
}

TEST(RecordingKeyStore, ServiceAndScopeAreCheckedFirst) {
  KeyStoreFixture f;
  EXPECT_EQ(message(f.store.open(std::string(129, 's'), scope(), f.keys, true)),
            "Recording key service invalid.");
  EXPECT_EQ(message(f.store.open("", scope(), f.keys, true)), "Recording key service invalid.");
  EXPECT_EQ(message(f.store.open(kService, scope(std::string(513, 'o')), f.keys, true)),
            "Recording key scope invalid.");
  // The refused calls above must not have touched the disk, although each asked for creation. The
  // next call shows that 128 is the longest service name accepted.
  EXPECT_FALSE(fs::exists(f.keys));
  EXPECT_EQ(message(f.store.open(std::string(128, 's'), scope(), f.keys, true)), "ok");
}

TEST(RecordingKeyStore, FirstCaptureCreatesMarkerThenKey) {
  KeyStoreFixture f;
  auto key = f.open(true);
  ASSERT_TRUE(key) << message(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_TRUE(fs::is_regular_file(f.marker));
  EXPECT_EQ(fs::file_size(f.marker), 0u);
  EXPECT_FALSE(fs::exists(f.lock));
  EXPECT_EQ(mode_of(f.keys), 0700u);
  EXPECT_EQ(mode_of(f.marker), 0600u);
  // The first dereference unwraps the Result, the second the optional entry. The stored secret is
  // the very key that open returned, not a wrapped form of it.
  EXPECT_EQ(**f.credentials.read(f.entry), *key);
  // The next open finds the same key, with or without create.
  EXPECT_EQ(*f.open(false), *key);
  EXPECT_EQ(*f.open(true), *key);
}

// With create false a missing key is an error, and the attempt leaves no marker, no credential and
// no lock. A marker left here would make a later first capture look like a lost key.
TEST(RecordingKeyStore, ReadersNeverCreate) {
  KeyStoreFixture f;
  EXPECT_EQ(message(f.open(false)), "Recording key missing; restore the OS credential store.");
  EXPECT_FALSE(fs::exists(f.marker));
  EXPECT_FALSE(f.credentials.read(f.entry)->has_value());
  EXPECT_FALSE(fs::exists(f.lock));
}

// A key counts as lost, rather than not yet made, when the marker or any data of the scope exists.
// Making a new key then would leave older recordings undecipherable, so open fails even with
// create true.
TEST(RecordingKeyStore, LostKeyIsNeverReplaced) {
  {
    KeyStoreFixture f;  // marker present
    ASSERT_TRUE(f.open(true));
    // The inner value must be true as well, which shows that there was an entry to remove.
    ASSERT_TRUE(*f.credentials.remove(f.entry));
    EXPECT_EQ(message(f.open(true)), "Recording key missing; restore the OS credential store.");
    EXPECT_FALSE(f.credentials.read(f.entry)->has_value());
  }
  for (const char* dir :
       {"terminal-recordings", "terminal-contexts", "terminal-context-documents"}) {
    KeyStoreFixture f;  // no marker, but scope data: an empty subdirectory counts
    // These directories sit beside the keys directory. Open receives only the keys path, so it has
    // to find them from there.
    fs::create_directories(f.app.path() / dir / f.digest / "empty");
    EXPECT_EQ(message(f.open(true)), "Recording key missing; restore the OS credential store.")
        << dir;
    EXPECT_FALSE(fs::exists(f.marker));
  }
  {
    KeyStoreFixture f;  // empty scope directories are no data
    fs::create_directories(f.app.path() / "terminal-recordings" / f.digest);
    EXPECT_EQ(message(f.open(true)), "ok");
  }
  {
    KeyStoreFixture f;  // a scope "directory" that is a file cannot be inspected
    fs::create_directories(f.app.path() / "terminal-contexts");
    // The temporary stream closes at the end of the statement, so the file exists before open
    // looks at it.
    std::ofstream(f.app.path() / "terminal-contexts" / f.digest) << "x";
    EXPECT_EQ(message(f.open(true)), "Recording directory unavailable.");
  }
}

TEST(RecordingKeyStore, MarkerStates) {
  KeyStoreFixture f;
  auto key = f.open(true);
  ASSERT_TRUE(key);
  fs::remove(f.marker);
  // With the key present, even an open without create puts a deleted marker back. Without that, a
  // later loss of the key could pass for a first use.
  EXPECT_EQ(*f.open(false), *key);
  EXPECT_TRUE(fs::is_regular_file(f.marker));
  fs::remove(f.marker);
  fs::create_directory(f.marker);
  EXPECT_EQ(message(f.open(false)), "Recording key marker invalid.");
  fs::remove(f.marker);
  // The link points at nothing. Open must judge the link itself and not create a file through it,
  // which the check for "elsewhere" confirms.
  fs::create_symlink(f.app.path() / "elsewhere", f.marker);
  EXPECT_EQ(message(f.open(false)), "Recording key marker invalid.");
  EXPECT_FALSE(fs::exists(f.app.path() / "elsewhere"));
}

TEST(RecordingKeyStore, LeftoverCrashLockBlocksOnlyItsScope) {
  KeyStoreFixture f;
  ASSERT_TRUE(f.open(true));
  // The lock is a directory, so a leftover one can be planted with create_directory and cleared
  // with remove.
  fs::create_directory(f.lock);
  EXPECT_EQ(message(f.open(false)), "Recording key is busy or requires crash-lock recovery.");
  EXPECT_TRUE(fs::exists(f.lock));  // nothing removes a stale lock by itself
  // Both scopes share one keys directory, but the other workspace changes the digest and with it
  // the lock's path.
  RecordingKeyScope other = scope();
  other.workspace_id = "workspace-2";
  EXPECT_EQ(message(f.store.open(kService, other, f.keys, true)), "ok");
  fs::remove(f.lock);
  EXPECT_EQ(message(f.open(false)), "ok");
}

TEST(RecordingKeyStore, DamagedAndUnavailableStores) {
  // Only exactly 32 bytes are accepted; one short, one over and empty all fail, and create true
  // does not replace the damaged entry.
  for (const std::size_t size : {31u, 33u, 0u}) {
    KeyStoreFixture f;
    ASSERT_TRUE(f.credentials.write(f.entry, SecretBytes(size, 7)));
    EXPECT_EQ(message(f.open(true)), "OS recording key invalid.") << size;
  }
  {
    KeyStoreFixture f;
    // The credential store's own text, "locked", does not reach the caller, who gets the fixed
    // message instead.
    f.credentials.fail_with("locked");
    EXPECT_EQ(message(f.open(true)), "OS recording key store locked or unavailable.");
    EXPECT_FALSE(fs::exists(f.lock));
  }
  {
    KeyStoreFixture f;
    std::ofstream(f.app.path() / "not-a-dir") << "x";
    EXPECT_EQ(message(f.store.open(kService, scope(), f.app.path() / "not-a-dir", true)),
              "Recording key directory unavailable.");
  }
}

// The marker is written before the key is generated, so a failed generation leaves a marker
// without a key. A second store with working randomness then reports the key as missing instead of
// making one, which shows that the state is on disk and not in the first store.
TEST(RecordingKeyStore, FailedGenerationLeavesTheScopeLost) {
  test_support::TempDir app;
  const fs::path keys = app.path() / "terminal-keys";
  platform::MemoryCredentialStore credentials;
  test_support::FailingRandom no_random;
  RecordingKeyStore failing(credentials, no_random);
  EXPECT_EQ(message(failing.open(kService, scope(), keys, true)),
            "Recording key generation failed.");
  RecordingKeyStore store(credentials);
  EXPECT_EQ(message(store.open(kService, scope(), keys, true)),
            "Recording key missing; restore the OS credential store.");
}

// A store that accepts writes but hands back other bytes.
class AlteringStore final : public platform::CredentialStore {
 public:
  Result<std::optional<SecretBytes>> read(const platform::CredentialEntry& entry) override {
    auto stored = inner_.read(entry);
    // Flipping one bit keeps the length at 32, so a length check cannot notice it; only a
    // comparison with the written key can. Indexing byte 0 relies on the secret not being empty.
    if (stored && *stored) (**stored)[0] ^= 1;
    return stored;
  }
  Result<void> write(const platform::CredentialEntry& entry, const SecretBytes& secret) override {
    return inner_.write(entry, secret);
  }
  Result<bool> remove(const platform::CredentialEntry& entry) override {
    return inner_.remove(entry);
  }

 private:
  platform::MemoryCredentialStore inner_;
};

TEST(RecordingKeyStore, ReadBackMustMatch) {
  test_support::TempDir app;
  AlteringStore credentials;
  RecordingKeyStore store(credentials);
  // This text marks a failed write or read-back of a new key. A failure of the first lookup reads
  // "locked or unavailable" instead.
  EXPECT_EQ(message(store.open(kService, scope(), app.path() / "terminal-keys", true)),
            "OS recording key store unavailable.");
}

// A store whose reads run out of memory until told otherwise.
class ExhaustedStore final : public platform::CredentialStore {
 public:
  Result<std::optional<SecretBytes>> read(const platform::CredentialEntry& entry) override {
    // Throws instead of returning an error, so the test reaches the path where an exception leaves
    // the credential store in the middle of an open.
    if (exhausted) throw std::bad_alloc();
    return inner_.read(entry);
  }
  Result<void> write(const platform::CredentialEntry& entry, const SecretBytes& secret) override {
    return inner_.write(entry, secret);
  }
  Result<bool> remove(const platform::CredentialEntry& entry) override {
    return inner_.remove(entry);
  }
  bool exhausted = true;

 private:
  platform::MemoryCredentialStore inner_;
};

// The process ends by abandoning its threads: an open in progress then must
// end first, or its crash lock would refuse the scope in every later run.
// The end waits for it within its bound, and no open starts after it.
TEST(RecordingKeyStore, TheEndWaitsForAnOpenInProgressAndRefusesLaterOnes) {
  test_support::TempDir app;
  const fs::path keys = app.path() / "terminal-keys";
  const fs::path lock = keys / (*digest_recording_key_scope(scope()) + ".lock");
  test_support::GatedCredentialStore credentials(test_support::GatedCredentialStore::Gate::reads,
                                                 false);
  RecordingKeyStore store(credentials);
  // A placeholder that the opening thread overwrites. It may be read only after that thread is
  // joined.
  Result<SecretBytes> opened = fail("not yet");
  std::thread opening([&] { opened = store.open(kService, scope(), keys, true); });
  // Once this returns, the open is held inside a credential read and has already taken its lock.
  credentials.wait_at_the_gate();
  ASSERT_TRUE(fs::exists(lock));
  // Within a short bound the open is still in progress.
  EXPECT_FALSE(store.close_for_exit(std::chrono::milliseconds(50)));
  // The release needs its own thread because close_for_exit blocks this one until the open has
  // ended.
  std::thread releasing([&] { credentials.let_go(); });
  EXPECT_TRUE(store.close_for_exit(std::chrono::seconds(30)));
  // Checked before the join, so the lock's absence is due to the wait in close_for_exit and not to
  // joining the thread.
  EXPECT_FALSE(fs::exists(lock)) << "the end came before the open's crash lock went";
  releasing.join();
  opening.join();
  EXPECT_EQ(message(opened), "ok");
  // The key exists by now, so without the close this open would succeed.
  EXPECT_EQ(message(store.open(kService, scope(), keys, false)), "Recording key unavailable.");
  EXPECT_FALSE(fs::exists(lock));
}

TEST(RecordingKeyStore, AnOpenThatThrowsRetiresTheStore) {
  test_support::TempDir app;
  const fs::path keys = app.path() / "terminal-keys";
  ExhaustedStore credentials;
  RecordingKeyStore store(credentials);
  // The exception does not escape from open; it comes back as an ordinary error.
  EXPECT_EQ(message(store.open(kService, scope(), keys, true)), "Recording key unavailable.");
  // The failed open's crash lock is gone, yet no later open trusts the
  // store, whichever scope it asks for.
  const std::string digest = *digest_recording_key_scope(scope());
  EXPECT_FALSE(fs::exists(keys / (digest + ".lock")));
  // The credentials work again from here on, so the refusals that follow come from state kept in
  // the store object.
  credentials.exhausted = false;
  EXPECT_EQ(message(store.open(kService, scope(), keys, true)), "Recording key unavailable.");
  EXPECT_EQ(message(store.open(kService, scope("https://other.example.test"), keys, false)),
            "Recording key unavailable.");
  // The checks of the arguments still come first.
  EXPECT_EQ(message(store.open("", scope(), keys, true)), "Recording key service invalid.");
  // A new store over the same credentials and directory opens normally.
  RecordingKeyStore fresh(credentials);
  // Success also shows that the throwing read came before the marker was written; a marker without
  // a key would have given the "missing" message.
  EXPECT_EQ(message(fresh.open(kService, scope(), keys, true)), "ok");
}

TEST(RecordingKeyStore, KeysWithZeroBytesSurviveTheRealKeyring) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "RecordingKeyStore.KeysWithZeroBytesSurviveTheRealKeyring");
    return;
  }
  auto credentials = platform::SecretServiceCredentialStore::open();
  ASSERT_TRUE(credentials) << credentials.error().message;
  // Random keys whose bytes include zeros, one of them first and last.
  class ZeroRichRandom final : public RandomSource {
   public:
    Result<void> fill(std::span<std::uint8_t> out) override {
      // A 32-byte fill gives 0, 1, 2, 0, 4, 5 and so on, with the last zero at index 30 and 31 as
      // the final byte. A key cut at its first zero would come back empty.
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = i % 3 == 0 ? 0 : static_cast<std::uint8_t>(i);
      return {};
    }
  } zero_rich;
  test_support::TempDir app;
  const fs::path keys = app.path() / "terminal-keys";
  RecordingKeyStore store(**credentials, zero_rich);
  auto created = store.open(kService, scope(), keys, true);
  ASSERT_TRUE(created) << message(created);
  EXPECT_EQ((*created)[0], 0);
  // A second store without the special random source, so a matching key can only have come from
  // the keyring.
  RecordingKeyStore reader(**credentials);
  auto found = reader.open(kService, scope(), keys, false);
  ASSERT_TRUE(found) << message(found);
  EXPECT_EQ(*found, *created);
  EXPECT_EQ(found->size(), 32u);
}

// The real keyring, stopped (SIGSTOP) for the length of one call of the
// key store's: the write of a new key, or its read-back.
class StallingStore final : public platform::CredentialStore {
 public:
  enum class Stall { none, write, read_back };
  StallingStore(platform::CredentialStore& keyring, Stall stall)
      : keyring_(keyring), stall_(stall) {}

  Result<std::optional<SecretBytes>> read(const platform::CredentialEntry& entry) override {
    // The first read of an open is the lookup, before any write, and passes through. Only a read
    // after a write is the read-back.
    const bool stall = stall_ == Stall::read_back && wrote_;
    return stalled(stall, [&] { return keyring_.read(entry); });
  }
  Result<void> write(const platform::CredentialEntry& entry, const SecretBytes& secret) override {
    // Set before the call, so it holds even when the write fails.
    wrote_ = true;
    return stalled(stall_ == Stall::write, [&] { return keyring_.write(entry, secret); });
  }
  Result<bool> remove(const platform::CredentialEntry& entry) override {
    return keyring_.remove(entry);
  }
  // Whether the keyring was stopped when it was to be.
  bool stalled_as_asked() const { return stall_ == Stall::none || stalls_ == 1; }

 private:
  template <class Call>
  std::invoke_result_t<Call> stalled(bool stall, Call call) {
    // At most one call is stalled; once a stop has taken hold, later calls go straight through.
    if (!stall || stalls_ > 0) return call();
    // This object lives until the function returns, so the call below runs entirely while the
    // keyring is stopped.
    test_support::StoppedKeyring stopped;
    if (stopped.stopped()) ++stalls_;
    return call();
  }

  platform::CredentialStore& keyring_;
  Stall stall_;
  bool wrote_ = false;
  int stalls_ = 0;
};

// A keyring that stops answering while a scope's first key is written or
// read back costs that open its bound, and no more: nothing was encrypted
// with the key, so the scope is not reported as lost. Once the keyring
// answers again an open finds the key it kept or makes one, and that key
// stays the scope's.
TEST(RecordingKeyStore, AKeyCreationTheKeyringDidNotAnswerLeavesTheScopeToTheNextOpen) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "RecordingKeyStore.AKeyCreationTheKeyringDidNotAnswerLeavesTheScopeToTheNextOpen",
        std::chrono::seconds(120));
    return;
  }
  auto keyring = platform::SecretServiceCredentialStore::open();
  ASSERT_TRUE(keyring) << keyring.error().message;
  const struct {
    const char* name;
    StallingStore::Stall stall;
  } cases[] = {
      {"the write stalls", StallingStore::Stall::write},
      {"the read-back stalls", StallingStore::Stall::read_back},
  };
  for (const auto& c : cases) {
    test_support::TempDir app;
    const fs::path keys = app.path() / "terminal-keys";
    RecordingKeyScope stalled_scope = scope();
    // Each case gets its own workspace and so its own digest, which keeps the two entries apart in
    // the shared keyring.
    stalled_scope.workspace_id = c.name;
    const std::string digest = *digest_recording_key_scope(stalled_scope);
    StallingStore stalling(**keyring, c.stall);
    RecordingKeyStore first(stalling);
    EXPECT_EQ(message(first.open(kService, stalled_scope, keys, true)),
              "OS recording key store unavailable.")
        << c.name;
    // Without a real stop the error above would prove nothing about a stalled keyring.
    ASSERT_TRUE(stalling.stalled_as_asked()) << c.name << ": the keyring could not be stopped";
    EXPECT_FALSE(fs::exists(keys / (digest + ".lock"))) << c.name;

    // Until the keyring is seen answering again the store says so at once;
    // nothing says the key is lost.
    RecordingKeyStore store(**keyring);
    Result<SecretBytes> key = fail("not opened");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      key = store.open(kService, stalled_scope, keys, true);
      // Only this one message is retried. A key or any other error, including a report of a
      // missing key, ends the loop at once and is judged below.
      if (key || message(key) != "OS recording key store locked or unavailable.") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < give_up);
    ASSERT_TRUE(key) << c.name << ": " << message(key);
    EXPECT_TRUE(fs::is_regular_file(keys / (digest + ".created"))) << c.name;
    const platform::CredentialEntry entry{std::string(kService) + ".terminal-recording-wrap.v1",
                                          digest};
    const auto held = (*keyring)->read(entry);
    ASSERT_TRUE(held && *held) << c.name;
    // Whether the stalled write was kept or a new key was made, the keyring and the caller must
    // end up with the same one.
    EXPECT_EQ(**held, *key) << c.name << ": the keyring holds another key than the one opened";
    RecordingKeyStore reader(**keyring);
    EXPECT_EQ(message(reader.open(kService, stalled_scope, keys, false)), "ok") << c.name;
    EXPECT_EQ(*reader.open(kService, stalled_scope, keys, false), *key) << c.name;
    ASSERT_TRUE((*keyring)->remove(entry));
  }
}

}  // namespace capture_store_test
}  // namespace
}  // namespace tessaline::terminal::capture_store
