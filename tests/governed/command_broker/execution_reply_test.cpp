// The reply of terminal_command_execute: fifteen members always, nulls for
// absent values, the uncertain form; and the review reply the broker reads
// before it executes.
#include "src/governed/command_broker/execution_reply.h"

#include <gtest/gtest.h>

#include "src/review/records.h"
#include "tests/review/review_values.h"

namespace tessaline::terminal_command_broker {
namespace {
namespace execution_reply_test {

// Writes execution results to reply text and reads review replies from JSON, checking the exact
// text or message in each direction. identity() supplies a result with its identifying members and
// an unknown outcome; it leaves out consumption_id, exit_code, output_digest and public_output,
// and the tests fill in what they need. It dereferences the reading without a check, so its
// literal has to stay readable.
CommandExecutionResult identity() {
  return *records::read_json_value<CommandExecutionResult>(Json::parse(
      R"({"schema_version":1,"tenant_id":"t","workspace_id":"w","operation_id":"op",
          "proposal_id":"p","revision":3,"review_digest":"rd","grant_id":"g",
          "outcome":"unknown","code":"","retry_authorized":false})"));
}

TEST(ExecutionReplyRecords, UncertainResultKeepsItsConsumptionAndNullsTheRest) {
  // Starts from a finished, successful result with each optional member set and retry_authorized
  // true, so that anything the uncertain form fails to clear appears in the text.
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
    std::string expected =
        R"({"schema_version":1,"tenant_id":"t","workspace_id":"w","operation_id":"op",)"
        R"("proposal_id":"p","revision":3,"review_digest":"rd","grant_id":"g",)"
        R"("consumption_id":"c","outcome":"unknown","code":")";
    // The reason goes between two fixed pieces, so both reasons are held against the same
    // surrounding text.
    expected.append(reason).append(
        R"(","exit_code":null,"output_digest":null,"public_output":null,"retry_authorized":false})");
    EXPECT_EQ(text, expected);
    const Json value = Json::parse(text);
    EXPECT_EQ(value.size(), 15u);
    int nulls = 0;
    for (const auto& [k, v] : value.items()) nulls += v.is_null();
    // Of the 15 members 12 carry values. consumption_id keeps its "c", which leaves exit_code,
    // output_digest and public_output as the three nulls.
    EXPECT_EQ(nulls, 3);
  }
}

TEST(ExecutionReplyRecords, NegativeExitCodeAndEscapedOutput) {
  CommandExecutionResult r = identity();
  r.outcome = Outcome::failed;
  r.code = "exit";
  r.exit_code = -1;
  // Holds a line feed, double quotes and a control byte, the three kinds of character that JSON
  // has to escape in different ways.
  r.public_output = "line\n\"quoted\"\x01";
  const Json value = Json::parse(execution_result_text(r));
  EXPECT_EQ(value.at("exit_code"), -1);
  EXPECT_EQ(value.at("outcome"), "failed");
  EXPECT_EQ(value.at("public_output"), "line\n\"quoted\"\x01");
  EXPECT_NE(execution_result_text(r).find(R"("public_output":"line\n\"quoted\"\u0001")"),
            std::string::npos);
}

TEST(ExecutionReplyRecords, ReviewReplyReading) {
  const Json entry{{"record", review::sample::record_value()},
                   {"digest", "rd"},
                   {"status", "proposed"},
                   {"approval_available", false},
                   {"dispatch_authorized", true}};
  const auto read = review::read_review_response(Json{{"entry", entry}});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->entry.digest, "rd");
  EXPECT_EQ(read->entry.status, "proposed");
  // The two flags have opposite values, so a reader that swapped them would fail here.
  EXPECT_FALSE(read->entry.approval_available);
  EXPECT_TRUE(read->entry.dispatch_authorized);
  // The record inside the entry must come out the same as when its own reader gets it alone.
  EXPECT_EQ(read->entry.record, *review::read_review_record(review::sample::record_value()));

  struct Case {
    const char* name;
    Json reply;
    // Null means that the reply must be accepted; any other value is the full error message.
    const char* expected;
  };
  // Each copy departs from the valid entry in one point, so the message can be put down to that
  // point.
  Json no_dispatch = entry;
  no_dispatch.erase("dispatch_authorized");
  Json quoted_flag = entry;
  quoted_flag["approval_available"] = "true";
  Json extra_in_entry = entry;
  extra_in_entry["note"] = nullptr;
  // Missing, extra and mistyped members are refused both beside the entry and inside it. The reply
  // may also be an array that holds the entry as its one element; with no element it is refused
  // for its length.
  const Case cases[] = {
      {"member beside entry", Json{{"entry", entry}, {"etag", "x"}},
       "unknown field `etag`, expected `entry`"},
      {"no entry", Json::object(), "missing field `entry`"},
      {"entry without dispatch_authorized", Json{{"entry", no_dispatch}},
       "missing field `dispatch_authorized`"},
      {"approval as a string", Json{{"entry", quoted_flag}},
       "invalid type: string \"true\", expected a boolean"},
      {"member beside the entry's five", Json{{"entry", extra_in_entry}},
       "unknown field `note`, expected one of `record`, `digest`, `status`, "
       "`approval_available`, `dispatch_authorized`"},
      {"entry null", Json{{"entry", nullptr}}, "invalid type: null, expected struct Entry"},
      {"one-element array", Json::array({entry}), nullptr},
      {"empty array", Json::array(), "invalid length 0, expected struct Response with 1 element"},
  };
  for (const Case& c : cases) {
    const auto outcome = review::read_review_response(c.reply);
    if (c.expected == nullptr) {
      // The streamed part is evaluated only when the check fails, so error() is not called on an
      // accepted reply.
      EXPECT_TRUE(outcome) << c.name << ": " << outcome.error().message;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().message, c.expected) << c.name;
    }
  }
}

}  // namespace execution_reply_test
}  // namespace
}  // namespace tessaline::terminal_command_broker
