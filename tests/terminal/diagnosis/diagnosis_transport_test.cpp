// The provider diagnosis transport against the local runtime peer on
// 127.0.0.1:11435: what it refuses before any connection, the order of its
// first step's checks, what goes on the wire, and the checks of the reply.
#include "src/terminal/diagnosis/diagnosis_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/terminal/diagnosis/transport_fixture.h"

namespace tessaline::terminal_provider::testing {
namespace {
namespace diagnosis_transport_test {

using ::tessaline::test_support::message;
using ::tessaline::test_support::ai_peer::Reply;
using ::tessaline::test_support::local_runtime::Script;

// The suite adds no members of its own: wire_, clock_, peer_, platform_, request_ and dispatched_
// come from TransportTest. GoogleTest builds a new fixture object per test, so edits to them last
// for one test but do carry over between the rows of a loop.
class DiagnosisTransport : public TransportTest {};

TEST_F(DiagnosisTransport, OnlyTheKeylessKindIsSentAndNothingConnectsOtherwise) {
  // The peer runs although no request should arrive, so the zero count at the end shows that the
  // sender held back, not that nobody was listening.
  start_peer();
  struct Row {
    const char* kind;
    const char* url;
    std::string expected;
  };
  // One field is wrong per row: the first two keep the good URL and change the kind, the third
  // keeps ollama and gives the authority a second port.
  const std::vector<Row> rows = {
      {"vibeproxy", "http://127.0.0.1:11435/v1/chat/completions",
       "Original provider request or credential is invalid."},
      {"openrouter", "http://127.0.0.1:11435/v1/chat/completions",
       "Original provider request or credential is invalid."},
      {"ollama", "http://127.0.0.1:11435:1/v1/chat/completions",
       "Original provider request or credential is invalid."},
  };
  for (const Row& row : rows) {
    wire_.kind = row.kind;
    wire_.request_url = row.url;
    // The inputs are built after wire_ has been edited, so they describe this row.
    EXPECT_EQ(message(send_provider_diagnosis_request(send_inputs())), row.expected) << row.kind;
  }
  EXPECT_EQ(peer_.requests().size(), 0u);
}

TEST_F(DiagnosisTransport, ACancellationBeforeTheFirstStepWinsOverTheDeadline) {
  start_peer();
  // Both endings are set up before the send starts, so the sentence alone tells which check came
  // first: a deadline judged earlier would answer with the expired sentence.
  request_->state->cancel->cancel();
  clock_.advance(std::chrono::seconds(121));
  EXPECT_EQ(message(send_provider_diagnosis_request(send_inputs())),
            "AI request cancelled. No diagnosis was accepted; remote processing may have started.");
  EXPECT_EQ(dispatched_.load(), 0);
  EXPECT_EQ(peer_.requests().size(), 0u);
}

TEST_F(DiagnosisTransport, TheFirstFailingDelegatedCheckEndsTheSendBeforeDispatch) {
  start_peer();
  std::vector<std::string> order;
  // Builds a check that records its name before it answers, so a failing check is listed too. The
  // name and result are captured by value because the returned closure outlives this call; order
  // is captured by reference and must outlive the inputs.
  const auto step = [&](std::string name, bool passes) {
    return [&order, name, passes]() -> Result<void> {
      order.push_back(name);
      if (!passes) return fail(name + " failed.");
      return {};
    };
  };
  DiagnosisSendInputs inputs = send_inputs();
  // Only the policy step fails and the three others pass, so the recorded list has to end with
  // policy. Its sentence comes back unchanged.
  inputs.check_send_confirmation = step("confirmation", true);
  inputs.review.guard = step("guard", true);
  inputs.check_local_ai_owner = step("owner", true);
  inputs.recheck_policy_with_ticket = step("policy", false);
  EXPECT_EQ(message(send_provider_diagnosis_request(inputs)), "policy failed.");
  // The guard also runs in the review currency check first.
  EXPECT_EQ(order, (std::vector<std::string>{"guard", "confirmation", "guard", "owner", "policy"}));
  EXPECT_EQ(dispatched_.load(), 0);
  EXPECT_EQ(peer_.requests().size(), 0u);
}

TEST_F(DiagnosisTransport, ASendDeadlineReachedAfterTheChecksSendsNothing) {
  start_peer();
  DiagnosisSendInputs inputs = send_inputs();
  // The limit is inclusive: with the clock at T the deadline is T+5, the hook below moves the
  // clock to exactly T+5, and the send already counts as expired.
  inputs.send_deadline = clock_.steady_now() + std::chrono::seconds(5);
  // Moving the clock inside the dispatch confirmation puts the expiry after the checks. The hook
  // itself succeeds, so the deadline is left as the reason for the ending.
  inputs.dispatch_send_confirmation = [this] {
    clock_.advance(std::chrono::seconds(5));
    return Result<void>{};
  };
  EXPECT_EQ(message(send_provider_diagnosis_request(inputs)),
            "AI request expired. No diagnosis was accepted; remote processing may have started.");
  EXPECT_EQ(peer_.requests().size(), 0u);
}

TEST_F(DiagnosisTransport, TheRequestCarriesItsFixedHeadersAndNoCredential) {
  start_peer(chat_script(401, R"({"error":"unauthorized"})"));
  auto response = send_provider_diagnosis_request(send_inputs());
  // The assertion leaves the test on a failed send, before response is dereferenced below.
  ASSERT_TRUE(response) << message(response);
  // A failure status is the provider's answer, not a transport failure.
  EXPECT_EQ(response->head().status, 401);
  EXPECT_EQ(dispatched_.load(), 1);
  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
  EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
  EXPECT_EQ(requests[0].header("user-agent"), "VarexWorks/1 native-diagnosis");
  // Asks whether the header is present at all, since an empty authorization header would also be
  // wrong here.
  EXPECT_FALSE(requests[0].has_header("authorization"));
  EXPECT_EQ(requests[0].body, chat_body(true));
}

TEST_F(DiagnosisTransport, ARedirectIsReturnedUnfollowed) {
  Script script;
  // The target is on the same peer, so a followed redirect would show up as a second recorded
  // request.
  script.chat = Reply{302, "", "text/plain", {{"Location", "http://127.0.0.1:11435/v1/models"}}};
  start_peer(script);
  auto response = send_provider_diagnosis_request(send_inputs());
  ASSERT_TRUE(response) << message(response);
  EXPECT_EQ(response->head().status, 302);
  EXPECT_EQ(peer_.requests().size(), 1u);
}

TEST_F(DiagnosisTransport, AReplyCheckFailureDropsTheResponse) {
  struct Row {
    const char* what;
    std::string expected_url;
    bool refuse_identity_after_connect;
    std::string expected;
  };
  // The first row differs from the request URL by a trailing slash alone. The second leaves the
  // URL right and loses the runtime's identity while connecting.
  const std::vector<Row> rows = {
      {"final URL differs", "http://127.0.0.1:11435/v1/chat/completions/", false,
       "Original provider request or credential is invalid."},
      {"identity lost after the connection", std::string(kLocalUrl), true,
       "Owned local AI runtime identity is unavailable or changed. Start a new local review."},
  };
  start_peer();
  for (const Row& row : rows) {
    DiagnosisSendInputs inputs = send_inputs();
    inputs.expected_url = row.expected_url;
    if (row.refuse_identity_after_connect) {
      // The callback returns success, so the connection is not refused here. It only flips the
      // platform's answer, which the later identity check then meets.
      inputs.connector = local_runtime::new_owned_runtime_connector(identity(), [this] {
        platform_->refuse = true;
        return Result<void>{};
      });
    }
    EXPECT_EQ(message(send_provider_diagnosis_request(inputs)), row.expected) << row.what;
    // platform_ outlives the row, so the flag is cleared to keep a following row from starting
    // with a refused identity.
    platform_->refuse = false;
  }
}

// The connection check's refusal reaches the caller as its own sentence,
// not as a transport failure.
TEST_F(DiagnosisTransport, ARefusedConnectionSendsNoRequestBytesAndAnswersTheRefusal) {
  start_peer();
  const std::string refusals[] = {
      "AI request expired. No diagnosis was accepted; remote processing may have started.",
      "AI request cancelled. No diagnosis was accepted; remote processing may have started.",
      "Policy changed before dispatch.",
  };
  for (const std::string& refusal : refusals) {
    DiagnosisSendInputs inputs = send_inputs();
    // The refusal is captured by reference, which holds because the connector is used up within
    // this pass of the loop.
    inputs.connector = local_runtime::new_owned_runtime_connector(
        identity(), [&]() -> Result<void> { return fail(refusal); });
    EXPECT_EQ(message(send_provider_diagnosis_request(inputs)), refusal);
  }
  EXPECT_EQ(chat_requests(), 0u);
}

TEST_F(DiagnosisTransport, NothingListeningIsATransportFailure) {
  // No start_peer() call comes before this send, so the connection has nobody to answer it. The
  // test needs the peer's port to be free on the machine.
  EXPECT_EQ(message(send_provider_diagnosis_request(send_inputs())),
            "AI request could not complete. Its remote outcome may be unknown. Prepare a fresh "
            "review before retrying.");
}

}  // namespace diagnosis_transport_test
}  // namespace
}  // namespace tessaline::terminal_provider::testing
