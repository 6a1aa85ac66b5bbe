/*
 * Runs device enrolment against the hosted API peer: the signed-in user is looked up, the device
 * key is loaded or created, a challenge is requested and checked, and its signed answer is
 * exchanged for a device record. The tests alter the peer's answers, the clock or the origin to
 * show at which step a bad input stops the flow and what has been stored or sent by then. Later
 * tests show that spellings of one origin share a key, and in which order the commands check their
 * arguments and the calling window.
 */
#include "src/terminal_identity/enrollment.h"

#include <gtest/gtest.h>

#include "src/terminal_identity/commands.h"
#include "tests/lib/headless_app.h"
#include "tests/terminal_identity/identity_fixture.h"

namespace tessaline::terminal_identity {
namespace {
namespace enrollment_test {

// The challenge check gives this one sentence for every field it refuses, so a test can tell that
// the check failed but not which field caused it.
constexpr const char* kMismatch =
    "Enrollment challenge does not match this device, account and scope.";

struct EnrolmentTest : IdentityTest {
  // Changes the peer's answers of one kind and lets the others through untouched. Both arguments
  // are captured by copy, since the peer calls the editor after this method has returned.
  void edit(std::string kind, std::function<void(nlohmann::json&)> change) {
    peer.set_answer_editor([kind, change](const std::string& what, nlohmann::json& answer) {
      if (what == kind) change(answer);
    });
  }
};

TEST_F(EnrolmentTest, EnrolsTheDeviceKeyWithASignedChallenge) {
  sign_in();
  const Device device = enroll_device(services(), desktop_api::kApiBase, kScope).value();
  const auto stored = keys->read(key_entry("user-1", kScope)).value().value();
  // Parses the stored document independently of the enrolment, so the comparison shows that the
  // enrolled key is the one kept in the store.
  const auto key = parse_device_key_document(stored).value();
  EXPECT_EQ(device.public_key, key.public_key_text());
  EXPECT_EQ(device.owner_id, "user-1");
  EXPECT_EQ(device.tenant_id, kScope.tenant_id);
  EXPECT_EQ(device.status, "active");
  // The peer enrolled it only after checking the signature.
  ASSERT_EQ(peer.enrolled_devices().size(), 1u);
  EXPECT_EQ(peer.enrolled_devices()[0]["device_id"], device.device_id);
  const auto requests = peer.requests();
  const auto body = Json::parse(requests.back().body);
  // The body has exactly three members: the schema version, which comes first, the challenge id
  // and the signature. The public key is not sent again.
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(body.begin().key(), "schema_version");
  EXPECT_EQ(body["signature"].get<std::string>().size(), 86u);
  // The compared prefix is 20 characters long, comma included, so it fixes both the first field
  // and its value.
  EXPECT_EQ(serialize_device(device).substr(0, 20), R"({"schema_version":1,)");
}

TEST_F(EnrolmentTest, AFailedEnrolmentKeepsTheKeyForTheNextOne) {
  sign_in();
  // An expiry of 0 lies in the past, so the challenge is refused after the device key has been
  // created and stored.
  edit("challenge", [](nlohmann::json& answer) { answer["challenge"]["expires_at"] = 0; });
  EXPECT_EQ(enroll_device(services(), desktop_api::kApiBase, kScope).error().message, kMismatch);
  const auto first = keys->read(key_entry("user-1", kScope)).value().value();
  peer.set_answer_editor(nullptr);
  const Device device = enroll_device(services(), desktop_api::kApiBase, kScope).value();
  // The key read after the failure must be the one enrolled now. A key made anew on each attempt
  // would leave a different document in the store.
  EXPECT_EQ(device.public_key, parse_device_key_document(first).value().public_key_text());
}

TEST_F(EnrolmentTest, IdsInOtherUuidFormsAreSignedAndSentAsReceived) {
  sign_in();
  // Rewrites the three ids in three accepted forms: upper case in braces, with the `urn:uuid:`
  // prefix, and without hyphens. None may be normalised on the way, which the prefix and the brace
  // checked below would reveal.
  edit("challenge", [](nlohmann::json& answer) {
    auto& challenge = answer["challenge"];
    std::string id = challenge["challenge_id"];
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    challenge["challenge_id"] = "{" + id + "}";
    challenge["device_id"] = "urn:uuid:" + challenge["device_id"].get<std::string>();
    std::string nonce = challenge["nonce"];
    std::erase(nonce, '-');
    challenge["nonce"] = nonce;
  });
  const Device device = enroll_device(services(), desktop_api::kApiBase, kScope).value();
  EXPECT_TRUE(device.device_id.starts_with("urn:uuid:"));
  EXPECT_TRUE(
      Json::parse(peer.requests().back().body)["challenge_id"].get<std::string>().starts_with("{"));
}

TEST_F(EnrolmentTest, ChallengeAndDeviceAnswersAreReadStrictly) {
  sign_in();
  // Each row names the answer to alter, the change and the expected error. An unknown field is
  // refused inside `challenge` but tolerated beside it. A wrong shape gives an `Invalid` sentence,
  // while a well-formed answer with a wrong value gives the mismatch or binding sentence.
  const std::vector<std::tuple<std::string, std::function<void(nlohmann::json&)>, std::string>>
      cases{
          {"challenge", [](nlohmann::json& a) { a["challenge"]["label"] = "x"; },
           "Invalid enrollment challenge."},
          {"challenge", [](nlohmann::json& a) { a.erase("challenge"); },
           "Invalid enrollment challenge."},
          {"challenge", [](nlohmann::json& a) { a["challenge"]["kind"] = "device_login"; },
           kMismatch},
          {"challenge", [](nlohmann::json& a) { a["challenge"]["nonce"] = "not-a-uuid"; },
           kMismatch},
          {"challenge", [](nlohmann::json& a) { a["extra"] = true; }, ""},
          {"device", [](nlohmann::json& a) { a["device"]["status"] = "pending"; },
           "Enrolled device binding mismatch."},
          {"device",
           [](nlohmann::json& a) {
             a["device"]["device_id"] = "00000000-0000-4000-8000-000000000000";
           },
           "Enrolled device binding mismatch."},
          {"device", [](nlohmann::json& a) { a["device"]["tenant_id"] = "tenant-2"; },
           "Enrolled device binding mismatch."},
          {"device", [](nlohmann::json& a) { a["device"]["created_at"] = 1; }, ""},
          {"device", [](nlohmann::json& a) { a.erase("device"); }, "Invalid enrolled device."},
          {"device", [](nlohmann::json& a) { a["device"]["created_at"] = nullptr; },
           "Invalid enrolled device."},
      };
  for (const auto& [kind, change, expected] : cases) {
    edit(kind, change);
    auto device = enroll_device(services(), desktop_api::kApiBase, kScope);
    // A successful enrolment is turned into an empty text, so one comparison serves both the rows
    // that succeed and the rows that fail.
    EXPECT_EQ(device ? std::string() : device.error().message, expected) << expected;
  }
}

TEST_F(EnrolmentTest, TheChallengeCheckCoversEveryBoundField) {
  const std::uint64_t now = 1'800'000'000;
  // The accepted challenge sits on the edge of the rules: it expires exactly 120 seconds from now,
  // the longest lifetime allowed, and its ids use three different UUID forms.
  const Challenge good{1,
                       "device_enrollment",
                       kScope.tenant_id,
                       kScope.workspace_id,
                       "0f8e1c52-5c59-4d43-9a0a-0c2f6d0b9e10",
                       "{0F8E1C52-5C59-4D43-9A0A-0C2F6D0B9E11}",
                       "user-1",
                       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                       "Ed25519",
                       "urn:uuid:0f8e1c52-5c59-4d43-9a0a-0c2f6d0b9e12",
                       now + 120};
  const std::string key = good.public_key;
  EXPECT_TRUE(check_enrollment_challenge(good, kScope, "user-1", key, now));
  // Every entry makes a single change. The first two bound the expiry: with now at 1800000000,
  // values from 1800000001 to 1800000120 pass, while now itself and 1800000121 are refused. The
  // others show that the algorithm name is case-sensitive and that the key must match exactly,
  // with no padding added.
  const std::vector<std::function<void(Challenge&)>> refused{
      [&](Challenge& c) { c.expires_at = now; },
      [&](Challenge& c) { c.expires_at = now + 121; },
      [](Challenge& c) { c.schema_version = 2; },
      [](Challenge& c) { c.algorithm = "ed25519"; },
      [](Challenge& c) { c.workspace_id = "workspace-2"; },
      [](Challenge& c) { c.owner_id = "user-2"; },
      [](Challenge& c) { c.public_key += "="; },
      [](Challenge& c) { c.public_key[0] = '+'; },
      [](Challenge& c) { c.challenge_id = "0f8e1c52-5c59-4d43-9a0a-0c2f6d0b9e1"; },
      [](Challenge& c) { c.device_id = ""; },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // Starts from the good challenge each time, so changes do not add up and each refusal has one
    // cause.
    Challenge changed = good;
    refused[i](changed);
    auto checked = check_enrollment_challenge(changed, kScope, "user-1", key, now);
    ASSERT_FALSE(checked) << i;
    EXPECT_EQ(checked.error().message, kMismatch);
  }
}

TEST_F(EnrolmentTest, UnixClockBeforeTheEpochIsInvalidSystemTime) {
  sign_in();
  // Covers the last second before the epoch and a time far before it. Expiry times are unsigned,
  // so a negative time must be refused before it is compared with one; converted, -1 would become
  // a huge number.
  for (const std::int64_t seconds : {-1, -1'800'000'000}) {
    const desktop_api::FixedClock before_epoch(seconds);
    peer.clear_requests();
    EXPECT_EQ(enroll_device(services(before_epoch), desktop_api::kApiBase, kScope).error().message,
              "Invalid system time.");
    // The challenge was asked for; nothing was signed or enrolled.
    ASSERT_FALSE(peer.requests().empty());
    EXPECT_TRUE(peer.requests().back().path.ends_with("/devices/challenge"));
    EXPECT_TRUE(peer.enrolled_devices().empty());
  }
  // The epoch itself is a time, and one the challenge has long outlived.
  const desktop_api::FixedClock epoch(0);
  // Time 0 passes the clock check, so the refusal comes from the challenge check: the expiry lies
  // far more than 120 seconds after 0.
  EXPECT_EQ(enroll_device(services(epoch), desktop_api::kApiBase, kScope).error().message,
            kMismatch);
}

// The scope is checked before anything is sent. Without a session the first request is refused
// with 401 and the flow ends there, so exactly one request is recorded and no challenge is asked
// for.
TEST_F(EnrolmentTest, AnInvalidScopeOrNoSessionSendsNothingFurther) {
  peer.clear_requests();
  EXPECT_EQ(enroll_device(services(), desktop_api::kApiBase, {"", "w"}).error().message,
            "Invalid terminal scope.");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(enroll_device(services(), desktop_api::kApiBase, kScope).error().message,
            "Terminal metadata request denied (401).");
  EXPECT_EQ(peer.requests().size(), 1u);
}

}  // namespace enrollment_test
}  // namespace
}  // namespace tessaline::terminal_identity

namespace tessaline::terminal_identity {
namespace {
namespace enrollment_test {

// Every spelling of one origin is one identity: one device key, so one
// enrolled device; a canonical spelling keeps the entry it always had.
using OriginIdentity = EnrolmentTest;

// The spellings differ in the case of the scheme and in a trailing slash. The second and third
// calls must find the key stored by the first, or the peer would list more than one device.
TEST_F(OriginIdentity, SpellingsOfOneOriginEnrolOneDevice) {
  sign_in();
  const Device first = enroll_device(services(), "HTTP://127.0.0.1:8787", kScope).value();
  const Device second = enroll_device(services(), "http://127.0.0.1:8787/", kScope).value();
  const Device third = enroll_device(services(), desktop_api::kApiBase, kScope).value();
  EXPECT_EQ(second.device_id, first.device_id);
  EXPECT_EQ(third.device_id, first.device_id);
  EXPECT_EQ(third.public_key, first.public_key);
  EXPECT_EQ(peer.enrolled_devices().size(), 1u);
  // The entry is looked up under the canonical origin although the first call used another
  // spelling, so the account name must be derived from the canonical form.
  EXPECT_TRUE(keys->read(key_entry("user-1", kScope)).value());
}

TEST_F(OriginIdentity, CanonicalSpellingsKeepTheirStoredAccount) {
  // The account of a canonical spelling, as keys were stored before: the
  // SHA-256 of ["http://localhost:8787","user-1",{"tenant_id":"tenant-1",
  // "workspace_id":"workspace-1"}].
  const std::string stored = "2546d8036d3e32932ba8721026bf84827b04e2c368cb1bffc702e13b60f5c874";
  // Case, a trailing slash and a path are all dropped before hashing. If any of them reached the
  // hash, the account name would change and a key already stored under it would no longer be
  // found.
  for (const char* spelling :
       {"http://localhost:8787", "http://localhost:8787/", "HTTP://LOCALHOST:8787",
        "http://LocalHost:8787", "http://localhost:8787/api"})
    EXPECT_EQ(device_key_account(spelling, "user-1", kScope).value(), stored) << spelling;
  EXPECT_NE(device_key_account("http://127.0.0.1:8787", "user-1", kScope).value(), stored);
}

TEST(EnrolmentCommand, TheScopeIsReadFirstThenOnlyTheMainWindowGoesOn) {
  // The dispatch alone, without the access check, so that every window's
  // call reaches it.
  lib::StartupParts parts;
  // An empty context replaces the generated one, so the app starts without the real configuration.
  parts.create_generated_context = []() -> Result<shell::AppContext> {
    return shell::AppContext{};
  };
  tessaline::test_support::HeadlessApp app(parts);
  const char* sentence = "Terminal identity requires the main window.";
  // The call has two faults, an incomplete scope and the wrong window. Getting the argument error
  // shows that the scope is read first; the next call has a complete scope and so reaches the
  // window check.
  EXPECT_EQ(
      app.call("terminal_enroll_device", R"({"origin":"o","scope":{"tenant_id":"t"}})", "other")
          .value,
      "invalid args `scope` for command `terminal_enroll_device`: missing field "
      "`workspace_id`");
  EXPECT_EQ(
      app.call("terminal_enroll_device", R"({"origin":"o","scope":["t","w"]})", "other").value,
      sentence);
  // The label `main2` merely begins with the main window's name and must be refused, so the check
  // has to compare the whole label.
  EXPECT_EQ(app.call("terminal_register_session",
                     R"({"origin":"o","scope":["t","w"],"deviceId":"d"})", "main2")
                .value,
            sentence);
  // A view without a window is refused before any argument is read.
  EXPECT_EQ(app.call("terminal_enroll_device", R"({"scope":5})", std::nullopt).value,
            "command terminal_enroll_device was called from a web view without a window");
}

}  // namespace enrollment_test
}  // namespace
}  // namespace tessaline::terminal_identity
