/*
 * Runs policy synchronisation against a test peer and checks the receipt, or the exact error text,
 * that comes back. The usual path is to sign in, enrol a device, set what the peer serves and then
 * ask for a receipt; the outcome depends on that order. Repeated synchronisations in one test
 * share the fixture's data directory, credential store and state lock, so a later call meets the
 * state an earlier one left. The remaining tests need no signed-in session: they check how policy
 * roots are configured and parsed, and how cache keys are derived.
 */
#include "src/terminal_distribution/policy_sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/terminal_identity/enrollment.h"
#include "tests/support/policy_service.h"
#include "tests/support/process.h"
#include "tests/terminal_identity/identity_fixture.h"

namespace tessaline::terminal_distribution {
namespace {
namespace policy_sync_test {

using terminal_identity::kScope;

// Gives each test a temporary data directory of its own on top of the identity fixture. Revisions
// stored by one test are therefore not found on disk by the next.
struct PolicySyncTest : terminal_identity::IdentityTest {
  std::filesystem::path data;
  PolicyStateLock state_lock;

  void SetUp() override {
    IdentityTest::SetUp();
    // mkdtemp writes the final name over the trailing X characters, so this must be a writable
    // array and not a pointer to a literal.
    char path[] = "/tmp/tessaline-sync-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    data = path;
  }
  void TearDown() override { std::filesystem::remove_all(data); }

  // The defaults are the roots this tree was configured with and the real clock; a test replaces
  // just the part it wants to break. The directory callback captures this fixture, so the returned
  // services must not be used after it is gone.
  PolicySyncServices sync_services(std::string roots = std::string(policy_roots_setting()),
                                   const Clock& clock = system_clock()) {
    return PolicySyncServices{
        .identity = services(),
        .state =
            PolicyStateServices{
                .credentials = cell, .lock = state_lock, .clock = clock, .before_step = {}},
        .roots_setting = std::move(roots),
        .data_directory = [this](std::string_view identifier) -> Result<std::filesystem::path> {
          // Puts each identifier in a subdirectory of the temporary directory. policy_dir()
          // rebuilds the same path by hand, so the two must change together.
          return data / identifier;
        }};
  }
  terminal_identity::Device enrol() {
    // The value is taken without looking at the error, so sign in before calling this.
    return terminal_identity::enroll_device(services(), desktop_api::kApiBase, kScope).value();
  }
  // Folds success and failure into one string: a receipt comes back as its serialised JSON, a
  // failure as its bare message. Tests that expect success parse the result, and a message is not
  // valid JSON.
  std::string sync(std::string roots = std::string(policy_roots_setting())) {
    auto receipt =
        policy_sync_receipt(sync_services(std::move(roots)), desktop_api::kApiBase, kScope);
    return receipt ? serialize_policy_receipt(*receipt) : receipt.error().message;
  }
  // Like sync(), but keeps just the receipt's code. A revoked policy is still a receipt and yields
  // "policy_revoked", while a rollback is an error and would yield a full sentence.
  std::string code() {
    auto receipt = policy_sync_receipt(sync_services(), desktop_api::kApiBase, kScope);
    return receipt ? receipt->code : receipt.error().message;
  }
  // Changes what the peer will answer from now on. Nothing reaches the device until the next
  // synchronisation.
  void serve(std::uint64_t revision, std::string status = "current") {
    peer.set_policy_distribution(
        {.trust_version = 1, .revision = revision, .policy_status = std::move(status)});
  }
  std::filesystem::path policy_dir() const {
    return data / terminal_identity::kIdentifier / "policy-v1";
  }
};

TEST_F(PolicySyncTest, SynchronisesNewerRevisionsAndRefusesARollback) {
  sign_in();
  const auto device = enrol();
  serve(1);
  const Json first = Json::parse(sync());
  EXPECT_EQ(first["code"], "policy_current") << first.dump();
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["trust_version"], 1);
  EXPECT_EQ(first["bundle_digest"].get<std::string>().size(), 64u);
  EXPECT_EQ(first["usable_policy"], true);
  EXPECT_EQ(first["dispatch_authorized"], false);
  // Member order is compared separately because the lookups above would pass in any order. The
  // expected order is not alphabetical, so Json has to keep members as they were written.
  std::vector<std::string> order;
  for (const auto& [name, value] : first.items()) order.push_back(name);
  EXPECT_EQ(order,
            (std::vector<std::string>{"code", "revision", "trust_version", "bundle_digest",
                                      "expires_at", "usable_policy", "dispatch_authorized"}));
  // Has to be read before the next sync() call, since back() is just the latest request the peer
  // has recorded.
  const Json request = Json::parse(peer.requests().back().body);
  EXPECT_EQ(request["device_id"], device.device_id);
  EXPECT_EQ(request["nonce"].get<std::string>().size(), 36u);

  serve(2);
  EXPECT_EQ(Json::parse(sync())["revision"], 2);
  // The stored revision is 2 by now, so 1 is older and is refused even though the same revision
  // was accepted at the start.
  serve(1);
  EXPECT_EQ(sync(), "Policy denied: policy_rollback.");

  // One directory per cache key, with the committed cache only.
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(policy_dir()), {}), 1);
  // The assertion above guarantees one entry, so dereferencing the fresh iterator is valid. Three
  // synchronisations with the same key shared this directory.
  const auto directory = std::filesystem::directory_iterator(policy_dir())->path();
  EXPECT_TRUE(std::filesystem::exists(directory / "current.json"));
  EXPECT_FALSE(std::filesystem::exists(directory / "pending.json"));
  EXPECT_FALSE(std::filesystem::exists(directory / "sync.lock"));
}

TEST_F(PolicySyncTest, ARevokedRevisionStaysRevoked) {
  sign_in();
  enrol();
  serve(3, "revoked");
  const Json revoked = Json::parse(sync());
  EXPECT_EQ(revoked["code"], "policy_revoked");
  EXPECT_EQ(revoked["usable_policy"], false);
  // Serves the same revision 3 again, now marked current. The stored revocation wins over the new
  // status, and it takes the higher revision 4 to make the policy usable again.
  serve(3);
  EXPECT_EQ(code(), "policy_revoked");
  serve(4);
  EXPECT_EQ(code(), "policy_current");
}

TEST_F(PolicySyncTest, AMissingHighWaterEntryWithACacheFileStopsSynchronisation) {
  sign_in();
  enrol();
  serve(1);
  ASSERT_EQ(code(), "policy_current");
  const auto directory = std::filesystem::directory_iterator(policy_dir())->path();
  // The cache directory's name doubles as the account name of the high-water entry in the
  // credential store, which is how the test finds the entry without deriving the key itself.
  const platform::CredentialEntry entry{"com.varexworks.desktop.terminal-policy.v1",
                                        directory.filename().string()};
  ASSERT_TRUE(keys->remove(entry).value());
  // Revision 2 is newer than the cached 1 and would normally be accepted, so the refusal can come
  // only from the missing entry.
  serve(2);
  EXPECT_EQ(code(),
            "Policy high-water state is missing. Restore the OS credential store; cached "
            "authority cannot be used.");
  // The refused run must not write a new entry either, or the next run would find one and carry
  // on.
  EXPECT_FALSE(keys->read(entry).value());
}

// A file that cannot be opened gives an empty string, not an error, so callers have to tell a
// missing file from an empty one themselves.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the wall clock as the system does until `valid_readings` readings
// have been made, then as one second before the epoch.
class FailingClock final : public Clock {
 public:
  explicit FailingClock(int valid_readings) : valid_readings_(valid_readings) {}
  std::chrono::system_clock::time_point wall_now() const override {
    // With valid_readings_ at 1, the first call compares 0 with 1 and returns the real time; the
    // second compares 1 with 1 and falls through to the time before the epoch.
    if (readings_++ < valid_readings_) return std::chrono::system_clock::now();
    return std::chrono::system_clock::time_point(std::chrono::seconds(-1));
  }
  // Stays valid throughout, so only wall clock readings can cause the failure under test.
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  int valid_readings_;
  // Mutable because wall_now() is const yet has to count its calls.
  mutable std::atomic<int> readings_{0};
};

TEST_F(PolicySyncTest, UnixClockBeforeTheEpochIsInvalidClock) {
  sign_in();
  enrol();
  serve(1);
  const auto receipt = [&](const Clock& clock) {
    auto synced = policy_sync_receipt(sync_services(std::string(policy_roots_setting()), clock),
                                      desktop_api::kApiBase, kScope);
    return synced ? synced->code : synced.error().message;
  };
  // Before anything is stored: the cache directory is made, nothing is put
  // in it and its lock is given back.
  const FailingClock before_epoch(0);
  EXPECT_EQ(receipt(before_epoch), "Invalid clock.");
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(policy_dir()), {}), 1);
  const auto directory = std::filesystem::directory_iterator(policy_dir())->path();
  EXPECT_TRUE(std::filesystem::is_empty(directory));
  // After the state was stored, at the trust check that follows: the state
  // has advanced all the same.
  const FailingClock after_persist(1);
  // This relies on the synchronisation reading the wall clock once before the state is stored. If
  // another reading is added ahead of that point, the count given to the clock has to grow with
  // it.
  EXPECT_EQ(receipt(after_persist), "Invalid clock.");
  EXPECT_EQ(Json::parse(read_text(directory / "current.json"))["state"]["revision"], 1);
  EXPECT_FALSE(std::filesystem::exists(directory / "sync.lock"));
}

TEST_F(PolicySyncTest, RootsMustBeProvisionedBeforeAnythingHappens) {
  sign_in();
  // Signing in makes requests of its own, so they are dropped here; the empty list below then
  // speaks for the synchronisation alone.
  peer.clear_requests();
  EXPECT_EQ(sync("{}"), "Policy roots are not provisioned.");
  EXPECT_TRUE(peer.requests().empty());
  // No device was enrolled in this test, so a key found here would have been created by the
  // refused synchronisation.
  EXPECT_FALSE(keys->read(key_entry("user-1", kScope)).value());

  Json sixteen = Json::object();
  for (int i = 0; i < 16; ++i) sixteen["root-" + std::to_string(i)] = std::string(64, 'a');
  // Sixteen roots is the largest accepted set, and whitespace after the object is allowed. The
  // rejected texts below include a seventeenth root, a root that is not a string, other text after
  // the object and a top level that is not an object.
  EXPECT_EQ(load_policy_roots(sixteen.dump() + " \n").value().size(), 16u);
  Json seventeen = sixteen;
  seventeen["root-16"] = std::string(64, 'a');
  for (const std::string& text : {seventeen.dump(), std::string(R"({"a":1})"),
                                  std::string(R"({"a":"b"} x)"), std::string("[]")})
    EXPECT_EQ(load_policy_roots(text).error().message, "Policy roots are not provisioned.") << text;
}

// The setting text inside a generated policy_roots_setting.cpp.
std::string generated_setting(const std::string& source) {
  constexpr std::string_view kOpen = "R\"policy_roots(";
  const std::size_t open = source.find(kOpen);
  const std::size_t close = source.find(")policy_roots\"");
  // A missing marker gives a visible word, so a file that was never generated, which read_text()
  // returns as empty, is not mistaken for a setting with no text.
  if (open == std::string::npos || close == std::string::npos || close < open) return "<none>";
  // For R"policy_roots({})policy_roots" the opening marker starts at 0 and is 15 characters long,
  // and the closing one starts at 17, which leaves the 2 characters {}.
  return source.substr(open + kOpen.size(), close - open - kOpen.size());
}

TEST(PolicyRoots, ConfigureWithoutRootsProvisionsNone) {
  char path[] = "/tmp/tessaline-roots-XXXXXX";
  ASSERT_NE(mkdtemp(path), nullptr);
  const std::filesystem::path scratch = path;
  // Only the configure step runs: it writes the setting, nothing is built.
  const auto configured = test_support::run_program(
      {TESSALINE_CMAKE_COMMAND, "-S", TESSALINE_SOURCE_DIR, "-B", scratch.string(), "-G", "Ninja",
       "-DTESSALINE_BUILD_BENCH=OFF", "-DTESSALINE_BUILD_DESKTOP=OFF"});
  const std::string generated = read_text(scratch / "generated" / "policy_roots_setting.cpp");
  // Removed before the first assertion on the result, because a failed ASSERT returns at once and
  // would leave the directory behind. The generated text has already been read.
  std::filesystem::remove_all(scratch);
  ASSERT_EQ(configured.exit_code, 0) << configured.out << configured.err;
  EXPECT_NE(configured.out.find("Policy roots: none provisioned"), std::string::npos)
      << configured.out;
  const std::string setting = generated_setting(generated);
  EXPECT_EQ(setting, "") << generated;
  EXPECT_EQ(load_policy_roots(setting).error().message, "Policy roots are not provisioned.");
}

TEST(PolicyRoots, TestTreesTrustTheTestSignersRoots) {
  const auto roots = load_policy_roots(
      read_text(test_support::source_path("tests/support/policy_signer_roots.json")));
  ASSERT_TRUE(roots) << roots.error().message;
  // The JSON file, the test signer and the configured setting must hold the same roots.
  // sync_services() uses the configured ones by default, so a mismatch would upset the
  // synchronisation tests too.
  EXPECT_EQ(*roots, test_support::PolicyService{}.policy_roots());
  // This tree was configured by scripts/build, which passes them.
  EXPECT_EQ(load_policy_roots(policy_roots_setting()).value(), *roots);
}

TEST_F(PolicySyncTest, TheDeviceListMustNameThisDeviceOnce) {
  sign_in();
  enrol();
  serve(1);
  // Each edit is applied to an otherwise good device list. A duplicate of the device's own entry
  // is refused just like an absent one, while a revoked status in the list does not stop the
  // synchronisation.
  const std::vector<std::pair<std::function<void(nlohmann::json&)>, std::string>> cases{
      {[](nlohmann::json& a) { a["devices"] = nlohmann::json::array(); },
       "Enroll this device before policy synchronization."},
      {[](nlohmann::json& a) { a["devices"].push_back(a["devices"][0]); },
       "Enroll this device before policy synchronization."},
      {[](nlohmann::json& a) { a["devices"][0]["owner_id"] = "user-2"; },
       "Enroll this device before policy synchronization."},
      {[](nlohmann::json& a) { a["devices"][0].erase("device_id"); },
       "Device identity unavailable."},
      {[](nlohmann::json& a) { a["devices"] = nlohmann::json::object(); },
       "Device list unavailable."},
      {[](nlohmann::json& a) { a["devices"][0]["status"] = "revoked"; }, "policy_current"},
  };
  for (const auto& [change, expected] : cases) {
    // The edit is captured by value because the peer keeps the editor after this iteration, and
    // after the last one until the test ends.
    peer.set_answer_editor([change](const std::string& kind, nlohmann::json& answer) {
      if (kind == "devices") change(answer);
    });
    EXPECT_EQ(code(), expected);
  }
}

TEST_F(PolicySyncTest, PacketsAreReadStrictly) {
  sign_in();
  enrol();
  serve(1);
  const std::vector<std::pair<std::function<void(nlohmann::json&)>, std::string>> cases{
      {[](nlohmann::json& a) { a["extra"] = 1; }, "Policy response invalid."},
      {[](nlohmann::json& a) { a["server"]["extra"] = 1; }, "Policy response invalid."},
      {[](nlohmann::json& a) { a.erase("sync"); }, "Policy response invalid."},
      {[](nlohmann::json& a) {
         // Only the server's statement of the expiry moves, by one, so it no longer matches what
         // the device works out for itself. The packet is still well formed, which is why the
         // message differs from the cases above.
         a["server"]["expires_at"] = a["server"]["expires_at"].get<std::uint64_t>() + 1;
       },
       "Native/server policy disagreement. No execution is authorized."},
  };
  for (const auto& [change, expected] : cases) {
    peer.set_answer_editor([change](const std::string& kind, nlohmann::json& answer) {
      if (kind == "policy") change(answer);
    });
    EXPECT_EQ(code(), expected);
  }
  // The last edit would otherwise stay in force and hide the missing bundle behind a disagreement.
  peer.set_answer_editor(nullptr);
  peer.set_policy_distribution({.trust_version = 1, .revision = 1, .with_bundle = false});
  EXPECT_EQ(code(), "missing_bundle");  // "bundle": null
  peer.set_answer_editor([](const std::string& kind, nlohmann::json& answer) {
    if (kind == "policy") answer.erase("bundle");
  });
  EXPECT_EQ(code(), "missing_bundle");  // no "bundle" at all
}

TEST_F(PolicySyncTest, CacheKeysIgnoreTrailingSlashesAndSeparateEverythingElse) {
  const auto key = [](std::string_view origin, std::string_view owner, const policy::Scope& scope,
                      std::string_view device, std::string_view public_key) {
    return policy_cache_key(origin, owner, scope, device, public_key).value();
  };
  // The comparisons below vary one input at a time against this key, so a failure names the input
  // that was left out of the derivation.
  const std::string base = key("http://a", "u", kScope, "d", "k");
  EXPECT_EQ(key("http://a//", "u", kScope, "d", "k"), base);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_NE(key("http://a", "v", kScope, "d", "k"), base);
  EXPECT_NE(key("http://a", "u", {"tenant-1", "w"}, "d", "k"), base);
  EXPECT_NE(key("http://a", "u", kScope, "e", "k"), base);
  EXPECT_NE(key("http://a", "u", kScope, "d", "l"), base);
}

TEST(OriginIdentity, PolicyCacheKeysOfOneOriginAgree) {
  const auto key = [](std::string_view origin) {
    return policy_cache_key(origin, "u", kScope, "d", "k").value();
  };
  // Letter case in the scheme and host and trailing slashes do not count, but the scheme itself
  // and the port do. The key names the stored state, so a spelling with its own key would start
  // without the recorded revision and could accept an older one.
  const std::string canonical = key("http://localhost:8787");
  for (const char* spelling : {"HTTP://LOCALHOST:8787", "http://LocalHost:8787/",
                               "http://localhost:8787//", "Http://localhost:8787/"})
    EXPECT_EQ(key(spelling), canonical) << spelling;
  EXPECT_NE(key("http://localhost:8788"), canonical);
  EXPECT_NE(key("https://localhost:8787"), canonical);
}

// Whether any cache key's directory holds a committed cache.
bool any_committed_cache(const std::filesystem::path& policy_dir) {
  std::error_code error;
  // With the error code overload a directory that does not exist yields an empty range, so this
  // returns false when nothing has been created yet.
  for (const auto& entry : std::filesystem::directory_iterator(policy_dir, error))
    if (std::filesystem::exists(entry.path() / "current.json")) return true;
  return false;
}

// The signed-in session changes while a synchronisation runs: at each of
// its three points the result is refused, whichever step saw the change.
// A reply that carries a new session cookie changes it as the hosted API
// would; a sign-in of another account while the state is saved changes it
// from the device's side. Each point is caught by its own check: a change
// during the sync request stores nothing (a later check would refuse the
// same, but only after the state had advanced), and the synchronisation
// itself refuses a change while the state is saved, for the callers that
// take its result without a receipt's check of their own.
TEST_F(PolicySyncTest, AnAccountChangeDuringTheSyncIsRefused) {
  constexpr const char* kChanged = "Identity changed during policy synchronization.";
  // Order matters: the cases share one data directory, so the one that must store nothing comes
  // first, before another can leave a committed cache behind.
  const struct {
    const char* name;
    const char* reply_path_end;   // the reply that sets a new session, if any
    const char* session_account;  // whose session that reply sets
    bool sign_in_while_saving;
    bool stores_nothing;  // the change comes before the state is saved
  } cases[] = {
      {"the sync reply switches the account", "/policy-distribution/sync", "user-2", false, true},
      {"another account signs in while the state is saved", nullptr, nullptr, true, false},
      // The device list is read before the synchronisation notes its own
      // session: a renewed session there passes the inner checks and is
      // caught by the receipt's.
      {"the device list reply renews the session", "/devices", "user-1", false, false},
  };
  sign_in();
  const terminal_identity::Device device = enrol();
  serve(1);
  for (const auto& c : cases) {
    // An earlier case may have left another account signed in, so each one starts again from the
    // enrolled user's session.
    sign_in();
    std::atomic<bool> switched = false;
    if (c.reply_path_end != nullptr) {
      peer.set_reply_hook([&](const httplib::Request& request, httplib::Response& response) {
        // The path is tested first so that unrelated requests do not use up the flag. The exchange
        // then lets the change happen once, and the flag later proves that it happened at all.
        if (!request.path.ends_with(c.reply_path_end) || switched.exchange(true)) return;
        response.set_header("Set-Cookie",
                            "quarrymint_session=" + peer.issue_session(c.session_account) +
                                "; Path=/; HttpOnly; SameSite=Lax");
      });
    }
    PolicySyncServices services = sync_services();
    if (c.sign_in_while_saving) {
      services.state.before_step = [&](int step) {
        // Runs inside the synchronisation, just before its step 10, and swaps the account on the
        // first such call.
        if (step == 10 && !switched.exchange(true)) sign_in("bob@example.test", "pw-bob");
      };
    }
    auto receipt = policy_sync_receipt(services, desktop_api::kApiBase, kScope);
    // The hook refers to this iteration's flag and case, so it has to be removed before they go
    // out of scope.
    peer.set_reply_hook(nullptr);
    EXPECT_TRUE(switched) << c.name;
    EXPECT_EQ(receipt ? serialize_policy_receipt(*receipt) : receipt.error().message, kChanged)
        << c.name;
    if (c.stores_nothing) {
      EXPECT_FALSE(any_committed_cache(policy_dir())) << c.name;
    }
    // The same change met by the synchronisation alone, as the grant flow,
    // the runbook execution and the context policy calls make it.
    if (c.sign_in_while_saving) {
      sign_in();
      // The hook in services is still installed and fires only while the flag is false, so without
      // this reset the second run would see no change.
      switched = false;
      // The owner, device and key come from the enrolment before the loop, so they still name the
      // first account when the hook signs in the other one.
      auto synced = sync_workspace_policy(services, desktop_api::kApiBase, device.owner_id,
                                          device.device_id, device.public_key, kScope);
      EXPECT_TRUE(switched) << c.name;
      EXPECT_EQ(synced ? std::string("synchronised") : synced.error().message, kChanged) << c.name;
    }
  }
}

}  // namespace policy_sync_test
}  // namespace
}  // namespace tessaline::terminal_distribution
