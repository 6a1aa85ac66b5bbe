/*
 * Checks how JSON text is read into Authority, Adapter, ProviderRule and target records, written
 * either as objects or as positional arrays. Each test loads a fixture value, varies it through
 * with(), without(), array_form() or a splice into the dumped text, and then compares the record
 * from must_read() or asks reads() for a plain yes or no. Edits on a Json value cover missing,
 * null and mistyped members, while splices cover spellings that setting a member cannot produce,
 * such as a repeated key. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "tests/terminal-policy/record_fixtures.h"

namespace tessaline::policy {
namespace {
namespace authority_reader_test {

using namespace testing;

TEST(AuthorityReader, ObjectAndArrayForms) {
  const Json authority = fixture_value("authority.json");
  const Authority read = must_read<Authority>(authority.dump());
  EXPECT_EQ(read.adapter->environment.size(), 2u);
  EXPECT_EQ(read.adapter->credential_handle, std::nullopt);
  EXPECT_EQ(read.providers.size(), 1u);
  // The fixture names the same classification twice and both entries must survive: the reader
  // keeps a list as written and does not remove duplicates.
  EXPECT_EQ(read.providers[0].classifications, (std::vector<std::string>{"internal", "internal"}));
  EXPECT_EQ(read.consent, std::nullopt);

  Json array = array_form(authority, match_authority_field);
  // Fatal on purpose, because the writes to slots 3 and 13 below index straight into this array.
  ASSERT_EQ(array.size(), 16u);
  EXPECT_EQ(must_read<Authority>(array.dump()), read);
  // Nested records may be positional too, whatever the form of the record around them. Slot 3
  // becomes a plain pair of strings and slot 13 a positional adapter, and the result must still
  // equal the reading of the object form.
  array[3] = Json::array({"tenant-1", "workspace-1"});
  array[13] = array_form(authority["adapter"], match_adapter_field);
  EXPECT_EQ(must_read<Authority>(array.dump()), read);

  // This fixture holds the other alternative of the target variant, with a consent and no adapter,
  // so the two fixtures together show both optional members present and absent.
  const Authority local = must_read<Authority>(read_fixture("authority_local.json"));
  EXPECT_TRUE(std::holds_alternative<LocalTarget>(local.target));
  EXPECT_EQ(local.consent->expires_at, 1700000600u);
  EXPECT_EQ(local.adapter, std::nullopt);
}

TEST(AuthorityReader, OptionalAdapterAndConsent) {
  const Json authority = fixture_value("authority.json");
  // Serves as the reference for absence: an adapter left out, an adapter set to null and null
  // array slots must all compare equal to it.
  const Authority bare =
      must_read<Authority>(without(without(authority, "adapter"), "consent").dump());
  EXPECT_EQ(bare.adapter, std::nullopt);
  EXPECT_EQ(bare.consent, std::nullopt);
  EXPECT_EQ(must_read<Authority>(with(authority, "adapter", nullptr).dump()), bare);

  Json array = array_form(authority, match_authority_field);
  array[13] = nullptr;
  array[15] = nullptr;
  EXPECT_EQ(must_read<Authority>(array.dump()), bare);
  // An optional value may be null in array form, but its slot may not be dropped. Lengths of 15
  // and 17 are refused even though the slot removed or added holds nothing but null.
  Json fifteen = array;
  fifteen.erase(15);
  Json seventeen = array;
  seventeen.push_back(nullptr);
  Json swapped = array;
  // Array slots carry no names, so exchanging two neighbours has to fail the read rather than fill
  // the wrong members.
  std::swap(swapped[11], swapped[12]);

  std::string adapter_twice = with(authority, "adapter", nullptr).dump();
  // The repeat is spliced into the text because setting a key on a Json value replaces the earlier
  // one. Position size() - 1 is the closing brace, so the new member lands last inside the object,
  // giving a null adapter followed by a real one.
  adapter_twice.insert(adapter_twice.size() - 1, ",\"adapter\":" + authority["adapter"].dump());
  std::string providers_twice = authority.dump();
  providers_twice.insert(providers_twice.size() - 1, R"(,"providers":[])");
  // Unlike adapter, the members providers and membership_expires_at may be neither null nor left
  // out. The value 4294967296 is 2^32, one more than a 32-bit unsigned number can hold.
  for (const std::string& refused : {
           adapter_twice,
           providers_twice,
           fifteen.dump(),
           seventeen.dump(),
           swapped.dump(),
           with(authority, "providers", nullptr).dump(),
           without(authority, "providers").dump(),
           with(authority, "membership_expires_at", nullptr).dump(),
           without(authority, "membership_expires_at").dump(),
           with(authority, "normalization_version", 4294967296u).dump(),
           with(authority, "policy_status", "current").dump(),
           with(authority, "bundle_digest", nullptr).dump(),
           with(authority, "target", "asset-1").dump(),
           with(authority, "target", Json::object()).dump(),
           with(authority, "consent", Json::array()).dump(),
       })
    EXPECT_FALSE(reads<Authority>(refused)) << refused;
  // policy_revision uses the full 64-bit range, whereas normalization_version ends at 4294967295.
  EXPECT_EQ(
      must_read<Authority>(with(authority, "policy_revision", UINT64_MAX).dump()).policy_revision,
      UINT64_MAX);
  // Zero provider rules is a valid list, in contrast to the missing list refused above.
  EXPECT_TRUE(reads<Authority>(with(authority, "providers", Json::array()).dump()));

  // A member repeated as null is still repeated; a null list is no list.
  std::string adapter_null_twice = with(authority, "adapter", nullptr).dump();
  adapter_null_twice.insert(adapter_null_twice.size() - 1, R"(,"adapter":null)");
  Json providers_null = array;
  providers_null[14] = nullptr;
  // A count must be written as a non-negative integer: -1 is out of range, and 1.0 is refused
  // although its value is whole. Anything but whitespace after the closing brace also fails the
  // read.
  for (const std::string& refused : {
           adapter_null_twice,
           providers_null.dump(),
           with(authority, "normalization_version", -1).dump(),
           with(authority, "normalization_version", 1.0).dump(),
           authority.dump() + " x",
       })
    EXPECT_FALSE(reads<Authority>(refused)) << refused;
  std::string exponent = authority.dump();
  const std::size_t version = exponent.find("\"normalization_version\":");
  ASSERT_NE(version, std::string::npos);
  // Replaces the text from the opening quote of the key up to the comma or brace that ends its
  // value. The number 1e0 equals 1, yet its exponent form does not count as an integer. The check
  // above is fatal because replace() throws when given npos.
  exponent.replace(version, exponent.find_first_of(",}", version) - version,
                   "\"normalization_version\":1e0");
  EXPECT_FALSE(reads<Authority>(exponent));
  EXPECT_EQ(must_read<Authority>(with(authority, "normalization_version", 4294967295u).dump())
                .normalization_version,
            4294967295u);
  EXPECT_TRUE(reads<Authority>(authority.dump() + " \t\r\n"));
  // Rules keep their order.
  Json two = authority;
  // The second rule differs from the first in provider_id alone, so finding "second" at index 1
  // shows that the order was kept.
  two["providers"].push_back(with(authority["providers"][0], "provider_id", "second"));
  const Authority both = must_read<Authority>(two.dump());
  ASSERT_EQ(both.providers.size(), 2u);
  EXPECT_EQ(both.providers[1].provider_id, "second");
}

TEST(AuthorityReader, AdapterRecord) {
  const Json adapter = fixture_value("authority.json")["adapter"];
  const Adapter read = must_read<Adapter>(adapter.dump());
  EXPECT_EQ(must_read<Adapter>(array_form(adapter, match_adapter_field).dump()), read);
  // Leaving the handle out reads the same as the fixture, whose handle is nullopt. The next check
  // keeps an empty string apart from that: it is a present handle with no characters.
  EXPECT_EQ(must_read<Adapter>(without(adapter, "credential_handle").dump()), read);
  EXPECT_EQ(must_read<Adapter>(with(adapter, "credential_handle", "").dump()).credential_handle,
            std::optional<std::string>(""));
  EXPECT_TRUE(
      must_read<Adapter>(with(adapter, "environment", Json::object()).dump()).environment.empty());
  EXPECT_TRUE(reads<Adapter>(with(adapter, "config_mode", "").dump()));
  // Repeated keys inside environment are data, not record members, so they are accepted and the
  // last one wins: "1" then "2" gives "2". A repeated member of the record itself is refused, as
  // handle_twice shows.
  EXPECT_EQ(must_read<Adapter>(R"({"id":"i","executable":"e","executable_digest":"d","cwd":"/",
      "environment":{"K":"1","K":"2"},"config_path":"p","config_digest":"c","config_mode":"m"})")
                .environment.at("K"),
            "2");

  // erase(8) removes the ninth and last slot. In object form credential_handle may be missing, but
  // the array form needs its full length.
  Json eight = array_form(adapter, match_adapter_field);
  eight.erase(8);
  Json ten = array_form(adapter, match_adapter_field);
  ten.push_back(nullptr);
  std::string handle_twice = adapter.dump();
  handle_twice.insert(handle_twice.size() - 1, R"(,"credential_handle":"h")");
  // The last two entries rename id to Id and ID, which shows that member names are matched with
  // their case.
  for (const std::string& refused : {
           eight.dump(),
           ten.dump(),
           handle_twice,
           with(adapter, "id", nullptr).dump(),
           with(adapter, "cwd", 1).dump(),
           with(adapter, "config_path", true).dump(),
           with(adapter, "config_digest", Json::array()).dump(),
           with(adapter, "environment", Json::object({{"K", 1}})).dump(),
           with(adapter, "environment", Json::array()).dump(),
           without(adapter, "cwd").dump(),
           without(adapter, "config_path").dump(),
           without(adapter, "config_mode").dump(),
           with(without(adapter, "id"), "Id", "i").dump(),
           with(without(adapter, "id"), "ID", "i").dump(),
       })
    EXPECT_FALSE(reads<Adapter>(refused)) << refused;
}

TEST(AuthorityReader, ProviderRuleRecord) {
  const Json rule = fixture_value("authority.json")["providers"][0];
  const ProviderRule read = must_read<ProviderRule>(rule.dump());
  EXPECT_EQ(must_read<ProviderRule>(array_form(rule, match_provider_rule_field).dump()), read);
  // The reader demands a list of strings but judges neither its length nor its contents, so an
  // empty list and an empty string both pass.
  EXPECT_TRUE(reads<ProviderRule>(with(rule, "classifications", Json::array()).dump()));
  EXPECT_TRUE(reads<ProviderRule>(with(rule, "classifications", Json::array({""})).dump()));
  // Both boolean values and null are refused for redirects, so the refusal is about the type and
  // not about the choice between true and false. An unknown member is refused even when all the
  // known ones are there.
  for (const std::string& refused : {
           with(rule, "redirects", true).dump(),
           with(rule, "redirects", false).dump(),
           with(rule, "classifications", Json::array({1})).dump(),
           without(rule, "upstream").dump(),
           with(rule, "extra", "x").dump(),
           with(without(rule, "classifications"), "classification", "internal").dump(),
           with(rule, "redirects", nullptr).dump(),
           with(rule, "classifications", nullptr).dump(),
       })
    EXPECT_FALSE(reads<ProviderRule>(refused)) << refused;
  std::string endpoint_twice = rule.dump();
  endpoint_twice.insert(endpoint_twice.size() - 1, R"(,"endpoint":"https://other")");
  EXPECT_FALSE(reads<ProviderRule>(endpoint_twice));
  Json five = array_form(rule, match_provider_rule_field);
  // Dropping slot 5 or adding a seventh slot must both fail, since the array form has one exact
  // length.
  five.erase(5);
  Json seven = array_form(rule, match_provider_rule_field);
  seven.push_back(Json::array());
  EXPECT_FALSE(reads<ProviderRule>(five.dump()));
  EXPECT_FALSE(reads<ProviderRule>(seven.dump()));
}

TEST(AuthorityReader, TargetChoice) {
  const Json authority = fixture_value("authority.json");
  const Json target = authority["target"];
  const Json local = fixture_value("authority_local.json")["target"];
  // Places the value inside a whole authority, because the choice between the two target forms is
  // made while the authority is read.
  const auto authority_with_target = [&](const Json& value) {
    return reads<Authority>(with(authority, "target", value).dump());
  };
  EXPECT_TRUE(authority_with_target(target));
  EXPECT_TRUE(authority_with_target(local));
  EXPECT_TRUE(authority_with_target(array_form(target, match_target_field)));
  EXPECT_TRUE(authority_with_target(array_form(local, match_local_target_field)));
  // The scope pair may be positional while the target around it stays an object, for either target
  // form.
  EXPECT_TRUE(authority_with_target(with(target, "scope", Json::array({"t", "w"}))));
  EXPECT_TRUE(authority_with_target(with(local, "scope", Json::array({"t", "w"}))));
  // These are the largest accepted values: generation is a 64-bit number and schema_version a
  // 32-bit one.
  EXPECT_TRUE(authority_with_target(with(local, "generation", UINT64_MAX)));
  EXPECT_TRUE(authority_with_target(with(local, "schema_version", 4294967295u)));
  // The reader checks types only: an unaccepted revision, or a local target
  // of another kind, reads alike; the boundary refuses them later.
  EXPECT_TRUE(authority_with_target(with(target, "accepted", false)));
  EXPECT_TRUE(authority_with_target(with(local, "kind", "remote_shell")));

  Json seven = array_form(target, match_target_field);
  seven.push_back("x");
  Json eight = array_form(local, match_local_target_field);
  eight.erase(8);
  Json fifth_a_string = array_form(target, match_target_field);
  // The text "true" does not stand in for a value of another type, in a slot any more than under
  // the name accepted below.
  fifth_a_string[4] = "true";
  // A value that fits neither target form must be refused, whether it misses by length, by type,
  // by range or by not being a record at all.
  for (const Json& refused : {
           seven,
           eight,
           fifth_a_string,
           with(target, "schema_version", 1),
           with(target, "accepted", 1),
           with(target, "accepted", "true"),
           with(local, "generation", -1),
           with(local, "generation", 1.0),
           with(local, "schema_version", 4294967296u),
           with(target, "scope", Json::array({"t"})),
           with(target, "scope", Json::array({"t", "w", "x"})),
           Json(nullptr),
           Json("t"),
           Json(3),
           Json(true),
           Json::object(),
       })
    EXPECT_FALSE(authority_with_target(refused)) << refused.dump();

  // Neither attempt's own error is reported.
  const Result<Authority> extra =
      read_payload_record<Authority>(with(authority, "target", with(target, "note", "x")).dump());
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().message,
            "data did not match any variant of untagged enum AuthorityTarget");

  std::string repeated = authority.dump();
  // Both quoted names are 10 characters long, so the exchange leaves the rest of the text alone.
  // The target then names endpoint twice and must be refused.
  repeated.replace(repeated.find("\"asset_id\""), 10, "\"endpoint\"");
  EXPECT_FALSE(reads<Authority>(repeated));
  std::string escaped = authority.dump();
  escaped.replace(escaped.find("\"asset_id\""), 10, "\"asset\\u005Fid\"");
  EXPECT_TRUE(reads<Authority>(escaped));
  std::string generation_beyond = read_fixture("authority_local.json");
  // The matched text is 14 characters long. Its replacement is 2^64, one above UINT64_MAX, which
  // has to be written as text because no 64-bit integer can hold it.
  generation_beyond.replace(generation_beyond.find("\"generation\":2"), 14,
                            "\"generation\":18446744073709551616");
  EXPECT_FALSE(reads<Authority>(generation_beyond));
}

}  // namespace authority_reader_test
}  // namespace
}  // namespace tessaline::policy
