// The `action` argument of terminal_context: the context and inference
// actions and their nested records, read as the front end sends them. The
// fixture's texts come from the serde oracle (scripts/serde-fixtures); the
// tables below quote the cases the front end and the later command checks
// depend on. The whole program answers a malformed action with the shell's
// invalid-argument error, after the session reference.
#include "src/terminal/diagnosis/ipc_actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/records/content.h"
#include "tests/support/argument_fixture.h"
#include "tests/support/command_table.h"
#include "tests/support/process.h"

namespace tessaline::terminal::ipc {
namespace {
namespace ipc_actions_test {

namespace ca = context_action;

// The prefix that stands before a reader's sentence once the command table reports it. Tests that
// call a reader directly compare the bare sentence; those that go through the table or the whole
// program need this prefix as well.
constexpr std::string_view kWrapper = "invalid args `action` for command `terminal_context`: ";

// The record read from a parsed argument, or its failure text.
Result<ContextAction> read(std::string_view json) {
  return read_context_action_tag(Json::parse(json));
}

// Folds both outcomes into one text, so a table can list accepted and refused inputs in the same
// column. A success gives a fixed marker, which says nothing about the values that were read;
// tests that care about those call read() themselves.
std::string error_of(std::string_view json) {
  auto action = read(json);
  return action ? std::string("<read>") : action.error().message;
}

TEST(ContextActionArgs, MatchSerdeFixtureVerbatimThroughTheCommandTable) {
  // The fixture's cases are sent through the command table and not straight to the reader, so the
  // argument lookup and the wrapper text are covered along with the record.
  const test_support::ArgumentReaders readers = {
      {"ContextAction", [](const Json& v) {
         return test_support::argument_outcome(
             test_support::read_through_table("terminal_context", "action", v), kWrapper);
       }}};
  // The lower bound keeps the test from passing on a fixture that yields few or no cases: at least
  // 201 have to be run.
  EXPECT_GT(test_support::expect_argument_fixture(readers), 200);
}

TEST(ContextActionArgs, TheTagFormsReadTheSameRecord) {
  // One expected record serves three spellings: tag first, tag last, and an array whose element 0
  // is the tag. The second one shows that the tag is found wherever it stands in the object.
  const ContextAction load{ca::Load{"c1"}};
  for (const char* json : {R"({"kind":"load","context_id":"c1"})",
                           R"({"context_id":"c1","kind":"load"})", R"(["load","c1"])"}) {
    auto action = read(json);
    ASSERT_TRUE(action) << json << ": " << action.error().message;
    EXPECT_EQ(*action, load) << json;
  }
  for (const char* json : {R"({"kind":"documents"})", R"(["documents"])"}) {
    auto action = read(json);
    ASSERT_TRUE(action) << json << ": " << action.error().message;
    // This variant has no members to compare, so holding the right alternative is the whole check.
    EXPECT_TRUE(std::holds_alternative<ca::Documents>(*action)) << json;
  }
  // Written back, a variant is its tag first, then its members in order.
  EXPECT_EQ(records::write_json(ContextAction{ca::ResolveCitation{"c", 3}}).dump(),
            R"({"kind":"resolve_citation","context_id":"c","item_index":3})");
  // A variant without members is still written as an object with its tag. Bare text would not read
  // back, as the first row of RefusedShapesAndTags shows.
  EXPECT_EQ(records::write_json(ContextAction{ca::Documents{}}).dump(), R"({"kind":"documents"})");
}

TEST(ContextActionArgs, RefusedShapesAndTags) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // The unknown-tag sentence names all twenty tags in this order. The list is spelled out again in
  // HeadlessProgramAnswersArgumentErrors, so a new, renamed or moved variant has to be changed in
  // both places.
  const std::string tags =
      "expected one of `personal_ai`, `local_ai`, `prepare_local_ai_setup`, "
      "`read_local_ai_setup`, `compile`, `load`, `recheck`, `prepare_inference`, "
      "`review_inference`, `cancel_inference_review`, `acknowledge_inference_review`, "
      "`read_inference_consent`, `revoke_inference_consent`, `check_inference_policy`, "
      "`read_inference_result`, `prepare_inference_proposal`, `resolve_citation`, `documents`, "
      "`commands`, `import_document`";
  // Lengths in the array form count the elements after the tag: ["load"] has length 0 and
  // ["load","c1","x","y"] has length 3. Too few elements name the struct variant in the sentence,
  // while too many only speak of the sequence.
  const Case cases[] = {
      // A bare tag is never an action, not even for a variant without members.
      {R"("documents")",
       R"(invalid type: string "documents", expected internally tagged enum ContextAction)"},
      {R"({"kind":"documents","x":1})", "unknown field `x`, there are no fields"},
      {R"(["documents",1])", "invalid length 1, expected 0 elements in sequence"},
      // A parsed argument names its variant by text only.
      {R"({"kind":5,"context_id":"c1"})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {"null", "invalid type: null, expected internally tagged enum ContextAction"},
      {R"(["load"])",
       "invalid length 0, expected struct variant ContextAction::Load with 1 element"},
      {R"(["load","c1","x","y"])", "invalid length 3, expected 1 element in sequence"},
      {R"({"kind":"load"})", "missing field `context_id`"},
      {R"({"kind":"load","context_id":"c1","extra":1})",
       "unknown field `extra`, expected `context_id`"},
      {R"({"kind":"load","context_id":null})", "invalid type: null, expected a string"},
      // Missing members are named in declared order.
      {R"({"kind":"resolve_citation"})", "missing field `context_id`"},
      {R"({"kind":"personal_ai"})", "missing field `attachment_id`"},
      {R"(["resolve_citation","c"])",
       "invalid length 1, expected struct variant ContextAction::ResolveCitation with 2 elements"},
      {R"({"kind":"import_document","document_kind":"File"})",
       "unknown variant `File`, expected `file` or `runbook`"},
      {R"({"kind":"import_document","document_kind":{"file":null,"runbook":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"import_document","document_kind":0})",
       "invalid type: integer `0`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.expected) << c.json;
  // Tags are matched with their case, so Load is as unknown as a made-up word.
  EXPECT_EQ(error_of(R"({"kind":"Load","context_id":"c1"})"), "unknown variant `Load`, " + tags);
  // The tag is judged before the members. Here context_id comes first in the text and has the
  // wrong type, yet the unknown tag is what gets reported.
  EXPECT_EQ(error_of(R"({"context_id":5,"kind":"unload"})"), "unknown variant `unload`, " + tags);
}

TEST(ContextActionArgs, ItemIndexAndDocumentKind) {
  struct Case {
    const char* index;
    const char* expected;
  };
  // The third row is 2^64-1, the largest value that fits; one more arrives as a floating point
  // number and is refused by type. 1e1 is refused the same way although it equals ten. -1 is an
  // integer, so its sentence speaks of an invalid value and not of an invalid type.
  const Case cases[] = {
      {"0", "<read>"},
      {"31", "<read>"},
      // The command judges "below 32"; reading takes the whole width.
      {"18446744073709551615", "<read>"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected usize"},
      {"-1", "invalid value: integer `-1`, expected usize"},
      {"1.5", "invalid type: floating point `1.5`, expected usize"},
      {"1e1", "invalid type: floating point `10.0`, expected usize"},
      {R"("3")", R"(invalid type: string "3", expected usize)"},
      {"null", "invalid type: null, expected usize"},
  };
  for (const auto& c : cases) {
    // The index is spliced in as raw text, so spellings such as 1e1 or 1.5 reach the parser just
    // as the row gives them.
    const std::string json =
        std::string(R"({"kind":"resolve_citation","context_id":"c","item_index":)") + c.index + "}";
    EXPECT_EQ(error_of(json), c.expected) << c.index;
  }
  // The table above proves only that the largest index is accepted. This also checks that it is
  // stored without being narrowed, and does so through the array form.
  auto widest = read(R"(["resolve_citation","c",18446744073709551615])");
  ASSERT_TRUE(widest);
  EXPECT_EQ(std::get<ca::ResolveCitation>(*widest).item_index, 18446744073709551615ull);

  // A variant without data may be written as plain text or as a map with that one key, whose value
  // is null or an empty object. A map with two keys is refused in RefusedShapesAndTags.
  for (const char* kind : {R"("runbook")", R"({"runbook":null})", R"({"runbook":{}})"}) {
    auto action = read(std::string(R"({"kind":"import_document","document_kind":)") + kind + "}");
    ASSERT_TRUE(action) << kind << ": " << action.error().message;
    EXPECT_EQ(std::get<ca::ImportDocument>(*action).document_kind, DocumentKind::runbook) << kind;
  }
}

TEST(ContextActionArgs, NestedActionsArriveBufferedAndTakePositions) {
  // The nested action may name its variant by index, here 3 for Save, while the outer tag has to
  // be text. The configuration gives two of its three positions, so the endpoint stays unset, and
  // the secret is left out by name. The empty attachment id reads because its value is not judged
  // at this stage.
  auto personal =
      read(R"(["personal_ai","",{"kind":3,"configuration":["ollama","m"],"forget":true}])");
  ASSERT_TRUE(personal) << personal.error().message;
  const auto& body = std::get<ca::PersonalAi>(*personal);
  EXPECT_EQ(body.attachment_id, "");
  // std::get throws when another alternative is held, so this line also proves that index 3 means
  // Save.
  const auto& save = std::get<personal_ipc::Save>(body.action);
  EXPECT_EQ(save.configuration.provider, personal_ai::Provider::ollama);
  EXPECT_FALSE(save.configuration.local_endpoint.has_value());
  EXPECT_FALSE(save.secret.has_value());
  EXPECT_TRUE(save.forget);

  // The nested action stands before the outer tag, so its content has to be kept until the tag
  // says which record it belongs to. Index 2 then selects Disable.
  auto live = read(R"({"action":{"kind":2},"kind":"local_ai"})");
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_TRUE(
      std::holds_alternative<context_live_ipc::Disable>(std::get<ca::LocalAi>(*live).action));
}

// A member name the argument's text gives twice reads the last value: the
// action's own members, those of the personal and live actions in it and
// those of the records nested in them, in the object and the array forms.
TEST(ContextActionArgs, ARepeatIsReadLast) {
  // Shared by the rows that carry a ticket. The first review_id, a, must be gone from the record
  // that is written back, and b must stand in its place.
  const std::string ticket_twice = R"({"review_id":"a","review_id":"b","generation":1})";
  const std::string ticket_read = R"({"review_id":"b","generation":1})";
  // Each row pairs an action's text with the record it reads to. The written form is the normal
  // one: the tag is text even where an index was given, arrays become objects, and members left
  // unset appear as null, as local_endpoint and secret do. The tag follows the same rule, so
  // recheck followed by load reads as load.
  const struct {
    std::string action;
    std::string read;  // the record written back
  } rows[] = {
      {R"({"kind":"load","context_id":"a","context_id":"b"})",
       R"({"kind":"load","context_id":"b"})"},
      {R"({"kind":"recheck","kind":"load","context_id":"b"})",
       R"({"kind":"load","context_id":"b"})"},
      {R"(["personal_ai","v",{"kind":"preview","provider":"openai","question":"a","question":"b"}])",
       R"({"kind":"personal_ai","attachment_id":"v","action":{"kind":"preview","provider":"openai","question":"b"}})"},
      {R"({"kind":"personal_ai","attachment_id":"v","action":{"kind":3,"configuration":)"
       R"({"provider":"openai","provider":"ollama","model":"m"},"forget":true}})",
       R"({"kind":"personal_ai","attachment_id":"v","action":{"kind":"save","configuration":)"
       R"({"provider":"ollama","model":"m","local_endpoint":null},"secret":null,"forget":true}})"},
      {R"({"kind":"local_ai","action":{"kind":"select","attachment_id":"a","attachment_id":"b"}})",
       R"({"kind":"local_ai","action":{"kind":"select","attachment_id":"b"}})"},
      {R"({"kind":"compile","request":{"sources":[],"byte_budget":1,"byte_budget":2,)"
       R"("token_allowance":1}})",
       R"({"kind":"compile","request":{"sources":[],"byte_budget":2,"token_allowance":1}})"},
      {R"(["compile",{"sources":[],"byte_budget":1,"byte_budget":2,"token_allowance":1}])",
       R"({"kind":"compile","request":{"sources":[],"byte_budget":2,"token_allowance":1}})"},
      {R"({"kind":"review_inference","request":{"context_id":"a","question":"q","question":"r"}})",
       R"({"kind":"review_inference","request":{"context_id":"a","question":"r"}})"},
      {R"({"kind":"read_inference_result","ticket":)" + ticket_twice + "}",
       R"({"kind":"read_inference_result","ticket":)" + ticket_read + "}"},
      {R"(["prepare_inference_proposal",{"review_id":"a","generation":1},)"
       R"({"proposal_id":"p","timeout_seconds":1,"timeout_seconds":2,"output_limit_bytes":1}])",
       R"({"kind":"prepare_inference_proposal","ticket":{"review_id":"a","generation":1},)"
       R"("selection":{"proposal_id":"p","timeout_seconds":2,"output_limit_bytes":1}})"},
      {R"({"kind":"local_ai","action":["send","v",)" + ticket_twice + "]}",
       R"({"kind":"local_ai","action":{"kind":"send","attachment_id":"v","ticket":)" + ticket_read +
           "}}"},
      {R"({"kind":"local_ai","action":{"kind":5,"kind":5,"ticket":)" + ticket_twice + "}}",
       R"({"kind":"local_ai","action":{"kind":"cancel","ticket":)" + ticket_read + "}}"},
  };
  for (const auto& row : rows) {
    // The payload is handed over as text, not as a parsed value, because a repeated name is a
    // property of the text. Inside this loop the local read hides the helper function of that
    // name.
    const auto read = test_support::read_payload_through_table("terminal_context", "action",
                                                               R"({"action":)" + row.action + "}");
    if (!read) {
      // Records the failure and goes on, so one bad row does not keep the later ones from running,
      // and read is not dereferenced without a value.
      ADD_FAILURE() << row.action << ": " << read.error().message;
      continue;
    }
    // Both sides are compared as parsed JSON, so the layout of the expected text does not matter.
    EXPECT_EQ(*read, Json::parse(row.read)) << row.action;
  }
}

TEST(ContextActionArgs, CompileRequestSourcesAreReadInOrder) {
  // The request is given by position: sources, byte budget, token allowance. Sources carry no tag,
  // so their shape decides: the array of four reads as a SourceSelection and the object with
  // live_capture_id as a LiveSelection.
  auto action = read(
      R"({"kind":"compile","request":[[["r",1,1,true],{"live_capture_id":"l"}],256,1000000]})");
  ASSERT_TRUE(action) << action.error().message;
  const ContextRequest& request = std::get<ca::Compile>(*action).request;
  // The size is asserted first because the two lines below index into the list.
  ASSERT_EQ(request.sources.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<capture_context::SourceSelection>(request.sources[0]));
  EXPECT_TRUE(std::holds_alternative<context::LiveSelection>(request.sources[1]));
  EXPECT_EQ(request.token_allowance, 1'000'000u);
  // Values are the compile check's: an empty list reads.
  EXPECT_EQ(
      error_of(
          R"({"kind":"compile","request":{"sources":[],"byte_budget":0,"token_allowance":0}})"),
      "<read>");
  // A source that fits neither shape gets one general sentence; the reasons why the single
  // variants refused it are not passed on.
  EXPECT_EQ(
      error_of(
          R"({"kind":"compile","request":{"sources":[{"x":1}],"byte_budget":1,"token_allowance":1}})"),
      "data did not match any variant of untagged enum ContextSource");
}

TEST(InferenceActionArgs, BodiesReadShapeOnly) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // The accepted rows hold values that validate_preparation_request would refuse, such as the
  // model -m, the capability JSON and a generation of 2^53. That shows reading and judging are
  // separate steps. The later rows break the shape instead: a member too many, one missing, or one
  // of the wrong type.
  const Case cases[] = {
      // Values out of every bound still read: the command checks them.
      {R"(["prepare_inference",["c","p","-m","JSON",9007199254740992]])", "<read>"},
      {R"({"kind":"cancel_inference_review","ticket":{"review_id":"ABC","generation":0}})",
       "<read>"},
      {R"(["read_inference_result",["r",18446744073709551615]])", "<read>"},
      {R"(["review_inference",["c"," \t\n"]])", "<read>"},
      {R"({"kind":"prepare_inference_proposal","selection":["{P}",301,0],"ticket":["r",1]})",
       "<read>"},
      // One member more, of any name, is refused before the command runs.
      {R"({"kind":"check_inference_policy","ticket":["r",1],"selection":{}})",
       "unknown field `selection`, expected `ticket`"},
      {R"({"kind":"prepare_inference","request":["c","p","m","json",1],"ticket":{}})",
       "unknown field `ticket`, expected `request`"},
      {R"(["prepare_inference_proposal",["r",1]])",
       "invalid length 1, expected struct variant ContextAction::PrepareInferenceProposal with 2 "
       "elements"},
      {R"({"kind":"prepare_inference_proposal","selection":["p",1,1]})", "missing field `ticket`"},
      {R"(["revoke_inference_consent"])",
       "invalid length 0, expected struct variant ContextAction::RevokeInferenceConsent with 1 "
       "element"},
      {R"(["acknowledge_inference_review",["r",1],1])",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"read_inference_consent","ticket":{"review_id":"r","generation":"1"}})",
       R"(invalid type: string "1", expected u64)"},
      {R"({"kind":"read_inference_consent","ticket":{"review_id":"r","generation":-1}})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.expected) << c.json;

  // The object's members come in another order than the record declares, and the ticket is an
  // array inside an object. Each value must still land in its own field: 300 in the timeout and
  // 1048576 in the output limit.
  auto proposal = read(
      R"({"kind":"prepare_inference_proposal","selection":{"output_limit_bytes":1048576,"proposal_id":"p","timeout_seconds":300},"ticket":["r",7]})");
  ASSERT_TRUE(proposal) << proposal.error().message;
  const auto& body = std::get<ca::PrepareInferenceProposal>(*proposal);
  // The extra parentheses keep the commas inside the braces from being taken for separators of the
  // macro's arguments.
  EXPECT_EQ(body.ticket, (ReviewTicket{"r", 7}));
  EXPECT_EQ(body.selection, (HumanSelection{"p", 300, 1'048'576}));
}

TEST(NestedActionRecords, ReadersTakeExactlyTheirMembers) {
  using records::content_from_json;
  // These readers take the buffered content form that nested records arrive in, not a Json value,
  // so the text is parsed and then converted.
  auto content = [](std::string_view json) { return content_from_json(Json::parse(json)); };
  auto preparation = read_preparation_request_value(content(R"(["c","p","m","tools",1])"));
  ASSERT_TRUE(preparation);
  EXPECT_EQ(*preparation, (PreparationRequest{"c", "p", "m", "tools", 1}));
  // A plain record has no tag in front, so all the elements count: six given, five expected.
  EXPECT_EQ(read_preparation_request_value(content(R"(["c","p","m","tools",1,2])")).error().message,
            "invalid length 6, expected 5 elements in sequence");
  auto review = read_review_request_value(content(R"({"question":"q","context_id":"c"})"));
  ASSERT_TRUE(review);
  EXPECT_EQ(*review, (ReviewRequest{"c", "q"}));
  // Member names are matched with their case. The misspelled name is reported as unknown before
  // the absent question could be reported as missing.
  EXPECT_EQ(
      read_review_request_value(content(R"({"context_id":"c","Question":"q"})")).error().message,
      "unknown field `Question`, expected `context_id` or `question`");
  EXPECT_EQ(read_review_ticket_value(content(R"(["r"])")).error().message,
            "invalid length 1, expected struct ReviewTicket with 2 elements");
  // A generation written as 1.0 is a floating point number and is refused, even though its value
  // is whole.
  EXPECT_EQ(
      read_review_ticket_value(content(R"({"review_id":"r","generation":1.0})")).error().message,
      "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(read_human_selection_value(content(R"({"proposal_id":"p","timeout_seconds":1})"))
                .error()
                .message,
            "missing field `output_limit_bytes`");
  EXPECT_EQ(read_human_selection_value(content(R"("p")")).error().message,
            R"(invalid type: string "p", expected struct HumanSelection)");
  // An empty source list and members in reverse order are both fine for the reader.
  auto request = read_context_request_value(
      content(R"({"token_allowance":256,"byte_budget":256,"sources":[]})"));
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->sources.empty());
  // A ticket handed out is written in declared order.
  EXPECT_EQ(records::write_json(ReviewTicket{"r", 2}).dump(),
            R"({"review_id":"r","generation":2})");
}

// The whole program, as the front end meets it: `reference` is read
// first, then `action`; an action that reads reaches its arm, whose binding
// check refuses the reference's device id.
TEST(ContextActionArgs, HeadlessProgramAnswersArgumentErrors) {
  // The reference has the right shape, but d is not a valid device id. An action that reads is
  // therefore stopped by the binding check with a known sentence, and the test needs no real
  // terminal behind it.
  const std::string reference = R"(["o",["t","w"],"d","s"])";
  // Builds one request as a single line of JSON ending in a newline. Both arguments are inserted
  // as raw text, so a caller can send any shape it likes.
  auto line = [&](int id, const std::string& reference_json, const std::string& action_json) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"window":"main","cmd":"terminal_context","args":{"reference":)" + reference_json +
           R"(,"action":)" + action_json + "}}\n";
  };
  const auto run = test_support::run_program(
      {test_support::binary_path("tessaline"), "--headless"},
      line(1, reference, R"({"kind":"Load","context_id":"c1"})") +
          line(2, reference, R"({"kind":"local_ai","action":["send","a"]})") +
          line(3, R"(["o",["t"],"d","s"])", R"("documents")") +
          line(4, reference, R"(["documents"])") +
          line(5, reference, R"({"kind":"personal_ai","attachment_id":"a","action":{"kind":10}})"));
  // A refused argument is an ordinary answer, so the program still has to exit with 0 after five
  // of them.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Answers are stored under their request id, so the checks do not depend on the order in which
  // the program writes them.
  std::map<int, Json> answers;
  std::istringstream out(run.out);
  for (std::string text; std::getline(out, text);) {
    const Json answer = Json::parse(text);
    answers[answer["id"].get<int>()] = answer;
  }
  // A lost answer or a repeated id would leave fewer than five entries. This has to hold before
  // the lookups below, since operator[] on a map would quietly add an empty entry for an absent
  // id.
  ASSERT_EQ(answers.size(), 5u) << run.out;
  for (const auto& [id, answer] : answers) EXPECT_FALSE(answer["ok"].get<bool>()) << answer.dump();
  EXPECT_EQ(answers[1]["error"],
            std::string(kWrapper) +
                "unknown variant `Load`, expected one of "
                "`personal_ai`, `local_ai`, `prepare_local_ai_setup`, "
                "`read_local_ai_setup`, `compile`, `load`, `recheck`, "
                "`prepare_inference`, `review_inference`, "
                "`cancel_inference_review`, `acknowledge_inference_review`, "
                "`read_inference_consent`, `revoke_inference_consent`, "
                "`check_inference_policy`, `read_inference_result`, "
                "`prepare_inference_proposal`, `resolve_citation`, `documents`, "
                "`commands`, `import_document`");
  // The length is that of the nested array without its tag, so ["send","a"] counts as 1. The
  // prefix still names the outer argument, although the fault lies inside the nested action.
  EXPECT_EQ(answers[2]["error"],
            std::string(kWrapper) +
                "invalid length 1, expected struct variant LiveAction::Send with 2 elements");
  // Both arguments are bad: the reference is read first and answers.
  EXPECT_EQ(answers[3]["error"],
            "invalid args `reference` for command `terminal_context`: invalid length 1, expected "
            "struct Scope with 2 elements");
  // The action itself was accepted here, so the answer carries no argument prefix.
  EXPECT_EQ(answers[4]["error"], "Invalid device identity.");
  // The nested action has ten variants, numbered 0 to 9, which makes 10 the first index out of
  // range.
  EXPECT_EQ(
      answers[5]["error"],
      std::string(kWrapper) + "invalid value: integer `10`, expected variant index 0 <= i < 10");
}

TEST(ReviewIdentity, PreparationRequestFieldRules) {
  // A request that passes all the rules and from which each case departs. The context id is 64
  // lower-case characters, the exact length that the 63-character case misses by one.
  const PreparationRequest valid{std::string(64, 'c'), "tessaline-local-ollama", "qwen2.5:7b",
                                 "json", 1};
  // The same sentence answers for any refused field, so only the name of the case tells which rule
  // was broken.
  const std::string refused = "Context destination selection invalid.";
  using Mutation = std::function<void(PreparationRequest&)>;
  // The cases sit on both sides of the limits: ids of 128 characters pass and a provider id of 129
  // fails, while generations run from 1 to 9007199254740991, with 0 and 9007199254740992 refused.
  // A slash is allowed in a model id after its first character but not in a provider id.
  const struct {
    const char* name;
    Mutation mutate;
    std::string expected;
  } cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"model with a slash after its first character",
       [](auto& r) { r.model_id = "openai/gpt-4o"; }, "ok"},
      {"128-character ids", [](auto& r) { r.provider_id = r.model_id = std::string(128, 'p'); },
       "ok"},
      {"stream and tools", [](auto& r) { r.capability = "tools"; }, "ok"},
      {"generation 2^53-1", [](auto& r) { r.registry_generation = 9'007'199'254'740'991ULL; },
       "ok"},
      {"context id upper case", [](auto& r) { r.context_id = std::string(64, 'C'); }, refused},
      {"context id of 63", [](auto& r) { r.context_id = std::string(63, 'c'); }, refused},
      {"provider with a slash", [](auto& r) { r.provider_id = "a/b"; }, refused},
      {"provider empty", [](auto& r) { r.provider_id.clear(); }, refused},
      {"provider of 129", [](auto& r) { r.provider_id = std::string(129, 'p'); }, refused},
      {"model starting with a slash", [](auto& r) { r.model_id = "/gpt"; }, refused},
      {"model starting with a hyphen", [](auto& r) { r.model_id = "-gpt"; }, refused},
      {"model with a blank", [](auto& r) { r.model_id = "gpt 4"; }, refused},
      {"model empty", [](auto& r) { r.model_id.clear(); }, refused},
      {"capability upper case", [](auto& r) { r.capability = "JSON"; }, refused},
      {"generation 0", [](auto& r) { r.registry_generation = 0; }, refused},
      {"generation 2^53", [](auto& r) { r.registry_generation = 9'007'199'254'740'992ULL; },
       refused},
  };
  for (const auto& c : cases) {
    // Every case starts from a new copy of the valid request, so changes do not add up and a
    // refusal comes from that case's own edit.
    PreparationRequest request = valid;
    c.mutate(request);
    const Result<void> checked = validate_preparation_request(request);
    EXPECT_EQ(checked ? "ok" : checked.error().message, c.expected) << c.name;
  }
}

}  // namespace ipc_actions_test
}  // namespace
}  // namespace tessaline::terminal::ipc
