#include "platform/credential_store_secret.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/credential_entry.h"
#include "platform/credential_store_memory.h"
#include "tests/support/keyring_session.h"

#if defined(__SANITIZE_ADDRESS__)
// libsecret keeps the proxy of a prompt it could not show (a keyring asked to
// make its default collection with no display for the prompter) for the
// process's life: its leak, not the store's. GLib has no frame pointers, so
// the leak's stack names libsecret only when unwound the slow way, which
// the test that meets it asks for.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_secret_prompt_instance\n";
}
#endif

namespace tessaline {
namespace {
namespace credential_store_secret_test {

TEST(CredentialStore, TheSecretServiceKeepsSecretsAsExactBytes) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "CredentialStore.TheSecretServiceKeepsSecretsAsExactBytes");
    return;
  }
  auto store = platform::SecretServiceCredentialStore::open();
  ASSERT_TRUE(store) << store.error().message;
  const platform::CredentialEntry entry{"org.tessaline.test.v1", "account-1"};
  const platform::CredentialEntry other{"org.tessaline.test.v1", "account-2"};

  ASSERT_TRUE((*store)->read(entry));
  EXPECT_FALSE((*store)->read(entry)->has_value());

  const SecretBytes secret{0x00, 0x01, 0x00, 0xff, 0x7f, 0x00};
  ASSERT_TRUE((*store)->write(entry, secret)) << (*store)->write(entry, secret).error().message;
  ASSERT_TRUE((*store)->write(other, SecretBytes{0x42}));
  auto read = (*store)->read(entry);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, secret);

  // A second write replaces the secret of the same entry.
  const SecretBytes replaced{0x00};
  ASSERT_TRUE((*store)->write(entry, replaced));
  EXPECT_EQ(**(*store)->read(entry), replaced);
  EXPECT_EQ(**(*store)->read(other), SecretBytes{0x42});

  EXPECT_EQ((*store)->remove(entry), Result<bool>(true));
  EXPECT_EQ((*store)->remove(entry), Result<bool>(false));
  EXPECT_FALSE((*store)->read(entry)->has_value());
  EXPECT_TRUE((*store)->read(other)->has_value());
  EXPECT_EQ((*store)->remove(other), Result<bool>(true));
}

// A locked keyring hides its items from a lookup: an entry it holds, and
// one it does not, are both unknown then, never absent (an absent sign-in
// would be taken as none saved, and an absent key would be made anew).
TEST(CredentialStore, ALockedKeyringAnswersNoEntryAsAbsent) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "CredentialStore.ALockedKeyringAnswersNoEntryAsAbsent");
    return;
  }
  auto store = platform::SecretServiceCredentialStore::open();
  ASSERT_TRUE(store) << store.error().message;
  const platform::CredentialEntry kept{"org.tessaline.test.v1", "kept"};
  const platform::CredentialEntry never{"org.tessaline.test.v1", "never-written"};
  ASSERT_TRUE((*store)->write(kept, SecretBytes{0x01}));
  ASSERT_TRUE(test_support::lock_default_keyring());
  for (const auto& entry : {kept, never}) {
    const auto read = (*store)->read(entry);
    ASSERT_FALSE(read) << entry.account << " read as "
                       << (read->has_value() ? "a secret" : "absent");
    EXPECT_EQ(read.error().message,
              "OS credential store read failed: the default keyring is locked.");
  }
}

// A keyring that crashed and was started again (unlocked, the same
// password) is a new peer on the bus: every call of the store reaches it,
// also those that libsecret makes (the read of an entry that does not exist,
// a write, a removal), whose proxy was bound to the daemon it first met.
TEST(CredentialStore, EveryCallReachesAKeyringThatRestarted) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "CredentialStore.EveryCallReachesAKeyringThatRestarted");
    return;
  }
  auto store = platform::SecretServiceCredentialStore::open();
  ASSERT_TRUE(store) << store.error().message;
  const platform::CredentialEntry kept{"org.tessaline.test.v1", "kept"};
  const platform::CredentialEntry never{"org.tessaline.test.v1", "never-written"};
  const platform::CredentialEntry written{"org.tessaline.test.v1", "written-after"};
  ASSERT_TRUE((*store)->write(kept, SecretBytes{0x01}));
  ASSERT_TRUE((*store)->read(kept));
  ASSERT_TRUE((*store)->read(never));
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ASSERT_TRUE(test_support::restart_keyring());
    const auto present = (*store)->read(kept);
    ASSERT_TRUE(present) << present.error().message;
    EXPECT_EQ(*present, std::optional<SecretBytes>(SecretBytes{0x01}));
    const auto absent = (*store)->read(never);
    ASSERT_TRUE(absent) << absent.error().message;
    EXPECT_FALSE(absent->has_value());
    const auto wrote = (*store)->write(written, SecretBytes{0x02});
    ASSERT_TRUE(wrote) << wrote.error().message;
    const auto removed = (*store)->remove(written);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_TRUE(*removed);
  }
}

// A view's every attach reads its device key again: each read must leave
// nothing behind (libsecret's own lookup kept about a kilobyte a read).
TEST(CredentialStore, ReadingAnEntryAgainAndAgainKeepsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not count what is in use";
#else
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "CredentialStore.ReadingAnEntryAgainAndAgainKeepsNothing", std::chrono::seconds(240));
    return;
  }
  auto store = platform::SecretServiceCredentialStore::open();
  ASSERT_TRUE(store) << store.error().message;
  const platform::CredentialEntry entry{"org.tessaline.test.v1", "read-often"};
  SecretBytes secret(83);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE((*store)->write(entry, secret));
  // The first reads set up what lasts (the bus connection).
  for (int i = 0; i < 100; ++i) ASSERT_EQ(**(*store)->read(entry), secret);
  const std::size_t before = ::mallinfo2().uordblks;
  // Each read opens and closes a transfer session of its own (a key
  // exchange on both sides), several times the cost of a read in a shared
  // session: 5,000 reads keep the test inside its run's limit on a loaded
  // machine, and libsecret's kilobyte a read still shows five times over
  // the bound below. Five readers side by side, as several views attach at
  // once: the key exchanges of one read's side run while the service
  // computes another's, and the bus's round trips overlap.
  // A read the keyring did not answer within the bound (a loaded machine
  // may see one) is the bound doing its work: it is counted, not failed.
  // Any other failure, and an answer that is empty or wrong, fails.
  std::atomic<int> timed_out = 0;
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 5; ++reader) {
    readers.emplace_back([&, reader] {
      for (int i = reader; i < 5'000; i += 5) {
        const auto read = (*store)->read(entry);
        if (!read && read.error().kind == Error::Kind::timed_out) {
          ++timed_out;
          continue;
        }
        ASSERT_TRUE(read) << "read " << i << ": " << test_support::described(read.error());
        ASSERT_TRUE(read->has_value()) << "read " << i << ": answered that there is none";
        ASSERT_EQ(**read, secret) << "read " << i;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_LT(timed_out.load(), 5'000) << "every read timed out";
  const std::size_t after = ::mallinfo2().uordblks;
  // About 5 MB when each read kept its reply.
  EXPECT_LT(after, before + 1024 * 1024) << before << " bytes in use before, " << after << " after";
#endif
}

// A keyring the session bus started by itself in a home that never had one
// has no default collection, and making one needs a prompt that cannot show
// here: the store does not open, rather than answering every entry as
// absent and failing each write later.
TEST(CredentialStore, AKeyringWithoutADefaultCollectionThatCannotMakeOneDoesNotOpen) {
  if (!test_support::inside_keyring_session()) {
#if defined(__SANITIZE_ADDRESS__)
    const char* options = getenv("ASAN_OPTIONS");
    const std::string slow_unwind =
        std::string(options != nullptr ? options : "") + ":fast_unwind_on_malloc=0";
    setenv("ASAN_OPTIONS", slow_unwind.c_str(), 1);
#endif
    test_support::rerun_inside_keyring_session_without_default_collection(
        "CredentialStore.AKeyringWithoutADefaultCollectionThatCannotMakeOneDoesNotOpen");
    return;
  }
  auto store = platform::SecretServiceCredentialStore::open();
  ASSERT_FALSE(store) << "opened; a read answers "
                      << ((*store)->read({"org.tessaline.test.v1", "never-written"}) ? "absent"
                                                                                     : "a failure");
  EXPECT_EQ(store.error().message, platform::kNoDefaultCollection);
}

TEST(CredentialStore, ConcurrentFirstCallersInstallTheStoreOnce) {
  std::atomic<int> installs{0};
  auto memory = std::make_shared<platform::MemoryCredentialStore>();
  platform::CredentialStoreCell cell([&]() -> Result<std::shared_ptr<platform::CredentialStore>> {
    ++installs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return memory;
  });
  std::vector<std::thread> callers;
  std::atomic<int> made{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (cell.create_credential_entry("service", "account")) ++made;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(installs.load(), 1);
  EXPECT_EQ(made.load(), 4);
  auto entry = cell.create_credential_entry("service", "account");
  ASSERT_TRUE(entry->write(SecretBytes{0x00, 0x09}));
  EXPECT_EQ(**memory->read({"service", "account"}), (SecretBytes{0x00, 0x09}));
}

TEST(CredentialStore, AFailedInstallationStaysAndIsNotRetried) {
  int installs = 0;
  platform::CredentialStoreCell cell([&]() -> Result<std::shared_ptr<platform::CredentialStore>> {
    ++installs;
    return fail("no Secret Service");
  });
  for (int i = 0; i < 3; ++i) {
    auto entry = cell.create_credential_entry("service", "account");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message, "no Secret Service");
  }
  EXPECT_EQ(installs, 1);
}

// A keyring that does not answer at the program's first use holds the
// first request for one bound and those after it not at all; the store's
// opening goes on, and once the keyring answers the same cell serves every
// request, no restart needed.
TEST(CredentialStore, TheProgramsStoreOpensWhenAKeyringThatDidNotAnswerAtFirstUseAnswers) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "CredentialStore.TheProgramsStoreOpensWhenAKeyringThatDidNotAnswerAtFirstUseAnswers",
        std::chrono::seconds(120));
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto took = [](Clock::time_point since) {
    return std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since)
                   .count()) +
           " ms";
  };
  // Nothing in this process has used the program's cell yet.
  platform::CredentialStoreCell& cell = platform::default_credential_store_cell();
  test_support::StoppedKeyring keyring;
  ASSERT_TRUE(keyring.stopped()) << "the keyring could not be stopped";
  const auto first_asked = Clock::now();
  const auto first = cell.create_credential_entry("org.tessaline.test.v1", "first-use");
  EXPECT_LT(Clock::now() - first_asked, platform::kSecretServiceBound + std::chrono::seconds(2))
      << "the first request took " << took(first_asked);
  ASSERT_FALSE(first) << "opened while the keyring is stopped";
  EXPECT_EQ(test_support::described(first.error()),
            "timed out: " + std::string(platform::kKeyringOpeningDidNotAnswer));
  for (int i = 2; i <= 4; ++i) {
    const auto asked = Clock::now();
    const auto later = cell.create_credential_entry("org.tessaline.test.v1", "first-use");
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1))
        << "request " << i << " took " << took(asked);
    EXPECT_FALSE(later) << "request " << i;
  }
  ASSERT_TRUE(keyring.resume());
  Result<platform::CredentialStoreEntry> entry = fail("not asked");
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  do {
    entry = cell.create_credential_entry("org.tessaline.test.v1", "first-use");
    if (entry || entry.error().kind != Error::Kind::timed_out) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < give_up);
  ASSERT_TRUE(entry) << "after the keyring resumed: " << test_support::described(entry.error());
  ASSERT_TRUE(entry->write(SecretBytes{0x00, 0x2a}));
  const auto read = entry->read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (SecretBytes{0x00, 0x2a}));
  ASSERT_TRUE(entry->remove());
}

}  // namespace credential_store_secret_test
}  // namespace
}  // namespace tessaline
