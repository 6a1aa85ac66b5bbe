// The provider key status and change tasks against a real throw-away
// keyring: the key states they answer, a removal while another process
// holds the key's lock file, an account change, and the process lock once
// a task failed while holding it.
#include "src/terminal_provider/credential_tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/credential_store_memory.h"
#include "tests/support/keyring_session.h"
#include "tests/support/lock_holder.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::terminal_provider {
namespace {
namespace credential_tasks_test {

namespace fs = std::filesystem;

constexpr char kService[] = "com.varexworks.desktop.terminal-provider.v2";

using test_support::TempDir;

SecretBytes bytes_of(std::string_view text) {
  return SecretBytes(text.begin(), text.end());
}

std::string outcome(const Result<KeyState>& state) {
  return state ? std::string(key_state_text(*state)) : state.error().message;
}

TEST(ProviderCredentialTasks, StatusAndChangesInTheKeyring) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "ProviderCredentialTasks.StatusAndChangesInTheKeyring");
    return;
  }
  TempDir dir;
  platform::CredentialStoreCell cell(platform::install_default_credential_store);
  ProviderCredentialLock lock;
  const ProviderCredentialTaskServices services{.credentials = cell, .lock = lock};
  const auto counter = std::make_shared<std::atomic<std::uint64_t>>(2);
  const ProviderKeyLocation location{dir.path() / "terminal-provider-locks", std::string(64, 'c'),
                                     kService};
  const auto change = [&](std::optional<std::string_view> key, std::uint64_t generation) {
    std::optional<SecretBytes> bytes;
    if (key) bytes = bytes_of(*key);
    return provider_credential_write_worker(location, {std::move(bytes), counter, generation},
                                            services);
  };

  EXPECT_EQ(outcome(provider_credential_status_worker(location, services)), "missing");
  EXPECT_EQ(outcome(change("sk-or-v1-abcdef", 2)), "available");
  EXPECT_EQ(outcome(provider_credential_status_worker(location, services)), "available");

  // A removal after the signed-in account changed leaves the key in place.
  counter->store(3);
  EXPECT_EQ(outcome(change(std::nullopt, 2)), "Provider account session changed.");
  EXPECT_EQ(outcome(provider_credential_status_worker(location, services)), "available");

  // A removal while another instance holds the key's lock file gives up
  // after the lock's wait.
  {
    test_support::LockHolder holder(location.lock_directory / (location.key_id + ".lock"));
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(outcome(change(std::nullopt, 3)),
              "Another app instance is using this provider key. Retry when it finishes.");
  }
  EXPECT_EQ(outcome(change(std::nullopt, 3)), "missing");
  EXPECT_EQ(outcome(provider_credential_status_worker(location, services)), "missing");

  // A stored key of seven bytes is reported, never repaired.
  const auto entry = cell.create_credential_entry(kService, location.key_id);
  ASSERT_TRUE(entry && entry->write(bytes_of("abcdefg")));
  EXPECT_EQ(outcome(provider_credential_status_worker(location, services)),
            "Stored provider key is invalid. Remove it and import a key-only file.");
  EXPECT_EQ(outcome(change(std::nullopt, 3)), "missing");
}

TEST(ProviderCredentialTasks, AFailedHolderLeavesTheStoreUnavailable) {
  TempDir dir;
  platform::CredentialStoreCell cell([] {
    return Result<std::shared_ptr<platform::CredentialStore>>(
        std::make_shared<platform::MemoryCredentialStore>());
  });
  ProviderCredentialLock lock;
  const ProviderCredentialTaskServices services{.credentials = cell, .lock = lock};
  const ProviderKeyLocation location{dir.path() / "locks", std::string(64, 'd'), kService};
  const auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  ASSERT_EQ(outcome(provider_credential_status_worker(location, services)), "missing");

  // A task body that stops on an internal fault while it holds the lock.
  try {
    auto held = lock.lock();
    ASSERT_TRUE(held);
    throw std::runtime_error("fault inside the task");
  } catch (const std::runtime_error&) {
  }

  EXPECT_EQ(outcome(provider_credential_status_worker(location, services)),
            "OS credential store unavailable.");
  EXPECT_EQ(outcome(provider_credential_write_worker(
                location, {bytes_of("sk-abcdefgh"), counter, 0}, services)),
            "OS credential store unavailable.");
}

TEST(ProviderCredentialTasks, AnEntryThatCannotBeOpenedEndsTheTask) {
  TempDir dir;
  platform::CredentialStoreCell cell(
      [] { return Result<std::shared_ptr<platform::CredentialStore>>(fail("no bus")); });
  ProviderCredentialLock lock;
  const ProviderCredentialTaskServices services{.credentials = cell, .lock = lock};
  const ProviderKeyLocation location{dir.path() / "locks", std::string(64, 'e'), kService};
  EXPECT_EQ(outcome(provider_credential_status_worker(location, services)),
            "OS credential store locked or unavailable.");
  // The failure was an answer, not a fault: the process lock is still good.
  EXPECT_FALSE(lock.is_poisoned());
}

}  // namespace credential_tasks_test
}  // namespace
}  // namespace tessaline::terminal_provider
