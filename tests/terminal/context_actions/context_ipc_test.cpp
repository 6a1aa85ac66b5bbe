// The terminal context command as the front end drives it: through the
// headless shell, the program's table and the hosted API stand-in, every
// kind and every live kind goes to its own arm on the blocking pool.
#include "src/terminal/context_actions/context_ipc.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/terminal_distribution/policy_sync.h"
#include "tests/terminal/session/terminal_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace context_ipc_test {

// Sends each kind of context action through the "terminal_context" command and compares the reply
// with a table of expected answers. kind_cases() supplies the actions, and context_call() wraps
// one in a command call with a window label. On the way, the before_arm hook notes the kind it was
// given in a list shared with the worker threads, and take_reached() empties that list for the
// test to inspect. A test therefore sees both which arm was reached and what it answered, or that
// a refusal came before any arm.
const std::string kHex(64, 'a');
// Generation 1 matters: a ticket of generation 0 is refused as "Local request ticket invalid."
// before any arm is reached, so the rows built on this ticket would not get to theirs.
const Json kTicket = {{"review_id", kHex}, {"generation", 1}};
const char* kRecording = "3f1c2f4e-3b7a-4d2e-9a51-0c8b7d6e5f41";
const char* kProposal = "5e1c2f4e-3b7a-4d2e-9a51-0c8b7d6e5f42";

// One row of the table. The kind is compared with the hook's string exactly, so a live action is
// written as both names with a space between them, such as "local_ai send", although its JSON
// carries them on two levels.
struct KindCase {
  const char* kind;  // as the worker hook sees it
  Json action;
  // The arm's answer for a signed-in caller without a recording key or a
  // retained review: its first refusal, or its JSON value.
  const char* answer;
};

// One minimal action of each kind, in declaration order, and the live kinds.
std::vector<KindCase> kind_cases() {
  const Json attachment = "attachment-1";
  // Wraps a live action in its outer "local_ai" action and adds just the fields its kind takes.
  // For example, live("cancel", false, true) gives
  // {"kind":"local_ai","action":{"kind":"cancel","ticket":{...}}} with no attachment_id.
  auto live = [&](const char* kind, bool with_attachment, bool with_ticket) {
    Json action = {{"kind", kind}};
    if (with_attachment) action["attachment_id"] = attachment;
    if (with_ticket) action["ticket"] = kTicket;
    return Json{{"kind", "local_ai"}, {"action", action}};
  };
  // Json::array keeps the outer list an array holding one object. A bare brace list may be read as
  // an object when its elements look like name and value pairs.
  const Json sources = Json::array({{{"recording_id", kRecording}, {"command_range_id", kHex}}});
  // Several rows share a sentence: "Recording key unavailable." is the answer of seven kinds. The
  // answer alone thus does not tell which arm ran, and the kind noted by the hook has to be
  // checked beside it. An answer that starts with '{' is taken as JSON, so a refusal sentence must
  // not start that way.
  return {
      {"personal_ai",
       {{"kind", "personal_ai"}, {"attachment_id", attachment}, {"action", {{"kind", "select"}}}},
       "No prior verified local recording authority for this session."},
      {"local_ai select", live("select", true, false),
       "No prior verified local recording authority for this session."},
      {"local_ai start", live("start", true, false), "Terminal session ownership is unavailable."},
      {"local_ai disable", live("disable", false, false), "{\"state\":\"unavailable\"}"},
      {"local_ai review", live("review", true, false),
       "Terminal session ownership is unavailable."},
      {"local_ai send", live("send", true, true), "Original live request unavailable."},
      {"local_ai cancel", live("cancel", false, true),
       "Terminal session ownership is unavailable."},
      {"local_ai freshness", live("freshness", false, true), "Original live request unavailable."},
      {"prepare_local_ai_setup",
       {{"kind", "prepare_local_ai_setup"}, {"attachment_id", attachment}},
       "Terminal session ownership is unavailable."},
      {"read_local_ai_setup",
       {{"kind", "read_local_ai_setup"}, {"attachment_id", attachment}},
       "Terminal session ownership is unavailable."},
      {"compile",
       {{"kind", "compile"},
        {"request", {{"sources", sources}, {"byte_budget", 4096}, {"token_allowance", 4096}}}},
       "Recording key unavailable."},
      {"load", {{"kind", "load"}, {"context_id", kHex}}, "Recording key unavailable."},
      {"recheck", {{"kind", "recheck"}, {"context_id", kHex}}, "Recording key unavailable."},
      {"prepare_inference",
       {{"kind", "prepare_inference"},
        {"request",
         {{"context_id", kHex},
          {"provider_id", "openai"},
          {"model_id", "gpt-5"},
          {"capability", "json"},
          {"registry_generation", 1}}}},
       "Invalid provider registry."},
      {"review_inference",
       {{"kind", "review_inference"},
        {"request", {{"context_id", kHex}, {"question", "What failed?"}}}},
       "Recording key unavailable."},
      {"cancel_inference_review",
       {{"kind", "cancel_inference_review"}, {"ticket", kTicket}},
       "{\"released\":false}"},
      {"acknowledge_inference_review",
       {{"kind", "acknowledge_inference_review"}, {"ticket", kTicket}},
       "Local request ticket no longer matches."},
      {"read_inference_consent",
       {{"kind", "read_inference_consent"}, {"ticket", kTicket}},
       "Local acknowledgement no longer matches."},
      {"revoke_inference_consent",
       {{"kind", "revoke_inference_consent"}, {"ticket", kTicket}},
       "Local acknowledgement no longer matches."},
      {"check_inference_policy",
       {{"kind", "check_inference_policy"}, {"ticket", kTicket}},
       "Original acknowledged request no longer matches."},
      {"read_inference_result",
       {{"kind", "read_inference_result"}, {"ticket", kTicket}},
       "No completed diagnosis is retained."},
      {"prepare_inference_proposal",
       {{"kind", "prepare_inference_proposal"},
        {"ticket", kTicket},
        {"selection",
         {{"proposal_id", kProposal}, {"timeout_seconds", 30}, {"output_limit_bytes", 4096}}}},
       "No completed diagnosis is retained."},
      {"resolve_citation",
       {{"kind", "resolve_citation"}, {"context_id", kHex}, {"item_index", 0}},
       "Recording key unavailable."},
      {"documents", {{"kind", "documents"}}, "Recording key unavailable."},
      {"commands",
       {{"kind", "commands"}, {"recording_id", kRecording}},
       "Recording key unavailable."},
      {"import_document",
       {{"kind", "import_document"}, {"document_kind", "file"}},
       "{\"status\":\"cancelled\"}"},
  };
}

class ContextDispatch : public TerminalCommandTest {
 public:
  // The base fixture is set up first because its services are read here. The context is complete
  // and linked into command_services before the table is rebuilt, so that the rebuilt table works
  // with this context and its hook.
  void SetUp() override {
    TerminalCommandTest::SetUp();
    context.load_device_identity = services.load_identity;
    context.data_directory = terminal_distribution::app_data_directory;
    // Runs on a worker thread, hence the lock. The kind is noted before the throw, so a worker
    // made to fail is still listed as reached.
    context.before_arm = [this](std::string_view kind) {
      std::lock_guard hold(mutex);
      reached.emplace_back(kind);
      if (kind == failing) throw std::runtime_error("worker fault");
    };
    command_services.context = &context;
    rebuild_table();
  }

  // Without a window argument the call comes from "main", the label the command accepts. The tests
  // name a window only to provoke the refusal.
  tessaline::test_support::Answer context_call(const Json& action,
                                               std::optional<std::string> window = "main") {
    return call("terminal_context", {{"reference", reference()}, {"action", action}}, window);
  }

  // Swaps the list for an empty one under the lock, so each call returns only the kinds noted
  // since the one before. A loop over several actions needs this to judge each by itself.
  std::vector<std::string> take_reached() {
    std::lock_guard hold(mutex);
    return std::exchange(reached, {});
  }

  context_ipc::ContextCommandServices context;
  std::mutex mutex;  // guards reached and failing; a leaf lock
  std::vector<std::string> reached;
  // The kind whose worker is to throw. Left empty it matches no kind in the table, so by default
  // the arms run normally.
  std::string failing;
};

// A readable action with a ticket of generation 0 is not judged for
// another window; for "main" it is.
TEST_F(ContextDispatch, AnotherWindowIsRefusedBeforeTheActionIsJudged) {
  // This action has a fault of its own, the generation 0, so the two possible refusals have
  // different sentences and the answer shows which check came first.
  const Json action = {{"kind", "check_inference_policy"},
                       {"ticket", {{"review_id", kHex}, {"generation", 0}}}};
  // The label is compared whole and with its case: "Main" differs only in case, "main2" only
  // begins with the right label, and the empty string is refused as well.
  for (const char* window : {"other", "Main", "main2", ""}) {
    const auto answer = context_call(action, window);
    EXPECT_FALSE(answer.ok) << window;
    EXPECT_EQ(answer.value, "Terminal control requires the main window.") << window;
  }
  EXPECT_TRUE(take_reached().empty());
  const auto judged = context_call(action);
  EXPECT_EQ(judged.value, "Local request ticket invalid.");
  // The ticket is refused before the hook as well, so even from the right window this action
  // leaves no trace in the list.
  EXPECT_TRUE(take_reached().empty());
}

TEST_F(ContextDispatch, EveryKindReachesItsArm) {
  // The answers in the table are those for a signed-in caller, so this comes before the first row.
  sign_in();
  for (const KindCase& c : kind_cases()) {
    SCOPED_TRACE(c.kind);
    const auto answer = context_call(c.action);
    // Expects a list of exactly one kind, so an action that reached no arm, the wrong arm or two
    // arms fails here. Emptying the list also gives the next row a fresh start.
    EXPECT_EQ(take_reached(), std::vector<std::string>{c.kind});
    // A JSON answer is its arm's value, a sentence its arm's refusal.
    const bool value = *c.answer == '{';
    EXPECT_EQ(answer.ok, value) << answer.value.dump();
    // JSON answers are parsed and compared as values, so spacing and key order do not matter. A
    // refusal is compared as one JSON string.
    EXPECT_EQ(answer.value, value ? Json::parse(c.answer) : Json(c.answer));
  }
}

// A worker that stops without an answer is answered with its arm's own
// sentence.
TEST_F(ContextDispatch, AWorkerThatStopsAnswersItsArmsSentence) {
  // The table takes four kinds whose failure sentences all differ, so an arm that answered with
  // another's sentence would be noticed. No account is signed in, since the hook throws before the
  // arm does its own work.
  const struct {
    const char* kind;
    Json action;
    const char* sentence;
  } cases[] = {
      {"documents", {{"kind", "documents"}}, "Context worker failed."},
      {"read_inference_consent",
       {{"kind", "read_inference_consent"}, {"ticket", kTicket}},
       "Live source worker failed."},
      {"check_inference_policy",
       {{"kind", "check_inference_policy"}, {"ticket", kTicket}},
       "Original policy source worker failed."},
      {"read_inference_result",
       {{"kind", "read_inference_result"}, {"ticket", kTicket}},
       "Original source worker failed."},
  };
  for (const auto& c : cases) {
    {
      // The lock covers only the assignment and must be released before the call. The hook takes
      // the same mutex on the worker, so holding it across context_call() would leave the worker
      // waiting for the test and the test for the worker.
      std::lock_guard hold(mutex);
      failing = c.kind;
    }
    const auto answer = context_call(c.action);
    EXPECT_FALSE(answer.ok) << c.kind;
    // The whole sentence is compared, so the exception's own text, "worker fault", must not show
    // up in the answer.
    EXPECT_EQ(answer.value, c.sentence) << c.kind;
  }
}

}  // namespace context_ipc_test
}  // namespace
}  // namespace tessaline::terminal::testing
