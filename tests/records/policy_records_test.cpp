// The policy library's record types read and written by the main library:
// envelope, request with its tagged operation and standard input, the
// authority with its untagged target, adapter, provider rules and consent.
// Each main-library writer must equal the policy library's writer.
#include "src/records/policy_records.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "src/records/canonical_bytes.h"
#include "tests/support/process.h"
#include "tests/support/result_message.h"
#include "tests/terminal-policy/record_fixtures.h"

namespace tessaline::records {
namespace {
namespace policy_records_test {

using policy::boundary::Operation;
using policy::boundary::Request;
using policy::boundary::Stdin;

using test_support::error_of;

// Takes the parsed-value path: the text becomes a Json first and read_json_value then reads that.
// Messages from here carry no line and column, and a repeated member is already merged by the
// parser, the later value replacing the earlier one. Tests about duplicates or trailing text must
// call read_json_text instead.
template <class T>
Result<T> read(const std::string& json) {
  // Json::parse throws on malformed text, so a typing mistake in a test literal surfaces as an
  // exception and not as a refused record.
  return read_json_value<T>(Json::parse(json));
}

// PATH stands before HOME on purpose of the sorting test:
// AdapterEnvironmentIsSortedAndConsentReads expects them written the other way round, which would
// show nothing if they were already in order here.
const std::string kAdapter =
    R"({"id":"a","executable":"/bin/x","executable_digest":"e","cwd":"/","environment":{"PATH":"/bin","HOME":"/h"},)"
    R"("config_path":"/c","config_digest":"c","config_mode":"0600","credential_handle":null})";
// The remote form of an authority target, with its six members and the scope as an object. It is
// also spliced as text into command_operation, so it has to stay valid JSON by itself.
const std::string kTarget =
    R"({"scope":{"tenant_id":"t","workspace_id":"w"},"revision_id":"r","asset_id":"a","endpoint":"ssh://h","accepted":true,"classification":"internal"})";
// The local form, with the scope in its array form. The nine members stand in declared order, and
// LocalTargetReadingRules depends on that when it turns them into a positional array.
const std::string kLocalTarget =
    R"({"schema_version":1,"kind":"local_shell","scope":["t","w"],"binding_id":"b","generation":3,"actor_id":"u","device_id":"d","session_id":"s","classification":"internal"})";

// Builds the JSON text of a command operation. `extra` lands just before the closing brace, so it
// must start with a comma. Naming a member already present overrides it once parsed: with
// `,"timeout_seconds":-1` the parser drops the 30 and the reader sees -1. `stdin_json` is inserted
// as raw JSON, not as a quoted string.
std::string command_operation(const std::string& extra = "",
                              const std::string& stdin_json = R"({"mode":"closed"})") {
  return R"({"kind":"command","adapter":)" + kAdapter + R"(,"argv":["get","pods"],"target":)" +
         kTarget + R"(,"stdin":)" + stdin_json +
         R"(,"timeout_seconds":30,"output_limit_bytes":4096)" + extra + "}";
}

// The tag comes first and the eight fields follow in declared order. ProviderOperation spells out
// the same values as an array and expects an equal record, so a change here needs the same change
// there.
const std::string kProvider =
    R"({"kind":"provider","provider_id":"p","model_id":"m","endpoint":"https://e","upstream":"u","redirects":[],"classification":"internal","redacted_content_digest":"d","fallback":false})";

// The nine member names of a receipt match exactly, and each names its
// position: the array form with a value at that position reads the same.
TEST(CanonicalTextChecks, ReceiptMemberNames) {
  // The members must stay in declared order, because the positional form below is made by walking
  // this object and Json keeps insertion order. `cedar` therefore lands at index 6 and
  // `fallback_authorized` at index 8.
  const Json object = {
      {"evaluator", "e"},
      {"schema", "s"},
      {"application_decision", "allow"},
      {"code", "c"},
      {"input_digest", nullptr},
      {"risk", "low"},
      {"cedar", {{"decision", "allow"}, {"reasons", {"p"}}, {"errors", Json::array()}}},
      {"obligations", Json::array()},
      {"fallback_authorized", true}};
  const auto read = read_json_value<policy::Receipt>(object);
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // successful read. The same pattern is used throughout these tests.
  ASSERT_TRUE(read) << read.error().message;
  Json positional = Json::array();
  for (const auto& [name, value] : object.items()) positional.push_back(value);
  EXPECT_EQ(read_json_value<policy::Receipt>(positional).value(), *read);
  ASSERT_TRUE(read->cedar);
  EXPECT_EQ(read->cedar->reasons, std::vector<std::string>{"p"});
  EXPECT_TRUE(read->fallback_authorized);

  // Near misses in letter case, surrounding spaces, a letter too many and a letter too few. Each
  // takes the place of `cedar`, and the expected error names the unknown member, so a misspelt
  // decision cannot pass for one that was left out.
  for (const char* name : {"Cedar", "cedar ", " cedar", "cedars", "fallback_Authorized", "ceda"}) {
    Json renamed = object;
    renamed.erase("cedar");
    renamed[name] = object["cedar"];
    const auto refused = read_json_value<policy::Receipt>(renamed);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message,
              "unknown field `" + std::string(name) +
                  "`, expected one of `evaluator`, `schema`, `application_decision`, `code`, "
                  "`input_digest`, `risk`, `cedar`, `obligations`, `fallback_authorized`")
        << name;
  }
}

TEST(EnvelopeRequestRecords, EnvelopeRules) {
  // The array form is read by position, and empty strings are accepted for payload and signature:
  // reading checks the shape of the record, not its content.
  auto envelope = read<policy::Envelope>(R"(["k","",""])");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->key_id, "k");
  EXPECT_EQ(error_of(read<policy::Envelope>(R"(["k",""])")),
            "invalid length 2, expected struct Envelope with 3 elements");
  EXPECT_EQ(
      error_of(read<policy::Envelope>(R"({"key_id":"k","payload":"p","signature":"s","x":1})")),
      "unknown field `x`, expected one of `key_id`, `payload`, `signature`");
  // The payload is a string that holds JSON text, so a nested object is refused even though it
  // would carry the same data.
  EXPECT_EQ(error_of(read<policy::Envelope>(R"({"key_id":"k","payload":{},"signature":"s"})")),
            "invalid type: map, expected a string");
  // The quotes inside the payload make the comparison cover a string that itself contains JSON,
  // which both writers must keep as a string.
  const policy::Envelope value{"k", "{\"a\":1}", "ab"};
  EXPECT_EQ(write_json(value), policy::serialize_envelope(value));
}

// The prior digest may be left out of the object form, is then held as empty, and is written as
// null. Omitting it and giving null must therefore lead to one and the same digest, or equal
// requests would be told apart by how they were spelled.
TEST(EnvelopeRequestRecords, RequestPriorDigestAndForms) {
  const std::string object = R"({"schema_version":1,"operation":)" + kProvider + "}";
  auto request = read<Request>(object);
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_FALSE(request->prior_digest);
  const Json written = write_json(*request);
  EXPECT_TRUE(written["prior_digest"].is_null());
  EXPECT_EQ(written, policy::boundary::serialize_boundary_request(*request));
  auto explicit_null =
      read<Request>(R"({"schema_version":1,"operation":)" + kProvider + R"(,"prior_digest":null})");
  ASSERT_TRUE(explicit_null);
  EXPECT_EQ(canonical_digest_value(written), canonical_digest_value(write_json(*explicit_null)));
  const std::string canonical = canonical_bytes_value(written).value();
  // An independent check of the digest: the sha256sum program hashes the same canonical bytes. Its
  // output is the digest followed by a file name, so only the first 64 characters, the hex form of
  // 32 bytes, are compared. The program has to be available where the test runs.
  EXPECT_EQ(canonical_digest_value(written).value(),
            test_support::run_program({"sha256sum"}, canonical).out.substr(0, 64));

  auto array = read<Request>("[1," + kProvider + ",null]");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*array, *request);
  // The array form has no way to skip a member. Two elements are refused although the object form
  // may omit the prior digest, and a fourth element is refused with a different message.
  EXPECT_EQ(error_of(read<Request>("[1," + kProvider + "]")),
            "invalid length 2, expected struct Request with 3 elements");
  EXPECT_EQ(error_of(read<Request>("[1," + kProvider + ",null,4]")),
            "invalid length 4, expected fewer elements in array");
}

TEST(OperationArgs, CommandOperation) {
  auto operation = read<Operation>(command_operation());
  ASSERT_TRUE(operation) << operation.error().message;
  const auto& command = std::get<policy::boundary::CommandOperation>(*operation);
  EXPECT_EQ(command.argv.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<policy::boundary::ClosedStdin>(command.standard_input));

  struct Case {
    std::string json;
    const char* expected;
  };
  // The tag is taken out before the fields are read, so it is neither listed among the expected
  // fields nor counted: `["command"]` has one element, which leaves length 0 against the 6 wanted.
  // When several fields are absent the first declared one is named, here `adapter`. The number
  // cases override a valid member through `extra`, and show that u32 fields refuse negative,
  // fractional and quoted numbers.
  const Case cases[] = {
      {command_operation(R"(,"command":1)"),
       "unknown field `command`, expected one of `adapter`, `argv`, `target`, `stdin`, "
       "`timeout_seconds`, `output_limit_bytes`"},
      {R"({"kind":"command","argv":[]})", "missing field `adapter`"},
      {R"({"kind":"Command"})", "unknown variant `Command`, expected `command` or `provider`"},
      {R"({"argv":[]})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"(["command"])",
       "invalid length 0, expected struct variant Operation::Command with 6 elements"},
      {R"(["copy"])", "unknown variant `copy`, expected `command` or `provider`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Operation"},
      {command_operation(R"(,"timeout_seconds":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {command_operation(R"(,"timeout_seconds":-1)"), "invalid value: integer `-1`, expected u32"},
      {command_operation(R"(,"timeout_seconds":30.5)"),
       "invalid type: floating point `30.5`, expected u32"},
      {command_operation(R"(,"output_limit_bytes":"5")"),
       "invalid type: string \"5\", expected u32"},
      {command_operation(R"(,"argv":[5])"), "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read<Operation>(c.json)), c.expected) << c.json;
  // 4294967295 is 2^32 - 1, the largest u32. Together with the refused 4294967296 above it fixes
  // the limit from both sides.
  auto widest = read<Operation>(command_operation(R"(,"timeout_seconds":4294967295)"));
  ASSERT_TRUE(widest) << widest.error().message;
}

TEST(OperationArgs, ProviderOperation) {
  auto provider = read<Operation>(kProvider);
  ASSERT_TRUE(provider) << provider.error().message;
  // Element 0 is the tag, and the eight fields follow it by position, so the array has nine
  // elements.
  Json array =
      Json::array({"provider", "p", "m", "https://e", "u", Json::array(), "internal", "d", false});
  auto positional = read_json_value<Operation>(array);
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, *provider);
  // Dropping the last element removes `fallback`. Eight elements remain, and the message counts
  // the seven after the tag.
  array.erase(array.size() - 1);
  EXPECT_EQ(error_of(read_json_value<Operation>(array)),
            "invalid length 7, expected struct variant Operation::Provider with 8 elements");
  // The first push restores the valid array and the second adds one value too many, giving nine
  // after the tag. The message for too many differs from the one for too few.
  array.push_back(false);
  array.push_back(true);
  EXPECT_EQ(error_of(read_json_value<Operation>(array)),
            "invalid length 9, expected 8 elements in sequence");
  // A quoted "false" is not converted to a boolean. Without the member there is an error as well,
  // so the fallback choice has no default when reading.
  Json text_fallback = Json::parse(kProvider);
  text_fallback["fallback"] = "false";
  EXPECT_EQ(error_of(read_json_value<Operation>(text_fallback)),
            "invalid type: string \"false\", expected a boolean");
  text_fallback.erase("fallback");
  EXPECT_EQ(error_of(read_json_value<Operation>(text_fallback)), "missing field `fallback`");
}

TEST(OperationArgs, StandardInput) {
  struct Case {
    std::string stdin_json;
    const char* expected;  // "" = reads
  };
  // Closed input tolerates an extra member in its object form but no extra element in its array
  // form, while bounded input refuses unknown members. Inside an operation the mode may also be a
  // variant index: 1 reads as bounded, and 2 is out of range because there are two variants. With
  // `size` in place of `bytes`, the unknown member is reported before the missing one.
  const Case cases[] = {
      {R"({"mode":"closed","digest":"x"})", ""},
      {R"({"mode":1,"digest":"d","bytes":3})", ""},
      {R"({"mode":"bounded","digest":"d","bytes":4294967295})", ""},
      {R"({"mode":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"(["closed",0])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"mode":"bounded","digest":"d"})", "missing field `bytes`"},
      {R"({"mode":"bounded","digest":"d","size":1})",
       "unknown field `size`, expected `digest` or `bytes`"},
      {R"({"mode":"bounded","digest":"d","bytes":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["bounded","d"])",
       "invalid length 1, expected struct variant Stdin::Bounded with 2 elements"},
      {R"({"mode":"open"})", "unknown variant `open`, expected `closed` or `bounded`"},
  };
  for (const auto& c : cases) {
    // Each input is read as part of a whole operation, and the expected texts show that an error
    // from the nested record comes through without a prefix naming `stdin`.
    auto inside = read<Operation>(command_operation("", c.stdin_json));
    if (*c.expected == '\0') {
      EXPECT_TRUE(inside) << c.stdin_json << ": " << inside.error().message;
    } else {
      EXPECT_EQ(error_of(inside), c.expected) << c.stdin_json;
    }
  }
  // Standing alone, the mode must be a string.
  EXPECT_EQ(error_of(read<Stdin>(R"({"mode":1,"digest":"d","bytes":3})")),
            "invalid type: integer `1`, expected variant identifier");
  // The tolerated `digest` is not kept: the written form holds the mode alone, so reading and
  // writing back does not preserve such an extra member.
  auto closed = read<Stdin>(R"({"mode":"closed","digest":"x"})");
  ASSERT_TRUE(closed);
  EXPECT_EQ(write_json(*closed).dump(), R"({"mode":"closed"})");
}

// Reads, writes and reads again, for the command form, the provider form and a command with
// bounded input. This catches a member that the writer drops or renames, which comparing the two
// writers would miss if both did the same.
TEST(OperationArgs, RoundTripsThroughTheRecordReader) {
  for (const std::string& json :
       {command_operation(), kProvider,
        command_operation("", R"({"mode":"bounded","digest":"d","bytes":7})")}) {
    auto first = read_json_value<Operation>(Json::parse(json));
    ASSERT_TRUE(first) << first.error().message;
    const Json written = write_json(*first);
    EXPECT_EQ(written, policy::boundary::serialize_operation(*first));
    // The tag must be written first, since the array form finds it at position 0.
    EXPECT_EQ(written.begin().key(), "kind");
    auto again = read_json_value<Operation>(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    // The array form of the written value reads the same.
    Json array = Json::array();
    // Only the values are copied, in written order, so this passes only while the writer emits
    // members in the order in which the reader declares them.
    for (const auto& [name, member] : written.items()) array.push_back(member);
    auto positional = read_json_value<Operation>(array);
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(*positional, *first);
  }
  for (const Stdin& input :
       {Stdin(policy::boundary::ClosedStdin{}), Stdin(policy::boundary::BoundedStdin{"d", 9})}) {
    const Json written = write_json(input);
    EXPECT_EQ(written, policy::boundary::serialize_stdin(input));
    EXPECT_EQ(written.begin().key(), "mode");
    auto again = read_json_value<Stdin>(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, input);
  }
  EXPECT_EQ(error_of(read_json_value<Operation>(Json(5))),
            "invalid type: integer `5`, expected internally tagged enum Operation");
}

// Covers an authority with each kind of target. Reading from text must give the same record as the
// policy library's reader, and writing must give back the fixture.
TEST(AuthorityRecords, FixturesReadAndWriteCanonically) {
  for (const char* name : {"authority.json", "authority_local.json"}) {
    const std::string fixture = policy::testing::read_fixture(name);
    auto from_text = read_json_text<policy::Authority>(fixture);
    ASSERT_TRUE(from_text) << name << ": " << from_text.error().message;
    EXPECT_EQ(*from_text, policy::testing::must_read<policy::Authority>(fixture));
    // Compared byte for byte with the whole file, so the fixtures must be stored in exactly the
    // canonical form. Reformatting one, or letting an editor add a newline, breaks this check.
    EXPECT_EQ(canonical_bytes_value(write_json(*from_text)).value(), fixture) << name;
    EXPECT_EQ(write_json(*from_text), policy::serialize_authority(*from_text));
  }
}

TEST(AuthorityRecords, OptionalsTargetsAndRules) {
  Json authority = Json::parse(policy::testing::read_fixture("authority.json"));
  // Both members may be absent when read. This reduced authority is also the base for the later
  // cases in this test.
  authority.erase("adapter");
  authority.erase("consent");
  auto read_back = read_json_value<policy::Authority>(authority);
  ASSERT_TRUE(read_back) << read_back.error().message;
  const Json written = write_json(*read_back);
  // contains() comes first because a const Json must not be indexed with a key it lacks, and
  // because it tells a member written as null from one left out. The size check then confirms that
  // all 16 members are written.
  EXPECT_TRUE(written.contains("adapter") && written["adapter"].is_null());
  EXPECT_TRUE(written.contains("consent") && written["consent"].is_null());
  EXPECT_EQ(written.size(), 16u);

  // An untagged target is recognised by its shape, and a failure gives this one text whatever the
  // cause. The four inputs are a remote target with a local member added, a local one with a
  // negative generation, a plain string and an array that is too short. None of their specific
  // reasons is reported.
  const std::string mismatch = "data did not match any variant of untagged enum AuthorityTarget";
  Json both = Json::parse(kTarget);
  both["session_id"] = "s";
  Json bad_local = Json::parse(kLocalTarget);
  bad_local["generation"] = -1;
  for (const Json& target : {both, bad_local, Json("t"), Json::array({1})}) {
    Json changed = authority;
    changed["target"] = target;
    EXPECT_EQ(error_of(read_json_value<policy::Authority>(changed)), mismatch) << target.dump();
  }
  auto local = read<policy::AuthorityTarget>(kLocalTarget);
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_TRUE(std::holds_alternative<policy::LocalTarget>(*local));
  auto remote = read<policy::AuthorityTarget>(kTarget);
  ASSERT_TRUE(remote);
  EXPECT_TRUE(std::holds_alternative<policy::boundary::Target>(*remote));
  EXPECT_EQ(write_json(*remote), Json::parse(kTarget));
  // An array is matched by its shape too: six elements of the right types give a remote target,
  // with the scope itself given by position.
  auto six = read_json_value<policy::AuthorityTarget>(
      Json::array({Json::array({"t", "w"}), "r", "a", "e", true, "c"}));
  ASSERT_TRUE(six);
  EXPECT_TRUE(std::holds_alternative<policy::boundary::Target>(*six));

  struct Case {
    const char* member;
    Json value;
    const char* expected;
  };
  const Case cases[] = {
      {"providers",
       Json::array({Json{{"provider_id", "p"},
                         {"model_id", "m"},
                         {"endpoint", "e"},
                         {"upstream", "u"},
                         {"redirects", Json::array()},
                         {"classifications", Json::array()},
                         {"extra", 1}}}),
       "unknown field `extra`, expected one of `provider_id`, `model_id`, `endpoint`, "
       "`upstream`, `redirects`, `classifications`"},
      {"normalization_version", 4294967296ull, "invalid value: integer `4294967296`, expected u32"},
  };
  // Each case changes one member of a fresh copy, so a refusal can come only from that member.
  for (const auto& c : cases) {
    Json changed = authority;
    changed[c.member] = c.value;
    EXPECT_EQ(error_of(read_json_value<policy::Authority>(changed)), c.expected) << c.member;
  }
  // The policy revision accepts 2^32, the value refused for `normalization_version` just above.
  // The two fields have different widths and must not be given one shared type.
  Json wide_revision = authority;
  wide_revision["policy_revision"] = 4294967296ull;
  EXPECT_TRUE(read_json_value<policy::Authority>(wide_revision));
  // The provider list is required, unlike the adapter and the consent, but it may be empty, and an
  // empty list is written as [] and not as null.
  Json no_providers = authority;
  no_providers.erase("providers");
  EXPECT_EQ(error_of(read_json_value<policy::Authority>(no_providers)),
            "missing field `providers`");
  Json empty_providers = authority;
  empty_providers["providers"] = Json::array();
  auto empty = read_json_value<policy::Authority>(empty_providers);
  ASSERT_TRUE(empty);
  EXPECT_EQ(write_json(*empty)["providers"], Json::array());
}

TEST(AuthorityRecords, LocalTargetReadingRules) {
  struct Case {
    const char* member;
    Json value;
    const char* expected;
  };
  // `<read>` is what error_of gives for a record that was accepted. Schema version 2, generation 0
  // and an empty classification are accepted here, so this reader checks types and widths only,
  // and code that needs particular values has to check them itself. Null is not taken as an empty
  // string.
  const Case cases[] = {
      {"schema_version", 2, "<read>"},
      {"schema_version", 4294967296ull, "invalid value: integer `4294967296`, expected u32"},
      {"schema_version", -1, "invalid value: integer `-1`, expected u32"},
      {"generation", 0, "<read>"},
      {"classification", "", "<read>"},
      {"classification", nullptr, "invalid type: null, expected a string"},
      {"scope", Json{{"tenant_id", "t"}, {"workspace_id", "w"}, {"x", 1}},
       "unknown field `x`, expected `tenant_id` or `workspace_id`"},
      {"scope", Json{{"tenant_id", "t"}}, "missing field `workspace_id`"},
  };
  for (const auto& c : cases) {
    Json changed = Json::parse(kLocalTarget);
    changed[c.member] = c.value;
    EXPECT_EQ(error_of(read_json_value<policy::LocalTarget>(changed)), c.expected) << c.member;
  }
  const Json object = Json::parse(kLocalTarget);
  Json array = Json::array();
  // Works by position because kLocalTarget lists its members in declared order. The scope stays an
  // array inside the array.
  for (const auto& [key, value] : object.items()) array.push_back(value);
  EXPECT_EQ(error_of(read_json_value<policy::LocalTarget>(array)), "<read>");
  array.push_back(1);
  EXPECT_EQ(error_of(read_json_value<policy::LocalTarget>(array)),
            "invalid length 10, expected fewer elements in array");
  // The higher index goes first so that the second erase still hits its target: index 9 is the
  // value appended above and index 8 is `classification`, which leaves eight elements, one short.
  array.erase(9);
  array.erase(8);
  EXPECT_EQ(error_of(read_json_value<policy::LocalTarget>(array)),
            "invalid length 8, expected struct LocalTarget with 9 elements");
  // Where only a remote target is read, a local one names its first member
  // that the remote record does not declare.
  EXPECT_EQ(error_of(read<policy::boundary::Target>(kLocalTarget)),
            "unknown field `schema_version`, expected one of `scope`, `revision_id`, "
            "`asset_id`, `endpoint`, `accepted`, `classification`");
}

TEST(AuthorityRecords, AdapterEnvironmentIsSortedAndConsentReads) {
  auto adapter = read<policy::Adapter>(kAdapter);
  ASSERT_TRUE(adapter) << adapter.error().message;
  const Json written = write_json(*adapter);
  // Compared as text so that the order counts: the adapter was read with PATH first and is written
  // with HOME first.
  EXPECT_EQ(written["environment"].dump(), R"({"HOME":"/h","PATH":"/bin"})");
  EXPECT_EQ(written, policy::serialize_adapter(*adapter));
  Json numeric = Json::parse(kAdapter);
  numeric["environment"]["PATH"] = 5;
  EXPECT_EQ(error_of(read_json_value<policy::Adapter>(numeric)),
            "invalid type: integer `5`, expected a string");
  // An empty array is not accepted as an empty environment; the reader insists on a map.
  numeric["environment"] = Json::array();
  EXPECT_EQ(error_of(read_json_value<policy::Adapter>(numeric)),
            "invalid type: sequence, expected a map");
  Json no_handle = Json::parse(kAdapter);
  no_handle.erase("credential_handle");
  EXPECT_TRUE(read_json_value<policy::Adapter>(no_handle));

  auto consent = read<policy::Consent>(R"(["op","rc",9])");
  ASSERT_TRUE(consent);
  EXPECT_EQ(write_json(*consent), policy::to_json(*consent));
  EXPECT_EQ(error_of(read<policy::Consent>(R"(["op","rc"])")),
            "invalid length 2, expected struct Consent with 3 elements");
}

// The edges the preflight relies on that the other tables leave out: a
// member repeated as null, the array form's null list, integer widths,
// what may follow the record, and the provider rules' member names.
TEST(AuthorityRecords, RepeatsWidthsTrailingTextAndRuleMembers) {
  const std::string fixture = policy::testing::read_fixture("authority.json");
  Json authority = Json::parse(fixture);
  // Both occurrences are null, so the refusal shows that a member counts as given by its name,
  // even when its value is null. The repeat is inserted just before the last character, the
  // closing brace, and must be read from text, because a parsed Json cannot hold the same member
  // twice.
  authority["adapter"] = nullptr;
  std::string adapter_twice = authority.dump();
  adapter_twice.insert(adapter_twice.size() - 1, R"(,"adapter":null)");
  EXPECT_TRUE(error_of(read_json_text<policy::Authority>(adapter_twice))
                  .starts_with("duplicate field `adapter` at line 1 column "));
  // Whitespace may follow the record, but any other character is an error. The column depends on
  // the fixture's length, so only the start of the message is compared.
  EXPECT_TRUE(read_json_text<policy::Authority>(fixture + " \n\t"));
  EXPECT_TRUE(error_of(read_json_text<policy::Authority>(fixture + " x"))
                  .starts_with("trailing characters at line 1 column "));

  struct Case {
    const char* member;
    Json value;
    const char* expected;
  };
  // An integral floating-point value such as 1.0 is still refused for a u32 field.
  // 9007199254740992 is 2^53, far beyond u32, and `issued_at` reads it.
  const Case cases[] = {
      {"normalization_version", 4294967295u, "<read>"},
      {"normalization_version", -1, "invalid value: integer `-1`, expected u32"},
      {"normalization_version", 1.0, "invalid type: floating point `1.0`, expected u32"},
      {"issued_at", 9007199254740992u, "<read>"},
  };
  for (const auto& c : cases) {
    Json changed = Json::parse(fixture);
    changed[c.member] = c.value;
    EXPECT_EQ(error_of(read_json_value<policy::Authority>(changed)), c.expected) << c.member;
  }
  // The fixture is canonical (members by name); the array form is by
  // declared position.
  const Json object = Json::parse(fixture);
  // Picks members by name in the order given. at() throws if a name is absent, so a misspelt name
  // or a changed fixture stops the test instead of putting null into the array.
  auto by_position = [](const Json& record, std::initializer_list<const char*> names) {
    Json out = Json::array();
    for (const char* name : names) out.push_back(record.at(name));
    return out;
  };
  Json array = by_position(
      object, {"schema", "evaluator", "normalization_version", "scope", "actor_id", "device_id",
               "membership_expires_at", "device_status", "issued_at", "expires_at",
               "policy_revision", "policy_source", "target", "adapter", "providers", "consent"});
  // Index 13 is the adapter and 15 the consent. Null keeps their places, so the array still has 16
  // elements and the providers stay at index 14, where null is refused because a list is required.
  array[13] = nullptr;
  array[15] = nullptr;
  EXPECT_EQ(error_of(read_json_value<policy::Authority>(array)), "<read>");
  array[14] = nullptr;
  EXPECT_EQ(error_of(read_json_value<policy::Authority>(array)),
            "invalid type: null, expected a sequence");

  // Needs at least one provider rule in the fixture. The variations below each start from a copy
  // of this one.
  const Json rule = object["providers"][0];
  Json renamed = rule;
  renamed.erase("classifications");
  // The singular name is the kind of slip meant here: it is reported as unknown before the absence
  // of `classifications` is noticed.
  renamed["classification"] = "internal";
  EXPECT_EQ(error_of(read_json_value<policy::ProviderRule>(renamed)),
            "unknown field `classification`, expected one of `provider_id`, `model_id`, "
            "`endpoint`, `upstream`, `redirects`, `classifications`");
  Json no_redirects = rule;
  no_redirects.erase("redirects");
  EXPECT_EQ(error_of(read_json_value<policy::ProviderRule>(no_redirects)),
            "missing field `redirects`");
  EXPECT_EQ(
      error_of(read_json_value<policy::ProviderRule>(Json::object({{"redirects", Json::array()}}))),
      "missing field `provider_id`");
  // Null and absence give different errors: null is a value of the wrong type, while leaving the
  // member out is a missing field.
  Json null_redirects = rule;
  null_redirects["redirects"] = nullptr;
  EXPECT_EQ(error_of(read_json_value<policy::ProviderRule>(null_redirects)),
            "invalid type: null, expected a sequence");
  std::string endpoint_twice = rule.dump();
  endpoint_twice.insert(endpoint_twice.size() - 1, R"(,"endpoint":"https://other")");
  EXPECT_TRUE(error_of(read_json_text<policy::ProviderRule>(endpoint_twice))
                  .starts_with("duplicate field `endpoint` at line 1 column "));
  // The first five of the six members, in declared order. Without `classifications` the array is
  // refused for its length, and no empty list is assumed.
  Json five = by_position(rule, {"provider_id", "model_id", "endpoint", "upstream", "redirects"});
  EXPECT_EQ(error_of(read_json_value<policy::ProviderRule>(five)),
            "invalid length 5, expected struct ProviderRule with 6 elements");
}

}  // namespace policy_records_test
}  // namespace
}  // namespace tessaline::records
