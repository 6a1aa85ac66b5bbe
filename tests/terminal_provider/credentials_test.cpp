// Provider keys on this device: the identity that names a key's entry, the
// key text rule, the key lock held by another process, the import of a
// private key file into a real throw-away keyring, the read-back that the
// store does not confirm, the dialog flag, the stored personal connection
// check and the reply records.
#include "src/terminal_provider/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/crypto.h"
#include "platform/credential_store_memory.h"
#include "src/terminal/personal/connections.h"
#include "tests/support/keyring_session.h"
#include "tests/support/lock_holder.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::terminal_provider {
namespace {
namespace credentials_test {

namespace fs = std::filesystem;

// Tests provider key handling from the bottom up: which texts count as a key, how an entry's
// identity is derived, how the per-key file lock behaves, and how a change is written, read back
// and undone. Most store tests use a memory store, one wraps it to falsify a read-back, and the
// file import runs against a real keyring in a session of its own. Changes are tied to an account
// generation, and a mismatch refuses them. Results are flattened to text, so a table row can
// expect either a state or an error sentence.
constexpr char kUnavailable[] = "OS credential store locked or unavailable.";
// Has the form of a derived identity, 64 lower-case hexadecimal digits, without the work of
// deriving one.
const std::string kKeyId(64, 'a');

using test_support::TempDir;

// Copies by length and not up to a terminator, so a key with a zero byte inside reaches the rule
// whole.
SecretBytes bytes_of(std::string_view text) {
  return SecretBytes(text.begin(), text.end());
}

// The stream closes at the end of its statement, and only then is the mode set. In this order a
// file can end up read-only for its owner and still have been written.
void write_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// Gives the state's text on success and the error's sentence otherwise, so one comparison covers
// both.
std::string outcome(const Result<KeyState>& state) {
  return state ? std::string(key_state_text(*state)) : state.error().message;
}

TEST(ProviderKey, KeyTextRule) {
  struct Case {
    std::string key;
    bool valid;
  };
  // The length limits are 8 and 8,192 bytes, each tested on both sides. Up to two "=" may end a
  // key, but they cannot make up the whole of it. The key with a zero byte passes its length of 9
  // explicitly; without it the string would end at "abcd" and fail for being too short instead.
  const Case cases[] = {
      {"abcdefgh", true},   {std::string(8'192, 'k'), true},
      {"abcdefg", false},   {std::string(8'193, 'k'), false},
      {"abcdefgh==", true}, {"abcdefgh===", false},
      {"========", false},  {"sk-proj.A_b~c+d/e9", true},
      {"abcd efgh", false}, {"abcd:efgh", false},
      {"abc=defgh", false},  // "=" only at the end
      {"abcdefg\n", false}, {std::string("abcd\0efgh", 9), false},
  };
  for (const Case& c : cases) {
    // Both overloads, for text and for secret bytes, must agree on each key. The failure message
    // is cut to 16 characters because some keys are thousands long.
    EXPECT_EQ(validate_provider_key_text(c.key), c.valid) << c.key.substr(0, 16);
    EXPECT_EQ(validate_provider_key_text(bytes_of(c.key)), c.valid) << c.key.substr(0, 16);
  }
}

TEST(ProviderKey, ConnectionSecretRule) {
  EXPECT_EQ(validate_connection_secret(SecretString("sk-abcdefgh"))->view(), "sk-abcdefgh");
  // One is seven characters long, one contains a space and one is only padding. All get the same
  // general sentence, which does not say that the key was the cause.
  for (const char* refused : {"sk-abcd", "sk abcdefgh", "========"}) {
    auto checked = validate_connection_secret(SecretString(refused));
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error().message,
              "Choose an exact model and an official provider or loopback local endpoint.");
  }
}

TEST(ProviderKey, IdentityNamesOriginAccountScopeProviderKindAndEndpoint) {
  // Each field has its own value, so a derivation that dropped or swapped one would give another
  // hash.
  const ProviderIdentityParts base{
      "https://api.example.com",     "user-1", "tenant-1", "workspace-1", "router-1", "openrouter",
      "https://openrouter.ai/api/v1"};
  const std::string identity = *derive_provider_identity(base);
  ASSERT_EQ(identity.size(), 64u);
  EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The array's own text, hashed as written.
  const std::string text =
      R"([2,"https://api.example.com","user-1","tenant-1","workspace-1","router-1",)"
      R"("openrouter","https://openrouter.ai/api/v1"])";
  // Hashing a literal pins the exact form: a leading 2, the field order and no spaces. Any change
  // to it gives every provider a new identity, and keys stored under the old one would no longer
  // be found.
  EXPECT_EQ(identity, crypto::sha256_hex(text));

  struct Case {
    const char* what;
    ProviderIdentityParts parts;
    bool same;
  };
  // Copies the base and changes one field, so a differing identity can be traced to that field
  // alone.
  auto with = [&](auto change) {
    ProviderIdentityParts parts = base;
    change(parts);
    return parts;
  };
  // Trailing slashes are ignored on the origin, however many there are, but count on the endpoint.
  // An endpoint that gains a slash therefore names a different key.
  const Case cases[] = {
      {"one trailing slash", with([](auto& p) { p.origin = "https://api.example.com/"; }), true},
      {"three trailing slashes", with([](auto& p) { p.origin = "https://api.example.com///"; }),
       true},
      {"workspace", with([](auto& p) { p.workspace_id = "workspace-2"; }), false},
      {"provider", with([](auto& p) { p.provider_id = "router-2"; }), false},
      {"kind", with([](auto& p) { p.kind = "vibeproxy"; }), false},
      {"endpoint", with([](auto& p) { p.endpoint = "https://openrouter.ai/api/v1/"; }), false},
      {"user", with([](auto& p) { p.user_id = "user-2"; }), false},
      {"tenant", with([](auto& p) { p.tenant_id = "tenant-2"; }), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(*derive_provider_identity(c.parts) == identity, c.same) << c.what;

  // Escapes: quotation mark, reverse solidus, short and \u00xx controls.
  const auto escaped =
      derive_provider_identity(with([](auto& p) { p.user_id = "a\"b\\c\n\x01/é"; }));
  EXPECT_EQ(*escaped,
            crypto::sha256_hex(R"([2,"https://api.example.com","a\"b\\c\n\u0001/é","tenant-1",)"
                               R"("workspace-1","router-1","openrouter",)"
                               R"("https://openrouter.ai/api/v1"])"));
  // The byte 0xff can't occur in UTF-8, so the derivation returns an error and no identity.
  EXPECT_EQ(derive_provider_identity(with([](auto& p) { p.kind = "\xff"; })).error().message,
            "Invalid provider identity.");
}

TEST(ProviderKey, LockRefusesWhatIsNotAnEmptyPrivateLockFile) {
  TempDir dir;
  // Lies under "data" so that removing that one directory clears the lock directory between cases.
  const fs::path locks = dir.path() / "data" / "terminal-provider-locks";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string key_id;
  };
  // The first two cases arrange nothing, so the key id's shape is what fails: 63 digits, then 64
  // characters ending in "g". The others pass a good id and put something unsuitable on disk.
  const Case cases[] = {
      {"short key id", [] {}, std::string(63, 'a')},
      {"not hexadecimal", [] {}, std::string(63, 'a') + "g"},
      {"lock file not empty",
       [&] {
         fs::create_directories(locks);
         write_file(locks / (kKeyId + ".lock"), "x",
                    fs::perms::owner_read | fs::perms::owner_write);
       },
       kKeyId},
      {"lock path a directory", [&] { fs::create_directories(locks / (kKeyId + ".lock")); },
       kKeyId},
      {"lock path a link",
       [&] {
         fs::create_directories(locks);
         // The link's target is itself an empty file with mode 0600, so the link is the only thing
         // left to refuse.
         write_file(dir.path() / "target", "", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(dir.path() / "target", locks / (kKeyId + ".lock"));
       },
       kKeyId},
      {"lock directory a link",
       [&] {
         fs::create_directories(dir.path() / "elsewhere");
         fs::create_directories(locks.parent_path());
         fs::create_directory_symlink(dir.path() / "elsewhere", locks);
       },
       kKeyId},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // Each case starts from a clean tree. Removing "data" deletes a link inside it but not what
    // the link points to, so "elsewhere" and "target" are removed separately. The error code form
    // keeps a failure here from throwing.
    fs::remove_all(dir.path() / "data", ignored);
    fs::remove_all(dir.path() / "elsewhere", ignored);
    fs::remove(dir.path() / "target", ignored);
    c.arrange();
    auto lock = acquire_provider_key_lock(locks, c.key_id);
    ASSERT_FALSE(lock) << c.what;
    // All cases give the same sentence, so the label is what tells them apart when one fails.
    EXPECT_EQ(lock.error().message, kUnavailable) << c.what;
  }
}

TEST(ProviderKey, LockIsCreatedPrivateAndEmptyAndAcceptsEitherCase) {
  TempDir dir;
  // Neither "a" nor the directory below it exists yet, so taking the lock has to create both.
  const fs::path locks = dir.path() / "a" / "terminal-provider-locks";
  // The lock file's name keeps the case it was given, as the path checked below shows.
  const std::string upper(64, 'F');
  {
    auto lock = acquire_provider_key_lock(locks, upper);
    ASSERT_TRUE(lock) << lock.error().message;
    struct stat info {};
    // Uses lstat, so a link would be reported as a link and fail the regular file check, where
    // stat would follow it.
    ASSERT_EQ(::lstat((locks / (upper + ".lock")).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file type bits and leaves the permissions: 0600 for the file here, and
    // 0700 for its directory below.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    ASSERT_EQ(::lstat(locks.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // Closed with the lock: the file stays and is taken again at once.
  EXPECT_TRUE(acquire_provider_key_lock(locks, upper));
}

TEST(ProviderKey, AnotherProcessHoldingTheLockFailsAfterThreeSeconds) {
  TempDir dir;
  const fs::path locks = dir.path() / "terminal-provider-locks";
  // The lock is a temporary that is released at the end of this statement, which leaves the file
  // free for the holder on the next line.
  ASSERT_TRUE(acquire_provider_key_lock(locks, kKeyId));  // creates the empty file
  test_support::LockHolder holder(locks / (kKeyId + ".lock"));
  ASSERT_TRUE(holder.held());
  // A steady clock is used so that an adjustment of the system time can't shorten or stretch the
  // measured wait.
  const auto start = std::chrono::steady_clock::now();
  auto lock = acquire_provider_key_lock(locks, kKeyId);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message,
            "Another app instance is using this provider key. Retry when it finishes.");
  // Only a lower bound is checked, since a busy machine may take longer than three seconds.
  EXPECT_GE(waited, std::chrono::seconds(3));
}

// A steady clock that stands still, so the wait never runs out, and lets
// the other process go on its third reading.
class ReleasingClock final : public Clock {
 public:
  explicit ReleasingClock(test_support::LockHolder& holder) : holder_(holder) {}
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point{};
  }
  // Counts its readings and always answers the same instant. The first two leave the lock held;
  // the third releases it, so a later attempt succeeds although no time has passed by this clock.
  std::chrono::steady_clock::time_point steady_now() const override {
    if (++readings_ == 3) holder_.release();
    return std::chrono::steady_clock::time_point{};
  }
  int readings() const { return readings_; }

 private:
  test_support::LockHolder& holder_;
  // Mutable because the clock's reading methods are const while the count has to advance.
  mutable int readings_ = 0;
};

TEST(ProviderKey, TheLockIsTakenOnceTheOtherProcessLetsGo) {
  TempDir dir;
  const fs::path locks = dir.path() / "terminal-provider-locks";
  ASSERT_TRUE(acquire_provider_key_lock(locks, kKeyId));
  test_support::LockHolder holder(locks / (kKeyId + ".lock"));
  ASSERT_TRUE(holder.held());
  const ReleasingClock clock(holder);
  auto lock = acquire_provider_key_lock(locks, kKeyId, {.clock = &clock});
  ASSERT_TRUE(lock) << lock.error().message;
  // Three readings show that the call really waited; had the lock been free from the start, the
  // test would prove nothing about waiting.
  EXPECT_GE(clock.readings(), 3);
}

// A store whose read-back after a write answers other bytes than written,
// as a store that silently changed the secret would.
class AlteringStore final : public platform::CredentialStore {
 public:
  // Flips the lowest bit of the last byte in the answer, once, and only if the entry holds a
  // secret. The inner store keeps the true bytes, so later reads show what was really written.
  Result<std::optional<SecretBytes>> read(const platform::CredentialEntry& entry) override {
    auto stored = inner_.read(entry);
    if (stored && *stored && alter_next_read_) {
      alter_next_read_ = false;
      (*stored)->back() ^= 1;
    }
    return stored;
  }
  // Arms the alteration for the next read and clears the request, so the write that restores the
  // old key is read back unaltered. Refused writes are counted too, while removals are not.
  Result<void> write(const platform::CredentialEntry& entry, const SecretBytes& secret) override {
    ++writes_;
    alter_next_read_ = alter_;
    alter_ = false;
    if (fail_writes_after_ >= 0 && writes_ > fail_writes_after_) return fail("store refused");
    return inner_.write(entry, secret);
  }
  Result<bool> remove(const platform::CredentialEntry& entry) override {
    return inner_.remove(entry);
  }

  // Set by a test just before a change; it applies to the next write only.
  bool alter_ = false;
  int fail_writes_after_ = -1;  // writes after this many fail; -1 never

 private:
  platform::MemoryCredentialStore inner_;
  bool alter_next_read_ = false;
  int writes_ = 0;
};

TEST(ProviderKey, AReadBackThatDiffersRestoresThePreviousKey) {
  std::atomic<std::uint64_t> generation{4};
  // The expected generation equals the current one, so the account check passes throughout and
  // only the store's behaviour decides.
  const AccountWatch account{&generation, 4};
  auto store = std::make_shared<AlteringStore>();
  const platform::CredentialStoreEntry entry(store, {"svc", kKeyId});
  ASSERT_EQ(outcome(apply_provider_key_change(entry, bytes_of("old-key-123"), account)),
            "available");

  store->alter_ = true;
  EXPECT_EQ(outcome(apply_provider_key_change(entry, bytes_of("new-key-456"), account)),
            "OS credential store did not confirm the change.");
  // The first star unwraps the result and the second the optional. The old key is back, and the
  // altered read was used up by the check that failed.
  EXPECT_EQ(**entry.read(), bytes_of("old-key-123"));

  // Without a previous key the restoration removes the entry.
  const platform::CredentialStoreEntry fresh(store, {"svc", std::string(64, 'b')});
  // The previous change already used up the request, so it is set again for this one.
  store->alter_ = true;
  EXPECT_EQ(outcome(apply_provider_key_change(fresh, bytes_of("new-key-456"), account)),
            "OS credential store did not confirm the change.");
  EXPECT_FALSE(fresh.read()->has_value());

  // A restoration the store refuses too says so: the fifth write (the new
  // key) is read back altered, the sixth (the old key again) is refused.
  store->alter_ = true;
  // Two writes set and replaced the key, a third restored it, and the fresh entry took a fourth,
  // its undoing being a removal. The change below makes the fifth, and its restoration is the
  // first to exceed the limit.
  store->fail_writes_after_ = 5;
  EXPECT_EQ(outcome(apply_provider_key_change(entry, bytes_of("new-key-789"), account)),
            "Credential change could not be verified or restored. Check the OS credential store "
            "before retrying.");
}

TEST(ProviderKey, ChangesCheckTheKeyAndTheAccount) {
  std::atomic<std::uint64_t> generation{4};
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  const platform::CredentialStoreEntry entry(store, {"svc", kKeyId});
  // Stores a key that each refused change below has to leave in place.
  ASSERT_EQ(outcome(apply_provider_key_change(entry, bytes_of("kept-key-1"), {&generation, 4})),
            "available");

  struct Case {
    const char* what;
    std::optional<SecretBytes> key;
    std::uint64_t expected_generation;
    const char* outcome;
  };
  // The first two fail on the key with the right generation, and the last two on the account with
  // 3 against 4. Removal is bound to the account just as import is.
  const Case cases[] = {
      {"environment file", bytes_of("API_KEY=abcdefgh\n"), 4,
       "Choose a private key-only file owned by you (permissions 600), up to 8 KiB. Environment "
       "files are not accepted."},
      {"seven bytes", bytes_of("abcdefg"), 4,
       "Choose a private key-only file owned by you (permissions 600), up to 8 KiB. Environment "
       "files are not accepted."},
      {"import after the account changed", bytes_of("other-key-1"), 3,
       "Provider account session changed."},
      {"removal after the account changed", std::nullopt, 3, "Provider account session changed."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        outcome(apply_provider_key_change(entry, c.key, {&generation, c.expected_generation})),
        c.outcome)
        << c.what;
    // Checked after each case, so a change that overwrote the key before noticing the fault would
    // be caught.
    EXPECT_EQ(**entry.read(), bytes_of("kept-key-1")) << c.what;
  }

  EXPECT_EQ(outcome(apply_provider_key_change(entry, std::nullopt, {&generation, 4})), "missing");
  // The second removal finds nothing and still answers "missing", so repeating a removal is not an
  // error.
  EXPECT_EQ(outcome(apply_provider_key_change(entry, std::nullopt, {&generation, 4})), "missing");
  EXPECT_EQ(outcome(provider_key_state(entry)), "missing");

  // A confirmation after the account moved fails even when the bytes match.
  std::atomic<std::uint64_t> moved{5};
  EXPECT_EQ(
      outcome(confirm_provider_key_change(bytes_of("abcdefgh"), {&moved, 4}, bytes_of("abcdefgh"))),
      "Provider account session changed.");
  // The account matches here, but one side holds a key and the other none, which counts as a
  // difference just as unequal bytes would.
  EXPECT_EQ(outcome(confirm_provider_key_change(std::nullopt, {&moved, 5}, bytes_of("abcdefgh"))),
            "OS credential store did not confirm the change.");
  // With no key on either side a removal is confirmed, and the state reported is "missing".
  EXPECT_EQ(outcome(confirm_provider_key_change(std::nullopt, {&moved, 5}, std::nullopt)),
            "missing");
}

TEST(ProviderKey, StoredKeyThatBreaksTheRuleIsReportedInvalid) {
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  const platform::CredentialStoreEntry entry(store, {"svc", kKeyId});
  // Writes straight to the entry, because the normal change would refuse a seven-byte key before
  // storing it.
  ASSERT_TRUE(entry.write(bytes_of("abcdefg")));
  EXPECT_EQ(outcome(provider_key_state(entry)),
            "Stored provider key is invalid. Remove it and import a key-only file.");
  // The store's own word, "locked", does not appear in the answer; the caller gets the fixed
  // sentence.
  store->fail_with("locked");
  EXPECT_EQ(outcome(provider_key_state(entry)), kUnavailable);
}

TEST(ProviderKey, PrivateKeyFilesImportIntoTheKeyring) {
  // Outside a keyring session the test starts itself again inside one and returns. The name passed
  // on must match this test's own name, so renaming the test means changing both.
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session("ProviderKey.PrivateKeyFilesImportIntoTheKeyring");
    return;
  }
  TempDir dir;
  platform::CredentialStoreCell cell(platform::install_default_credential_store);
  const auto entry =
      cell.create_credential_entry("com.varexworks.desktop.terminal-provider.v2", kKeyId);
  ASSERT_TRUE(entry) << entry.error().message;
  std::atomic<std::uint64_t> generation{1};
  const AccountWatch account{&generation, 1};

  // An entry that was never written is missing; removing it is no fault.
  EXPECT_EQ(outcome(provider_key_state(*entry)), "missing");
  EXPECT_EQ(outcome(apply_provider_key_change(*entry, std::nullopt, account)), "missing");

  const fs::perms owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  struct Imported {
    const char* name;
    fs::perms mode;
    std::string key;
  };
  // A file only its owner can read is accepted as well as one with mode 0600. The second key is
  // exactly 8,192 bytes, the largest size allowed.
  const Imported imported[] = {
      {"key-600", owner_rw, "sk-or-v1-0123456789abcdef"},
      {"key-400", fs::perms::owner_read, std::string(8'192, 'Q')},
  };
  for (const Imported& file : imported) {
    write_file(dir.path() / file.name, file.key, file.mode);
    auto key = read_provider_key_file(dir.path() / file.name);
    ASSERT_TRUE(key) << file.name << ": " << key.error().message;
    // The second import replaces the first in the same entry, so the last key in the table is the
    // one that remains.
    EXPECT_EQ(outcome(apply_provider_key_change(*entry, std::move(*key), account)), "available")
        << file.name;
    EXPECT_EQ(outcome(provider_key_state(*entry)), "available") << file.name;
    // Compares the bytes that came back from the keyring, since the state alone would not show a
    // shortened or altered key.
    EXPECT_EQ(**read_credential_secret(*entry), bytes_of(file.key)) << file.name;
  }

  const std::string kept = std::string(8'192, 'Q');
  // Each file here differs from an acceptable one in a single way. This one holds a valid key, but
  // its group may read it.
  write_file(dir.path() / "shared-640", "sk-shared-0123", owner_rw | fs::perms::group_read);
  write_file(dir.path() / "large", std::string(8'193, 'L'), owner_rw);
  // A good key file in itself, so "link" can be refused only for being a link.
  write_file(dir.path() / "target", "sk-linked-0123", owner_rw);
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  // An ordinary open of a FIFO for reading waits for a writer, and none ever comes. A reader that
  // did not guard against this would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  for (const char* name : {"shared-640", "large", "link", "fifo", "absent"}) {
    auto key = read_provider_key_file(dir.path() / name);
    ASSERT_FALSE(key) << name;
    EXPECT_EQ(key.error().message,
              "Choose a private key-only file owned by you (permissions 600), up to 8 KiB. "
              "Environment files are not accepted.")
        << name;
    // Reading a refused file must not touch the store, so the key imported last is still there in
    // full.
    EXPECT_EQ(**read_credential_secret(*entry), bytes_of(kept)) << name;
  }

  EXPECT_EQ(outcome(apply_provider_key_change(*entry, std::nullopt, account)), "missing");
  EXPECT_FALSE(read_credential_secret(*entry)->has_value());
}

TEST(ProviderKey, OneCredentialDialogAtATime) {
  CredentialDialogFlag flag;
  {
    auto first = claim_credential_dialog(flag);
    ASSERT_TRUE(first);
    // The refused claim must not disturb the first one, which still holds the flag.
    auto second = claim_credential_dialog(flag);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Finish the current credential dialog first.");
    // A moved claim still holds the flag.
    CredentialDialogClaim moved = std::move(*first);
    EXPECT_FALSE(claim_credential_dialog(flag));
  }
  // The claim that was moved from and the one that took over have both ended by now. The flag is
  // free again, so the next dialog can be claimed.
  EXPECT_TRUE(claim_credential_dialog(flag));
}

TEST(ProviderKey, StoredPersonalConnection) {
  const personal_ai::Configuration openai{personal_ai::Provider::openai, "gpt-4o", std::nullopt};
  const personal_ai::Configuration ollama{personal_ai::Provider::ollama, "llama3", std::nullopt};
  // The secret is stored as a list of byte values and not as text.
  const std::string stored_openai =
      R"({"configuration":{"provider":"openai","model":"gpt-4o","local_endpoint":null},)"
      R"("secret":[115,107,45,97,98,99,100,101,102]})";  // "sk-abcdef"
  constexpr char kLocked[] = "OS credential store is locked or unavailable.";
  constexpr char kEndpoint[] =
      "Choose an exact model and an official provider or loopback local endpoint.";
  // Adds spaces at the end, which JSON allows after a value, so only the size of the record
  // changes. The wanted size must not be below the current one, as the unsigned difference would
  // wrap.
  auto padded = [](std::string text, std::size_t size) {
    text.insert(text.size(), size - text.size(), ' ');
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    personal_ai::Configuration expected;
    const char* outcome;  // "ok" or the sentence
  };
  // The limit is 131,072 bytes. The stored connection must match the expected provider and
  // endpoint, but the model may differ. An expected Ollama configuration without an endpoint
  // matches port 11434 and not 11500. An empty secret is accepted, while the bytes 97, 32, 98
  // spell "a b" and break the key rule.
  const Case cases[] = {
      {"openai with a key", stored_openai, openai, "ok"},
      {"another model of the same connection",
       stored_openai,
       {personal_ai::Provider::openai, "gpt-5", std::nullopt},
       "ok"},
      {"131,072 bytes", padded(stored_openai, 131'072), openai, "ok"},
      {"131,073 bytes", padded(stored_openai, 131'073), openai, kLocked},
      {"another provider",
       stored_openai,
       {personal_ai::Provider::xai, "gpt-4o", std::nullopt},
       kLocked},
      {"no key",
       R"({"configuration":{"provider":"ollama","model":"llama3","local_endpoint":)"
       R"("http://127.0.0.1:11434/v1"},"secret":[]})",
       ollama, "ok"},
      {"another port",
       R"({"configuration":{"provider":"ollama","model":"llama3","local_endpoint":)"
       R"("http://127.0.0.1:11500/v1"},"secret":[]})",
       ollama, kLocked},
      {"key breaks the rule",
       R"({"configuration":{"provider":"openai","model":"gpt-4o"},"secret":[97,32,98]})", openai,
       kLocked},
      {"not a record", "{", openai, kLocked},
      {"trailing text", stored_openai + "x", openai, kLocked},
      {"endpoint on a hosted provider",
       R"({"configuration":{"provider":"openai","model":"gpt-4o","local_endpoint":)"
       R"("http://127.0.0.1:1/v1"},"secret":[]})",
       openai, kEndpoint},
  };
  for (const Case& c : cases) {
    const SecretBytes bytes = bytes_of(c.text);
    auto stored = personal_ai::load_stored_personal_connection(bytes, c.expected);
    // Success is reduced to "ok", since the table only tells acceptance from the two refusal
    // sentences; the content is checked once below.
    EXPECT_EQ(stored ? std::string("ok") : stored.error().message, c.outcome) << c.what;
  }
  auto stored = personal_ai::load_stored_personal_connection(bytes_of(stored_openai), openai);
  ASSERT_TRUE(stored);
  // The byte list comes back as the original key, and the null endpoint as one that is not set.
  EXPECT_EQ(stored->secret, bytes_of("sk-abcdef"));
  EXPECT_EQ(stored->configuration, openai);
}

TEST(ProviderKey, ReplyRecords) {
  // The fields are filled by position, so reordering the record's members would put values under
  // other names. The exact text also fixes the order in which they are written.
  EXPECT_EQ(write_provider_status_reply({"not_required", 7, false}),
            R"({"credential_state":"not_required","registry_generation":7,)"
            R"("request_authorized":false})");
  EXPECT_EQ(write_provider_credential_reply({"cancelled", "unchanged", 9, false}),
            R"({"action":"cancelled","credential_state":"unchanged","registry_generation":9,)"
            R"("request_authorized":false})");
  // Names are matched exactly: "insert" is not in the known set, and "Tools" fails on its capital
  // letter. The three that remain keep their order.
  const std::string reported[] = {"completion", "insert", "tools", "Tools", "vision"};
  EXPECT_EQ(
      write_provider_inspection_reply({3, reported_capabilities(reported), true, false, false}),
      R"({"registry_generation":3,"reported_capabilities":["completion","tools","vision"],)"
      R"("remote_model_reported":true,"upstream_verified":false,)"
      R"("request_authorized":false})");
}

}  // namespace credentials_test
}  // namespace
}  // namespace tessaline::terminal_provider
