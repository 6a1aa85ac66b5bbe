// The streamed-answer reader over whole bodies: the same answer however the
// body is split, every bound at its edge, and each stream rule's refusal.
#include "src/terminal_provider/records/completion_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"

namespace tessaline::terminal_provider {
namespace {
namespace completion_stream_test {

// Serves as the model asked for at opening and the model reported in built chunks. Many rows below
// spell the same name inside raw JSON, so a change here has to be made there too.
constexpr std::string_view kModel = "vendor/model-1";

// The quote "disk full" occurs once in the evidence text, which the accepted answer relies on. The
// \n sequences sit in a raw string, so they are JSON escapes and become line feeds when the
// payload is parsed.
std::string payload() {
  return R"({"question":"Why did the copy stop?","evidence":[{"source_id":"source:1",)"
         R"("text":"cp: error: disk full on /dev/sda1\nretrying in 5 s\n"}]})";
}

// A valid answer that cites the payload above. The same letter appears once as a JSON escape and
// once as raw UTF-8, so both forms must decode to the same two bytes. The whole text is 158 bytes
// long.
std::string answer() {
  return R"({"schema_version":1,"findings":[{"summary":"The disk is full (\u00e9 é).",)"
         R"("citations":[{"source_id":"source:1","quote":"disk full"}]}],"proposal_draft":null})";
}

Json delta_of(std::string_view content) {
  return Json{{"content", content}};
}

// One chunk's data; `extra` members are merged in last.
std::string chunk(Json delta, Json finish = nullptr, Json extra = Json::object()) {
  // A null `finish` leaves the member out instead of writing a null.
  Json choice{{"index", 0}, {"delta", std::move(delta)}};
  if (!finish.is_null()) choice["finish_reason"] = std::move(finish);
  Json out{{"id", "gen-1"},
           {"object", "chat.completion.chunk"},
           {"model", kModel},
           {"choices", Json::array({std::move(choice)})}};
  // Plain assignment, so an extra member with the name of a built one replaces it.
  for (auto& [key, value] : extra.items()) out[key] = value;
  return out.dump();
}

// The second line feed is the empty line that ends an event. Without it the data line would stay
// pending and not be read as a chunk.
std::string event(std::string_view data) {
  return "data: " + std::string(data) + "\n\n";
}

// A stream of `text` in two content chunks, then the "stop" chunk.
std::string content_events(std::string_view text) {
  // A cut by bytes, with the odd byte going to the second half. The plain answer's 158 bytes split
  // at 79, inside the "citations" key and past the raw two-byte letter, so both halves remain
  // valid UTF-8.
  const std::size_t half = text.size() / 2;
  return event(chunk(Json{{"role", "assistant"}, {"content", text.substr(0, half)}})) +
         event(chunk(delta_of(text.substr(half)))) + event(chunk(delta_of(""), "stop"));
}

// The end marker is bare text, not JSON, so it is built without chunk().
std::string done() {
  return event("[DONE]");
}

// Runs the full life of a stream: open, feed the pieces in order, finish against payload(). The
// first error is returned from whichever stage raised it, so callers see one result and cannot
// tell a feeding error from a finishing one except by its sentence. The pieces are views, so the
// body they point into must outlive the call.
Result<DiagnosisCandidate> run_pieces(const std::vector<std::string_view>& pieces,
                                      bool live = false) {
  auto stream = open_completion_stream(live, kModel);
  if (!stream) return fail(stream.error());
  for (std::string_view piece : pieces)
    if (auto fed = parse_chat_completion_stream(*stream, piece); !fed) return fail(fed.error());
  return finish_diagnosis_stream(*stream, payload());
}

Result<DiagnosisCandidate> run(std::string_view body) {
  return run_pieces({body});
}

// "accepted" is this test's own word for success and shares the column with error sentences in the
// tables.
std::string reason(const Result<DiagnosisCandidate>& result) {
  return result ? std::string("accepted") : result.error().message;
}

TEST(CompletionStream, SameCandidateHoweverTheBodyIsSplit) {
  // The answer is cut at bytes 40 and 60, inside the "summary" key and inside the summary text,
  // both before the raw two-byte letter. The routing name is missing from the first chunk, given
  // in the second and fourth-from-last steps of the body stays the same, and is not required in
  // between. The repeated "stop" passes because it adds no text and carries usage.
  const std::string text = answer();
  // Every line end and field form: CR LF, CR CR (a line end and an empty
  // line), bare LF, comments, "id" and "retry" lines, "event: message", a
  // routing name from the second chunk on, a usage chunk after "stop".
  const std::string body =
      ": keep-alive\r\nid: 7\r\nretry: 1000\r\nevent: message\r\n"
      "data: " +
      chunk(Json{{"role", "assistant"}, {"content", text.substr(0, 40)}}) +
      "\r\n\r\n"
      "data: " +
      chunk(delta_of(text.substr(40, 20)), nullptr, Json{{"provider", "Upstream A"}}) +
      "\r\r"
      "event\n"
      "data: " +
      chunk(Json{{"content", text.substr(60)}, {"reasoning", Json{{"k", 1}}}}, "stop") +
      "\n\n"
      "data: " +
      chunk(delta_of(""), "stop", Json{{"usage", Json{{"total_tokens", 9}}}}) +
      "\r\n\r\n"
      "data: " +
      R"({"id":"gen-1","object":"chat.completion.chunk","model":"vendor/model-1",)"
      R"("provider":"Upstream A","choices":[],"usage":{"total_tokens":9}})" +
      "\r\n\r\n"
      "data:[DONE]\r\n\r\n: trailing comment\r\n\r\n";

  const auto whole = run(body);
  // Stops the test here on a refusal, since the lines below read through the result.
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->requested_model, kModel);
  EXPECT_EQ(whole->reported_model, kModel);
  EXPECT_EQ(whole->reported_provider, "Upstream A");
  EXPECT_EQ(whole->schema_version, 1);
  EXPECT_EQ(whole->citation_basis, "unique_quote_in_local_payload_not_fact_verification");
  ASSERT_EQ(whole->findings.size(), 1u);
  // Both spellings of the letter end up as the same bytes, c3 a9.
  EXPECT_EQ(whole->findings[0].summary, "The disk is full (\xc3\xa9 \xc3\xa9).");
  // The offsets count from the start of the evidence text, end excluded: "cp: error: " takes 11
  // bytes and "disk full" another 9, giving 11 to 20.
  EXPECT_EQ(whole->findings[0].citations,
            (std::vector<CandidateCitation>{{"source:1", "disk full", 11, 20}}));
  EXPECT_FALSE(whole->proposal_draft);
  EXPECT_FALSE(whole->copy_only_suggestions);

  const std::string_view view(body);
  // The upper limit is inclusive, so the first split has an empty first piece and the last an
  // empty second one. In between, the cut falls inside CR LF pairs, field names, JSON escapes and
  // the two-byte letter, and the reader has to carry its state over each of them.
  for (std::size_t at = 0; at <= body.size(); ++at) {
    const auto split = run_pieces({view.substr(0, at), view.substr(at)});
    // Compares whole results, not just success, and stops at the first bad cut, because one fault
    // would otherwise be reported for a long run of offsets.
    ASSERT_EQ(split, whole) << "split at byte " << at << ": " << reason(split);
  }
  // Two pieces cross one boundary at a time. Single bytes make every boundary occur in one run, so
  // state must survive many calls in a row. The views point into `body`, which is still alive.
  std::vector<std::string_view> bytes;
  for (std::size_t at = 0; at < body.size(); ++at) bytes.push_back(view.substr(at, 1));
  EXPECT_EQ(run_pieces(bytes), whole);
}

// Each row sends one whole body and expects either acceptance or one exact sentence. Where several
// rules are broken at once, the expected sentence also fixes which check comes first.
TEST(CompletionStream, StreamRules) {
  const std::string text = answer();
  // Appended to rows whose oddity should be tolerated, as these need a complete answer to be
  // accepted. In refused rows it shows that a good remainder does not rescue the stream.
  const std::string ok = content_events(text) + done();
  // Starts with a comma because it continues `accounting`, which is left without its closing
  // brace. The rows add the brace after the optional usage member.
  const std::string usage = R"(,"usage":{"t":1})";
  const std::string accounting =
      R"({"id":"gen-1","object":"chat.completion.chunk","model":"vendor/model-1","choices":[])";
  const auto with_delta = [](Json delta) { return event(chunk(std::move(delta))); };
  struct Row {
    const char* what;
    std::string body;
    // Holds "accepted", an error sentence, or the marker "accepted before its end", which the loop
    // below treats separately.
    std::string expected;
  };
  // A null tool call or error counts as absent, while an empty array, an empty string or false
  // counts as given. Undeclared members are refused in a delta but tolerated in a chunk or choice.
  // A reported error outranks a wrong model, yet a chunk with nothing but an error lacks required
  // members and fails the schema first. One space after "data:" is dropped, so with two spaces "
  // [DONE]" is no longer the marker and is read as a chunk. An empty data line still dispatches an
  // event; empty lines alone do not.
  const Row rows[] = {
      {"plain stream", ok, "accepted"},
      {"tool_calls empty array", with_delta(Json{{"tool_calls", Json::array()}}) + ok,
       "AI returned an unsupported role, refusal or tool call."},
      {"tool_calls null", with_delta(Json{{"tool_calls", nullptr}}) + ok, "accepted"},
      {"refusal empty text", with_delta(Json{{"refusal", ""}}) + ok,
       "AI returned an unsupported role, refusal or tool call."},
      {"function_call given", with_delta(Json{{"function_call", Json::object()}}) + ok,
       "AI returned an unsupported role, refusal or tool call."},
      {"role user", with_delta(Json{{"role", "user"}}) + ok,
       "AI returned an unsupported role, refusal or tool call."},
      {"delta member undeclared", with_delta(Json{{"annotations", Json::array()}}) + ok,
       "AI stream chunk schema invalid."},
      {"chunk and choice members undeclared",
       event(
           R"({"id":"gen-1","object":"chat.completion.chunk","model":"vendor/model-1","created":1,)"
           R"("choices":[{"index":0,"logprobs":null,"delta":{"reasoning_details":[1]}}]})") +
           ok,
       "accepted"},
      {"error object", event(chunk(delta_of(""), nullptr, Json{{"error", Json::object()}})) + ok,
       "AI provider reported a stream failure."},
      {"error false beats a wrong model",
       event(
           R"({"id":"gen-1","object":"chat.completion.chunk","model":"other","choices":[],"error":false})"),
       "AI provider reported a stream failure."},
      {"error null", event(chunk(delta_of(""), nullptr, Json{{"error", nullptr}})) + ok,
       "accepted"},
      {"only an error member", event(R"({"error":{"message":"x"}})"),
       "AI stream chunk schema invalid."},
      {"index 1",
       event(R"({"id":"gen-1","object":"chat.completion.chunk","model":"vendor/model-1",)"
             R"("choices":[{"index":1,"delta":{}}]})"),
       "AI stream returned more than the single requested choice."},
      {"two choices",
       event(R"({"id":"gen-1","object":"chat.completion.chunk","model":"vendor/model-1",)"
             R"("choices":[{"index":0,"delta":{}},{"index":0,"delta":{}}]})"),
       "AI stream returned more than the single requested choice."},
      {"index -1",
       event(R"({"id":"gen-1","object":"chat.completion.chunk","model":"vendor/model-1",)"
             R"("choices":[{"index":-1,"delta":{}}]})"),
       "AI stream chunk schema invalid."},
      {"index 0.0",
       event(R"({"id":"gen-1","object":"chat.completion.chunk","model":"vendor/model-1",)"
             R"("choices":[{"index":0.0,"delta":{}}]})"),
       "AI stream chunk schema invalid."},
      {"delta null",
       event(R"({"id":"gen-1","object":"chat.completion.chunk","model":"vendor/model-1",)"
             R"("choices":[{"index":0,"delta":null}]})"),
       "AI stream chunk schema invalid."},
      {"seven-element array chunk",
       event(
           R"(["gen-1","chat.completion.chunk","vendor/model-1",null,[[0,[null,"",null,null,null,null,null],null]],null,null])") +
           ok,
       "accepted"},
      {"six-element array chunk",
       event(R"(["gen-1","chat.completion.chunk","vendor/model-1",null,[],null])"),
       "AI stream chunk schema invalid."},
      {"accounting before stop", event(accounting + usage + "}") + ok,
       "AI stream empty choice is not terminal accounting."},
      {"accounting with usage null",
       content_events(text) + event(accounting + R"(,"usage":null})") + done(),
       "AI stream empty choice is not terminal accounting."},
      {"repeated end with usage",
       content_events(text) + event(chunk(delta_of(""), "stop", Json{{"usage", 1}})) + done(),
       "accepted"},
      {"repeated end without usage",
       content_events(text) + event(chunk(delta_of(""), "stop")) + done(),
       "AI stream changed after its terminal completion."},
      {"repeated end with more text",
       content_events(text) + event(chunk(delta_of(" "), "stop", Json{{"usage", 1}})) + done(),
       "AI stream changed after its terminal completion."},
      {"repeated end without finish reason",
       content_events(text) + event(chunk(delta_of(""), nullptr, Json{{"usage", 1}})) + done(),
       "AI stream changed after its terminal completion."},
      {"finish reason length", event(chunk(delta_of(text), "length")) + done(),
       "AI response did not finish successfully."},
      {"DONE before stop", event(chunk(delta_of(text))) + done(),
       "AI stream ended without a successful content completion."},
      {"empty content throughout", event(chunk(delta_of(""), "stop")) + done(),
       "AI stream ended without a successful content completion."},
      {"data after DONE", ok + "data: x\n", "AI stream sent data after DONE."},
      {"comments and empty lines after DONE", ok + ": c\n\n\r\n", "accepted"},
      {"DONE after two spaces", content_events(text) + "data:  [DONE]\n\n",
       "AI stream chunk schema invalid."},
      {"field name in other case", "Data: x\n\n", "AI stream field unsupported."},
      {"byte order mark first",
       "\xef\xbb\xbf"
       "data: x\n\n",
       "AI stream field unsupported."},
      {"event type ping", "event: ping\n" + ok, "AI stream event type unsupported."},
      {"event without colon and empty", "event\nevent:\n" + ok, "accepted"},
      {"invalid UTF-8 comment", ": \xc3(\n" + ok, "AI stream UTF-8 invalid."},
      {"empty data value", "data:\n\n", "AI stream chunk schema invalid."},
      {"empty lines alone dispatch nothing", "\n\n\r\n" + ok, "accepted"},
      {"chunk over two data lines",
       "data: {\"id\":\"gen-1\",\"object\":\"chat.completion.chunk\",\n"
       "data: \"model\":\"vendor/model-1\",\"choices\":[{\"index\":0,\"delta\":{}}]}\n\n" +
           ok,
       "accepted"},
      {"id changed",
       event(chunk(delta_of(""))) +
           event(
               R"({"id":"gen-2","object":"chat.completion.chunk","model":"vendor/model-1","choices":[{"index":0,"delta":{}}]})"),
       "AI stream response identity changed."},
      {"id of 257 bytes",
       event(R"({"id":")" + std::string(257, 'i') +
             R"(","object":"chat.completion.chunk","model":"vendor/model-1","choices":[]})"),
       "AI stream response identity changed."},
      {"id of 256 bytes",
       event(
           R"({"id":")" + std::string(256, 'i') +
           R"(","object":"chat.completion.chunk","model":"vendor/model-1","choices":[{"index":0,"delta":{}}]})"),
       "accepted before its end"},
      {"id of spaces",
       event(
           R"({"id":"   ","object":"chat.completion.chunk","model":"vendor/model-1","choices":[]})"),
       "AI stream response identity changed."},
      {"id with a carriage return",
       event(
           R"({"id":"a\rb","object":"chat.completion.chunk","model":"vendor/model-1","choices":[]})"),
       "AI stream response identity changed."},
      {"other model",
       event(
           R"({"id":"gen-1","object":"chat.completion.chunk","model":"vendor/model-2","choices":[]})"),
       "AI stream response identity changed."},
      {"object chat.completion",
       event(R"({"id":"gen-1","object":"chat.completion","model":"vendor/model-1","choices":[]})"),
       "AI stream response identity changed."},
      {"provider changed",
       event(chunk(delta_of(""), nullptr, Json{{"provider", "A"}})) +
           event(chunk(delta_of(""), nullptr, Json{{"provider", "B"}})),
       "AI provider-reported routing metadata changed."},
      {"provider blank", event(chunk(delta_of(""), nullptr, Json{{"provider", " "}})),
       "AI provider-reported routing metadata changed."},
      {"provider of 129 bytes",
       event(chunk(delta_of(""), nullptr, Json{{"provider", std::string(129, 'p')}})),
       "AI provider-reported routing metadata changed."},
      {"provider a number", event(chunk(delta_of(""), nullptr, Json{{"provider", 5}})),
       "AI stream chunk schema invalid."},
      {"no DONE", content_events(text), "AI stream is incomplete; no diagnosis was accepted."},
      {"DONE without its empty line", content_events(text) + "data: [DONE]\n",
       "AI stream is incomplete; no diagnosis was accepted."},
      {"last line without its end", ok + ": partial",
       "AI stream is incomplete; no diagnosis was accepted."},
      {"answer wrapped in prose", content_events("Here: " + text) + done(),
       "AI structured output schema invalid."},
  };
  // All rows but the marked one run to the finish, so a body that merely stops early ends in the
  // incomplete sentence.
  for (const Row& row : rows) {
    // The 256-byte id row sends one chunk and no end, so finishing it would fail for an unrelated
    // reason. Feeding alone is enough to show that this length is allowed, next to the row that
    // refuses 257.
    if (row.expected == "accepted before its end") {
      auto stream = open_completion_stream(false, kModel);
      ASSERT_TRUE(stream);
      EXPECT_TRUE(parse_chat_completion_stream(*stream, row.body)) << row.what;
      continue;
    }
    EXPECT_EQ(reason(run(row.body)), row.expected) << row.what;
  }
}

// Pairs a body exactly at a bound with one a single unit over it, so a comparison that is off by
// one fails in one of the two rows.
TEST(CompletionStream, Bounds) {
  const std::string text = answer();
  struct Row {
    const char* what;
    std::string body;
    std::string expected;
  };
  // Content: the answer padded with white space to the bound.
  const std::string full = text + std::string(kStreamContentLimit - text.size(), ' ');
  // Events: the answer, empty chunks, the "stop" chunk and "[DONE]".
  const auto with_events = [&](std::uint64_t total) {
    // The three events not made by the loop are the answer, the "stop" chunk and "[DONE]". A total
    // of 4,096 gives 1 + 4,093 + 1 + 1. The total must be at least 3, because the subtraction is
    // unsigned and would wrap to a huge count.
    std::string body = event(chunk(delta_of(text)));
    for (std::uint64_t i = 0; i < total - 3; ++i) body += event(chunk(delta_of("")));
    return body + event(chunk(delta_of(""), "stop")) + done();
  };
  // A comment line of `bytes` bytes before its line feed.
  const auto comment_line = [](std::size_t bytes) {
    // `bytes` includes the leading colon but not the line feed, and must be at least 1, since
    // front() needs a character to replace.
    std::string out(bytes, 'x');
    out.front() = ':';
    out.push_back('\n');
    return out;
  };
  // White space after the JSON answer is allowed, which lets padding reach the content bound
  // without spoiling the answer. The event at its bound holds 2 × (65,535 + 1) = 131,072 bytes
  // that are not JSON, so the schema sentence there means the size check was passed; one more byte
  // changes the sentence to the size one. The over-long comment needs no stream after it because
  // it is refused by itself.
  const Row rows[] = {
      {"content at its bound", content_events(full) + done(), "accepted"},
      {"content one byte over", content_events(full + " ") + done(),
       "AI response exceeds its content bound."},
      {"4,096 events", with_events(4096), "accepted"},
      {"4,097 events, the last DONE", with_events(4097), "AI stream exceeds its event bound."},
      {"line at its bound", comment_line(kStreamLineLimit) + content_events(text) + done(),
       "accepted"},
      {"line one byte over", comment_line(kStreamLineLimit + 1),
       "AI stream line exceeds its bound."},
      // Two data lines of 65,535 bytes and their line feeds fill the bound.
      {"event at its bound",
       "data:" + std::string(65535, 'x') + "\ndata:" + std::string(65535, 'x') + "\n\n",
       "AI stream chunk schema invalid."},
      {"event one byte over",
       "data:" + std::string(65535, 'x') + "\ndata:" + std::string(65536, 'x') + "\n\n",
       "AI stream event exceeds its bound."},
  };
  for (const Row& row : rows) EXPECT_EQ(reason(run(row.body)), row.expected) << row.what;

  // The wire bound over several pieces: the piece that passes it is refused.
  auto stream = open_completion_stream(false, kModel);
  ASSERT_TRUE(stream);
  // 1,023 bytes and the line feed make 1,024, so 1,024 copies are exactly one mebibyte. Comments
  // carry no data, so neither the content nor the event bound gets in the way.
  const std::string comment = comment_line(1023);
  std::string mebibyte;
  for (int i = 0; i < 1024; ++i) mebibyte += comment;
  // Two pieces bring the total to 2,097,152 bytes, which is still accepted. The count therefore
  // runs over the life of the stream and not per call.
  for (int i = 0; i < 2; ++i) {
    const auto fed = parse_chat_completion_stream(*stream, mebibyte);
    ASSERT_TRUE(fed) << fed.error().message;
  }
  // An empty line would be harmless at this point, so its refusal is due to the one byte it adds
  // to the total.
  const auto over = parse_chat_completion_stream(*stream, "\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "AI stream exceeds its wire bound.");
  // Going over a bound is final: the stream is closed, not merely the piece refused.
  EXPECT_TRUE(stream->closed());
}

// Follows the stream object itself rather than whole bodies: which model names open it, what
// progress each call reports, and what remains after finishing or failing.
TEST(CompletionStream, OpeningProgressAndClosing) {
  // A named string, because the list below stores views and a temporary would be gone before the
  // loop body ran.
  const std::string too_long(129, 'm');
  // The names are refused for being empty, starting with a hyphen, holding a space, holding a
  // non-ASCII letter, and being 129 bytes long.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("-model"), std::string_view("model id"),
        std::string_view("m\xc3\xa9"), std::string_view(too_long)}) {
    const auto opened = open_completion_stream(false, bad);
    ASSERT_FALSE(opened) << bad;
    EXPECT_EQ(opened.error().message, "AI model identity invalid.");
  }
  // 128 bytes is the longest accepted name, one less than the refused one above.
  EXPECT_TRUE(open_completion_stream(false, std::string(128, 'm')));
  // Hyphen, dot, slash, colon and underscore are allowed after the first character, so the
  // "-model" refusal concerns the position of the hyphen. The live setting opens under the same
  // naming rules.
  EXPECT_TRUE(open_completion_stream(true, "a-b.c/d:e_f"));

  auto stream = open_completion_stream(false, kModel);
  ASSERT_TRUE(stream);
  const std::string text = answer();
  const auto first = parse_chat_completion_stream(*stream, content_events(text));
  ASSERT_TRUE(first);
  // Progress is cumulative: all 158 content bytes, three events including the "stop" chunk with
  // its empty text, and no end marker yet.
  EXPECT_EQ(*first, (StreamProgress{text.size(), 3, false}));
  EXPECT_EQ(stream->response_id(), "gen-1");
  // "[DONE]" counts as the fourth event and sets the last field, while the content size stays as
  // it was.
  const auto second = parse_chat_completion_stream(*stream, done());
  EXPECT_EQ(*second, (StreamProgress{text.size(), 4, true}));
  // Finishing uses the stream up. Even on success it closes the stream and drops the collected
  // content, so it can be done once; a second finish or a further piece, even a lone line feed,
  // gets the closed sentence.
  EXPECT_TRUE(finish_diagnosis_stream(*stream, payload()));
  EXPECT_TRUE(stream->closed());
  EXPECT_EQ(stream->content_bytes(), 0u);
  EXPECT_EQ(reason(finish_diagnosis_stream(*stream, payload())), "AI stream is closed.");
  const auto after = parse_chat_completion_stream(*stream, "\n");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "AI stream is closed.");

  // A failure closes the stream; the identity seen so far is kept.
  auto failing = open_completion_stream(false, kModel);
  ASSERT_TRUE(failing);
  // "abc" is no valid answer but passes here, because content is gathered while feeding and judged
  // as an answer at the finish.
  ASSERT_TRUE(parse_chat_completion_stream(*failing, event(chunk(delta_of("abc")))));
  // A line with an unknown field name is enough to fail the stream.
  EXPECT_FALSE(parse_chat_completion_stream(*failing, "bogus\n"));
  EXPECT_TRUE(failing->closed());
  // The three bytes gathered from "abc" are gone, so no partial answer can be read after a
  // failure, whereas the response id remains available to name the failed response.
  EXPECT_EQ(failing->content_bytes(), 0u);
  EXPECT_EQ(failing->response_id(), "gen-1");
  EXPECT_EQ(reason(finish_diagnosis_stream(*failing, payload())), "AI stream is closed.");

  // The verification's own sentences pass through finish unchanged.
  auto unchecked = open_completion_stream(false, kModel);
  ASSERT_TRUE(unchecked);
  // The stream is complete and valid up to this point, so the refusal below can come only from
  // checking the answer against the payload.
  ASSERT_TRUE(parse_chat_completion_stream(*unchecked, content_events(text) + done()));
  // "{}" lacks the question and evidence members that payload() supplies.
  EXPECT_EQ(reason(finish_diagnosis_stream(*unchecked, "{}")), "Local AI payload schema invalid.");
}

}  // namespace completion_stream_test
}  // namespace
}  // namespace tessaline::terminal_provider
