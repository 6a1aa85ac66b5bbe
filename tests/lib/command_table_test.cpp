// The typed command table's reading of the front-end arguments: every
// record argument through its command's row, the serde oracle's fixture
// texts for the action and size records, the lookup texts, both forms,
// nested forms mixed freely, and every failure inside the shell's
// invalid-argument wrapper, exactly as the front end receives it.
#include "tests/support/command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "src/governed/runbook/records.h"
#include "src/governed/runbook/selection.h"
#include "src/lib/dispatch.h"
#include "tests/support/argument_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline {
namespace {
namespace command_table_test {

using test_support::read_payload_through_table;

// The argument `key` of `command` read from the whole payload text.
Result<Json> through(std::string_view command, std::string_view key, const std::string& args) {
  // Callers write the whole payload object themselves, not just the argument's value, so a test
  // can also leave the key out, misspell it or put other keys beside it, as the scope cases
  // further down do.
  return read_payload_through_table(command, key, args);
}

using test_support::error_of;

// The object form and the array form below must hold the same nine values in the same field order,
// because one test requires both to read to equal JSON. The index 0 followed by a comma and a
// quote is also the spot the index tests search for and replace, so a new value ending in 0 ahead
// of it would move that edit to the wrong field.
const std::string kSource =
    R"({"runbook_id":"rb","runbook_revision":1,"manifest_digest":"m","plan_id":"p","plan_digest":"pd","step_id":"s","step_digest":"sd","command_index":0,"source_command_digest":"c"})";
const std::string kSourceArray = R"(["rb",1,"m","p","pd","s","sd",0,"c"])";

TEST(CommandTable, BatchBrokerSelectionAndControl) {
  // An array fills the fields by position, in the order the unknown-field message lists them:
  // device_id, batch_id, review_digest. Reading "b" back under batch_id proves the second slot
  // landed in the second field.
  auto selection = through("terminal_batch_control", "selection",
                           R"({"selection":["d","b","r"],"control":"pause"})");
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ((*selection)["batch_id"], "b");
  // The fields refused here, schema_version and proposals, are accepted by terminal_batch_prepare
  // in a later test. Both record types print as "struct Selection", so these cases keep the
  // three-field one apart from the seven-field one.
  EXPECT_EQ(error_of(through("terminal_batch_execute", "selection",
                             R"({"selection":{"schema_version":1,"batch_id":"b"}})")),
            "invalid args `selection` for command `terminal_batch_execute`: unknown field "
            "`schema_version`, expected one of `device_id`, `batch_id`, `review_digest`");
  EXPECT_EQ(error_of(through("terminal_batch_execute", "selection",
                             R"({"selection":{"batch_id":"b","proposals":[]}})")),
            "invalid args `selection` for command `terminal_batch_execute`: unknown field "
            "`proposals`, expected one of `device_id`, `batch_id`, `review_digest`");
  // An array that stops early is reported by the number of elements it had, not by the name of the
  // absent field. The object form reports a missing field by name instead.
  EXPECT_EQ(error_of(through("terminal_batch_status", "selection", R"({"selection":["d","b"]})")),
            "invalid args `selection` for command `terminal_batch_status`: invalid length 2, "
            "expected struct Selection with 3 elements");

  struct Case {
    const char* control;
    const char* expected;  // "" = pause
  };
  // A choice without data may be written as its bare name or as an object with that name as its
  // one key and null as the value. The failures cover an unknown name, a value other than null
  // under the name, an object with no key, and a value that is neither string nor object.
  const Case cases[] = {
      {R"("pause")", ""},
      {R"({"pause":null})", ""},
      {R"("stop")", "unknown variant `stop`, expected one of `pause`, `resume`, `cancel`"},
      {R"({"pause":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : cases) {
    // The case text is pasted in as raw JSON, which is why the string cases carry their own
    // quotes. The selection argument is absent from this payload, so reading control must not
    // depend on it.
    auto control = through("terminal_batch_control", "control",
                           std::string(R"({"control":)") + c.control + "}");
    if (*c.expected == '\0') {
      // The assertion comes before the dereference on the next line, since a failed read holds no
      // value to compare.
      ASSERT_TRUE(control) << c.control;
      EXPECT_EQ(*control, "pause");
    } else {
      EXPECT_EQ(error_of(control),
                std::string("invalid args `control` for command `terminal_batch_control`: ") +
                    c.expected);
    }
  }
}

TEST(CommandTable, CommandBrokerSelection) {
  auto good = through(
      "terminal_command_execute", "selection",
      R"({"selection":{"operation_id":"o","device_id":"d","proposal_id":"p","revision":3,"review_digest":"r"}})");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ((*good)["revision"], 3u);
  // A number of the right kind but outside the range is an "invalid value", while the quoted 3 in
  // the next case is an "invalid type". Numeric strings are not converted to numbers.
  EXPECT_EQ(error_of(through("terminal_command_execute", "selection",
                             R"({"selection":["o","d","p",-1,"r"]})")),
            "invalid args `selection` for command `terminal_command_execute`: invalid value: "
            "integer `-1`, expected u64");
  EXPECT_EQ(error_of(through("terminal_command_execute", "selection",
                             R"({"selection":["o","d","p","3","r"]})")),
            "invalid args `selection` for command `terminal_command_execute`: invalid type: "
            "string \"3\", expected u64");
  // A null under a required record's key counts as a value of the wrong type. That differs from an
  // absent key, which gives the "missing required key" message checked in later tests.
  EXPECT_EQ(error_of(through("terminal_command_execute", "selection", R"({"selection":null})")),
            "invalid args `selection` for command `terminal_command_execute`: invalid type: "
            "null, expected struct Selection");
}

TEST(CommandTable, BatchSelection) {
  // The two proposals use different forms on purpose, an object and then an array, to show that
  // the form is chosen per element and not once for the whole list. The concurrency of 255 is the
  // largest value a u8 holds, so the 256 case below is the first one refused.
  const std::string good =
      R"({"selection":{"schema_version":1,"batch_id":"b","proposals":[{"proposal_id":"p","revision":1,"review_digest":"r"},["q",2,"s"]],"small_batch_size":1,"concurrency":255,"stage_timeout_seconds":60,"exclusions":[]}})";
  auto selection = through("terminal_batch_prepare", "selection", good);
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ((*selection)["proposals"].size(), 2u);
  EXPECT_EQ((*selection)["proposals"][1]["proposal_id"], "q");
  EXPECT_EQ((*selection)["concurrency"], 255);

  // Each case makes one edit to the valid text above, so the expected message can come from that
  // edit alone. An empty replacement removes the field: cutting batch_id with its trailing comma
  // leaves valid JSON that lacks one key.
  struct Case {
    std::string from;
    std::string to;
    const char* expected;
  };
  // The numeric cases sit just outside their types: 256 for u8, 4294967296 (2 to the power 32) for
  // u32 and -1 for usize. The message names the type of the field, so changing a field's width
  // changes these texts.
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
    std::string text = good;
    // The searched text must occur in the valid payload exactly as written. If it does not, find
    // gives npos and replace throws std::out_of_range, so reformatting the payload means updating
    // the cases too.
    text.replace(text.find(c.from), c.from.size(), c.to);
    EXPECT_EQ(
        error_of(through("terminal_batch_prepare", "selection", text)),
        std::string("invalid args `selection` for command `terminal_batch_prepare`: ") + c.expected)
        << c.to;
  }
  // The single element is a valid schema_version, so reading gets past it and fails on the length.
  // A wrong type in the first slot would be reported before the length.
  EXPECT_EQ(error_of(through("terminal_batch_prepare", "selection", R"({"selection":[1]})")),
            "invalid args `selection` for command `terminal_batch_prepare`: invalid length 1, "
            "expected struct Selection with 7 elements");
}

TEST(CommandTable, ProposalAndRunbookSelections) {
  auto literal = through(
      "terminal_proposal_prepare", "selection",
      R"({"selection":{"proposal_id":"p","revision":1,"literal":"ls","timeout_seconds":5,"output_limit_bytes":9}})");
  ASSERT_TRUE(literal) << literal.error().message;
  // The payload leaves previous_digest out, and the record still reads, with the field present as
  // null. Optional means it may be absent, not that any type will do, as the integer in the next
  // case shows.
  EXPECT_TRUE((*literal)["previous_digest"].is_null());
  // This object also lacks revision, literal and both limits, yet the error is about the integer.
  // A bad value is reported while the fields are being read, before absent ones are looked for.
  EXPECT_EQ(error_of(through("terminal_proposal_prepare", "selection",
                             R"({"selection":{"proposal_id":"p","previous_digest":5}})")),
            "invalid args `selection` for command `terminal_proposal_prepare`: invalid type: "
            "integer `5`, expected a string");
  // In the array form the optional third slot still takes a place and is filled with null. Five
  // elements are therefore too few, even though one of the six fields is optional.
  EXPECT_EQ(error_of(through("terminal_proposal_prepare", "selection",
                             R"({"selection":["p",1,null,"ls",5]})")),
            "invalid args `selection` for command `terminal_proposal_prepare`: invalid length 5, "
            "expected struct Selection with 6 elements");

  // The outer record is an array around an object source, and the next read is an object around an
  // array source. Their results must be equal, so the output shows no trace of the form the input
  // used.
  auto runbook = through("terminal_runbook_prepare", "selection",
                         R"({"selection":[)" + kSource + R"(,"p",5,9]})");
  ASSERT_TRUE(runbook) << runbook.error().message;
  auto runbook_array =
      through("terminal_runbook_prepare", "selection",
              R"({"selection":{"source":)" + kSourceArray +
                  R"(,"proposal_id":"p","timeout_seconds":5,"output_limit_bytes":9}})");
  ASSERT_TRUE(runbook_array) << runbook_array.error().message;
  EXPECT_EQ(*runbook, *runbook_array);

  // A reviewed command is a source followed by proposal_id, review_digest and authority_digest.
  // The same text is used nested in the execute and history selections, and it stands alone as the
  // whole selection for the grant.
  const std::string command = "[" + kSourceArray + R"(,"p","r","a"])";
  auto execute =
      through("terminal_runbook_execute", "selection",
              R"({"selection":{"operation_id":"o","device_id":"d","grant_id":"g","command":)" +
                  command + "}}");
  ASSERT_TRUE(execute) << execute.error().message;
  EXPECT_EQ((*execute)["command"]["source"]["runbook_id"], "rb");
  EXPECT_EQ((*execute)["command"]["authority_digest"], "a");

  // The history selection is the device, the grant and the command by position, giving three
  // levels of arrays with the source innermost.
  auto history = through("terminal_runbook_history", "selection",
                         R"({"selection":["d","g",)" + command + "]}");
  ASSERT_TRUE(history) << history.error().message;
  EXPECT_EQ(error_of(through("terminal_runbook_history", "selection", R"({"selection":"x"})")),
            "invalid args `selection` for command `terminal_runbook_history`: invalid type: "
            "string \"x\", expected struct HistorySelection");
  std::string bad_index = command;
  // The pattern with a comma on both sides matches the command_index alone. It is the first zero
  // standing as a whole element, so the edit turns 0 into 1.5 and leaves the rest valid.
  bad_index.replace(bad_index.find(",0,"), 3, ",1.5,");
  EXPECT_EQ(error_of(through("terminal_runbook_grant_prepare", "selection",
                             R"({"selection":)" + bad_index + "}")),
            "invalid args `selection` for command `terminal_runbook_grant_prepare`: invalid type: "
            "floating point `1.5`, expected u64");
}

// One Source type, two reading sites: where a step command is prepared its
// command_index is a usize, where a reviewed command is named a u64; the
// values accepted are the same, only the type word of the failures differs.
TEST(CommandTable, SourceCommandIndexNamesItsSite) {
  // The failure text stops before the type word, and the three checks in the loop each append
  // usize or u64. One row thus proves that the sites differ in that word and in nothing else.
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
  // Swaps the single character 0 of the command_index for the given JSON text and works on both
  // source forms, since in both the index is followed by a comma and a quote. The revision is 1,
  // so no earlier text matches. The copy leaves the shared constants unchanged.
  auto with_index = [](const std::string& source, const char* index) {
    std::string text = source;
    const std::size_t at = text.find("0,\"");
    return text.replace(at, 1, index);
  };
  for (const auto& c : cases) {
    for (const std::string& source : {kSource, kSourceArray}) {
      const std::string bad = with_index(source, c.index);
      // The prepare selection reads the source as its first element, and here the index must be
      // named usize.
      EXPECT_EQ(error_of(through("terminal_runbook_prepare", "selection",
                                 R"({"selection":[)" + bad + R"(,"p",5,9]})")),
                std::string("invalid args `selection` for command `terminal_runbook_prepare`: ") +
                    c.failure + "usize")
          << bad;
      // Naming a reviewed command takes the same source text but must answer u64, inside the
      // wrapper of a different command.
      EXPECT_EQ(
          error_of(
              through("terminal_runbook_grant_prepare", "selection",
                      R"({"selection":{"source":)" + bad +
                          R"(,"proposal_id":"p","review_digest":"r","authority_digest":"a"}})")),
          std::string("invalid args `selection` for command `terminal_runbook_grant_prepare`: ") +
              c.failure + "u64")
          << bad;
      // The context is a twelve-element array with the source in fifth place. It is read directly
      // and not through a command's row, so the message has no wrapper, and since the input is
      // already parsed JSON it has no line or column either.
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
  // The column is that of the last character of the number. The prefix takes 10 characters and the
  // -1 ends at character 32 of the array, which gives 42.
  EXPECT_EQ(error_of(records::read_json_text<terminal_runbook::Selection>(text)),
            "invalid value: integer `-1`, expected usize at line 1 column 42");
  // The same array without the 10-character prefix ends its -1 at column 32. Read on its own, the
  // source says u64, while the selection above says usize for the same field.
  EXPECT_EQ(error_of(records::read_json_text<policy::Source>(with_index(kSourceArray, "-1"))),
            "invalid value: integer `-1`, expected u64 at line 1 column 32");

  // The largest machine-word value reads and writes back unchanged; one more
  // is a floating-point number to the reader.
  const std::string largest = with_index(kSourceArray, "18446744073709551615");
  auto prepared = through("terminal_runbook_prepare", "selection",
                          R"({"selection":[)" + largest + R"(,"p",5,9]})");
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ((*prepared)["source"]["command_index"], 18446744073709551615u);
  // One more than the largest value no longer fits an integer, so the failure is a wrong type and
  // not a value out of range, and the number is printed in rounded floating-point form. The 20
  // digits start at column 41 and end at column 60.
  EXPECT_EQ(
      error_of(records::read_json_text<terminal_runbook::Selection>(
          R"({"source":)" + with_index(kSourceArray, "18446744073709551616") +
          R"(,"proposal_id":"p","timeout_seconds":5,"output_limit_bytes":9})")),
      "invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 60");
}

TEST(CommandTable, ServiceConnection) {
  // The source is given as a one-key object and comes back as the plain name. The endpoint keeps
  // its surrounding spaces, so reading the record does not trim text.
  auto configuration = through(
      "desktop_service_connection", "configuration",
      R"({"configuration":{"source":{"mcp":null},"endpoint":" e ","permissions":["read","delete"]}})");
  ASSERT_TRUE(configuration) << configuration.error().message;
  EXPECT_EQ((*configuration)["source"], "mcp");
  EXPECT_EQ((*configuration)["endpoint"], " e ");
  EXPECT_EQ((*configuration)["permissions"].size(), 2u);
  // Variant names are matched with their exact letter case, so "GitHub" is refused although
  // "github" is in the list.
  EXPECT_EQ(error_of(through("desktop_service_connection", "configuration",
                             R"({"configuration":{"source":"GitHub"}})")),
            "invalid args `configuration` for command `desktop_service_connection`: unknown "
            "variant `GitHub`, expected one of `github`, `google_drive`, `grok`, `grafana`, "
            "`clickup`, `mcp`");
  // An absent key and an explicit null both read as JSON null, so a handler cannot tell them apart
  // from the result. A value of another type is still an error, as the last case shows.
  EXPECT_TRUE(through("desktop_service_connection", "payload", R"({})")->is_null());
  EXPECT_TRUE(through("desktop_service_connection", "payload", R"({"payload":null})")->is_null());
  EXPECT_EQ(
      through("desktop_service_connection", "payload", R"({"payload":["t","n"]})").value()["name"],
      "n");
  EXPECT_EQ(error_of(through("desktop_service_connection", "payload", R"({"payload":5})")),
            "invalid args `payload` for command `desktop_service_connection`: invalid type: "
            "integer `5`, expected struct Mutation");
}

TEST(CommandTable, CompensationAndCommitSelections) {
  auto compensation = through("terminal_runbook_compensation_prepare", "compensation",
                              R"({"compensation":{"grant_id":"g","receipt_digest":"r"}})");
  ASSERT_TRUE(compensation);
  // With two known fields the message joins them with "or". The lists of three and more elsewhere
  // use "expected one of", so adding a field to this record changes the wording and not just the
  // list.
  EXPECT_EQ(error_of(through("terminal_runbook_compensation_prepare", "compensation",
                             R"({"compensation":{"grant_id":"g","label":"x"}})")),
            "invalid args `compensation` for command `terminal_runbook_compensation_prepare`: "
            "unknown field `label`, expected `grant_id` or `receipt_digest`");
  // Too many elements give a different text from too few: "expected fewer elements in array"
  // instead of the record's name and size.
  EXPECT_EQ(error_of(through("terminal_runbook_compensation_prepare", "compensation",
                             R"({"compensation":["g","r","x"]})")),
            "invalid args `compensation` for command `terminal_runbook_compensation_prepare`: "
            "invalid length 3, expected fewer elements in array");

  // A complete valid history selection is shared by the commit cases, so failures after it come
  // from the elements that follow.
  const std::string history = R"(["d","g",[)" + kSourceArray + R"(,"p","r","a"]])";
  // Both ends of the u64 range must be accepted, which shows that reading the record sets no limit
  // of its own on reviewed_at, not even for zero.
  for (const char* reviewed : {"0", "18446744073709551615"}) {
    auto commit = through("terminal_runbook_process_reconcile_commit", "selection",
                          R"({"selection":[)" + history + "," + reviewed + R"(,"x"]})");
    ASSERT_TRUE(commit) << commit.error().message;
  }
  EXPECT_EQ(error_of(through("terminal_runbook_process_reconcile_commit", "selection",
                             R"({"selection":[)" + history + R"(,-1,"x"]})")),
            "invalid args `selection` for command `terminal_runbook_process_reconcile_commit`: "
            "invalid value: integer `-1`, expected u64");
  // The audit commit has two elements where the process commit has three, ending at the reviewed
  // value. A digit string in that place is refused and not parsed as a number.
  EXPECT_EQ(error_of(through("terminal_runbook_audit_reconcile_commit", "selection",
                             R"({"selection":[)" + history + R"(,"5"]})")),
            "invalid args `selection` for command `terminal_runbook_audit_reconcile_commit`: "
            "invalid type: string \"5\", expected u64");
  // Elements are read in order, so the 1 standing where the history belongs is reported before the
  // array is found to be too short. The message therefore names the inner record, while the next
  // case, with no array at all, names the outer one.
  EXPECT_EQ(error_of(through("terminal_runbook_audit_reconcile_commit", "selection",
                             R"({"selection":[1]})")),
            "invalid args `selection` for command `terminal_runbook_audit_reconcile_commit`: "
            "invalid type: integer `1`, expected struct HistorySelection");
  EXPECT_EQ(error_of(through("terminal_runbook_audit_reconcile_commit", "selection",
                             R"({"selection":true})")),
            "invalid args `selection` for command `terminal_runbook_audit_reconcile_commit`: "
            "invalid type: boolean `true`, expected struct AckCommitSelection");
  EXPECT_EQ(error_of(through("terminal_runbook_process_reconcile_commit", "selection",
                             R"({"selection":{"extra":1}})")),
            "invalid args `selection` for command `terminal_runbook_process_reconcile_commit`: "
            "unknown field `extra`, expected one of `history`, `reviewed_at`, "
            "`reconciliation_digest`");
}

TEST(CommandTable, AuditStream) {
  auto plain = through("terminal_audit_verify", "stream", R"({"stream":"device_observations"})");
  // The object form must collapse to the same plain string as the short form, so later code has
  // one shape to handle.
  auto object =
      through("terminal_audit_verify", "stream", R"({"stream":{"device_observations":null}})");
  ASSERT_TRUE(plain && object);
  EXPECT_EQ(*plain, "device_observations");
  EXPECT_EQ(*object, *plain);
  // Both names in this object are followed by null as the form requires, so the refusal comes from
  // there being two keys.
  EXPECT_EQ(error_of(through("terminal_audit_recover", "stream",
                             R"({"stream":{"device_observations":null,"server_intents":null}})")),
            "invalid args `stream` for command `terminal_audit_recover`: invalid value: map, "
            "expected map with a single key");
}

// The serde oracle's texts for the action, size, profile and sign-in
// records, each through the row of the command that reads it.
TEST(CommandTable, ArgumentFixtureThroughTheCommandsThatReadIt) {
  // Maps a record type name, used as the key into the fixture's readers, to one command and the
  // argument of that command which reads the type. If a command is renamed or its argument gets
  // another key, the entry here must follow.
  const std::map<std::string, std::pair<std::string, std::string>> sites{
      {"Control", {"terminal_control", "control"}},
      {"CaptureAction", {"terminal_capture", "action"}},
      {"StorageAction", {"terminal_recording_storage", "action"}},
      {"Dimensions", {"terminal_start", "size"}},
      {"Profile", {"terminal_remote_profiles", "profile"}},
      {"OrganizationAction", {"desktop_organization_sign_in", "action"}},
      {"GoogleAction", {"desktop_google_sign_in", "action"}},
  };
  test_support::ArgumentReaders readers;
  for (const auto& [type, site] : sites) {
    const auto& [command, key] = site;
    const std::string wrapper = "invalid args `" + key + "` for command `" + command + "`: ";
    // The reader runs after the loop has ended, when this wrapper string is gone, so it is
    // captured by copy. Capturing by reference would leave it dangling.
    readers[type] = [command, key, wrapper](const Json& value) {
      return test_support::argument_outcome(test_support::read_through_table(command, key, value),
                                            wrapper);
    };
  }
  // The returned count is pinned exactly, so a fixture change that alters it needs a new number
  // here, and cases that silently drop out make the test fail.
  EXPECT_EQ(test_support::expect_argument_fixture(readers), 175);
}

// Every front-end argument of every row: a missing required one is refused
// with its key and command (records inside the wrapper, the shell's kinds
// bare), an optional one reads as nothing, and each names its type.
TEST(CommandTable, EveryArgumentOfEveryRowNamesItsTypeAndItsMissingKey) {
  // These are matched against the type names in the table, so a new optional type must be added to
  // one of the two sets, or the test will demand a missing-key error for it. Plain "JSON" is
  // listed because an absent one reads as null too.
  const std::set<std::string_view> optional_kinds{"optional text", "optional boolean",
                                                  "optional u64", "JSON"};
  const std::set<std::string_view> optional_records{"optional Profile", "optional Mutation"};
  int arguments = 0;
  for (const lib::CommandEntry& entry : lib::command_table()) {
    for (const lib::ParamInfo& param : entry.params) {
      // A parameter with a key must also name its type. Parameters without a key are not read from
      // the payload and are skipped on the next line.
      EXPECT_FALSE(param.type_name.empty() && !param.key.empty()) << entry.name << param.key;
      if (param.key.empty()) continue;
      ++arguments;
      // The empty object makes the key under test missing for whichever row is being read, so one
      // payload serves the whole table.
      const auto read = read_payload_through_table(entry.name, param.key, "{}");
      const std::string missing =
          "command " + std::string(entry.name) + " missing required key " + std::string(param.key);
      // Optional types are picked out by name before the kind is looked at. Otherwise an optional
      // record could be held to the error expected of a required one.
      if (optional_kinds.contains(param.type_name) || optional_records.contains(param.type_name)) {
        ASSERT_TRUE(read) << entry.name << " " << param.key << ": " << read.error().message;
        EXPECT_TRUE(read->is_null()) << entry.name << " " << param.key;
      } else if (param.kind == lib::ParamKind::kRecord ||
                 param.kind == lib::ParamKind::kJsonRecord) {
        // For records the missing-key sentence is nested in the wrapper, so key and command appear
        // twice in one message. The other kinds give the bare sentence.
        EXPECT_EQ(error_of(read), "invalid args `" + std::string(param.key) + "` for command `" +
                                      std::string(entry.name) + "`: " + missing);
      } else {
        EXPECT_EQ(error_of(read), missing) << entry.name << " " << param.key;
      }
    }
  }
  // The lower bound keeps the test from passing without checking anything, for example if the
  // table were empty or its parameters had lost their keys.
  EXPECT_GT(arguments, 150);
}

TEST(CommandTable, TheDesktopApiRequestArgument) {
  EXPECT_EQ(error_of(through("desktop_api_request", "request", "{}")),
            "invalid args `request` for command `desktop_api_request`: command "
            "desktop_api_request missing required key request");
  EXPECT_EQ(error_of(through("desktop_api_request", "request",
                             R"({"request":["http://127.0.0.1:8787/api/auth/me","GET",{}]})")),
            "invalid args `request` for command `desktop_api_request`: invalid length 3, "
            "expected struct DesktopApiRequest with 4 elements");
  // The 1 is accepted and the 300 refused, since a byte ends at 255. Byte lists are thus checked
  // element by element, and the message gives the value but not its position.
  EXPECT_EQ(error_of(through("save_plan_export", "bytes", R"({"bytes":[1,300]})")),
            "invalid args `bytes` for command `save_plan_export`: invalid value: integer `300`, "
            "expected u8");
}

TEST(CommandTable, ScopeArgument) {
  // The extra keys origin and debug do not disturb the read. Unknown keys are tolerated at the top
  // level of a payload, while the records tested above refuse unknown fields inside themselves.
  auto good = through("terminal_host", "scope", R"({"origin":"o","scope":["t","w"],"debug":1})");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(*good, Json::parse(R"({"tenant_id":"t","workspace_id":"w"})"));
  struct Case {
    std::string payload;
    const char* expected;
  };
  // The second payload differs from a good one by the capital S alone. Keys are matched with exact
  // case, so it gives the same missing-key error as a payload without any scope.
  const Case cases[] = {
      {R"({"origin":"o"})",
       "invalid args `scope` for command `terminal_host`: command terminal_host missing required "
       "key scope"},
      {R"({"Scope":{"tenant_id":"t","workspace_id":"w"}})",
       "invalid args `scope` for command `terminal_host`: command terminal_host missing required "
       "key scope"},
      {R"({"scope":"acme"})",
       "invalid args `scope` for command `terminal_host`: invalid type: string \"acme\", expected "
       "struct Scope"},
      {R"({"scope":{"tenant_id":"t"}})",
       "invalid args `scope` for command `terminal_host`: missing field `workspace_id`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(through("terminal_host", "scope", c.payload)), c.expected);
  // A bytes payload cannot be written as JSON text, so this case skips the helper and calls
  // read_parameter on the command's row directly. Named arguments cannot be looked up in raw
  // bytes, and that failure must carry the same wrapper as the others.
  auto bytes = lib::read_parameter(*lib::find_command(lib::command_table(), "terminal_host"),
                                   "scope", shell::AppHandle{}, shell::InvokePayload::raw({1, 2}));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message,
            "invalid args `scope` for command `terminal_host`: command terminal_host expected a "
            "value for key scope but the IPC call used a bytes payload");
}

}  // namespace command_table_test
}  // namespace
}  // namespace tessaline
