/*
 * Checks how policy records are turned into JSON and how field names are matched back to
 * positions. Fixture payloads are read into records and must come out as the same canonical bytes,
 * while default-built records show which members are written, in what order, and how absent values
 * appear. Serializers copy values without judging them; the canonical byte step is where an
 * integer that is too large gets refused. The matcher tests tie each name to its index in the
 * record, so adding or moving a member affects both halves.
 */
#include <gtest/gtest.h>

#include "tests/terminal-policy/record_fixtures.h"

namespace tessaline::policy {
namespace {
namespace boundary_writers_test {

using testing::canonical_of;
using testing::must_read;
using testing::read_fixture;

// Record selects both the reader and the writer, so a fixture has to be paired with its own type.
template <class Record>
void expect_round_trip(const std::string& fixture) {
  const std::string payload = read_fixture(fixture);
  // Stops this helper for an empty fixture, before anything tries to parse it. ASSERT only returns
  // from the helper, so the remaining fixtures are still checked.
  ASSERT_FALSE(payload.empty()) << fixture;
  const Record record = must_read<Record>(payload);
  EXPECT_EQ(canonical_of(record), payload) << fixture;
}

TEST(BoundaryWriters, CanonicalFixturesReadAndRewriteByteForByte) {
  expect_round_trip<TrustManifest>("trust_manifest.json");
  expect_round_trip<Bundle>("policy_bundle.json");
  expect_round_trip<Sync>("policy_sync.json");
  expect_round_trip<Authority>("authority.json");
  expect_round_trip<Authority>("authority_local.json");
  expect_round_trip<command::Consumed>("command_consumption.json");
  expect_round_trip<runbook::Consumed>("runbook_consumption.json");
  expect_round_trip<command::Grant>("command_grant.json");
  expect_round_trip<runbook::Grant>("runbook_grant.json");
}

// An envelope carries its payload as a string of canonical bytes, so the inner record can be taken
// out and read by itself.
TEST(BoundaryWriters, NestedEnvelopePayloadsAreCanonicalRecordsThemselves) {
  const auto consumed = must_read<command::Consumed>(read_fixture("command_consumption.json"));
  // The nested payload must equal the separate fixture byte for byte. Changing authority.json or
  // trust_manifest.json therefore means updating command_consumption.json too.
  EXPECT_EQ(consumed.policy_authority.payload, read_fixture("authority.json"));
  EXPECT_EQ(consumed.policy_trust.payload, read_fixture("trust_manifest.json"));
  const auto authority = must_read<Authority>(consumed.policy_authority.payload);
  EXPECT_TRUE(std::holds_alternative<boundary::Target>(authority.target));
  // Looks for the two UTF-8 bytes of an accented letter followed by a backslash and the letter n.
  // The escape belongs to the policy text and must not become a real line break when the JSON is
  // read.
  EXPECT_NE(authority.policy_source.find("caf\xC3\xA9\\n"), std::string::npos);
}

// Order matters to the plain JSON value, which follows the declaration and not the sorted
// canonical form.
TEST(BoundaryWriters, MembersInDeclarationOrderAndAbsentOptionalsAsNull) {
  Authority authority;
  authority.target = LocalTarget{};
  const Json written = serialize_authority(authority);
  std::vector<std::string> names;
  for (const auto& [name, value] : written.items()) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "schema", "evaluator", "normalization_version", "scope", "actor_id", "device_id",
                "membership_expires_at", "device_status", "issued_at", "expires_at",
                "policy_revision", "policy_source", "target", "adapter", "providers", "consent"}));
  EXPECT_TRUE(written["adapter"].is_null());
  EXPECT_TRUE(written["consent"].is_null());
  EXPECT_EQ(written["providers"], Json::array());
  // The two target types write different member sets: nine for LocalTarget, with no revision_id
  // among them, and six for boundary::Target.
  EXPECT_EQ(written["target"].size(), 9u);
  EXPECT_FALSE(written["target"].contains("revision_id"));

  authority.target = boundary::Target{};
  EXPECT_EQ(serialize_authority(authority)["target"].size(), 6u);

  const Json adapter = serialize_adapter(Adapter{});
  EXPECT_EQ(adapter.size(), 9u);
  EXPECT_TRUE(adapter["credential_handle"].is_null());
  EXPECT_EQ(adapter["environment"], Json::object());

  Adapter with_environment;
  // Names come out in byte order, whatever the order here: 'B' is 0x42, '_' is 0x5F and 'a' is
  // 0x61.
  with_environment.environment = {{"a", "1"}, {"B", "2"}, {"_", "3"}};
  EXPECT_EQ(serialize_adapter(with_environment)["environment"].dump(),
            R"({"B":"2","_":"3","a":"1"})");

  Sync sync;
  EXPECT_TRUE(serialize_policy_sync_value(sync)["bundle_digest"].is_null());
  // A digest that is present but empty stays a string. Presence decides between null and text, not
  // length.
  sync.bundle_digest = "";
  EXPECT_EQ(serialize_policy_sync_value(sync)["bundle_digest"], "");

  const Json receipt = serialize_receipt(Receipt{});
  EXPECT_EQ(receipt.size(), 9u);
  EXPECT_TRUE(receipt["input_digest"].is_null());
  EXPECT_TRUE(receipt["cedar"].is_null());
}

// Batch is the exception to writing absent optionals as null: the member disappears, so an
// unbatched consumption has 18 members and a batched one 19. Writing null instead would change the
// canonical bytes of every unbatched record.
TEST(BoundaryWriters, BatchIsLeftOutWhenNone) {
  command::Consumed consumed;
  EXPECT_EQ(serialize_command_consumption(consumed).size(), 18u);
  EXPECT_FALSE(serialize_command_consumption(consumed).contains("batch"));
  consumed.batch = BatchContext{};
  EXPECT_EQ(serialize_command_consumption(consumed).size(), 19u);

  command::Grant grant;
  EXPECT_EQ(serialize_command_grant(grant).size(), 34u);
  grant.batch = BatchContext{};
  EXPECT_EQ(serialize_command_grant(grant).size(), 35u);
  EXPECT_EQ(serialize_runbook_grant(runbook::Grant{}).size(), 37u);
  EXPECT_EQ(serialize_runbook_consumption(runbook::Consumed{}).size(), 23u);
}

TEST(BoundaryWriters, RequestOperationAndStdinAreTaggedFirst) {
  boundary::Request request;
  request.schema_version = 1;
  boundary::CommandOperation command;
  command.argv = {};
  command.standard_input = boundary::ClosedStdin{};
  request.operation = command;
  Json written = serialize_boundary_request(request);
  EXPECT_TRUE(written["prior_digest"].is_null());
  // Seven members including the kind tag, which is written ahead of the operation's own fields.
  EXPECT_EQ(written["operation"].size(), 7u);
  EXPECT_EQ(written["operation"].begin().key(), "kind");
  EXPECT_EQ(written["operation"]["kind"], "command");
  // Closed input has nothing but its mode, while bounded input below adds a digest and a byte
  // count.
  EXPECT_EQ(written["operation"]["stdin"].dump(), R"({"mode":"closed"})");
  EXPECT_EQ(written["operation"]["argv"], Json::array());
  EXPECT_EQ(written["operation"]["target"].size(), 6u);

  EXPECT_EQ(boundary::serialize_stdin(boundary::BoundedStdin{"d", 5}).dump(),
            R"({"mode":"bounded","digest":"d","bytes":5})");

  boundary::ProviderOperation provider;
  provider.fallback = true;
  written = boundary::serialize_operation(provider);
  EXPECT_EQ(written.size(), 9u);
  EXPECT_EQ(written.begin().key(), "kind");
  EXPECT_EQ(written["kind"], "provider");
  // Stepping back from end() gives the last member written, so this pins fallback to the final
  // place.
  EXPECT_EQ((--written.end()).key(), "fallback");
  EXPECT_TRUE(written["classification"].is_string());
}

TEST(BoundaryWriters, ValuesAreCopiedUncheckedAndLargeIntegersHaveNoCanonicalBytes) {
  // None of the three values would make a usable consent, yet all are written as given. 2^53
  // survives exactly as a 64-bit integer in the JSON value, and only canonical_value_bytes refuses
  // it.
  Consent consent{"", "not-a-digest", (std::uint64_t{1} << 53)};
  const Json written = serialize_consent(consent);
  EXPECT_EQ(written["expires_at"].get<std::uint64_t>(), std::uint64_t{1} << 53);
  EXPECT_EQ(written["operation_digest"], "");
  EXPECT_FALSE(canonical_value_bytes(written).has_value());
}

// A matcher returns the zero-based position of a name in its record. For an authority, "schema" is
// 0 and "consent", the last of sixteen, is 15; a different case or a leading space gives no match.
TEST(BoundaryWriters, MatchersAreExactAndCaseSensitive) {
  EXPECT_EQ(match_authority_field("schema").value(), 0u);
  EXPECT_EQ(match_authority_field("consent").value(), 15u);
  EXPECT_EQ(match_authority_field("policy_source").value(), 11u);
  EXPECT_FALSE(match_authority_field("Schema").has_value());
  EXPECT_FALSE(match_authority_field(" schema").has_value());
  // The same name has a different index in each record, 5 here and 8 for a local target, so an
  // index means nothing without its matcher.
  EXPECT_EQ(match_target_field("classification").value(), 5u);
  EXPECT_EQ(match_local_target_field("classification").value(), 8u);
  EXPECT_EQ(match_adapter_field("credential_handle").value(), 8u);
  EXPECT_EQ(match_provider_rule_field("classifications").value(), 5u);
  EXPECT_EQ(match_receipt_field("fallback_authorized").value(), 8u);
  EXPECT_EQ(match_batch_context_field("expires_at").value(), 7u);
  // Batch keeps its own index, after the 18 members that are always written, even though the
  // writer leaves it out when there is none.
  EXPECT_EQ(match_command_consumption_field("batch").value(), 18u);
  EXPECT_EQ(match_runbook_consumption_field("conditions_digest").value(), 22u);
  EXPECT_EQ(match_runbook_source_field("source_command_digest").value(), 8u);
  EXPECT_EQ(match_command_grant_field("batch").value(), 34u);
  EXPECT_EQ(match_runbook_grant_field("conditions_digest").value(), 36u);
  EXPECT_EQ(match_trust_manifest_field("keys").value(), 6u);
  EXPECT_EQ(match_policy_bundle_field("expires_at").value(), 11u);
  EXPECT_EQ(match_policy_sync_field("bundle_digest").value(), 7u);
  // device_id is an authority member and not a scope member. The error text lists the accepted
  // names in order, so renaming or reordering them changes the message.
  const auto unknown = match_scope_field("device_id");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("`tenant_id` `workspace_id`"), std::string::npos);
}

}  // namespace boundary_writers_test
}  // namespace
}  // namespace tessaline::policy
