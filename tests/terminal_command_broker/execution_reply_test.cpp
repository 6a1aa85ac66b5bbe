// The reply of terminal_command_execute: fifteen members always, nulls for
// absent values, the uncertain form.
#include "src/terminal_command_broker/execution_reply.h"

#include <gtest/gtest.h>

namespace tessaline::terminal_command_broker {
namespace {

// Leaves out consumption_id, exit_code, output_digest and public_output, so those start absent and
// each test sets what it needs. The result is dereferenced unchecked, so the text must stay valid
// for the record reader.
CommandExecutionResult identity() {
  return *records::read_json_value<CommandExecutionResult>(Json::parse(
      R"({"schema_version":1,"tenant_id":"t","workspace_id":"w","operation_id":"op",
          "proposal_id":"p","revision":3,"review_digest":"rd","grant_id":"g",
          "outcome":"unknown","code":"","retry_authorized":false})"));
}

TEST(ExecutionReplyRecords, UncertainResultWritesFifteenMembersWithFourNulls) {
  // Every optional member is filled and a retry is authorised, so each null and the final false
  // below must come from uncertain_execution_result and not from its input.
  CommandExecutionResult done = identity();
  done.consumption_id = "c";
  done.outcome = Outcome::succeeded;
  done.code = "ok";
  done.exit_code = 0;
  done.output_digest = "o";
  done.public_output = "hello";
  done.retry_authorized = true;
  for (std::string_view reason :
       {kDispatchOutcomeUncertain, kConsumptionOrFinalAuthorityUncertain}) {
    const CommandExecutionResult uncertain = uncertain_execution_result(done, reason);
    const std::string text = execution_result_text(uncertain);
    // Exact text, so a member that is missing, added or moved fails here before the counts are
    // looked at.
    std::string expected =
        R"({"schema_version":1,"tenant_id":"t","workspace_id":"w","operation_id":"op",)"
        R"("proposal_id":"p","revision":3,"review_digest":"rd","grant_id":"g",)"
        R"("consumption_id":null,"outcome":"unknown","code":")";
    expected.append(reason).append(
        R"(","exit_code":null,"output_digest":null,"public_output":null,"retry_authorized":false})");
    EXPECT_EQ(text, expected);
    const Json value = Json::parse(text);
    EXPECT_EQ(value.size(), 15u);
    int nulls = 0;
    // is_null() adds 0 or 1. The four are consumption_id, exit_code, output_digest and
    // public_output.
    for (const auto& [k, v] : value.items()) nulls += v.is_null();
    EXPECT_EQ(nulls, 4);
  }
}

TEST(ExecutionReplyRecords, NegativeExitCodeAndEscapedOutput) {
  CommandExecutionResult r = identity();
  r.outcome = Outcome::failed;
  r.code = "exit";
  r.exit_code = -1;
  r.public_output = "line\n\"quoted\"\x01";
  const Json value = Json::parse(execution_result_text(r));
  EXPECT_EQ(value.at("exit_code"), -1);
  EXPECT_EQ(value.at("outcome"), "failed");
  EXPECT_EQ(value.at("public_output"), "line\n\"quoted\"\x01");
  EXPECT_NE(execution_result_text(r).find(R"("public_output":"line\n\"quoted\"\u0001")"),
            std::string::npos);
}

}  // namespace
}  // namespace tessaline::terminal_command_broker
