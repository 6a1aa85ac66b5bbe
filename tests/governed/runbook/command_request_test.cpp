// The signed runbook command request: its two versions, the members each
// must have, the compensation reference of version 2 and the exact signing
// text.
#include "src/governed/runbook/command_request.h"

#include <gtest/gtest.h>

#include <string>

#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/reference.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_source.h"

namespace tessaline::terminal_runbook {
namespace {
namespace command_request_test {

using test_support::message;

// The expected text for refusals of a record's shape and cross-references. A record over the size
// limit is refused with a different text.
const std::string kRefusal(kRunbookSourceRefusal);

Json source(const char* step_id) {
  return test_support::runbook_source_json(step_id);
}

// The default is a complete version 1 request. With version 2 it still lacks the `compensation`
// member, so a test that wants an otherwise complete version 2 record adds one itself.
Json request(int version = 1) {
  Json value = {
      {"schema_version", version},
      {"kind", "terminal_runbook_command_request"},
      {"tenant_id", "tenant-a"},
      {"workspace_id", "workspace-1"},
      {"source", source("step-2")},
      {"source_state_digest", std::string(64, 'e')},
      {"conditions_digest", std::string(64, 'f')},
      {"conditions_observed_at", 1700000000},
      {"diagnostic", {{"selection", {{"proposal_id", "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d"}}}}}};
  return value;
}

// A valid reference of eleven members. Its source is step-1 and its proposal id differs from the
// one in `request()`, because a compensation that names the request's own source or proposal is
// refused.
Json reference() {
  return {{"source", source("step-1")},
          {"proposal_id", "1c8f0d2b-3e4a-4b6c-9d7e-8f9a0b1c2d3e"},
          {"review_digest", std::string(64, '1')},
          {"device_id", "2d9a1e3c-4f5b-4c7d-8e8f-9a0b1c2d3e4f"},
          {"grant_id", "3e0b2f4d-5a6c-4d8e-9f9a-0b1c2d3e4f5a"},
          {"grant_digest", std::string(64, '2')},
          {"receipt_digest", std::string(64, '3')},
          {"proof_digest", std::string(64, '4')},
          {"operation_id", "4f1c3a5e-6b7d-4e9f-8a0b-1c2d3e4f5a6b"},
          {"consumption_id", "5a2d4b6f-7c8e-4f0a-9b1c-2d3e4f5a6b7c"},
          {"outcome", "succeeded"}};
}

TEST(RunbookChecks, SigningTextOfBothVersions) {
  const Result<std::string> v1 = runbook_command_request_record(request());
  ASSERT_TRUE(v1) << v1.error().message;
  // The prefix is 33 characters with its newline, so the comparison also pins the line break that
  // separates the version label from what follows.
  EXPECT_EQ(v1->substr(0, 33), "varex-runbook-command-request-v1\n");

  Json compensation = request(2);
  compensation["compensation"] = reference();
  const Result<std::string> v2 = runbook_command_request_record(compensation);
  ASSERT_TRUE(v2) << v2.error().message;
  EXPECT_EQ(v2->substr(0, 33), "varex-runbook-command-request-v2\n");
  // Canonical JSON sorts the members: order in the record does not matter.
  Json reordered = Json::object();
  // Walking from the last member to the first inserts the same top-level members in the opposite
  // order; the nested values are copied as they stand.
  for (auto it = compensation.rbegin(); it != compensation.rend(); ++it)
    reordered[it.key()] = it.value();
  EXPECT_EQ(*runbook_command_request_record(reordered), *v2);
}

TEST(RunbookChecks, RequestRecordRefusals) {
  // 0 and 3 lie just outside the two known versions. 1.0 equals 1 in value but is held as a
  // floating-point number, and that alone is enough for a refusal.
  for (const Json& version : {Json(0), Json(3), Json(1.0)}) {
    Json value = request();
    value["schema_version"] = version;
    EXPECT_EQ(message(runbook_command_request_record(value)), kRefusal) << version.dump();
  }
  // A version 1 request may not carry a compensation, even one that is well formed.
  Json ten = request();
  ten["compensation"] = reference();
  EXPECT_EQ(message(runbook_command_request_record(ten)), kRefusal);
  Json kind = request();
  // The kind must match in full: this value is a prefix of the right one and lacks only
  // `_request`.
  kind["kind"] = "terminal_runbook_command";
  EXPECT_EQ(message(runbook_command_request_record(kind)), kRefusal);

  // The reference is valid by itself; it is refused because its source now equals the request's
  // own, step-2. A step cannot be named as its own compensation.
  Json own_source = request(2);
  own_source["compensation"] = reference();
  own_source["compensation"]["source"] = source("step-2");
  EXPECT_EQ(message(runbook_command_request_record(own_source)), kRefusal);
  Json own_proposal = request(2);
  own_proposal["compensation"] = reference();
  // This is the proposal id found under `diagnostic.selection` in `request()`. The sources still
  // differ here, so the proposal rule is tested apart from the source rule.
  own_proposal["compensation"]["proposal_id"] = "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d";
  EXPECT_EQ(message(runbook_command_request_record(own_proposal)), kRefusal);

  // The padding alone is 65,536 characters, so with its quotes and the other members the text is
  // longer still. The differing message shows that size is reported separately from a malformed
  // member.
  Json large = request();
  large["diagnostic"]["padding"] = std::string(65'536, 'x');
  EXPECT_EQ(message(runbook_command_request_record(large)), "Canonical value exceeds limit.");
}

TEST(RunbookChecks, CompensationReferenceTable) {
  using terminal_runbook_compensations::read_runbook_compensation_selection;
  EXPECT_EQ(message(read_runbook_compensation_selection(reference())), "ok");
  Json spawn = reference();
  // The second outcome accepted here besides `succeeded`. Outcomes are matched exactly: the table
  // below refuses a capital letter and a trailing blank.
  spawn["outcome"] = "spawn_failed";
  EXPECT_EQ(message(read_runbook_compensation_selection(spawn)), "ok");
  // One defect per row, so a failure names the rule that was lost. An undeclared member is refused
  // even when its value is null, and the nested source is checked as well as the outer members.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> refused = {
      {"capital outcome", [](Json& r) { r["outcome"] = "Succeeded"; }},
      {"trailing blank", [](Json& r) { r["outcome"] = "failed "; }},
      {"twelfth member", [](Json& r) { r["extra"] = nullptr; }},
      {"no consumption id", [](Json& r) { r.erase("consumption_id"); }},
      {"upper-case grant id",
       [](Json& r) { r["grant_id"] = "3E0B2F4D-5A6C-4D8E-9F9A-0B1C2D3E4F5A"; }},
      {"short proof digest", [](Json& r) { r["proof_digest"] = "abc"; }},
      {"source without a member", [](Json& r) { r["source"].erase("step_id"); }},
      {"source of revision 0", [](Json& r) { r["source"]["runbook_revision"] = 0; }},
  };
  for (const auto& [name, change] : refused) {
    // Each row starts from a new valid reference; otherwise the defects would add up and a later
    // row could pass because of an earlier one.
    Json value = reference();
    change(value);
    EXPECT_EQ(message(read_runbook_compensation_selection(value)), kRefusal) << name;
  }
}

}  // namespace command_request_test
}  // namespace
}  // namespace tessaline::terminal_runbook
