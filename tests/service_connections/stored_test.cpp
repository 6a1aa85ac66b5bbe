// A stored service connection: its JSON text in both directions, the
// renewal parameters inside it, the entry's account name, the opening of
// credential-store entries (with the secret wrappers over a real throw-away
// keyring) and the two private import files.
#include "src/service_connections/stored.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/crypto.h"
#include "src/terminal_provider/credentials.h"
#include "tests/support/keyring_session.h"

namespace tessaline::service_connections {
namespace {
namespace stored_test {

namespace fs = std::filesystem;

// Reads the text and writes it back, so a case can compare the normal form with its input. The
// "err " prefix keeps a read error apart from written JSON, and "unwritable" marks a failure on
// the way out.
std::string outcome(std::string_view text) {
  auto saved = read_saved_connection(text);
  if (!saved) return "err " + saved.error().message;
  auto written = serialize_saved_connection(*saved);
  return written ? std::string(written->view()) : "unwritable";
}

TEST(StoredServiceConnection, ReadAndWrittenBack) {
  // Its length matters as well as its content: the expected error columns count the characters of
  // the whole text, so editing this string shifts them.
  const std::string config =
      R"({"source":"github","endpoint":"https://api.github.com","permissions":["read"]})";
  const std::string plain = R"({"configuration":)" + config + R"(,"token":"t-1","refresh":null})";
  const std::string renewed =
      R"({"configuration":{"source":"google_drive","endpoint":"https://www.googleapis.com/drive/v3",)"
      R"("permissions":["read","update"]},"token":"ya29","refresh":{"client_id":"c",)"
      R"("client_secret":"s","refresh_token":"r"}})";
  struct Case {
    const char* what;
    std::string text;
    std::string outcome;
  };
  // Different spellings must come back as one text: a missing refresh, reordered members and the
  // array form all turn into the plain record. Error columns point at where the fault was noticed.
  // Without a token, 17 characters of opening, 78 of configuration and 16 of refresh put the
  // closing brace at column 111. A repeated token is noticed at the end of its second name, 95 +
  // 20 = column 115.
  const Case cases[] = {
      {"refresh null", plain, plain},
      {"refresh missing", R"({"configuration":)" + config + R"(,"token":"t-1"})", plain},
      {"members in another order",
       R"({"token":"t-1","refresh":null,"configuration":)" + config + "}", plain},
      {"with refresh", renewed, renewed},
      {"refresh with an extra member, any value",
       R"({"configuration":{"source":"google_drive","endpoint":"https://www.googleapis.com/drive/v3",)"
       R"("permissions":["read","update"]},"token":"ya29","refresh":{"scope":{"x":[1,{"y":null}]},)"
       R"("client_id":"c","client_secret":"s","expires_in":3599,"refresh_token":"r"}})",
       renewed},
      {"array forms", R"([["github","https://api.github.com",["read"]],"t-1",null])", plain},
      {"refresh as an array",
       R"([["google_drive","https://www.googleapis.com/drive/v3",["read","update"]],"ya29",["c","s","r"]])",
       renewed},
      {"without token", R"({"configuration":)" + config + R"(,"refresh":null})",
       "err missing field `token` at line 1 column 111"},
      {"extra member", R"({"configuration":)" + config + R"(,"token":"t","x":1})",
       "err unknown field `x`, expected one of `configuration`, `token`, `refresh` at line 1 "
       "column 111"},
      {"extra member in configuration",
       R"({"configuration":{"source":"github","endpoint":"","permissions":[],"x":1},"token":"t"})",
       "err unknown field `x`, expected one of `source`, `endpoint`, `permissions` at line 1 "
       "column 70"},
      {"member twice", R"({"configuration":)" + config + R"(,"token":"t","token":"u"})",
       "err duplicate field `token` at line 1 column 115"},
      {"short array", R"([["github","https://api.github.com",["read"]],"t-1"])",
       "err invalid length 2, expected struct Saved with 3 elements at line 1 column 52"},
      {"short refresh array", R"([["github","https://api.github.com",["read"]],"t-1",["c","s"]])",
       "err invalid length 2, expected struct Refresh with 3 elements at line 1 column 61"},
      {"not a record", "7",
       "err invalid type: integer `7`, expected struct Saved at line 1 column 1"},
      {"unknown source",
       R"({"configuration":{"source":"gitlab","endpoint":"","permissions":[]},"token":"t"})",
       "err unknown variant `gitlab`, expected one of `github`, `google_drive`, `grok`, `grafana`, "
       "`clickup`, `mcp` at line 1 column 35"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.what;
}

// The renewal parameters tolerate extra members, even nested ones, whereas the enclosing record
// and its configuration refuse them by name.
TEST(StoredServiceConnection, RefreshSkipsUnknownMembers) {
  auto refresh = read_refresh(
      R"({"token_type":"Bearer","client_id":"c","client_secret":"s","refresh_token":"r","x":[{}]})");
  // Stops here on failure, because the lines below dereference the result.
  ASSERT_TRUE(refresh) << refresh.error().message;
  EXPECT_EQ(refresh->client_id, "c");
  EXPECT_EQ(refresh->client_secret.view(), "s");
  EXPECT_EQ(refresh->refresh_token.view(), "r");
  // A missing refresh_token is an error, and so is a repeated client_id, even when both copies
  // hold the same value.
  EXPECT_FALSE(read_refresh(R"({"client_id":"c","client_secret":"s"})"));
  EXPECT_FALSE(read_refresh(R"({"client_id":"c","client_id":"c","client_secret":"s",)"
                            R"("refresh_token":"r"})"));
}

// The name is a hash of endpoint, user and source, so a change in any of the three leads to
// another entry. Changing how it is computed would leave connections already saved under the old
// name out of reach.
TEST(StoredServiceConnection, AccountName) {
  const std::string github =
      service_connection_account("https://api.example.com", "user-1", Source::github);
  // The hashed text is a compact JSON array that starts with the number 1. The expected value is
  // built from the literal text, so a change in spacing or element order shows up.
  EXPECT_EQ(github, crypto::sha256_hex(R"([1,"https://api.example.com","user-1","github"])"));
  EXPECT_EQ(github.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(service_connection_account("https://api.example.com", "user-1", Source::clickup),
            github);
  // The endpoint is not normalised: one trailing slash already gives a different account.
  EXPECT_NE(service_connection_account("https://api.example.com/", "user-1", Source::github),
            github);
  EXPECT_NE(service_connection_account("https://api.example.com", "user-2", Source::github),
            github);
  EXPECT_EQ(service_connection_account("o\"\\\x01\x7f/é", "a\n", Source::mcp),
            crypto::sha256_hex("[1,\"o\\\"\\\\\\u0001\x7f/é\",\"a\\n\",\"mcp\"]"));
}

TEST(StoredServiceConnection, PrivateImportFiles) {
  char path[] = "/tmp/tessaline-service-files-XXXXXX";
  ASSERT_NE(::mkdtemp(path), nullptr);
  const fs::path dir(path);
  // The temporary stream closes at the end of its statement, so the bytes are written before the
  // mode is set. The mode has to come second, since the umask affects the one a new file gets and
  // a read-only file could not be opened for writing.
  const auto write = [&](const char* name, std::string_view bytes, fs::perms mode) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    fs::permissions(dir / name, mode);
  };
  const fs::perms owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  write("client.json", R"({"installed":{"client_id":"c"}})", owner_rw);
  // Mode 0400 is stricter than the 600 named in the sentence and is accepted too.
  write("token", "ghp_abc\n", fs::perms::owner_read);
  write("other-read", "ghp_abc", owner_rw | fs::perms::others_read);
  write("group-write", "ghp_abc", owner_rw | fs::perms::group_write);

  EXPECT_EQ(*read_oauth_client_file(dir / "client.json"),
            SecretBytes(std::string_view(R"({"installed":{"client_id":"c"}})").begin(),
                        std::string_view(R"({"installed":{"client_id":"c"}})").end()));
  // Seven characters plus the line feed make 8 bytes, so the reader returns the file as it is and
  // leaves trimming to its caller.
  EXPECT_EQ(read_token_file(dir / "token")->size(), 8u);
  // A missing file gives the same sentence as one that is too open, so the message does not tell
  // the two apart. The two readers share these conditions and differ only in wording.
  for (const char* name : {"other-read", "group-write", "missing"}) {
    EXPECT_EQ(read_token_file(dir / name).error().message,
              "Choose a private token file owned by you (permissions 600), up to 8 KiB.")
        << name;
    EXPECT_EQ(read_oauth_client_file(dir / name).error().message,
              "Choose a private desktop OAuth client file owned by you (permissions 600), up to 8 "
              "KiB.")
        << name;
  }
  fs::remove_all(dir);
}

// The opener fails with "no session bus", but the caller sees only the general sentence, so the
// underlying reason does not reach the user.
TEST(CredentialEntry, OpeningReportsTheStoreInOneSentence) {
  platform::CredentialStoreCell broken(
      [] { return Result<std::shared_ptr<platform::CredentialStore>>(fail("no session bus")); });
  auto entry = platform::open_credential_entry(broken, "svc", "acct");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message, "OS credential store locked or unavailable.");
}

TEST(CredentialEntry, SecretsInTheKeyring) {
  // Outside a keyring session the test starts itself again inside one and returns, so the real
  // keyring of whoever runs it is left alone. The string passed on has to match this test's suite
  // and name, or the rerun would not select it.
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session("CredentialEntry.SecretsInTheKeyring");
    return;
  }
  platform::CredentialStoreCell cell(platform::install_default_credential_store);
  const std::string account = service_connection_account("https://a.example", "u", Source::github);
  auto entry = platform::open_credential_entry(
      cell, "com.varexworks.desktop.service-connections.v1", account);
  ASSERT_TRUE(entry) << entry.error().message;
  // The entry carries the hashed account unchanged, which is what keeps users and sources apart in
  // the store.
  EXPECT_EQ(entry->names().account, account);

  using terminal_provider::delete_credential_secret;
  using terminal_provider::read_credential_secret;
  using terminal_provider::write_credential_secret;
  // Opening touched nothing; a missing entry reads as none and deletes.
  EXPECT_FALSE(read_credential_secret(*entry)->has_value());
  // Deleting an entry that does not exist counts as success, so a caller need not check for it
  // first.
  EXPECT_TRUE(delete_credential_secret(*entry));

  Saved saved{{Source::github, "https://api.github.com", {records::Permission::read}},
              SecretString("ghp_secret"),
              std::nullopt};
  const SecretString text = *serialize_saved_connection(saved);
  // The store works with bytes, so the serialised text is copied into a buffer of the secret type
  // and not into a plain string.
  const SecretBytes bytes(text.view().begin(), text.view().end());
  ASSERT_TRUE(write_credential_secret(*entry, bytes));
  const auto read = read_credential_secret(*entry);
  // Two separate questions: whether the read worked at all, and whether a secret was there. A
  // missing entry is a successful read that holds nothing.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, bytes);
  // Parses the bytes that came back rather than the text written, so the trip through the keyring
  // is covered from end to end.
  const auto again = read_saved_connection(
      std::string_view(reinterpret_cast<const char*>((*read)->data()), (*read)->size()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token.view(), "ghp_secret");

  // Another account's entry is another secret.
  auto other = platform::open_credential_entry(
      cell, "com.varexworks.desktop.service-connections.v1",
      service_connection_account("https://a.example", "v", Source::github));
  ASSERT_TRUE(other);
  // Service and endpoint are the same and only the user differs, "v" instead of "u", yet the
  // stored secret must not be visible here.
  EXPECT_FALSE(read_credential_secret(*other)->has_value());

  ASSERT_TRUE(delete_credential_secret(*entry));
  // Reads again because a successful delete alone would not prove it: the earlier delete succeeded
  // with nothing there.
  EXPECT_FALSE(read_credential_secret(*entry)->has_value());
}

}  // namespace stored_test
}  // namespace
}  // namespace tessaline::service_connections
