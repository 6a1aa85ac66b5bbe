// The store of saved remote connections: entry names, list operations,
// limits, the account check before a write, and exact bytes in a real
// keyring.
#include "src/terminal/session/remote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "platform/credential_store_memory.h"
#include "platform/credential_store_secret.h"
#include "src/terminal/session/session.h"
#include "tests/support/keyring_session.h"

namespace tessaline::terminal::remote {
namespace {
namespace remote_test {

constexpr const char* kApp = "com.varexworks.desktop";
constexpr const char* kOrigin = "https://api.example.test";

std::string uuid_for(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

Profile profile(int n) {
  Profile p;
  p.id = uuid_for(n);
  p.label = "Box " + std::to_string(n);
  p.mode = "ssh";
  p.host = "box" + std::to_string(n) + ".example.test";
  p.user = "ops";
  p.port = 22;
  return p;
}

std::vector<std::string> ids(const std::vector<Profile>& list) {
  std::vector<std::string> out;
  for (const Profile& p : list) out.push_back(p.id);
  return out;
}

class RemoteStore : public ::testing::Test {
 protected:
  StoreEntry entry(std::string_view account = "u1", std::string_view origin = kOrigin) {
    return open_remote_connection_store(&store, kApp, origin, account, "t1", "w1").value();
  }
  Result<std::vector<Profile>> run(std::string_view operation, std::optional<Profile> p = {},
                                   std::optional<std::string> id = {}) {
    return update_remote_connections(entry(), operation, p, id, generation, 7);
  }
  void put_raw(std::string_view text) {
    ASSERT_TRUE(store.write(entry().names, SecretBytes(text.begin(), text.end())));
  }
  std::optional<std::string> raw() {
    auto secret = store.read(entry().names);
    if (!secret || !secret->has_value()) return std::nullopt;
    const SecretBytes& bytes = **secret;
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  platform::MemoryCredentialStore store;
  std::atomic<std::uint64_t> generation{7};
};

TEST_F(RemoteStore, EntryNames) {
  const StoreEntry e = entry();
  EXPECT_EQ(e.names.service, "com.varexworks.desktop.remote-routes.v1");
  EXPECT_EQ(e.names.account, crypto::sha256_hex(R"(["https://api.example.test","u1","t1","w1"])"));
  // A trailing "/" makes another origin text and so another entry.
  EXPECT_NE(entry("u1", "https://api.example.test/").names.account, e.names.account);
  const StoreEntry escaped =
      open_remote_connection_store(&store, kApp, "o\"\\\n\x01é", "u", "t", "w").value();
  EXPECT_EQ(escaped.names.account,
            crypto::sha256_hex("[\"o\\\"\\\\\\n\\u0001é\",\"u\",\"t\",\"w\"]"));
  EXPECT_EQ(open_remote_connection_store(nullptr, kApp, kOrigin, "u", "t", "w").error().message,
            "Connection store unavailable.");
}

TEST_F(RemoteStore, ListSaveRemove) {
  EXPECT_EQ(run("list").value().size(), 0u);
  EXPECT_FALSE(raw()) << "list creates no entry";
  EXPECT_EQ(ids(run("save", profile(1)).value()), ids({profile(1)}));
  ASSERT_TRUE(raw());
  EXPECT_EQ(raw()->front(), '[');
  run("save", profile(2)).value();
  Profile renamed = profile(1);
  renamed.label = "Renamed";
  // Saving an existing id replaces it and moves it to the end.
  const auto after = run("save", renamed).value();
  EXPECT_EQ(ids(after), (std::vector<std::string>{uuid_for(2), uuid_for(1)}));
  EXPECT_EQ(after.back().label, "Renamed");
  // An id that is not stored is no failure; the list is rewritten as it was.
  const std::string before = *raw();
  EXPECT_EQ(run("remove", {}, uuid_for(9)).value().size(), 2u);
  EXPECT_EQ(*raw(), before);
  run("remove", {}, uuid_for(2)).value();
  EXPECT_EQ(run("remove", {}, uuid_for(1)).value().size(), 0u);
  EXPECT_EQ(raw(), "[]");
  EXPECT_EQ(run("save").error().message, "Connection details missing.");
  EXPECT_EQ(run("remove").error().message, "Connection ID missing.");
  // Another account of the same workspace has a list of its own.
  run("save", profile(3)).value();
  EXPECT_EQ(update_remote_connections(entry("u2"), "list", {}, {}, generation, 7).value().size(),
            0u);
}

TEST_F(RemoteStore, FiftyProfilesAndNoMore) {
  for (int n = 1; n <= 50; ++n) ASSERT_TRUE(run("save", profile(n))) << n;
  const std::string full = *raw();
  EXPECT_EQ(run("save", profile(51)).error().message, "Maximum 50 connections per workspace.");
  EXPECT_EQ(*raw(), full);
  // Replacing one of the fifty is still a save.
  EXPECT_EQ(run("save", profile(10)).value().back().id, uuid_for(10));
  // A stored list of 51 locks every operation out.
  std::vector<Profile> list;
  for (int n = 1; n <= 51; ++n) list.push_back(profile(n));
  put_raw(write_remote_profile_list(list).value());
  for (const char* op : {"list", "save", "remove"}) {
    EXPECT_EQ(run(op, profile(1), uuid_for(1)).error().message, "Connection limit reached.") << op;
  }
}

TEST_F(RemoteStore, ReadChecks) {
  // 65,536 bytes are read (white space around tokens is allowed); one more
  // is too many.
  std::string padded = "[" + std::string(65'534, ' ') + "]";
  put_raw(padded);
  EXPECT_EQ(run("list").value().size(), 0u);
  put_raw(padded.insert(1, " "));
  EXPECT_EQ(run("list").error().message, "Connection store exceeds limit.");
  const struct {
    std::string secret;
    std::string sentence;
  } cases[] = {
      {"{}", "Connection store invalid."},
      {"not json", "Connection store invalid."},
      {R"([{"id":"x"}])", "Connection store invalid."},
      {"[" + write_remote_profile_list(std::vector{profile(1)}).value().substr(1, 20) + "]",
       "Connection store invalid."},
  };
  for (const auto& c : cases) {
    put_raw(c.secret);
    EXPECT_EQ(run("list").error().message, c.sentence) << c.secret;
  }
  Profile bad = profile(1);
  bad.id = "not-a-uuid";
  put_raw(write_remote_profile_list(std::vector{bad}).value());
  const std::string stored = *raw();
  EXPECT_EQ(run("save", profile(2)).error().message, "Invalid connection ID.");
  EXPECT_EQ(*raw(), stored) << "nothing is written over a damaged list";
  store.fail_with("keyring locked");
  EXPECT_EQ(run("list").error().message, "Connection store locked or unavailable.");
}

TEST_F(RemoteStore, SaveThatWouldOutgrowTheReaderWritesNothing) {
  // Fields a route does not use are unchecked, so a few profiles can carry
  // more than the reader accepts.
  Profile big = profile(1);
  big.aws_profile = std::string(40'000, 'a');
  ASSERT_TRUE(run("save", big));
  const std::string before = *raw();
  Profile second = profile(2);
  second.region = std::string(40'000, 'r');
  EXPECT_EQ(run("save", second).error().message, "Connection store exceeds limit.");
  EXPECT_EQ(*raw(), before);
  EXPECT_EQ(run("list").value().size(), 1u);
}

TEST_F(RemoteStore, AccountChangeBeforeTheWriteWritesNothing) {
  run("save", profile(1)).value();
  const std::string before = *raw();
  generation = 8;
  EXPECT_EQ(run("save", profile(2)).error().message, "Account changed.");
  EXPECT_EQ(run("remove", {}, uuid_for(1)).error().message, "Account changed.");
  EXPECT_EQ(run("list").error().message, "Account changed.");
  EXPECT_EQ(*raw(), before);
}

TEST_F(RemoteStore, LoadForATerminalStart) {
  run("save", profile(1)).value();
  session::Binding binding{kOrigin, "t1", "w1", "u1", uuid_for(100), uuid_for(101), 7};
  EXPECT_EQ(load_saved_remote_connection(&store, kApp, binding, uuid_for(1)).value(), profile(1));
  Profile lettered = profile(2);
  lettered.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  run("save", lettered).value();
  // Ids are matched as exact text, never case-folded.
  EXPECT_EQ(
      load_saved_remote_connection(&store, kApp, binding, "0F8FAD5B-D9CB-469F-A165-70867728950E")
          .error()
          .message,
      "Saved connection unavailable. Configure it first.");
  binding.owner_id = "u2";
  EXPECT_EQ(load_saved_remote_connection(&store, kApp, binding, uuid_for(1)).error().message,
            "Saved connection unavailable. Configure it first.");
  EXPECT_EQ(load_saved_remote_connection(nullptr, kApp, binding, uuid_for(1)).error().message,
            "Connection store unavailable.");
}

// A broken lock stays broken for the rest of its process, so it is broken
// in a child of its own: the other tests of this program share the lock.
// The child re-executes this program for this one test ("threadsafe"), so
// the threads that earlier tests left behind are not forked half-way. It
// names what each operation answered, and the parent matches both.
TEST_F(RemoteStore, BrokenLockRefusesEveryOperation) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto refusal = [](const auto& result) {
    return result ? std::string("(succeeded)") : result.error().message;
  };
  const auto in_the_child = [&] {
    break_remote_connection_store_lock_for_test();
    std::fprintf(stderr, "list: %s\n", refusal(run("list")).c_str());
    session::Binding binding{kOrigin, "t1", "w1", "u1", uuid_for(100), uuid_for(101), 7};
    std::fprintf(stderr, "load: %s\n",
                 refusal(load_saved_remote_connection(&store, kApp, binding, uuid_for(1))).c_str());
    std::fflush(stderr);
    std::_Exit(0);
  };
  EXPECT_EXIT(in_the_child(), ::testing::ExitedWithCode(0),
              "list: Connection store unavailable\\.\nload: Connection store unavailable\\.\n");
  GTEST_FLAG_SET(death_test_style, style);
  // This process's lock is whole.
  EXPECT_TRUE(run("list"));
}

TEST(RemoteStoreKeyring, SecretIsKeptAsExactBytes) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session("RemoteStoreKeyring.SecretIsKeptAsExactBytes");
    return;
  }
  auto keyring = platform::SecretServiceCredentialStore::open();
  ASSERT_TRUE(keyring) << keyring.error().message;
  const StoreEntry e =
      open_remote_connection_store(keyring->get(), kApp, kOrigin, "u1", "t1", "w1").value();
  std::atomic<std::uint64_t> generation{1};
  EXPECT_EQ(update_remote_connections(e, "list", {}, {}, generation, 1).value().size(), 0u);
  ASSERT_TRUE(update_remote_connections(e, "save", profile(1), {}, generation, 1));
  EXPECT_EQ(read_remote_connections(e).value(), std::vector{profile(1)});
  // A secret cut at its first 0x00 would read as the valid empty list.
  const SecretBytes with_nul{'[', ']', 0x00, 'x', 0x00};
  ASSERT_TRUE((*keyring)->write(e.names, with_nul));
  EXPECT_EQ((*keyring)->read(e.names).value().value(), with_nul);
  EXPECT_EQ(read_remote_connections(e).error().message, "Connection store invalid.");
}

}  // namespace remote_test
}  // namespace
}  // namespace tessaline::terminal::remote
