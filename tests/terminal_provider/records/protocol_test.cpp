// The answer side of the diagnosis protocol: the completion records'
// readers, the non-streamed completion check, and the answer, finding,
// draft, suggestion and citation rules of both protocols.
#include "src/terminal_provider/records/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "src/terminal_provider/transport.h"

namespace tessaline::terminal_provider {
namespace {
namespace protocol_test {

// Feeds hand-written completions, answers and payloads to the readers and checkers and compares
// acceptance or the exact error message. The helpers nest: payload_of wraps evidence text,
// finding_answer cites it, and completion_of wraps an answer as a model's reply, so a quote must
// fit the evidence it is paired with. Tables of rows carry the edge cases, and the longer tests
// then examine one accepted result in detail. A boolean picks the protocol: false for answers with
// a proposal draft, true for live answers with copy-only suggestions.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ChatCompletion, CompletionReader) {
  const std::string message = R"({"role":"assistant","content":"hi"})";
  // The extra arguments are raw JSON fragments placed before other members, so a non-empty one
  // must end with its own comma.
  const auto body = [&](std::string_view choice_extra, std::string_view message_text,
                        std::string_view top_extra) {
    return R"({"id":"c-1","object":"chat.completion","model":"m",)" + std::string(top_extra) +
           R"("choices":[{"index":0,)" + std::string(choice_extra) + R"("message":)" +
           std::string(message_text) + R"(,"finish_reason":"stop"}]})";
  };
  struct Row {
    const char* what;
    std::string text;
    bool reads;
  };
  // Undeclared members are skipped on the completion and the choice but refused on the message.
  // Content may be null or absent, whereas finish_reason must be a string. Records also read from
  // arrays, by position and at full length: six elements for the completion, seven for the
  // message, and one fewer fails. The depth rows place the limit exactly, as 4 + 123 = 127 levels
  // read and 4 + 124 = 128 do not.
  const Row rows[] = {
      {"plain", body("", message, ""), true},
      {"undeclared completion and choice members",
       body(R"("logprobs":null,)", message,
            R"("created":1,"usage":{"a":[1]},"system_fingerprint":"x",)"),
       true},
      {"undeclared message member", body("", R"({"role":"assistant","annotations":[]})", ""),
       false},
      {"content a list of parts", body("", R"({"content":[{"type":"text","text":"x"}]})", ""),
       false},
      {"content null", body("", R"({"role":"assistant","content":null})", ""), true},
      {"content absent", body("", R"({})", ""), true},
      {"finish reason null",
       R"({"id":"c","object":"o","model":"m","choices":[{"index":0,"message":{},"finish_reason":null}]})",
       false},
      {"finish reason absent",
       R"({"id":"c","object":"o","model":"m","choices":[{"index":0,"message":{}}]})", false},
      {"finish reason length",
       R"({"id":"c","object":"o","model":"m","choices":[{"index":0,"message":{},"finish_reason":"length"}]})",
       true},
      {"index -1",
       R"({"id":"c","object":"o","model":"m","choices":[{"index":-1,"message":{},"finish_reason":"s"}]})",
       false},
      {"index 0.5",
       R"({"id":"c","object":"o","model":"m","choices":[{"index":0.5,"message":{},"finish_reason":"s"}]})",
       false},
      {"empty choices", R"({"id":"c","object":"o","model":"m","choices":[]})", true},
      {"choices missing", R"({"id":"c","object":"o","model":"m"})", false},
      {"choices null", R"({"id":"c","object":"o","model":"m","choices":null})", false},
      {"error a string", R"({"id":"c","object":"o","model":"m","choices":[],"error":"x"})", true},
      {"provider null", R"({"id":"c","object":"o","model":"m","choices":[],"provider":null})",
       true},
      {"provider a number", R"({"id":"c","object":"o","model":"m","choices":[],"provider":1})",
       false},
      {"id twice", R"({"id":"c","id":"d","object":"o","model":"m","choices":[]})", false},
      {"text after the value", R"({"id":"c","object":"o","model":"m","choices":[]} x)", false},
      {"blanks around the value",
       " \t\r\n{\"id\":\"c\",\"object\":\"o\",\"model\":\"m\",\"choices\":[]}\n", true},
      {"array forms", R"(["c","o","m",null,[[0,[null,"x",null,null,null,null,null],"stop"]],null])",
       true},
      {"five-element completion array", R"(["c","o","m",null,[]])", false},
      {"six-element message array",
       R"(["c","o","m",null,[[0,[null,"x",null,null,null,null],"stop"]],null])", false},
      {"a string where the completion is", R"("c")", false},
      // The completion, its choices, the choice and the message hold four
      // levels; the reasoning's arrays the rest.
      {"127 levels", body("", R"({"reasoning":)" + nested_arrays(123) + "}", ""), true},
      {"128 levels", body("", R"({"reasoning":)" + nested_arrays(124) + "}", ""), false},
  };
  // Compares success alone; the wording of reader errors is covered in ReaderTexts.
  for (const Row& row : rows)
    EXPECT_EQ(records::read_json_text<Completion>(row.text).has_value(), row.reads) << row.what;

  // Reads a completion with free-form JSON in reasoning and error, to show that such values are
  // kept and not merely tolerated.
  const auto read = records::read_json_text<Completion>(
      body("", R"({"role":"assistant","content":"hi","reasoning":{"b":1,"a":2}})",
           R"("error":{"z":1},)"));
  // Stops the test on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->choices.at(0).message.content, "hi");
  // The keys are given as b, then a, and must come back in that order, so the reader may not sort
  // them.
  EXPECT_EQ(read->choices.at(0).message.reasoning->dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(read->error->dump(), R"({"z":1})");
}

// The evidence has a single source named source:1; a citation of another id fails against this
// payload.
std::string payload_of(std::string_view text) {
  return Json{{"question", "What failed?"},
              {"evidence", Json::array({Json{{"source_id", "source:1"}, {"text", text}}})}}
      .dump();
}

// Citation offsets and uniqueness depend on this exact text. "exit status 2" starts after the 15
// bytes of "job 41 failed: " and occurs once. The run "aaa" is there for the ambiguous quotes, so
// editing this string shifts expectations in several tests.
const std::string kEvidence = "job 41 failed: exit status 2\nno space left\naaa\n";

// Builds an answer that is valid except perhaps for its quote, so a row using it with a bad quote
// fails for that reason.
std::string finding_answer(std::string_view quote) {
  return Json{
      {"schema_version", 1},
      {"findings",
       Json::array({Json{
           {"summary", "It failed."},
           {"citations", Json::array({Json{{"source_id", "source:1"}, {"quote", quote}}})}}})},
      {"proposal_draft", nullptr}}
      .dump();
}

// Gives a well-formed completion by default; the arguments let a row spoil one part of it at a
// time.
std::string completion_of(Json message, std::string_view finish = "stop",
                          Json extra = Json::object()) {
  Json out{{"id", "c-1"},
           {"object", "chat.completion"},
           {"model", "m-1"},
           {"choices",
            Json::array(
                {Json{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})}};
  // Assignment by key replaces a default or appends a new member, so passing "choices" swaps the
  // whole list while passing "error" adds one.
  for (auto& [key, value] : extra.items()) out[key] = value;
  return out.dump();
}

// Yields "accepted" or the error message, which lets one string column cover both results.
std::string outcome(const Result<DiagnosisCandidate>& result) {
  return result ? std::string("accepted") : result.error().message;
}

TEST(ChatCompletion, CompletionIdentity) {
  const std::string payload = payload_of(kEvidence);
  const std::string answer = finding_answer("exit status 2");
  const Json assistant{{"role", "assistant"}, {"content", answer}};
  struct Row {
    const char* what;
    std::string body;
    std::string model;
    std::string expected;
  };
  // Rows differ from the accepted one in a single respect, so the message points at the rule
  // concerned. In the oversized body the padding alone passes 131,072 bytes, and since blanks
  // after the value are otherwise readable, size must be what fails. Presence counts more than
  // content for two members: an error of false and an empty tool_calls array are both refused. A
  // missing role still reads, but is then rejected together with the wrong finish reasons.
  const Row rows[] = {
      {"accepted", completion_of(assistant), "m-1", "accepted"},
      {"body over 131,072 bytes", completion_of(assistant) + std::string(131'073, ' '), "m-1",
       "AI completion exceeds its bound or model is invalid."},
      {"model malformed", completion_of(assistant), "m 1",
       "AI completion exceeds its bound or model is invalid."},
      {"unreadable", "{", "m-1", "AI completion schema invalid."},
      {"error given", completion_of(assistant, "stop", Json{{"error", false}}), "m-1",
       "AI completion failed or changed the requested identity."},
      {"object chunk", completion_of(assistant, "stop", Json{{"object", "chat.completion.chunk"}}),
       "m-1", "AI completion failed or changed the requested identity."},
      {"other model", completion_of(assistant), "m-2",
       "AI completion failed or changed the requested identity."},
      {"blank id", completion_of(assistant, "stop", Json{{"id", " \n"}}), "m-1",
       "AI completion failed or changed the requested identity."},
      {"no choice", completion_of(assistant, "stop", Json{{"choices", Json::array()}}), "m-1",
       "AI completion failed or changed the requested identity."},
      {"index 1",
       completion_of(assistant, "stop",
                     Json{{"choices", Json::array({Json{{"index", 1},
                                                        {"message", assistant},
                                                        {"finish_reason", "stop"}}})}}),
       "m-1", "AI completion failed or changed the requested identity."},
      {"provider with a control character",
       completion_of(assistant, "stop", Json{{"provider", "a\x7f"}}), "m-1",
       "AI completion failed or changed the requested identity."},
      {"tool_calls empty array",
       completion_of(Json{{"role", "assistant"}, {"tool_calls", Json::array()}}), "m-1",
       "AI returned an unsupported role, refusal or tool call."},
      {"role missing", completion_of(Json{{"content", answer}}), "m-1",
       "AI completion did not finish successfully as an assistant."},
      {"finish reason length", completion_of(assistant, "length"), "m-1",
       "AI completion did not finish successfully as an assistant."},
      {"content absent", completion_of(Json{{"role", "assistant"}}), "m-1",
       "AI response exceeds its bound or is empty."},
  };
  for (const Row& row : rows)
    EXPECT_EQ(outcome(check_completion_identity(false, row.model, row.body, payload)), row.expected)
        << row.what;

  // Repeats an accepted case with a provider given, to look into the candidate itself.
  const auto accepted = check_completion_identity(
      false, "m-1", completion_of(assistant, "stop", Json{{"provider", "Upstream"}}), payload);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->reported_provider, "Upstream");
  // The numbers are the quote's start and its end, one past the last byte: 15 + 13 = 28. The
  // answer supplied just the source and the quote, so the checker worked out the offsets.
  EXPECT_EQ(accepted->findings.at(0).citations,
            (std::vector<CandidateCitation>{{"source:1", "exit status 2", 15, 28}}));
}

TEST(DiagnosisAnswer, AnswerRules) {
  const std::string payload = payload_of(kEvidence);
  // Skips the completion envelope and hands over the bare answer text, so these rows concern the
  // answer and its payload.
  const auto verify = [&](std::string_view content, std::string_view with_payload) {
    return outcome(verify_structured_diagnosis(
        AnswerToVerify{false, "m-1", std::nullopt, content, with_payload}));
  };
  // Writes the proposal_draft key even when the draft is null. That matters because a null draft
  // is accepted while an absent key is a schema error.
  const auto answer_with = [](Json findings, Json draft) {
    return Json{{"schema_version", 1},
                {"findings", std::move(findings)},
                {"proposal_draft", std::move(draft)}}
        .dump();
  };
  const auto cite = [](std::string_view source, std::string_view quote) {
    return Json{{"source_id", source}, {"quote", quote}};
  };
  const auto finding = [](std::string_view summary, Json citations) {
    return Json{{"summary", summary}, {"citations", std::move(citations)}};
  };
  // A known good citation list, shared so that rows about other parts are not refused for their
  // citations.
  const Json one = Json::array({cite("source:1", "exit status 2")});
  // Captures the shared list by reference, so it must be declared after it and used within this
  // test.
  const auto draft = [&](std::string_view literal, std::string_view rationale) {
    return Json{{"literal", literal}, {"rationale", rationale}, {"citations", one}};
  };
  // Each finding is valid by itself and repeats across findings are allowed, which leaves the
  // count as the reason for refusal.
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(finding("f", one));
  // The nine quotes are prefixes of the first evidence line, 20 to 28 bytes long. They are
  // pairwise different and each occurs once, so neither the repetition rule nor the ambiguity rule
  // can answer before the count does.
  Json nine = Json::array();
  for (int i = 0; i < 9; ++i)
    nine.push_back(cite("source:1", std::string("job 41 failed: exit status 2").substr(0, 20 + i)));
  struct Row {
    const char* what;
    std::string content;
    std::string expected;
  };
  // Version 1.0 and 256 fail as schema errors, while 2 reads and is then refused by the version
  // rule. Tab and line feed are allowed in a summary, carriage return and U+0085 are not; two such
  // characters plus 4,094 letters meet the 4,096-byte bound exactly. A source and quote pair may
  // recur in another finding but not within one list. Overlapping matches count: "aa" lies in
  // "aaa" at offsets 43 and 44, so it is ambiguous. Quotes and draft literals are matched with
  // regard to case.
  const Row rows[] = {
      {"one finding", finding_answer("exit status 2"), "accepted"},
      {"white space around", "\n " + finding_answer("exit status 2") + "\t", "accepted"},
      {"no findings, no draft", answer_with(Json::array(), nullptr), "accepted"},
      {"draft", answer_with(Json::array(), draft("VAREX_REVIEW_READY", "Review it.")), "accepted"},
      {"empty", "", "AI response exceeds its bound or is empty."},
      {"over 65,536 bytes", finding_answer("exit status 2") + std::string(65'537, ' '),
       "AI response exceeds its bound or is empty."},
      {"fenced", "```json\n" + finding_answer("exit status 2") + "\n```",
       "AI structured output schema invalid."},
      {"draft key missing", R"({"schema_version":1,"findings":[]})",
       "AI structured output schema invalid."},
      {"undeclared key", R"({"schema_version":1,"findings":[],"proposal_draft":null,"x":1})",
       "AI structured output schema invalid."},
      {"version 1.0", R"({"schema_version":1.0,"findings":[],"proposal_draft":null})",
       "AI structured output schema invalid."},
      {"version 256", R"({"schema_version":256,"findings":[],"proposal_draft":null})",
       "AI structured output schema invalid."},
      {"array form", R"([1,[["It failed.",[["source:1","exit status 2"]]]],null])", "accepted"},
      {"version 2", R"({"schema_version":2,"findings":[],"proposal_draft":null})",
       "AI diagnosis version or finding limit invalid."},
      {"17 findings", answer_with(seventeen, nullptr),
       "AI diagnosis version or finding limit invalid."},
      {"blank summary", answer_with(Json::array({finding(" \t", one)}), nullptr),
       "AI finding text invalid."},
      {"summary with a carriage return", answer_with(Json::array({finding("a\rb", one)}), nullptr),
       "AI finding text invalid."},
      {"summary with U+0085", answer_with(Json::array({finding("a\xc2\x85", one)}), nullptr),
       "AI finding text invalid."},
      {"summary of 4,097 bytes",
       answer_with(Json::array({finding(std::string(4097, 's'), one)}), nullptr),
       "AI finding text invalid."},
      {"summary of 4,096 bytes with tab and line feed",
       answer_with(Json::array({finding("\t\n" + std::string(4094, 's'), one)}), nullptr),
       "accepted"},
      {"no citation", answer_with(Json::array({finding("f", Json::array())}), nullptr),
       "Each finding or draft needs one to eight exact citations."},
      {"nine citations", answer_with(Json::array({finding("f", nine)}), nullptr),
       "Each finding or draft needs one to eight exact citations."},
      {"pair repeated in one list",
       answer_with(Json::array({finding("f", Json::array({cite("source:1", "exit status 2"),
                                                          cite("source:1", "exit status 2")}))}),
                   nullptr),
       "AI citation invalid or repeated."},
      {"pair repeated across findings",
       answer_with(Json::array({finding("f", one), finding("g", one)}), nullptr), "accepted"},
      {"quote of 2,049 bytes", finding_answer(std::string(2049, 'q')),
       "AI citation invalid or repeated."},
      {"blank quote", finding_answer(" "), "AI citation invalid or repeated."},
      {"other source",
       answer_with(Json::array({finding("f", Json::array({cite("source:2", "exit status 2")}))}),
                   nullptr),
       "AI cited a source outside this local request."},
      {"quote absent", finding_answer("Exit status 2"),
       "AI quote does not occur in its cited source."},
      {"two equal letters quoted from three", finding_answer("aa"),
       "AI quote is ambiguous; a unique source excerpt is required."},
      {"quote twice", finding_answer("a"),
       "AI quote is ambiguous; a unique source excerpt is required."},
      {"draft literal unknown", answer_with(Json::array(), draft("VAREX_REVIEW_NO", "r")),
       "AI proposal draft is outside the finite review adapter."},
      {"draft literal other case", answer_with(Json::array(), draft("varex works", "r")),
       "AI proposal draft is outside the finite review adapter."},
      {"draft rationale blank", answer_with(Json::array(), draft("Varex Works", "")),
       "AI proposal draft is outside the finite review adapter."},
      {"draft without citations",
       answer_with(
           Json::array(),
           Json{{"literal", "VAREX_REVIEW_OK"}, {"rationale", "r"}, {"citations", Json::array()}}),
       "Each finding or draft needs one to eight exact citations."},
  };
  // The rows share one payload, so a changed expectation here comes from the answer text.
  for (const Row& row : rows) EXPECT_EQ(verify(row.content, payload), row.expected) << row.what;

  // The payload is checked again, before the answer is read.
  EXPECT_EQ(verify("x", ""), "Local AI payload exceeds its bound.");
  // The answer "x" would fail to parse as well, so getting the payload's message shows which of
  // the two is examined first.
  EXPECT_EQ(verify("x", R"({"question":"q"})"), "Local AI payload schema invalid.");

  // "Varex Works" passes here, where the table refuses "varex works".
  const auto accepted = verify_structured_diagnosis(
      AnswerToVerify{false, "m-1", std::nullopt,
                     answer_with(Json::array(), draft("Varex Works", "Ready.")), payload});
  ASSERT_TRUE(accepted);
  // Citations of a draft are resolved to offsets in the same way as those of a finding.
  EXPECT_EQ(accepted->proposal_draft,
            (CandidateDraft{"Varex Works", "Ready.", {{"source:1", "exit status 2", 15, 28}}}));
  // No value at all under this protocol, unlike the live one, where an empty list is still a
  // value.
  EXPECT_FALSE(accepted->copy_only_suggestions);
  // Passing the answer rules leaves this flag and the next one false: an accepted candidate is
  // neither verified upstream nor cleared for dispatch by this check.
  EXPECT_FALSE(accepted->upstream_verified);
  EXPECT_FALSE(accepted->dispatch_authorized);
}

TEST(DiagnosisAnswer, PayloadRules) {
  // Ids count from 1 because the payload rules expect source:1, source:2 and so on, in list order.
  const auto evidence = [](std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 1; i <= count; ++i)
      list.push_back(Json{{"source_id", "source:" + std::to_string(i)}, {"text", "t"}});
    return list;
  };
  const auto payload = [](Json question, Json list) {
    return Json{{"question", std::move(question)}, {"evidence", std::move(list)}}.dump();
  };
  struct Row {
    const char* what;
    std::string text;
    std::string expected;
  };
  // The accepted rows sit on a bound where one exists: 32 sources pass and 33 fail, a question of
  // 8,192 bytes passes and 8,193 fails. An id must match its position exactly, so source:01 in
  // first place and source:2 before source:1 are both refused. The blank question mixes a space
  // with U+3000, which shows that blankness covers Unicode white space. The undeclared member is
  // reported as a schema error although its evidence list is empty too, so reading comes before
  // the source rules.
  const Row rows[] = {
      {"one source", payload("q", evidence(1)), "accepted"},
      {"32 sources", payload("q", evidence(32)), "accepted"},
      {"33 sources", payload("q", evidence(33)), "Local AI source selection invalid."},
      {"no source", payload("q", Json::array()), "Local AI source selection invalid."},
      {"empty", "", "Local AI payload exceeds its bound."},
      {"over 1,048,576 bytes", payload("q", evidence(1)) + std::string(1'048'576, ' '),
       "Local AI payload exceeds its bound."},
      {"undeclared member", R"({"question":"q","evidence":[],"x":1})",
       "Local AI payload schema invalid."},
      {"blank question", payload(" \xe3\x80\x80", evidence(1)),
       "Local AI source selection invalid."},
      {"question of 8,193 bytes", payload(std::string(8193, 'q'), evidence(1)),
       "Local AI source selection invalid."},
      {"question of 8,192 bytes", payload(std::string(8192, 'q'), evidence(1)), "accepted"},
      {"source:01", payload("q", Json::array({Json{{"source_id", "source:01"}, {"text", "t"}}})),
       "Local AI source selection invalid."},
      {"sources out of order",
       payload("q", Json::array({Json{{"source_id", "source:2"}, {"text", "t"}},
                                 Json{{"source_id", "source:1"}, {"text", "t"}}})),
       "Local AI source selection invalid."},
      {"empty source text",
       payload("q", Json::array({Json{{"source_id", "source:1"}, {"text", ""}}})),
       "Local AI source selection invalid."},
  };
  for (const Row& row : rows) {
    const auto read = parse_local_ai_payload(row.text);
    // The error is read on the failing branch alone, because a successful result has none to give.
    EXPECT_EQ(read ? std::string("accepted") : read.error().message, row.expected) << row.what;
  }
  // False is a parsed value here, the answer for the protocol that is not live; an unknown name
  // gives an error instead. Names are not trimmed, as the trailing space in the last case shows.
  EXPECT_EQ(parse_diagnosis_protocol("varex-openai-diagnosis-1"), false);
  EXPECT_EQ(parse_diagnosis_protocol("varex-openai-live-diagnosis-2"), true);
  EXPECT_EQ(parse_diagnosis_protocol("varex-openai-diagnosis-1 ").error().message,
            "Unknown diagnosis protocol.");
}

TEST(LiveDiagnosisAnswer, LiveRules) {
  // The first line takes 8 bytes and "/dev/sda1 " another 10, so "100%" begins at 18. The slash
  // occurs three times, which makes it the ambiguous quote below.
  const std::string source = "$ df -h\n/dev/sda1 100% /\n";
  const std::string payload = payload_of(source);
  const auto cite = [](std::string_view quote) {
    return Json{{"source_id", "source:1"}, {"quote", quote}};
  };
  // This quote occurs once in the source, so suggestions built from it carry a valid citation.
  const Json one = Json::array({cite("100%")});
  const auto suggestion = [&](std::string_view kind, std::string_view text,
                              std::string_view rationale) {
    return Json{{"kind", kind}, {"text", text}, {"rationale", rationale}, {"citations", one}};
  };
  // The version is a parameter so that a row can send 1 in an answer whose shape is otherwise
  // live.
  const auto live_answer = [](Json findings, Json suggestions, int version = 2) {
    return Json{{"schema_version", version},
                {"findings", std::move(findings)},
                {"copy_only_suggestions", std::move(suggestions)}}
        .dump();
  };
  // The suggestions are valid and identical, so it is their number that gets refused.
  Json nine = Json::array();
  for (int i = 0; i < 9; ++i) nine.push_back(suggestion("text", "t", "r"));
  // Unlike the earlier tables, a row brings its own payload, because the live rules also limit the
  // number and size of sources.
  struct Row {
    const char* what;
    std::string content;
    std::string payload;
    std::string expected;
  };
  // An answer with no findings and no suggestions is valid, for a healthy source. The source may
  // hold 32,768 bytes and not one more, and a second source is refused although the general
  // payload rules allow up to 32. Suggestion text may span lines but may not hold a carriage
  // return. The last row spoils a finding and a suggestion together, and the finding's message
  // shows that findings are checked first.
  const Row rows[] = {
      {"healthy, nothing found", live_answer(Json::array(), Json::array()), payload, "accepted"},
      {"a command to copy",
       live_answer(Json::array({Json{{"summary", "Root is full."}, {"citations", one}}}),
                   Json::array({suggestion("command", "du -sh /*", "Find what fills it.")})),
       payload, "accepted"},
      {"source of 32,768 bytes", live_answer(Json::array(), Json::array()),
       payload_of(std::string(32'768, 's')), "accepted"},
      {"source of 32,769 bytes", live_answer(Json::array(), Json::array()),
       payload_of(std::string(32'769, 's')),
       "Live diagnosis requires one bounded original source."},
      {"two sources", live_answer(Json::array(), Json::array()),
       R"({"question":"q","evidence":[{"source_id":"source:1","text":"a"},{"source_id":"source:2","text":"b"}]})",
       "Live diagnosis requires one bounded original source."},
      {"protocol-1 answer", finding_answer("100%"), payload, "AI live output schema invalid."},
      {"version 1", live_answer(Json::array(), Json::array(), 1), payload,
       "AI live diagnosis version or count invalid."},
      {"nine suggestions", live_answer(Json::array(), nine), payload,
       "AI live diagnosis version or count invalid."},
      {"kind Command", live_answer(Json::array(), Json::array({suggestion("Command", "t", "r")})),
       payload, "AI copy-only suggestion invalid."},
      {"text with a carriage return",
       live_answer(Json::array(), Json::array({suggestion("text", "a\r\n", "r")})), payload,
       "AI copy-only suggestion invalid."},
      {"multi-line text",
       live_answer(Json::array(), Json::array({suggestion("text", "a\nb\tc", "r")})), payload,
       "accepted"},
      {"rationale blank", live_answer(Json::array(), Json::array({suggestion("text", "t", "\n")})),
       payload, "AI copy-only suggestion invalid."},
      {"suggestion citing nothing",
       live_answer(Json::array(), Json::array({Json{{"kind", "text"},
                                                    {"text", "t"},
                                                    {"rationale", "r"},
                                                    {"citations", Json::array()}}})),
       payload, "Each finding or draft needs one to eight exact citations."},
      {"finding quote ambiguous",
       live_answer(Json::array({Json{{"summary", "s"}, {"citations", Json::array({cite("/")})}}}),
                   Json::array()),
       payload, "AI quote is ambiguous; a unique source excerpt is required."},
      {"finding checked before suggestions",
       live_answer(Json::array({Json{{"summary", ""}, {"citations", one}}}),
                   Json::array({suggestion("bad", "t", "r")})),
       payload, "AI finding text invalid."},
  };
  // Goes through the same entry point as the other protocol; the leading true is what selects the
  // live rules.
  for (const Row& row : rows)
    EXPECT_EQ(outcome(verify_structured_diagnosis(
                  AnswerToVerify{true, "m-1", std::string_view("R"), row.content, row.payload})),
              row.expected)
        << row.what;

  // Calls the live checker directly, to inspect the candidate it returns.
  const auto accepted = check_live_diagnosis_answer(AnswerToVerify{
      true, "m-1", std::nullopt,
      live_answer(Json::array(), Json::array({suggestion("command", "du -sh /*", "Find it.")})),
      payload});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->schema_version, 2);
  // A live answer has no draft, so this stays unset while the suggestions are filled.
  EXPECT_FALSE(accepted->proposal_draft);
  ASSERT_TRUE(accepted->copy_only_suggestions);
  // The citation runs from 18 to 22, four bytes for "100%", with the end again one past the quote.
  EXPECT_EQ(*accepted->copy_only_suggestions,
            (std::vector<CandidateSuggestion>{
                {"command", "du -sh /*", "Find it.", {{"source:1", "100%", 18, 22}}}}));
  // An empty suggestion list must come back as a present but empty vector, which keeps "none
  // offered" distinct from a protocol without suggestions.
  const auto empty = check_live_diagnosis_answer(AnswerToVerify{
      true, "m-1", std::nullopt, live_answer(Json::array(), Json::array()), payload});
  // Needed before the dereferences below, first of the result and then of the optional list.
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->copy_only_suggestions);
  EXPECT_TRUE(empty->copy_only_suggestions->empty());
}

TEST(DiagnosisAnswer, BoundedPlainText) {
  struct Row {
    std::string text;
    std::size_t bound;
    bool plain;
  };
  // A no-break space alone is blank, yet it is allowed between letters, and an em space may lead.
  // Tab and line feed pass within text; carriage return, NUL, DEL and U+009F do not. The NUL row
  // gives its length, as the literal would otherwise end at the NUL. One literal is split in two
  // because a hex escape would take the following b as another digit.
  const Row rows[] = {
      {"a", 1, true},
      {"ab", 1, false},
      {"", 4, false},
      {" \t\n", 4, false},
      {"\xc2\xa0", 4, false},
      {"a\tb\nc", 8, true},
      {"a\rb", 8, false},
      {std::string("a\0b", 3), 8, false},
      {"a\x7f", 8, false},
      {"a\xc2\x9f", 8, false},
      {"a\xc2\xa0"
       "b",
       8, true},
      {"\xe2\x80\x83x", 8, true},
  };
  // Prints the text itself on failure, as these rows have no name.
  for (const Row& row : rows)
    EXPECT_EQ(is_bounded_plain_text(row.text, row.bound), row.plain) << row.text;
}

// The readers' own texts name the record's members in declaration order;
// the callers never show them, but the stored forms' readers share them.
TEST(ChatCompletion, ReaderTexts) {
  // A generic lambda, since each call passes a result of a different record type. A read that
  // wrongly succeeds shows up as "read" in the comparison.
  const auto error_of = [](auto read) { return read ? std::string("read") : read.error().message; };
  // Column 14 is the closing quote of the unknown key: one brace and then the 13 characters of the
  // quoted name.
  EXPECT_EQ(
      error_of(records::read_json_text<Delta>(R"({"annotations":[]})")),
      "unknown field `annotations`, expected one of `role`, `content`, `refusal`, `tool_calls`, "
      "`function_call`, `reasoning`, `reasoning_details` at line 1 column 14");
  // The first 99 characters reach exactly to the end of `response_schema`, so whatever follows in
  // the message is not compared.
  EXPECT_EQ(error_of(records::read_json_text<ProtocolContract>(R"({"x":1})")).substr(0, 99),
            "unknown field `x`, expected one of `schema_version`, `protocol`, `system_prompt`, "
            "`response_schema`");
  // The misspelt null is noticed at the closing brace, column 55, where its fourth letter should
  // stand.
  EXPECT_EQ(error_of(records::read_json_text<Answer>(
                R"({"schema_version":1,"findings":[],"proposal_draft":nul})")),
            "expected ident at line 1 column 55");
  // With the input cut off after "nu", the error changes to an end of input and the column is that
  // of the last character, 53.
  EXPECT_EQ(error_of(records::read_json_text<Answer>(
                R"({"schema_version":1,"findings":[],"proposal_draft":nu)")),
            "EOF while parsing a value at line 1 column 53");
  // Compares the 27 characters up to "expected " and leaves the description of the expected record
  // open.
  EXPECT_EQ(error_of(records::read_json_text<Chunk>(R"(["a"])")).substr(0, 27),
            "invalid length 1, expected ");
}

}  // namespace protocol_test
}  // namespace
}  // namespace tessaline::terminal_provider
