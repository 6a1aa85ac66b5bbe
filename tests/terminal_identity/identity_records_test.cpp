// The device identity records: both forms, the type-only reading rules,
// the writers, the device-list match rules and the UUID test.
#include "src/terminal_identity/identity_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "src/records/canonical_bytes.h"
#include "tests/support/process.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_identity {
namespace {
namespace identity_records_test {

// The members stand in the order the positional form expects, because one test turns these values
// into an array by position and another compares the writer's output with this text. Moving a
// member here breaks both. The text must also end with the closing brace, since the duplicate test
// splices a member in just before it.
constexpr std::string_view kChallenge =
    R"({"schema_version":1,"kind":"device_enrollment","tenant_id":"t","workspace_id":"w",)"
    R"("challenge_id":"0f8fad5b-d9cb-469f-a165-70867728950e","device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
    R"("owner_id":"u","public_key":"AAAA","algorithm":"Ed25519",)"
    R"("nonce":"a8098c1a-f86e-11da-bd1a-00112444be1e","expires_at":1700000060})";

Json parsed(std::string_view text) {
  return Json::parse(text);
}

// Replaces the member where it stands, or appends it when the name is new, as with `label` on a
// challenge. The text is parsed afresh on each call, so one case's change cannot reach the next.
Json with_member(std::string_view text, const std::string& name, Json value) {
  Json object = parsed(text);
  object[name] = std::move(value);
  return object;
}

Json without_member(std::string_view text, const std::string& name) {
  Json object = parsed(text);
  object.erase(name);
  return object;
}

using test_support::error_of;

// Parsed once and handed out as a const reference, so a test that wants a variant must copy it
// into its own Json first. The member order matters too, since the writer's output is compared
// with its dump.
const Json& device_value() {
  static const Json value = parsed(
      R"({"schema_version":1,"tenant_id":"t","workspace_id":"w","device_id":"d","owner_id":"u",)"
      R"("public_key":"AAAA","algorithm":"Ed25519","status":"active","created_at":5})");
  return value;
}

const Json& session_value() {
  static const Json value = parsed(
      R"({"schema_version":1,"tenant_id":"t","workspace_id":"w","session_id":"s","device_id":"d",)"
      R"("owner_id":"u","label":"Build","state":"registered","created_at":9})");
  return value;
}

// Reads the object form first, then builds the array form from the same values and requires equal
// records, then checks the length errors on either side of 11.
TEST(IdentityRecords, ChallengeReadsBothFormsAlike) {
  auto object = read_challenge(parsed(kChallenge));
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->nonce, "a8098c1a-f86e-11da-bd1a-00112444be1e");
  EXPECT_EQ(object->expires_at, 1700000060u);

  const Json source = parsed(kChallenge);
  Json array = Json::array();
  // Json keeps members in the order they were parsed, so position i of the array gets the i-th
  // member of the text. Name-sorted iteration would put strings where integers are expected.
  for (const auto& [name, value] : source.items()) array.push_back(value);
  auto positional = read_challenge(array);
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(*positional, *object);

  // Eleven elements become ten, and the message gives the length found and the length wanted.
  array.erase(array.size() - 1);
  EXPECT_EQ(error_of(read_challenge(array)),
            "invalid length 10, expected struct Challenge with 11 elements");
  // The array holds ten elements here, so two more make twelve, one too many. An overlong array
  // has a sentence of its own, which does not name the struct.
  array.push_back(1);
  array.push_back(2);
  EXPECT_EQ(error_of(read_challenge(array)), "invalid length 12, expected fewer elements in array");
}

TEST(IdentityRecords, ReadingChecksTypesOnly) {
  struct Case {
    const char* name;
    Result<Challenge> got;
    const char* expected;
  };
  // The reads run while the table is built, and the loop below just compares messages. 4294967296
  // is 2^32, one above the largest u32. The fraction row shows that 1.0 is refused by its JSON
  // type although its value is whole, and the null row that a null string is a type error, not a
  // missing field.
  const Case cases[] = {
      {"label is not a challenge member", read_challenge(with_member(kChallenge, "label", "x")),
       "unknown field `label`, expected one of `schema_version`, `kind`, `tenant_id`, "
       "`workspace_id`, `challenge_id`, `device_id`, `owner_id`, `public_key`, `algorithm`, "
       "`nonce`, `expires_at`"},
      {"u32 overflow", read_challenge(with_member(kChallenge, "schema_version", 4294967296ull)),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative u32", read_challenge(with_member(kChallenge, "schema_version", -1)),
       "invalid value: integer `-1`, expected u32"},
      {"fraction", read_challenge(with_member(kChallenge, "schema_version", 1.0)),
       "invalid type: floating point `1.0`, expected u32"},
      {"negative u64", read_challenge(with_member(kChallenge, "expires_at", -5)),
       "invalid value: integer `-5`, expected u64"},
      {"null string", read_challenge(with_member(kChallenge, "nonce", nullptr)),
       "invalid type: null, expected a string"},
      {"missing nonce", read_challenge(without_member(kChallenge, "nonce")),
       "missing field `nonce`"},
      {"not a record", read_challenge(Json("x")),
       "invalid type: string \"x\", expected struct Challenge"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.got), c.expected) << c.name;

  // Version 2 is read without complaint because the reader judges the type and not the value.
  // Refusing another version is left to the caller, as session registration does with its mismatch
  // error.
  auto future = read_challenge(with_member(kChallenge, "schema_version", 2));
  ASSERT_TRUE(future);
  EXPECT_EQ(future->schema_version, 2u);
  // 18446744073709551615 is 2^64-1, the largest u64, so the value must pass through without going
  // by way of a double or a signed integer.
  auto widest = read_challenge(with_member(kChallenge, "expires_at", 18446744073709551615ull));
  ASSERT_TRUE(widest);
  EXPECT_EQ(widest->expires_at, 18446744073709551615ull);
}

// The outcome depends on who meets the duplicate. Json::parse has already folded the two members
// into one before read_challenge runs, while read_json_text works from the text and still sees
// both.
TEST(IdentityRecords, DuplicateNonceOnlyFailsInText) {
  std::string text(kChallenge);
  // size() - 1 is the index of the closing brace, so the second nonce lands inside the object as
  // its last member.
  text.insert(text.size() - 1, R"(,"nonce":"second")");
  // The reply parser keeps the last occurrence.
  auto from_reply = read_challenge(parsed(text));
  ASSERT_TRUE(from_reply) << from_reply.error().message;
  EXPECT_EQ(from_reply->nonce, "second");
  auto from_text = records::read_json_text<Challenge>(text);
  ASSERT_FALSE(from_text);
  EXPECT_TRUE(from_text.error().message.starts_with("duplicate field `nonce`"));
}

// Device and Session have nine members each, and the wrong-length messages name that count along
// with the struct. A missing member and a null one give different errors.
TEST(IdentityRecords, DeviceAndSessionRules) {
  // A copy, because the shared value is static and other tests compare against it unchanged.
  Json device = device_value();
  device.erase("created_at");
  EXPECT_EQ(error_of(read_device(device)), "missing field `created_at`");
  device["created_at"] = nullptr;
  EXPECT_EQ(error_of(read_device(device)), "invalid type: null, expected u64");
  EXPECT_EQ(error_of(read_device(Json::array({1}))),
            "invalid length 1, expected struct Device with 9 elements");

  Json session = session_value();
  // An empty label passes since it is still a string. Null does not count as one.
  session["label"] = "";
  EXPECT_TRUE(read_session(session));
  session["label"] = nullptr;
  EXPECT_EQ(error_of(read_session(session)), "invalid type: null, expected a string");
  EXPECT_EQ(error_of(read_session(Json::array())),
            "invalid length 0, expected struct Session with 9 elements");
}

// Compares text instead of parsed values, so a writer that emits the right members in another
// order fails too.
TEST(IdentityRecords, WritersKeepTableOrder) {
  const Device device = read_device(device_value()).value();
  EXPECT_EQ(serialize_device(device), device_value().dump());
  const Session session = read_session(session_value()).value();
  EXPECT_EQ(
      serialize_session(session),
      R"({"schema_version":1,"tenant_id":"t","workspace_id":"w","session_id":"s",)"
      R"("device_id":"d","owner_id":"u","label":"Build","state":"registered","created_at":9})");

  const Challenge challenge = read_challenge(parsed(kChallenge)).value();
  const Json value = serialize_challenge(challenge);
  ASSERT_EQ(value.size(), 11u);
  EXPECT_EQ(value.dump(), parsed(kChallenge).dump());
  // The canonical form sorts members by name, unlike the writers' table order. Digests are taken
  // over this form.
  const std::string canonical = records::canonical_bytes_value(value).value();
  std::vector<std::string> order;
  // Parsing again keeps the order in which the canonical text lists its names, which is what the
  // loop collects.
  const Json reparsed = Json::parse(canonical);
  for (const auto& [name, member] : reparsed.items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"algorithm", "challenge_id", "device_id", "expires_at",
                                             "kind", "nonce", "owner_id", "public_key",
                                             "schema_version", "tenant_id", "workspace_id"}));
  // The digest is compared with that of a separate program, so the expected value does not come
  // from the code under test. sha256sum prints 64 hex digits followed by a file name, hence the
  // cut at 64.
  const auto sum = test_support::run_program({"sha256sum"}, canonical);
  ASSERT_EQ(sum.exit_code, 0);
  EXPECT_EQ(records::canonical_digest_value(value).value(), sum.out.substr(0, 64));
}

// Comparisons are exact: no trimming, no case folding and no conversion between types. An entry of
// the wrong shape simply does not match.
TEST(IdentityRecords, DeviceListMatchRules) {
  const policy::Scope scope{"t", "w"};
  Json entry = device_value();
  EXPECT_TRUE(is_active_device_binding(entry, "u", "d", scope));
  for (const char* status : {"Active", "active ", "revoked"}) {
    entry["status"] = status;
    EXPECT_FALSE(is_active_device_binding(entry, "u", "d", scope)) << status;
    // The key rule does not consult the status.
    EXPECT_TRUE(is_local_device_key_entry(entry, "AAAA", "u", "t", "w")) << status;
  }
  entry = device_value();
  // The number 7 must not match the owner "7", which is passed below so that a comparison by
  // printed text would show up as a false match.
  entry["owner_id"] = 7;
  EXPECT_FALSE(is_active_device_binding(entry, "7", "d", scope));
  EXPECT_FALSE(is_local_device_key_entry(entry, "AAAA", "7", "t", "w"));
  entry = device_value();
  entry.erase("workspace_id");
  EXPECT_FALSE(is_active_device_binding(entry, "u", "d", scope));
  EXPECT_FALSE(is_active_device_binding(Json::array(), "u", "d", scope));
  // The wanted workspace differs from the entry's in letter case alone.
  EXPECT_FALSE(is_local_device_key_entry(device_value(), "AAAA", "u", "t", "W"));
}

// The rows that alter one entry change a single member of a matching device, so a failing row
// points at the comparison that was lost.
TEST(DeviceKeyRecord, FirstActiveEntryWithEveryMemberEqual) {
  // Builds a variant of the matching device. A discarded value means erase the member, and other
  // values, null included, are stored.
  const auto with = [](const char* member, Json value) {
    Json entry = device_value();
    if (value.is_discarded()) {
      entry.erase(member);
    } else {
      entry[member] = std::move(value);
    }
    return entry;
  };
  // A discarded Json is not a value that a document can hold, so it can mark removal without
  // taking null away from the rows.
  const Json gone(Json::value_t::discarded);
  struct Case {
    const char* what;
    std::vector<Json> devices;
    bool found;
  };
  // Entries that are numbers, lists or other devices are passed over, and the search goes on to
  // the matching one. The last row carries the right values without names, which is no match.
  const Case cases[] = {
      {"the active entry", {device_value()}, true},
      {"after entries of other shapes",
       {Json(7), Json::array(), with("device_id", "e"), device_value()},
       true},
      {"no list", {}, false},
      {"revoked", {with("status", "revoked")}, false},
      {"Active", {with("status", "Active")}, false},
      {"no status", {with("status", gone)}, false},
      {"another tenant", {with("tenant_id", "T")}, false},
      {"another workspace", {with("workspace_id", "w ")}, false},
      {"another device", {with("device_id", "e")}, false},
      {"another owner", {with("owner_id", "v")}, false},
      {"another key", {with("public_key", "AAAB")}, false},
      {"no key", {with("public_key", gone)}, false},
      {"owner as a number", {with("owner_id", 7)}, false},
      {"an entry that is a list", {Json::array({"t", "w", "d", "u", "AAAA", "active"})}, false},
  };
  // The arguments run tenant, workspace, device, owner, key, whereas is_local_device_key_entry
  // takes the key first. They are strings in both, so a swapped pair would still compile.
  for (const Case& c : cases)
    EXPECT_EQ(read_device_key_record(c.devices, "t", "w", "d", "u", "AAAA"), c.found) << c.what;
}

TEST(IdentityRecords, UuidTest) {
  struct Case {
    std::string_view text;
    bool uuid;
  };
  // Plain, hyphenated, braced and URN forms pass in either letter case. The refused rows hold a
  // non-hex g, a hyphen one place late in a text still 36 characters long, a brace never closed,
  // and 35 characters.
  const Case cases[] = {
      {"0F8FAD5BD9CB469FA16570867728950E", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5b-D9CB-469f-a165-70867728950e", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::string_view one[] = {c.text};
    EXPECT_EQ(any_not_uuid(one), !c.uuid) << c.text;
  }
  // An empty list contains nothing that fails the test, so the answer is false. A caller that
  // needs at least one id must check for that itself.
  EXPECT_FALSE(any_not_uuid({}));
  // One bad text is enough, even after a good one.
  const std::string_view mixed[] = {"0f8fad5b-d9cb-469f-a165-70867728950e", "nope"};
  EXPECT_TRUE(any_not_uuid(mixed));
}

}  // namespace identity_records_test
}  // namespace
}  // namespace tessaline::terminal_identity

namespace tessaline::terminal_identity {
namespace {
namespace identity_records_test {

// Owner, scope and key agree with what check_key asks for, so an entry built here matches or fails
// by its device id and status alone until a test changes something else.
Json device_entry(std::string_view device_id, std::string_view status = "active") {
  return {{"device_id", device_id}, {"tenant_id", "tenant-a"}, {"workspace_id", "workspace-1"},
          {"owner_id", "user-1"},   {"algorithm", "Ed25519"},  {"public_key", "key-text"},
          {"status", status},       {"created_at", 1}};
}

// The runbook paths' sentence, which the check answers as its caller gives it.
constexpr std::string_view kDeviceKeyRefusal =
    "Exact reviewed runbook source and current procedure conditions are required.";

// Folds the result into one string, so accepted and refused lists can be compared in the same way.
std::string check_key(const Json& devices) {
  const Result<void> result = check_active_device_key(
      devices, {"tenant-a", "workspace-1"}, "user-1", "dev-1", "key-text", kDeviceKeyRefusal);
  return result ? "ok" : result.error().message;
}

// The check looks at the list as a whole: its size, its other members and how many entries bear
// the signing device's id. A fully matching entry is therefore not enough by itself.
TEST(RunbookChecks, ActiveDeviceKeyInTheWorkspaceList) {
  const std::string refusal =
      "Exact reviewed runbook source and current procedure conditions are required.";
  // The number 5 is no device entry, yet it does not spoil the list, and dev-2 is passed over.
  EXPECT_EQ(check_key({{"devices", {device_entry("dev-2"), device_entry("dev-1"), 5}}}), "ok");
  // Two entries under the signing device's id, one of them matching fully.
  EXPECT_EQ(check_key({{"devices", {device_entry("dev-1"), device_entry("dev-1", "revoked")}}}),
            refusal);
  EXPECT_EQ(check_key({{"devices", {device_entry("dev-1", "revoked")}}}), refusal);
  EXPECT_EQ(check_key({{"devices", Json::array()}}), refusal);
  Json many = Json::array();
  for (int i = 0; i < 128; ++i) many.push_back(device_entry("other-" + std::to_string(i)));
  // Overwrites an entry instead of adding one, so the count stays at 128, the longest list
  // accepted. The push below makes it 129, and the same matching entry no longer helps.
  many[0] = device_entry("dev-1");
  EXPECT_EQ(check_key({{"devices", many}}), "ok");
  many.push_back(device_entry("other-x"));
  EXPECT_EQ(check_key({{"devices", many}}), refusal);
  // A second member beside the list is refused even when it is null.
  EXPECT_EQ(check_key({{"devices", {device_entry("dev-1")}}, {"next", nullptr}}), refusal);
  Json other_key = device_entry("dev-1");
  other_key["public_key"] = "another";
  EXPECT_EQ(check_key({{"devices", {other_key}}}), refusal);
}

}  // namespace identity_records_test
}  // namespace
}  // namespace tessaline::terminal_identity
