#include "platform/credential_store_secret.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/credential_store_memory.h"
#include "src/lib/credential_entry.h"
#include "tests/support/process.h"

namespace tessaline {
namespace {

constexpr const char* kInsideSession = "TESSALINE_TEST_KEYRING_SESSION";

// Runs this one test again inside its own D-Bus session with an unlocked
// gnome-keyring (secrets component only) under a private home directory, so
// nothing of the user's keyring is touched and ctest can run it directly.
void rerun_inside_keyring_session(const std::string& test_name) {
  char home_template[] = "/tmp/tessaline-keyring-XXXXXX";
  ASSERT_NE(mkdtemp(home_template), nullptr);
  const std::filesystem::path home(home_template);
  std::filesystem::create_directory(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const std::string script =
      "export HOME=\"$1\" XDG_DATA_HOME=\"$1/data\" XDG_RUNTIME_DIR=\"$1/run\"\n"
      // A throw-away login keyring with a random password: gnome-keyring
      // creates it on --unlock and makes it the default collection.
      "head -c 18 /dev/urandom | base64 | tr -d '\\n' |"
      " gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90\n"
      "export " +
      std::string(kInsideSession) +
      "=1\n"
      "exec \"$0\" --gtest_filter=\"$2\"\n";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const auto run = testing::run_program({"timeout", "60", "dbus-run-session", "--", "/bin/sh", "-c",
                                         script, self, home.string(), test_name});
  std::filesystem::remove_all(home);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
}

TEST(CredentialStore, TheSecretServiceKeepsSecretsAsExactBytes) {
  if (getenv(kInsideSession) == nullptr) {
    rerun_inside_keyring_session("CredentialStore.TheSecretServiceKeepsSecretsAsExactBytes");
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

TEST(CredentialStore, ConcurrentFirstCallersInstallTheStoreOnce) {
  std::atomic<int> installs{0};
  auto memory = std::make_shared<platform::MemoryCredentialStore>();
  lib::CredentialStoreCell cell([&]() -> Result<std::shared_ptr<platform::CredentialStore>> {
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
  lib::CredentialStoreCell cell([&]() -> Result<std::shared_ptr<platform::CredentialStore>> {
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

}  // namespace
}  // namespace tessaline
