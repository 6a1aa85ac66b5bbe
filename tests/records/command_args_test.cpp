// The record arguments of the governed commands, read from a call's
// payload: lookup texts, both forms, nested forms mixed freely, and every
// failure inside the shell's invalid-argument wrapper.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/service_connections/records.h"
#include "src/terminal_audit/stream.h"
#include "src/terminal_batch/selection.h"
#include "src/terminal_batch_broker/selection.h"
#include "src/terminal_command_broker/selection.h"
#include "src/terminal_proposal/selection.h"
#include "src/terminal_runbook/records.h"
#include "src/terminal_runbook/selection.h"
#include "src/terminal_runbook_broker/selection.h"

namespace tessaline {
namespace {

// Takes the whole arguments object of a call as JSON text; the readers pick their own member, such
// as selection or control, out of it.
shell::InvokePayload payload(const std::string& text) {
  return shell::InvokePayload(text);
}

// Gives <read> for a success, so a case that should fail but reads shows up as a plain mismatch,
// and error() is not called on a good result.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("<read>") : result.error().message;
}

// The same source record in two forms, by member name here and by position below. In both,
// command_index is the first 0 followed by a comma and a quote, the pattern with_index searches
// for, so edits must keep it the first match.
const std::string kSource =
    R"({"runbook_id":"rb","runbook_revision":1,"manifest_digest":"m","plan_id":"p","plan_digest":"pd","step_id":"s","step_digest":"sd","command_index":0,"source_command_digest":"c"})";
// Values stand in field order, with command_index eighth. The columns expected from the text
// reader count characters of this string, so changing its length moves them.
const std::string kSourceArray = R"(["rb",1,"m","p","pd","s","sd",0,"c"])";

TEST(CommandArgs, BatchBrokerSelectionAndControl) {
  using namespace terminal_batch_broker;
  // The payload also carries control, which the selection reader leaves alone. Several commands
  // share this reader, so the caller passes the command name that failures repeat.
  auto selection = batch_review_command_arg(
      payload(R"({"selection":["d","b","r"],"control":"pause"})"), "terminal_batch_control");
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ(selection->batch_id, "b");
  // schema_version is refused as soon as it is met, so the failure names it and not the missing
  // device_id or review_digest.
  EXPECT_EQ(error_of(batch_review_command_arg(
                payload(R"({"selection":{"schema_version":1,"batch_id":"b"}})"),
                "terminal_batch_execute")),
            "invalid args `selection` for command `terminal_batch_execute`: unknown field "
            "`schema_version`, expected one of `device_id`, `batch_id`, `review_digest`");
  EXPECT_EQ(
      error_of(batch_review_command_arg(payload(R"({"selection":{"batch_id":"b","proposals":[]}})"),
                                        "terminal_batch_execute")),
      "invalid args `selection` for command `terminal_batch_execute`: unknown field "
      "`proposals`, expected one of `device_id`, `batch_id`, `review_digest`");
  EXPECT_EQ(error_of(batch_review_command_arg(payload(R"({"selection":["d","b"]})"),
                                              "terminal_batch_status")),
            "invalid args `selection` for command `terminal_batch_status`: invalid length 2, "
            "expected struct Selection with 3 elements");

  struct Case {
    const char* control;
    const char* expected;  // "" = pause
  };
  // A unit variant reads from its bare name or from a map of that name to null. A map to another
  // value, an empty map and a number each fail with a message of their own.
  const Case cases[] = {
      {R"("pause")", ""},
      {R"({"pause":null})", ""},
      {R"("stop")", "unknown variant `stop`, expected one of `pause`, `resume`, `cancel`"},
      {R"({"pause":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto control = read_batch_control_arg(payload(std::string(R"({"control":)") + c.control + "}"));
    // The empty string marks success, since an expected failure has text of its own. The assertion
    // has to come before control is dereferenced.
    if (*c.expected == '\0') {
      ASSERT_TRUE(control) << c.control;
      EXPECT_EQ(*control, Control::pause);
    } else {
      EXPECT_EQ(error_of(control),
                std::string("invalid args `control` for command `terminal_batch_control`: ") +
                    c.expected);
    }
  }
}

TEST(CommandArgs, CommandBrokerSelection) {
  using terminal_command_broker::read_command_reference_arg;
  auto good = read_command_reference_arg(payload(
      R"({"selection":{"operation_id":"o","device_id":"d","proposal_id":"p","revision":3,"review_digest":"r"}})"));
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->revision, 3u);
  // A negative number is an integer outside the range and so an invalid value, while the quoted 3
  // below is an invalid type: digits in a string are not converted.
  EXPECT_EQ(error_of(read_command_reference_arg(payload(R"({"selection":["o","d","p",-1,"r"]})"))),
            "invalid args `selection` for command `terminal_command_execute`: invalid value: "
            "integer `-1`, expected u64");
  EXPECT_EQ(error_of(read_command_reference_arg(payload(R"({"selection":["o","d","p","3","r"]})"))),
            "invalid args `selection` for command `terminal_command_execute`: invalid type: "
            "string \"3\", expected u64");
  // An explicit null counts as a value of the wrong type for this required struct, not as a
  // missing selection.
  EXPECT_EQ(error_of(read_command_reference_arg(payload(R"({"selection":null})"))),
            "invalid args `selection` for command `terminal_command_execute`: invalid type: "
            "null, expected struct Selection");
}

TEST(SelectionArgs, BatchSelection) {
  // The two proposals mix the object form and the positional form in one array. concurrency is
  // 255, the largest u8, so the 256 in the table is the first value out of range.
  const std::string good =
      R"({"selection":{"schema_version":1,"batch_id":"b","proposals":[{"proposal_id":"p","revision":1,"review_digest":"r"},["q",2,"s"]],"small_batch_size":1,"concurrency":255,"stage_timeout_seconds":60,"exclusions":[]}})";
  auto selection = terminal_batch::read_batch_selection_arg(payload(good));
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ(selection->proposals.size(), 2u);
  EXPECT_EQ(selection->proposals[1].proposal_id, "q");
  EXPECT_EQ(selection->concurrency, 255);

  struct Case {
    std::string from;
    std::string to;
    const char* expected;
  };
  // Out-of-range rows name the width of their field. 4294967296 is 2^32, one more than a u32
  // holds. The last row removes batch_id together with its trailing comma, so the text stays valid
  // JSON and fails only for the missing field.
  const Case cases[] = {
      {R"("concurrency":255)", R"("concurrency":256)", "invalid value: integer `256`, expected u8"},
      {R"("schema_version":1)", R"("schema_version":4294967296)",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("small_batch_size":1)", R"("small_batch_size":-1)",
       "invalid value: integer `-1`, expected usize"},
      {R"(["q",2,"s"])", "5", "invalid type: integer `5`, expected struct Reference"},
      {R"("exclusions":[])", R"("exclusions":[1])", "invalid type: integer `1`, expected a string"},
      {R"("batch_id":"b",)", "", "missing field `batch_id`"},
  };
  for (const auto& c : cases) {
    // Each case edits a new copy of the good text. If a from text no longer occurs, find returns
    // npos and replace throws std::out_of_range, so the table has to follow changes to the good
    // text.
    std::string text = good;
    text.replace(text.find(c.from), c.from.size(), c.to);
    EXPECT_EQ(
        error_of(terminal_batch::read_batch_selection_arg(payload(text))),
        std::string("invalid args `selection` for command `terminal_batch_prepare`: ") + c.expected)
        << c.to;
  }
  // 1 is a valid schema_version, so the first element reads and the failure is the length, 1
  // instead of 7.
  EXPECT_EQ(error_of(terminal_batch::read_batch_selection_arg(payload(R"({"selection":[1]})"))),
            "invalid args `selection` for command `terminal_batch_prepare`: invalid length 1, "
            "expected struct Selection with 7 elements");
}

TEST(SelectionArgs, ProposalAndRunbookSelections) {
  using terminal_proposal::read_literal_command_selection_arg;
  auto literal = read_literal_command_selection_arg(payload(
      R"({"selection":{"proposal_id":"p","revision":1,"literal":"ls","timeout_seconds":5,"output_limit_bytes":9}})"));
  ASSERT_TRUE(literal) << literal.error().message;
  EXPECT_FALSE(literal->previous_digest);
  // The wrong type is met before the end of the object, so it is reported ahead of missing members
  // such as revision.
  EXPECT_EQ(error_of(read_literal_command_selection_arg(
                payload(R"({"selection":{"proposal_id":"p","previous_digest":5}})"))),
            "invalid args `selection` for command `terminal_proposal_prepare`: invalid type: "
            "integer `5`, expected a string");
  EXPECT_EQ(
      error_of(read_literal_command_selection_arg(payload(R"({"selection":["p",1,null,"ls",5]})"))),
      "invalid args `selection` for command `terminal_proposal_prepare`: invalid length 5, "
      "expected struct Selection with 6 elements");

  // An outer array holds the source as an object, and the next reading swaps the two forms. The
  // comparison at the end demands the same record from both.
  auto runbook = terminal_runbook::read_runbook_selection_arg(
      payload(R"({"selection":[)" + kSource + R"(,"p",5,9]})"), "terminal_runbook_prepare");
  ASSERT_TRUE(runbook) << runbook.error().message;
  auto runbook_array = terminal_runbook::read_runbook_selection_arg(
      payload(R"({"selection":{"source":)" + kSourceArray +
              R"(,"proposal_id":"p","timeout_seconds":5,"output_limit_bytes":9}})"),
      "terminal_runbook_prepare");
  ASSERT_TRUE(runbook_array) << runbook_array.error().message;
  EXPECT_EQ(*runbook, *runbook_array);

  // A positional reference whose first element is itself a positional source, followed by proposal
  // id, review digest and authority digest. It is reused below inside an object and inside an
  // array.
  const std::string command = "[" + kSourceArray + R"(,"p","r","a"])";
  auto execute = terminal_runbook_broker::read_grant_operation_ref_arg(
      payload(R"({"selection":{"operation_id":"o","device_id":"d","grant_id":"g","command":)" +
              command + "}}"));
  ASSERT_TRUE(execute) << execute.error().message;
  EXPECT_EQ(execute->command.source.runbook_id, "rb");
  EXPECT_EQ(execute->command.authority_digest, "a");

  auto history = terminal_runbook::read_history_selection_arg(
      payload(R"({"selection":["d","g",)" + command + "]}"), "terminal_runbook_history");
  ASSERT_TRUE(history) << history.error().message;
  EXPECT_EQ(error_of(terminal_runbook::read_history_selection_arg(payload(R"({"selection":"x"})"),
                                                                  "terminal_runbook_history")),
            "invalid args `selection` for command `terminal_runbook_history`: invalid type: "
            "string \"x\", expected struct HistorySelection");
  std::string bad_index = command;
  bad_index.replace(bad_index.find(",0,"), 3, ",1.5,");
  EXPECT_EQ(error_of(terminal_runbook::read_proposal_source_ref_arg(
                payload(R"({"selection":)" + bad_index + "}"))),
            "invalid args `selection` for command `terminal_runbook_grant_prepare`: invalid type: "
            "floating point `1.5`, expected u64");
}

// One Source type, two reading sites: where a step command is prepared its
// command_index is a usize, where a reviewed command is named a u64; the
// values accepted are the same, only the type word of the failures differs.
TEST(SelectionArgs, SourceCommandIndexNamesItsSite) {
  struct Case {
    const char* index;
    const char* failure;  // after "expected ", the type word follows
  };
  const Case cases[] = {
      {"-1", "invalid value: integer `-1`, expected "},
      {"1.5", "invalid type: floating point `1.5`, expected "},
      {"\"0\"", "invalid type: string \"0\", expected "},
      {"null", "invalid type: null, expected "},
  };
  // Swaps the 0 of command_index for other JSON text in either form of the source. The search
  // includes the comma and quote after it, but only one character is replaced: with -1, "sd",0,"c"
  // becomes "sd",-1,"c".
  auto with_index = [](const std::string& source, const char* index) {
    std::string text = source;
    const std::size_t at = text.find("0,\"");
    return text.replace(at, 1, index);
  };
  for (const auto& c : cases) {
    for (const std::string& source : {kSource, kSourceArray}) {
      const std::string bad = with_index(source, c.index);
      EXPECT_EQ(
          error_of(terminal_runbook::read_runbook_selection_arg(
              payload(R"({"selection":[)" + bad + R"(,"p",5,9]})"), "terminal_runbook_prepare")),
          std::string("invalid args `selection` for command `terminal_runbook_prepare`: ") +
              c.failure + "usize")
          << bad;
      EXPECT_EQ(
          error_of(terminal_runbook::read_proposal_source_ref_arg(
              payload(R"({"selection":{"source":)" + bad +
                      R"(,"proposal_id":"p","review_digest":"r","authority_digest":"a"}})"))),
          std::string("invalid args `selection` for command `terminal_runbook_grant_prepare`: ") +
              c.failure + "u64")
          << bad;
      // The context is read from twelve positional elements with the source fifth; the four before
      // it are valid, so reading reaches the bad index. No command is involved, hence no
      // invalid-args prefix.
      EXPECT_EQ(error_of(records::read_json_value<terminal_runbook::RunbookContext>(Json::array(
                    {1, "k", "p", "s", Json::parse(bad), "a", "b", "c", "d", "e", 1, "f"}))),
                std::string(c.failure) + "u64")
          << bad;
    }
  }
  // The text path names the same word, with the position after it (the
  // serde fixture holds these cases on both paths).
  const std::string text = R"({"source":)" + with_index(kSourceArray, "-1") +
                           R"(,"proposal_id":"p","timeout_seconds":5,"output_limit_bytes":9})";
  // The column is that of the number's last character. -1 ends at character 32 of the array, and
  // the ten characters of {"source": before it make 42; the bare array in the next check gives 32.
  EXPECT_EQ(error_of(records::read_json_text<terminal_runbook::Selection>(text)),
            "invalid value: integer `-1`, expected usize at line 1 column 42");
  EXPECT_EQ(error_of(records::read_json_text<policy::Source>(with_index(kSourceArray, "-1"))),
            "invalid value: integer `-1`, expected u64 at line 1 column 32");

  // The largest machine-word value reads and writes back unchanged; one more
  // is a floating-point number to the reader.
  const std::string largest = with_index(kSourceArray, "18446744073709551615");
  auto prepared = terminal_runbook::read_runbook_selection_arg(
      payload(R"({"selection":[)" + largest + R"(,"p",5,9]})"), "terminal_runbook_prepare");
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->source.command_index, 18446744073709551615u);
  // Writing the selection has to give the same source as writing the source by itself, index
  // included.
  EXPECT_EQ(records::write_json(*prepared)["source"], records::write_json(prepared->source));
  // 2^64 does not fit an unsigned 64-bit integer, so it arrives as a double and is printed in
  // rounded form. Its twenty digits fill characters 31 to 50 of the array, and the ten before the
  // array make column 60.
  EXPECT_EQ(
      error_of(records::read_json_text<terminal_runbook::Selection>(
          R"({"source":)" + with_index(kSourceArray, "18446744073709551616") +
          R"(,"proposal_id":"p","timeout_seconds":5,"output_limit_bytes":9})")),
      "invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 60");
}

TEST(SelectionArgs, ServiceConnection) {
  using namespace service_connections;
  auto configuration = read_service_configuration_arg(payload(
      R"({"configuration":{"source":{"mcp":null},"endpoint":" e ","permissions":["read","delete"]}})"));
  ASSERT_TRUE(configuration) << configuration.error().message;
  EXPECT_EQ(configuration->source, Source::mcp);
  EXPECT_EQ(configuration->endpoint, " e ");
  EXPECT_EQ(configuration->permissions.size(), 2u);
  // Variant names match by exact case, so GitHub is not github. The source fails before the
  // missing endpoint and permissions are noticed.
  EXPECT_EQ(
      error_of(read_service_configuration_arg(payload(R"({"configuration":{"source":"GitHub"}})"))),
      "invalid args `configuration` for command `desktop_service_connection`: unknown "
      "variant `GitHub`, expected one of `github`, `google_drive`, `grok`, `grafana`, "
      "`clickup`, `mcp`");
  // The mutation is optional: a payload member that is missing or null reads successfully with no
  // value. Callers therefore unwrap twice, first the result and then the optional.
  EXPECT_FALSE(read_service_mutation_arg(payload(R"({})"))->has_value());
  EXPECT_FALSE(read_service_mutation_arg(payload(R"({"payload":null})"))->has_value());
  EXPECT_EQ(read_service_mutation_arg(payload(R"({"payload":["t","n"]})")).value()->name, "n");
  EXPECT_EQ(error_of(read_service_mutation_arg(payload(R"({"payload":5})"))),
            "invalid args `payload` for command `desktop_service_connection`: invalid type: "
            "integer `5`, expected struct Mutation");
}

TEST(SessionReference, CompensationAndCommitSelections) {
  using namespace terminal_runbook;
  auto compensation = read_compensation_selection_arg(
      payload(R"({"compensation":{"grant_id":"g","receipt_digest":"r"}})"));
  ASSERT_TRUE(compensation);
  // label is refused as soon as it is met, so the missing receipt_digest is not mentioned. With
  // two known fields the message joins them with "or" instead of "one of".
  EXPECT_EQ(error_of(read_compensation_selection_arg(
                payload(R"({"compensation":{"grant_id":"g","label":"x"}})"))),
            "invalid args `compensation` for command `terminal_runbook_compensation_prepare`: "
            "unknown field `label`, expected `grant_id` or `receipt_digest`");
  // Surplus elements fail too: the first two fill the record and the third makes the length 3.
  EXPECT_EQ(error_of(read_compensation_selection_arg(payload(R"({"compensation":["g","r","x"]})"))),
            "invalid args `compensation` for command `terminal_runbook_compensation_prepare`: "
            "invalid length 3, expected fewer elements in array");

  // Three positional levels: the history holds device, grant and command, and the command starts
  // with a source. Both commit readers take this text as their first element.
  const std::string history = R"(["d","g",[)" + kSourceArray + R"(,"p","r","a"]])";
  // Both ends of the u64 range are accepted for reviewed_at; the check after the loop shows -1
  // falling outside it.
  for (const char* reviewed : {"0", "18446744073709551615"}) {
    auto commit = read_commit_selection_arg(
        payload(R"({"selection":[)" + history + "," + reviewed + R"(,"x"]})"));
    ASSERT_TRUE(commit) << commit.error().message;
  }
  EXPECT_EQ(
      error_of(read_commit_selection_arg(payload(R"({"selection":[)" + history + R"(,-1,"x"]})"))),
      "invalid args `selection` for command `terminal_runbook_process_reconcile_commit`: "
      "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(
      error_of(read_ack_commit_selection_arg(payload(R"({"selection":[)" + history + R"(,"5"]})"))),
      "invalid args `selection` for command `terminal_runbook_audit_reconcile_commit`: "
      "invalid type: string \"5\", expected u64");
  // The first element here is itself a struct, so 1 fails on its type before the length matters,
  // unlike the batch selection, where [1] gets past its first element.
  EXPECT_EQ(error_of(read_ack_commit_selection_arg(payload(R"({"selection":[1]})"))),
            "invalid args `selection` for command `terminal_runbook_audit_reconcile_commit`: "
            "invalid type: integer `1`, expected struct HistorySelection");
  EXPECT_EQ(error_of(read_ack_commit_selection_arg(payload(R"({"selection":true})"))),
            "invalid args `selection` for command `terminal_runbook_audit_reconcile_commit`: "
            "invalid type: boolean `true`, expected struct AckCommitSelection");
  EXPECT_EQ(error_of(read_commit_selection_arg(payload(R"({"selection":{"extra":1}})"))),
            "invalid args `selection` for command `terminal_runbook_process_reconcile_commit`: "
            "unknown field `extra`, expected one of `history`, `reviewed_at`, "
            "`reconciliation_digest`");
}

TEST(CommandArgs, AuditStream) {
  using terminal_audit::read_audit_stream_arg;
  auto plain = read_audit_stream_arg(payload(R"({"stream":"device_observations"})"),
                                     "terminal_audit_verify");
  auto object = read_audit_stream_arg(payload(R"({"stream":{"device_observations":null}})"),
                                      "terminal_audit_verify");
  ASSERT_TRUE(plain && object);
  EXPECT_EQ(*plain, terminal_audit::Stream::device_observations);
  EXPECT_EQ(*object, *plain);
  // Two keys are refused even though the first is a valid stream on its own: the reader does not
  // take one key and drop the rest.
  EXPECT_EQ(error_of(read_audit_stream_arg(
                payload(R"({"stream":{"device_observations":null,"server_intents":null}})"),
                "terminal_audit_recover")),
            "invalid args `stream` for command `terminal_audit_recover`: invalid value: map, "
            "expected map with a single key");
}

}  // namespace
}  // namespace tessaline
