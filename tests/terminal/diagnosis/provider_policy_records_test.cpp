// Target bindings, snapshots, the configuration reference and the provider
// preflight: both forms, nested forms mixed freely, and written snapshots
// read back as the same record.
#include "src/terminal/diagnosis/provider_policy_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/result_message.h"

namespace tessaline::context_provider_policy {
namespace {
namespace provider_policy_records_test {

using test_support::error_of;

// Twelve members whose order matters, because positional() turns it into array positions:
// generation lands at index 7 and created_at at index 11. The distinct numbers 4 and 99 reveal a
// swap of the two.
Json binding_value() {
  return Json{{"schema_version", 1}, {"tenant_id", "t"},        {"workspace_id", "w"},
              {"binding_id", "b"},   {"session_id", "s"},       {"device_id", "d"},
              {"owner_id", "u"},     {"generation", 4},         {"accepted_revision_id", "r"},
              {"asset_id", "a"},     {"endpoint", "https://h"}, {"created_at", 99}};
}

// Ten members, without the revision, asset and endpoint of the remote form but with a kind, so
// generation moves to index 8 and created_at to index 9.
Json local_binding_value() {
  return Json{{"schema_version", 2}, {"kind", "local_shell"}, {"tenant_id", "t"},
              {"workspace_id", "w"}, {"binding_id", "b"},     {"session_id", "s"},
              {"device_id", "d"},    {"owner_id", "u"},       {"generation", 5},
              {"created_at", 77}};
}

Json target_value() {
  return Json{{"scope", {{"tenant_id", "t"}, {"workspace_id", "w"}}},
              {"revision_id", "r"},
              {"asset_id", "a"},
              {"endpoint", "https://h"},
              {"accepted", true},
              {"classification", "internal"}};
}

// The scope is already in array form here, while target_value() writes it as an object, so both
// nested forms get read.
Json local_target_value() {
  return Json{{"schema_version", 1}, {"kind", "local_shell"}, {"scope", Json::array({"t", "w"})},
              {"binding_id", "b"},   {"generation", 5},       {"actor_id", "u"},
              {"device_id", "d"},    {"session_id", "s"},     {"classification", "internal"}};
}

// Drops the names and keeps the values in the order in which the object holds them, so {"a": 1,
// "b": 2} becomes [1, 2]. Nested objects stay as they are. The result is a valid array form just
// as long as the helper above lists its members in the reader's order.
Json positional(const Json& object) {
  Json array = Json::array();
  for (const auto& [name, member] : object.items()) array.push_back(member);
  return array;
}

// The null members are ones a receipt may leave empty. The obligations are an empty array instead,
// since a null there is refused, as the last check of PreflightRules shows. Moving a member would
// also shift index 6, where that test puts its cedar array.
Json receipt_value() {
  return Json{{"evaluator", "cedar-4.12.0"},
              {"schema", "varex-boundary-1"},
              {"application_decision", "allow"},
              {"code", "allowed"},
              {"input_digest", nullptr},
              {"risk", "low"},
              {"cedar", nullptr},
              {"obligations", Json::array()},
              {"fallback_authorized", false}};
}

TEST(TargetBindingRecords, RemoteSnapshotForms) {
  // The binding goes in as an array and the target as an object: each nested record picks its form
  // by itself.
  Json snapshot{
      {"binding", positional(binding_value())}, {"target", target_value()}, {"status", "current"}};
  auto read = read_remote_target_snapshot_value(snapshot);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->binding.created_at, 99u);
  EXPECT_EQ(read->binding.generation, 4u);

  // Written, then read back: the same record, members in table order.
  const Json written = serialize_target_snapshot(*read);
  // Read from an array, the binding is written back with its names, so the input form leaves no
  // trace in the record.
  EXPECT_EQ(written["binding"], binding_value());
  auto again = read_remote_target_snapshot_value(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);

  Json other_status = written;
  // The status is plain text to the reader; "revoked" reads as well as "current", and judging it
  // is left to the caller.
  other_status["status"] = "revoked";
  EXPECT_TRUE(read_remote_target_snapshot_value(other_status));

  // Members in reverse order give the same record, because objects are matched by name. An array
  // has no such freedom.
  Json reordered = Json::object();
  const Json original = binding_value();
  for (auto it = original.rbegin(); it != original.rend(); ++it) reordered[it.key()] = *it;
  Json snapshot2 = written;
  snapshot2["binding"] = reordered;
  auto from_reordered = read_remote_target_snapshot_value(snapshot2);
  ASSERT_TRUE(from_reordered);
  EXPECT_EQ(*from_reordered, *read);
}

// Reading is strict about names, types and number ranges but does not judge what a value means.
TEST(TargetBindingRecords, BindingRules) {
  auto read_binding = [](const Json& binding) {
    return records::read_json_value<TargetBinding>(binding);
  };
  struct Case {
    const char* member;
    Json value;
    const char* expected;
  };
  // 4294967296 is 2^32, one more than a u32 can hold. The value 1.0 is refused although it is
  // whole, because a floating point number is not taken for an integer.
  const Case cases[] = {
      {"label", "x",
       "unknown field `label`, expected one of `schema_version`, `tenant_id`, `workspace_id`, "
       "`binding_id`, `session_id`, `device_id`, `owner_id`, `generation`, "
       "`accepted_revision_id`, `asset_id`, `endpoint`, `created_at`"},
      {"schema_version", 4294967296ull, "invalid value: integer `4294967296`, expected u32"},
      {"generation", 1.0, "invalid type: floating point `1.0`, expected u64"},
      {"generation", -1, "invalid value: integer `-1`, expected u64"},
      {"endpoint", nullptr, "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    Json changed = binding_value();
    // For "label" this adds a thirteenth member; for the other names it replaces a value. Starting
    // from a fresh binding keeps the rows apart.
    changed[c.member] = c.value;
    EXPECT_EQ(error_of(read_binding(changed)), c.expected) << c.member;
  }
  Json changed = binding_value();
  // Schema version 3 and generation 0 both read without error: they fit their types, and that is
  // all the reader asks.
  changed["schema_version"] = 3;
  changed["generation"] = 0;
  EXPECT_TRUE(read_binding(changed));
  changed.erase("created_at");
  EXPECT_EQ(error_of(read_binding(changed)), "missing field `created_at`");

  Json array = positional(binding_value());
  EXPECT_EQ(read_binding(array)->created_at, 99u);
  // Twelve elements become thirteen here, and the two removals below bring them down to eleven.
  // Too many and too few each have their own sentence, so both sides of the exact length are
  // covered.
  array.push_back(1);
  EXPECT_EQ(error_of(read_binding(array)), "invalid length 13, expected fewer elements in array");
  array.erase(array.size() - 1);
  array.erase(array.size() - 1);
  EXPECT_EQ(error_of(read_binding(array)),
            "invalid length 11, expected struct TargetBinding with 12 elements");
}

TEST(TargetBindingRecords, LocalSnapshotAndReviewReferences) {
  // The opposite mix to the remote test: the binding is an object and the target an array.
  Json snapshot{{"binding", local_binding_value()},
                {"target", positional(local_target_value())},
                {"status", "current"}};
  auto read = read_local_target_snapshot_value(snapshot);
  ASSERT_TRUE(read) << read.error().message;
  const Json array = positional(local_binding_value());
  // Pins the positions that the array read below relies on, so a reordered helper fails here first
  // and not as a puzzling mismatch of records.
  EXPECT_EQ(array[8], 5);
  EXPECT_EQ(array[9], 77);
  auto from_array = records::read_json_value<LocalBinding>(array);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, read->binding);
  const Json written = serialize_target_snapshot(*read);
  EXPECT_EQ(written["binding"], local_binding_value());
  // Written untagged; read back as the one snapshot it can be.
  auto either = records::read_json_value<TargetSnapshot>(written);
  ASSERT_TRUE(either);
  EXPECT_TRUE(std::holds_alternative<LocalTargetSnapshot>(*either));
  EXPECT_EQ(std::get<LocalTargetSnapshot>(*either), *read);

  // The first element is the version and the second the digest. Both are needed, as the
  // one-element array below is refused.
  auto configuration = records::read_json_value<Configuration>(Json::array({3, "d"}));
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->version, 3u);
  EXPECT_EQ(error_of(records::read_json_value<Configuration>(Json::array({3}))),
            "invalid length 1, expected struct Configuration with 2 elements");
}

TEST(PreflightRecords, PreflightRules) {
  // Just these three members are given, and the six others read as empty. An authorized egress is
  // accepted at this stage: the reader checks form, and the preflight itself turns such an answer
  // down.
  const Json minimal{
      {"receipt", receipt_value()}, {"egress_authorized", true}, {"upstream_verified", false}};
  auto preflight = read_preflight(minimal);
  ASSERT_TRUE(preflight) << preflight.error().message;
  EXPECT_FALSE(preflight->consent || preflight->request || preflight->authority ||
               preflight->trust || preflight->configuration || preflight->expires_at);

  Json with_consent = minimal;
  // The consent is kept as whatever JSON was sent, even a bare number, while null counts as no
  // consent at all.
  with_consent["consent"] = 7;
  EXPECT_EQ(read_preflight(with_consent)->consent, Json(7));
  with_consent["consent"] = nullptr;
  EXPECT_FALSE(read_preflight(with_consent)->consent);

  struct Case {
    const char* member;
    Json value;
    const char* expected;
  };
  // Optional members are still checked when present. A trust envelope of two elements fails with
  // the inner record's sentence, not one about the preflight.
  const Case cases[] = {
      {"expires_at", -5, "invalid value: integer `-5`, expected u64"},
      {"expires_at", 1.5, "invalid type: floating point `1.5`, expected u64"},
      {"egress_authorized", nullptr, "invalid type: null, expected a boolean"},
      {"trust", Json::array({"k", "p"}),
       "invalid length 2, expected struct Envelope with 3 elements"},
  };
  for (const auto& c : cases) {
    Json changed = minimal;
    changed[c.member] = c.value;
    EXPECT_EQ(error_of(read_preflight(changed)), c.expected) << c.member;
  }
  Json zero = minimal;
  // Zero is a value and not an absence: the optional holds 0, so a caller must test for presence
  // rather than for a non-zero number.
  zero["expires_at"] = 0;
  EXPECT_EQ(read_preflight(zero)->expires_at, 0u);

  // The nine-element array form, nested records in either form.
  Json receipt_array = positional(receipt_value());
  // Index 6 is the cedar member, null in receipt_value(). Filling it with an array nests one array
  // record inside another.
  receipt_array[6] = Json::array({"allow", Json::array(), Json::array()});
  const Json request = Json::parse(
      R"([1,{"kind":"provider","provider_id":"p","model_id":"m","endpoint":"e","upstream":"u","redirects":[],"classification":"c","redacted_content_digest":"d","fallback":true},null])");
  // Order decides here: the receipt is at index 4, the configuration at 5 and the expiry, 9, at 6.
  // The null at index 3 stands for an empty member, which must keep its place so that the later
  // ones do not shift.
  const Json array =
      Json::array({Json{{"any", 1}}, request, Json::array({"k", "p", "s"}), nullptr, receipt_array,
                   Json{{"version", 1}, {"digest", "d"}}, 9, true, true});
  auto full = read_preflight(array);
  ASSERT_TRUE(full) << full.error().message;
  // Stops the test before the lines below dereference an empty optional.
  ASSERT_TRUE(full->request && full->receipt.cedar && full->configuration);
  EXPECT_EQ(full->receipt.cedar->decision, "allow");
  EXPECT_EQ(full->expires_at, 9u);
  Json short_array = array;
  // Removing the last flag leaves eight elements. The array form has no optional tail, unlike the
  // object form, where members can be left out.
  short_array.erase(short_array.size() - 1);
  EXPECT_EQ(error_of(read_preflight(short_array)),
            "invalid length 8, expected struct Preflight with 9 elements");
  Json no_obligations = minimal;
  no_obligations["receipt"]["obligations"] = nullptr;
  EXPECT_EQ(error_of(read_preflight(no_obligations)), "invalid type: null, expected a sequence");
}

TEST(PolicyOutcome, DenyHasNoExpiryAndNoOutcomeAuthorizesEgress) {
  const std::string review_id(64, 'a');
  // The state here is not what the outcome reports: the expected texts take the id from the
  // consent and the state from the decision.
  const Json consent = {{"consent_id", "consent-1"}, {"state", "granted"}};
  struct Case {
    std::string name;
    Json consent;
    PolicyDecision decision;
    std::optional<std::uint64_t> expires_at;
    std::string expected;
  };
  // A denial drops the expiry it is given and writes null. A consent id that is not text, or a
  // consent that is no object, gives an empty id instead of an error. An allowance without an
  // expiry also writes null.
  const std::vector<Case> cases = {
      {"allow", consent, PolicyDecision::allow, 1'800'000'120,
       R"({"review_id":")" + review_id +
           R"(","generation":9,"consent_id":"consent-1","state":"allow","expires_at":1800000120,)"
           R"("egress_authorized":false,"upstream_verified":false})"},
      {"deny given an expiry", consent, PolicyDecision::deny, 1'800'000'120,
       R"({"review_id":")" + review_id +
           R"(","generation":9,"consent_id":"consent-1","state":"deny","expires_at":null,)"
           R"("egress_authorized":false,"upstream_verified":false})"},
      {"consent id not a text", Json{{"consent_id", 5}}, PolicyDecision::deny, std::nullopt,
       R"({"review_id":")" + review_id +
           R"(","generation":9,"consent_id":"","state":"deny","expires_at":null,)"
           R"("egress_authorized":false,"upstream_verified":false})"},
      {"consent not an object", Json::array({"consent_id"}), PolicyDecision::allow, std::nullopt,
       R"({"review_id":")" + review_id +
           R"(","generation":9,"consent_id":"","state":"allow","expires_at":null,)"
           R"("egress_authorized":false,"upstream_verified":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PolicyOutcome outcome =
        make_policy_outcome(review_id, 9, c.consent, c.decision, c.expires_at);
    EXPECT_FALSE(outcome.egress_authorized);
    EXPECT_FALSE(outcome.upstream_verified);
    // Comparing the dumped text fixes the order of the members too, so reordering them in the
    // serializer fails this test even with equal values.
    EXPECT_EQ(serialize_policy_outcome(outcome).dump(), c.expected);
  }
}

}  // namespace provider_policy_records_test
}  // namespace
}  // namespace tessaline::context_provider_policy
