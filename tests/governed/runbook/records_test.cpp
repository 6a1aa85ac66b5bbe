// Runbook step source, runbook grant, dispatch context and the two runbook
// selections: both forms, the member-name rules and the writers.
#include "src/governed/runbook/records.h"

#include <gtest/gtest.h>

#include "src/records/canonical_bytes.h"
#include "terminal-policy/src/envelope.h"
#include "tests/support/process.h"

namespace tessaline::terminal_runbook {
namespace {
namespace records_test {

// A digest-shaped value for members whose content does not matter to the test.
const std::string kDigest(64, 'a');

// Short strings such as `m` and `p` stand in the digest members. They are accepted, so reading
// checks names and types but not the form of a digest.
Json source_json() {
  return Json::parse(R"({"runbook_id":"11111111-2222-4333-8444-555555555555",
    "runbook_revision":3,"manifest_digest":"m","plan_id":"plan-1","plan_digest":"p",
    "step_id":"step.1","step_digest":"s","command_index":0,"source_command_digest":"c"})");
}

// Built through the reader, so the samples below depend on `source_json()` being readable.
Source sample_source() {
  return *records::read_json_value<Source>(source_json());
}

// Sets only some of the members. The others keep their defaults and are still written, which is
// why the test below can count 37.
runbook::Grant sample_grant() {
  runbook::Grant g;
  g.schema_version = 1;
  g.kind = "terminal_runbook_command_grant";
  g.tenant_id = "tenant";
  g.workspace_id = "workspace";
  g.grant_id = "g";
  g.revision = 2;
  g.approvals = {{"vote-1", kDigest}};
  g.issued_at = 1700000000;
  g.expires_at = 1700000120;
  g.source = sample_source();
  g.source_state_digest = kDigest;
  g.conditions_digest = kDigest;
  return g;
}

TEST(RunbookRecords, SourceWritesCommandIndexZeroAndRequiresIt) {
  const Source source = sample_source();
  // An index of 0 names the first command, so the writer must not leave it out as if it were an
  // empty value.
  EXPECT_EQ(records::write_json(source).dump(),
            R"({"runbook_id":"11111111-2222-4333-8444-555555555555","runbook_revision":3,)"
            R"("manifest_digest":"m","plan_id":"plan-1","plan_digest":"p","step_id":"step.1",)"
            R"("step_digest":"s","command_index":0,"source_command_digest":"c"})");
  Json without = source_json();
  // The reader does not fill in 0 for a missing index, which would silently select the first
  // command.
  without.erase("command_index");
  EXPECT_EQ(records::read_json_value<Source>(without).error().message,
            "missing field `command_index`");
  // In the array form the position decides the member, so eight elements leave the last one
  // without a value. Only the text reader can add a position: column 31 is the closing bracket.
  EXPECT_EQ(records::read_json_text<Source>(R"(["r",1,"m","p","pd","s","sd",0])").error().message,
            "invalid length 8, expected struct Source with 9 elements at line 1 column 31");
  // The second element is the revision. A number in quotes is refused and not converted, and a
  // value that is already parsed has no line or column to report.
  EXPECT_EQ(
      records::read_json_value<Source>(Json::parse(R"(["r","1","m","p","pd","s","sd",0,"c"])"))
          .error()
          .message,
      "invalid type: string \"1\", expected u64");
}

TEST(RunbookRecords, GrantWithBatchMemberRefusedListingThe37Names) {
  Json value = records::write_json(sample_grant());
  // Stops here if the count is off, since the message expected below lists exactly these names.
  ASSERT_EQ(value.size(), 37u);
  // The name alone causes the refusal; a null value does not excuse an undeclared member.
  value["batch"] = nullptr;
  const auto read = records::read_json_value<runbook::Grant>(value);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "unknown field `batch`, expected one of `schema_version`, `kind`, `tenant_id`, "
            "`workspace_id`, `grant_id`, `request_id`, `request_digest`, `issuer_id`, "
            "`requester_id`, `device_id`, `session_id`, `proposal_id`, `revision`, "
            "`review_digest`, `command_digest`, `target_binding_id`, `accepted_revision_id`, "
            "`target_generation`, `policy_revision_id`, `policy_digest`, `policy_generation`, "
            "`config_digest`, `authority_digest`, `rules_digest`, `registry_digest`, "
            "`requester_epoch`, `device_epoch`, `trust_version`, `trust_digest`, "
            "`required_approvers`, `approvals`, `nonce`, `issued_at`, `expires_at`, `source`, "
            "`source_state_digest`, `conditions_digest`");
}

TEST(RunbookRecords, GrantBothLibrariesWriteOneValueAndOneDigest) {
  runbook::Grant grant = sample_grant();
  // Cleared to cover the empty list, which has to be written as an empty array and not as null or
  // left out.
  grant.approvals.clear();
  const Json ours = records::write_json(grant);
  EXPECT_EQ(ours, policy::serialize_runbook_grant(grant));
  // The dumped text must agree as well, which pins the order of the members in both writers.
  EXPECT_EQ(ours.dump(), policy::serialize_runbook_grant(grant).dump());
  EXPECT_TRUE(ours.at("approvals").is_array());
  EXPECT_TRUE(ours.at("approvals").empty());
  // The digest is sha256 of the canonical text, whichever library asks.
  const auto bytes = records::canonical_bytes_value(ours);
  ASSERT_TRUE(bytes);
  // The sum comes from an external program, so it does not repeat the hashing code under test.
  // `sha256sum` prints 64 hex digits before the file name, hence the `substr` below.
  const auto sum = test_support::run_program({"sha256sum"}, *bytes);
  EXPECT_EQ(*digest_runbook_grant(grant), sum.out.substr(0, 64));
  // Round trip through both forms.
  EXPECT_EQ(*records::read_json_value<runbook::Grant>(ours), grant);
  Json array = Json::array();
  // The array form has no names, so the values must follow the order in which the writer puts the
  // members.
  for (const auto& [k, v] : ours.items()) array.push_back(v);
  EXPECT_EQ(*records::read_json_value<runbook::Grant>(array), grant);
  // Drops the last element, leaving 36. An incomplete array is refused rather than completed with
  // a default.
  array.erase(array.size() - 1);
  EXPECT_EQ(records::read_json_value<runbook::Grant>(array).error().message,
            "invalid length 36, expected struct Grant with 37 elements");
}

TEST(RunbookRecords, GrantUnsafeIntegerHasNoDigest) {
  runbook::Grant grant = sample_grant();
  // This is 2^53, one above the largest integer the canonical form takes. Without canonical text
  // there is nothing to hash, so the call fails instead of returning a digest of a rounded number.
  grant.expires_at = 9'007'199'254'740'992;
  EXPECT_FALSE(digest_runbook_grant(grant));
}

// Fills in the twelve members the test below counts.
RunbookContext sample_context() {
  RunbookContext c;
  c.schema_version = 1;
  c.kind = "terminal_runbook_dispatch_context";
  c.proposal_id = "p";
  c.session_id = "s";
  c.source = sample_source();
  c.source_state_digest = kDigest;
  c.conditions_digest = kDigest;
  c.authority_digest = kDigest;
  c.original_request_id = "r";
  c.original_request_digest = kDigest;
  c.original_issued_at = 5;
  c.device_public_hex = kDigest;
  return c;
}

TEST(RunbookRecords, ContextBothFormsAndSourceInEitherForm) {
  const RunbookContext context = sample_context();
  const Json value = records::write_json(context);
  ASSERT_EQ(value.size(), 12u);
  // Reads the dumped text here and the parsed array below, so both entry points of the reader are
  // covered.
  EXPECT_EQ(*records::read_json_text<RunbookContext>(value.dump()), context);
  Json array = Json::array();
  for (const auto& [k, v] : value.items()) array.push_back(v);
  EXPECT_EQ(*records::read_json_value<RunbookContext>(array), context);
  const Json source_object = source_json();
  Json source_array = Json::array();
  for (const auto& [k, v] : source_object.items()) source_array.push_back(v);
  // Index 4 is the source, after the version, kind, proposal and session. An array inside an array
  // shows that the nested record accepts both forms independently of the outer one.
  array[4] = source_array;
  EXPECT_EQ(*records::read_json_value<RunbookContext>(array), context);
}

TEST(RunbookRecords, SelectionRefusesFloatsNegativesAndUndeclaredMembers) {
  // The valid selection from which the refusals below are made, one member at a time.
  const Json good = {{"source", source_json()},
                     {"proposal_id", "p"},
                     {"timeout_seconds", 30},
                     {"output_limit_bytes", 4096}};
  const auto read = records::read_json_value<Selection>(good);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->timeout_seconds, 30u);
  EXPECT_EQ(records::write_json(*read), good);

  // The member to set, its new value and the exact message. A name the selection does not declare
  // adds a member instead of replacing one.
  struct Case {
    const char* member;
    Json value;
    const char* expected;
  };
  // 30.0 is a whole number but a floating-point one, so its type is refused; -1 is an integer, so
  // its value is. The two faults have different messages.
  const Case cases[] = {
      {"timeout_seconds", 30.0, "invalid type: floating point `30.0`, expected u64"},
      {"timeout_seconds", -1, "invalid value: integer `-1`, expected u64"},
      {"review_id", "x",
       "unknown field `review_id`, expected one of `source`, `proposal_id`, `timeout_seconds`, "
       "`output_limit_bytes`"},
  };
  for (const Case& c : cases) {
    Json bad = good;
    bad[c.member] = c.value;
    EXPECT_EQ(records::read_json_value<Selection>(bad).error().message, c.expected) << c.member;
  }
  // This array is also one element short, yet the error is about the empty source. Elements are
  // read in order, and the missing one is noticed only when its turn comes.
  EXPECT_EQ(records::read_json_value<Selection>(Json::parse(R"([{},"p",1])")).error().message,
            "missing field `runbook_id`");
  // The same length with a readable source: now the missing fourth element is what gets reported.
  EXPECT_EQ(
      records::read_json_value<Selection>(Json::array({source_json(), "p", 1})).error().message,
      "invalid length 3, expected struct Selection with 4 elements");
}

TEST(RunbookRecords, CompensationSelectionArrayEqualsObject) {
  const auto object = records::read_json_value<CompensationSelection>(
      Json{{"grant_id", "g"}, {"receipt_digest", "d"}});
  const auto array = records::read_json_value<CompensationSelection>(Json::array({"g", "d"}));
  ASSERT_TRUE(object);
  ASSERT_TRUE(array);
  EXPECT_EQ(*object, *array);
  // Too many elements and too few give different messages: the extra element is reported without
  // naming the record, while the short array below names it and its size.
  EXPECT_EQ(
      records::read_json_value<CompensationSelection>(Json::array({"g", "d", "x"})).error().message,
      "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(records::read_json_value<CompensationSelection>(Json::array({"g"})).error().message,
            "invalid length 1, expected struct CompensationSelection with 2 elements");
}

// The four digests are filled with different letters, so two members swapped by the writer or
// reader would show. Two of the letters, `r` and `s`, are not hex digits, so these paths do not
// check the form of a digest.
GrantRequest sample_grant_request() {
  GrantRequest r;
  r.schema_version = 1;
  r.kind = std::string(kGrantRequestKind);
  r.tenant_id = "tenant";
  r.workspace_id = "workspace";
  r.request_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  r.device_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  r.issued_at = 1'800'000'000;
  r.proposal_id = "00000000-0000-0000-0000-000000000000";
  r.review_digest = std::string(64, 'r');
  r.authority_digest = std::string(64, 'a');
  r.source = sample_source();
  r.source_state_digest = std::string(64, 's');
  r.conditions_digest = std::string(64, 'c');
  return r;
}

TEST(GrantRequestWriter, ThirteenMembersInOrderWithTheSourceObject) {
  const GrantRequest request = sample_grant_request();
  const Json value = write_grant_request(request);
  std::vector<std::string> names;
  // Collected in the order of iteration, so the comparison covers the order of the members as well
  // as their names.
  for (const auto& [name, member] : value.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"schema_version", "kind", "tenant_id", "workspace_id",
                                             "request_id", "device_id", "issued_at", "proposal_id",
                                             "review_digest", "authority_digest", "source",
                                             "source_state_digest", "conditions_digest"}));
  EXPECT_EQ(value.at("schema_version"), 1);
  EXPECT_EQ(value.at("kind"), "terminal_runbook_grant_request");
  EXPECT_EQ(value.at("issued_at"), 1'800'000'000);
  // The step source as the policy library writes it, members in its order.
  EXPECT_EQ(value.at("source").dump(), policy::serialize_runbook_source(request.source).dump());
  // The nested source keeps the writer's order here, with `runbook_id` first. Sorting happens only
  // when the canonical text is made.
  EXPECT_EQ(value.at("source").begin().key(), "runbook_id");
  // Read back in either form, the same record.
  EXPECT_EQ(*records::read_json_text<GrantRequest>(value.dump()), request);
  Json array = Json::array();
  // The values alone, in the writer's order, make up the positional form, with the source still an
  // object inside it.
  for (const auto& [name, member] : value.items()) array.push_back(member);
  EXPECT_EQ(*records::read_json_value<GrantRequest>(array), request);
}

TEST(GrantRequestWriter, TheSignedTextSortsEveryLevel) {
  GrantRequest request = sample_grant_request();
  // The largest value 64 bits can hold, placed in the nested source: the integer limit has to be
  // applied below the top level too.
  request.source.command_index = 18'446'744'073'709'551'615u;
  // A u64 beyond the safe integers has no canonical text: the signer must
  // refuse such a request rather than sign a rounded number.
  EXPECT_FALSE(records::canonical_bytes_value(write_grant_request(request)));
  // Back within the limit, so the same request can now be written; the failure above came from the
  // index alone.
  request.source.command_index = 2;
  request.issued_at = 5;
  const auto text = records::canonical_bytes_value(write_grant_request(request));
  ASSERT_TRUE(text);
  // Written out by hand so the signed text is pinned byte for byte. In the nested source
  // `command_index` comes first, although the writer starts with `runbook_id`; at the top level
  // `authority_digest` comes before `schema_version`. There are no blanks between members.
  const std::string expected =
      R"({"authority_digest":")" + std::string(64, 'a') + R"(","conditions_digest":")" +
      std::string(64, 'c') +
      R"(","device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","issued_at":5,)"
      R"("kind":"terminal_runbook_grant_request",)"
      R"("proposal_id":"00000000-0000-0000-0000-000000000000","request_id":)"
      R"("0f8fad5b-d9cb-469f-a165-70867728950e","review_digest":")" +
      std::string(64, 'r') +
      R"(","schema_version":1,"source":{"command_index":2,)"
      R"("manifest_digest":"m","plan_digest":"p","plan_id":"plan-1",)"
      R"("runbook_id":"11111111-2222-4333-8444-555555555555","runbook_revision":3,)"
      R"("source_command_digest":"c","step_digest":"s","step_id":"step.1"},)"
      R"("source_state_digest":")" +
      std::string(64, 's') + R"(","tenant_id":"tenant","workspace_id":"workspace"})";
  EXPECT_EQ(std::string(text->begin(), text->end()), expected);
}

}  // namespace records_test
}  // namespace
}  // namespace tessaline::terminal_runbook
