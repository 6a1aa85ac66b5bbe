/*
 * Loads device keys through a credential store cell and a shared lock, first over an in-memory
 * store and then over a real keyring, and checks that a key is created once and found again. The
 * failure tests expect one fixed sentence whatever went wrong, with the stored entry left as it
 * was. Two tests pin down the thread on which the keyring may be read. The last group goes through
 * the hosted API peer, where the signed-in user, the origin and the scope together decide which
 * key is loaded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "common/base64.h"
#include "common/thread_check.h"
#include "platform/shell/runtime.h"
#include "tests/support/keyring_session.h"
#include "tests/terminal_identity/identity_fixture.h"

namespace tessaline::terminal_identity {
namespace {
namespace device_key_test {

const std::string kService = "com.varexworks.desktop.terminal-device.v1";
const std::string kAccount(64, 'a');
const platform::CredentialEntry kEntry{kService, kAccount};

// The cell's opener hands out the same `memory` object that the tests hold, so a test can plant a
// document, make the store fail or inspect the result behind the loader's back.
struct DeviceKeyTest : ::testing::Test {
  std::shared_ptr<platform::MemoryCredentialStore> memory =
      std::make_shared<platform::MemoryCredentialStore>();
  platform::CredentialStoreCell cell{
      [this]() -> Result<std::shared_ptr<platform::CredentialStore>> { return memory; }};
  DeviceKeyLock lock;

  // Each call passes the same cell and lock, so repeated and concurrent loads share them as
  // callers in one program would. `create` decides whether a missing entry is an error or gets a
  // new key.
  Result<DeviceKey> load(bool create) {
    return load_device_key({cell, lock, system_random()}, kService, kAccount, create);
  }
  // Reads the store directly, without the loader's checks, so it also returns documents the loader
  // refuses. An unset optional means there is no entry.
  std::optional<SecretBytes> stored() { return memory->read(kEntry).value(); }
};

TEST_F(DeviceKeyTest, MissingEntryWithoutCreationFailsAndStoresNothing) {
  auto key = load(false);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, kDeviceKeyUnavailable);
  EXPECT_FALSE(stored());
}

TEST_F(DeviceKeyTest, FirstUseStoresTheDocumentAndLaterLoadsGiveTheSameKey) {
  const auto created = load(true).value();
  const auto document = stored().value();
  // The size agrees with the document's DER header: the length byte 0x51 is 81, and with the two
  // bytes before the content that makes 83.
  ASSERT_EQ(document.size(), 83u);
  EXPECT_EQ(std::vector<std::uint8_t>(document.begin(), document.begin() + 5),
            (std::vector<std::uint8_t>{0x30, 0x51, 0x02, 0x01, 0x01}));
  const auto loaded = load(false).value();
  EXPECT_EQ(loaded.public_key(), created.public_key());
  const std::string text = loaded.public_key_text();
  // A 32-byte public key is 256 bits, and at 6 bits a character that takes 43 characters without
  // padding.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(text, base64url_encode(created.public_key()));
}

TEST_F(DeviceKeyTest, AnUnusableDocumentIsRefusedAndNeverReplaced) {
  const auto good = DeviceKey::from_seed(std::array<std::uint8_t, 32>{1}).value().document();
  // Cuts the document to its first 48 bytes and patches the header to match: 0x2E is 46, plus 2
  // makes 48. The result is consistent in itself, so it is refused for lacking the public key and
  // not for a wrong length.
  SecretBytes version1(good.begin(), good.begin() + 48);  // seed only
  version1[1] = 0x2E;
  version1[4] = 0x00;
  SecretBytes foreign_key = good;
  // Flips one bit in the last byte, which belongs to the public key, so the key no longer matches
  // the seed stored beside it.
  foreign_key[82] ^= 1;
  SecretBytes longer = good;
  longer.push_back(0);
  for (const SecretBytes& document : {version1, foreign_key, longer, SecretBytes{}}) {
    ASSERT_TRUE(memory->write(kEntry, document));
    // Creation is allowed on purpose. An entry that exists but cannot be used must still fail,
    // because writing a new key over it would destroy whatever was there.
    auto key = load(true);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, kDeviceKeyUnavailable);
    EXPECT_EQ(stored().value(), document);
  }
}

TEST_F(DeviceKeyTest, StoreFailuresAndABrokenLockGiveTheOneSentence) {
  memory->fail_with("locked");
  EXPECT_EQ(load(true).error().message, kDeviceKeyUnavailable);
  memory->fail_with("");

  platform::CredentialStoreCell unavailable{
      []() -> Result<std::shared_ptr<platform::CredentialStore>> { return fail("no bus"); }};
  EXPECT_EQ(load_device_key({unavailable, lock, system_random()}, kService, kAccount, true)
                .error()
                .message,
            kDeviceKeyUnavailable);

  // The exception leaves the scope while the lock is held, which breaks the lock for good. Later
  // loads must report that as an ordinary error, and must not create a key without the lock's
  // protection.
  try {
    auto held = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(load(true).error().message, kDeviceKeyUnavailable);
  EXPECT_FALSE(stored());
}

// All eight threads may find the entry missing. The lock has to cover both the read and the write,
// or two threads could each create a key and one would return a key that is no longer stored.
TEST_F(DeviceKeyTest, ConcurrentFirstUsesCreateOneKey) {
  std::vector<crypto::Ed25519PublicKey> keys(8);
  std::vector<std::thread> threads;
  for (auto& out : keys) threads.emplace_back([&] { out = load(true).value().public_key(); });
  for (auto& thread : threads) thread.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys.front());
}

// Asked for on a thread of a runtime's pool (a blocking one here), the read
// runs on that runtime's keyring pool while the caller waits for it.
TEST_F(DeviceKeyTest, AReadFromAPoolThreadRunsOnTheKeyringPool) {
  // With a single blocking thread, which is busy waiting for the answer, the read can only finish
  // on another thread. A read queued back onto the blocking pool would never run, hence the time
  // limit on the wait below.
  shell::Runtime runtime({.blocking_threads = 1, .keyring_threads = 1});
  std::atomic<bool> read_on_keyring{false};
  platform::CredentialStoreCell watched{
      [&]() -> Result<std::shared_ptr<platform::CredentialStore>> {
        // The opener runs where the store is first used, so this records the thread that does the
        // keyring work and not the one that asked for it.
        read_on_keyring = thread_check::on_keyring_thread();
        return memory;
      }};
  std::promise<Result<DeviceKey>> loaded;
  asio::post(runtime.blocking(), [&] {
    loaded.set_value(load_device_key({watched, lock, system_random()}, kService, kAccount, true));
  });
  auto answer = loaded.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the read handed to the keyring pool never came back";
  EXPECT_TRUE(answer.get());
  EXPECT_TRUE(read_on_keyring.load()) << "the read ran on the caller's blocking thread";
  EXPECT_TRUE(stored());
}

// A read that would take the key's lock on a thread that serves other
// callers outside any keyring pool ends the program where the lock is
// taken, since every later read would queue behind that thread's callers.
TEST_F(DeviceKeyTest, AReadOnAnotherSharedThreadEndsTheProgramAtTheLock) {
  const auto read_on_shared_thread = [&] {
    // The scope marks only the thread it is created on, so the load has to run on that same new
    // thread. The join keeps the statement from finishing before the load has ended the program.
    std::thread([&] {
      const thread_check::SharedThreadScope shared;
      (void)load(true);
    }).join();
  };
  // The statement runs in a child process, which must die by SIGABRT with a message matching the
  // pattern. The test program itself goes on.
  EXPECT_EXIT(read_on_shared_thread(), ::testing::KilledBySignal(SIGABRT),
              "thread contract broken at .*device_key\\.cpp:.*reads the keyring on a shared "
              "thread outside the keyring pool");
  EXPECT_FALSE(stored());
}

TEST_F(DeviceKeyTest, SignaturesAreUnpaddedBase64url) {
  const auto key = load(true).value();
  const auto signature = key.sign_text("message").value();
  // An Ed25519 signature is 64 bytes, or 512 bits, which takes 86 characters at 6 bits each
  // without padding.
  EXPECT_EQ(signature.size(), 86u);
  EXPECT_EQ(signature.find_first_of("+/="), std::string::npos);
}

TEST_F(DeviceKeyTest, TheKeyLivesInTheRealKeyring) {
  // Outside a keyring session the test starts itself again by name inside one and leaves the
  // checks to that run. The name passed here must follow any renaming of the test.
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session("DeviceKeyTest.TheKeyLivesInTheRealKeyring");
    return;
  }
  platform::CredentialStoreCell keyring(platform::install_default_credential_store);
  const DeviceKeyStore store{keyring, lock, system_random()};
  EXPECT_FALSE(load_device_key(store, kService, kAccount, false));
  const auto created = load_device_key(store, kService, kAccount, true).value();
  // A second cell is a second connection to the keyring.
  platform::CredentialStoreCell again(platform::install_default_credential_store);
  const auto loaded =
      load_device_key({again, lock, system_random()}, kService, kAccount, false).value();
  EXPECT_EQ(loaded.public_key(), created.public_key());
}

// --- the signed-in identity -------------------------------------------------

struct DeviceKeyIdentityTest : IdentityTest {
  // Replaces the peer's answer about the signed-in user. The answer is captured by copy because
  // the handler runs after this method has returned.
  void answer_me(Json answer) {
    peer.route("GET", "/api/auth/me",
               [answer](const httplib::Request&, httplib::Response& response) {
                 response.set_content(answer.dump(), "application/json");
               });
  }
};

TEST_F(DeviceKeyIdentityTest, TrailingSlashesAddressTheSameKeyAndOtherScopesOrUsersAnother) {
  sign_in();
  const auto first = fetch_app_identity(services(), "http://127.0.0.1:8787", kScope, true).value();
  EXPECT_EQ(first.owner_id, "user-1");
  // Creation is off here and in the lookup for the other scope below. Success therefore proves
  // that the existing key was found, and failure that the other scope has no entry of its own yet.
  const auto slashes =
      fetch_app_identity(services(), "http://127.0.0.1:8787///", kScope, false).value();
  EXPECT_EQ(slashes.device_key.public_key(), first.device_key.public_key());

  const policy::Scope other{"tenant-1", "workspace-2"};
  EXPECT_EQ(fetch_app_identity(services(), desktop_api::kApiBase, other, false).error().message,
            kDeviceKeyUnavailable);
  const auto second = fetch_app_identity(services(), desktop_api::kApiBase, other, true).value();
  EXPECT_NE(second.device_key.public_key(), first.device_key.public_key());

  sign_in("bob@example.test", "pw-bob");
  const auto bob = load_device_identity(services(), desktop_api::kApiBase, kScope, true).value();
  EXPECT_EQ(bob.owner_id, "user-2");
  EXPECT_NE(bob.public_key, first.device_key.public_key_text());
  EXPECT_TRUE(keys->read(key_entry("user-2", kScope)).value());
}

TEST_F(DeviceKeyIdentityTest, UserIdsOutsideTheRulesAreRefusedBeforeTheStore) {
  const std::string longest(128, 'u');
  // Each row pairs an answer with whether it is accepted. The first two mark the length limit: 128
  // characters pass and 129 do not.
  const std::vector<std::pair<Json, bool>> cases{
      {{{"user", {{"id", longest}}}}, true},
      {{{"user", {{"id", longest + "u"}}}}, false},
      {{{"user", {{"id", ""}}}}, false},
      {{{"user", {{"id", 7}}}}, false},
      {{{"user", {{"id", "a b"}}}}, false},
      {{{"user", "user-1"}}, false},
      {Json::array(), false},
  };
  for (const auto& [answer, accepted] : cases) {
    answer_me(answer);
    // The failing store shows how far the call got: a refused id gives the identity sentence,
    // while an accepted one goes on to the store and gives the key sentence.
    keys->fail_with("the store must not be reached");
    auto identity = fetch_app_identity(services(), desktop_api::kApiBase, kScope, true);
    keys->fail_with("");
    if (accepted) {
      // The answer was accepted, so the store (failing) was reached.
      EXPECT_EQ(identity.error().message, kDeviceKeyUnavailable) << answer.dump();
    } else {
      EXPECT_EQ(identity.error().message, "Invalid app identity.") << answer.dump();
    }
  }
}

TEST_F(DeviceKeyIdentityTest, AnInvalidScopeFailsBeforeAnyRequest) {
  sign_in();
  // Drops the sign-in's own requests, so that the empty list below speaks for the refused call
  // alone.
  peer.clear_requests();
  auto identity =
      fetch_app_identity(services(), desktop_api::kApiBase, {"tenant 1", "workspace-1"}, true);
  EXPECT_EQ(identity.error().message, "Invalid terminal scope.");
  EXPECT_TRUE(peer.requests().empty());
}

// No one signs in here, so the peer answers 401. That refusal keeps its own sentence and is not
// folded into the device key one.
TEST_F(DeviceKeyIdentityTest, HostedApiRefusalsPassThrough) {
  auto identity = fetch_app_identity(services(), desktop_api::kApiBase, kScope, true);
  EXPECT_EQ(identity.error().message, "Terminal metadata request denied (401).");
}

}  // namespace device_key_test
}  // namespace
}  // namespace tessaline::terminal_identity
