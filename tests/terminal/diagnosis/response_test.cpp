// The provider response reader over real replies of the local runtime
// peer: a streamed live answer accepted, the JSON wire bound at its edge,
// a stalled and a cut-off stream, and a review released mid-stream.
#include "src/terminal/diagnosis/response.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/terminal/diagnosis/transport_fixture.h"

namespace tessaline::terminal_provider::testing {
namespace {
namespace response_test {

using ::tessaline::test_support::message;
using ::tessaline::test_support::local_runtime::LiveMode;

// The tests set the peer's script, the wire fields and reading_review_ first; read() then sends
// one request and hands its open response to the reader under test. Errors from sending or from
// opening the parser come back through the same Result, so a test compares one message whichever
// step failed.
class ProviderResponseReader : public TransportTest {
 protected:
  Result<DiagnosisCandidate> read(bool live = true) {
    // Taken first: a test may move the clock while the head arrives.
    const auto read_deadline = clock_.steady_now() + std::chrono::seconds(30);
    auto response = send_provider_diagnosis_request(send_inputs());
    if (!response) return fail(response.error());
    auto parser = open_completion_stream(live, wire_.model_id);
    if (!parser) return fail(parser.error());
    // Each read gets a new parser. It sits in a member because the reader is given a raw pointer
    // to it, and a test may read several times on one fixture.
    parser_.emplace(std::move(*parser));
    const std::string payload = local_payload();
    return read_provider_diagnosis_response(std::move(*response), {.stream = wire_.stream,
                                                                   .read_deadline = read_deadline,
                                                                   .parser = &*parser_,
                                                                   .model_id = wire_.model_id,
                                                                   .payload = payload,
                                                                   .live = live,
                                                                   .review = reading_review_,
                                                                   .clock = &clock_});
  }
  void read_json() {
    // read() passes wire_.stream to the reader, so the flag and the request body have to change
    // together.
    wire_.stream = false;
    wire_.body = SecretString(chat_body(false));
  }

  // This initializer runs when the fixture is built, before a test starts its peer, so the tests
  // assign a new review once the peer is up.
  ReviewContext reading_review_ = review();
  std::optional<CompletionStream> parser_;
};

TEST_F(ProviderResponseReader, AStreamedLiveAnswerQuotingTheEvidenceOnceIsAccepted) {
  start_peer(live_script(LiveMode::complete));
  reading_review_ = review();
  auto candidate = read();
  ASSERT_TRUE(candidate) << message(candidate);
  EXPECT_EQ(candidate->requested_model, "qwen2.5:14b-instruct");
  ASSERT_EQ(candidate->findings.size(), 1u);
  ASSERT_EQ(candidate->findings[0].citations.size(), 1u);
  EXPECT_EQ(candidate->findings[0].citations[0].quote, "make: *** [all] Error 1");
}

TEST_F(ProviderResponseReader, TheJsonWireBoundHoldsAtItsEdge) {
  read_json();
  start_peer();
  reading_review_ = review();
  struct Row {
    std::size_t bytes;
    bool over_bound;
  };
  // The bound is inclusive: 131'072 bytes (128 KiB) still reach the answer check, and 131'073 are
  // refused for their size alone.
  for (const Row row : {Row{0, false}, Row{131'072, false}, Row{131'073, true}}) {
    const std::string body(row.bytes, ' ');
    peer_.set_script(chat_script(200, body));
    // An empty or full buffer reaches the answer check as it is.
    const std::string expected =
        row.over_bound
            ? "AI response exceeds its wire bound."
            : message(check_completion_identity(false, wire_.model_id, body, local_payload()));
    EXPECT_EQ(message(read(false)), expected) << row.bytes;
  }
}

TEST_F(ProviderResponseReader, AStalledStreamTimesOutAtTheReadDeadline) {
  start_peer(live_script(LiveMode::stall));
  reading_review_ = review();
  // read() blocks the test's own thread, so the clock is moved from a second one. Waiting for the
  // held connection first makes sure the stream has really stalled before time passes; 31 seconds
  // then overstep the 30 second deadline taken in read().
  std::thread timer([this] {
    if (peer_.wait_for_held()) clock_.advance(std::chrono::seconds(31));
  });
  EXPECT_EQ(message(read()), "AI response timed out. Retry explicitly with a fresh review.");
  timer.join();
  peer_.release();
}

TEST_F(ProviderResponseReader, ACutOffStreamIsADisconnection) {
  start_peer(live_script(LiveMode::cut_off));
  reading_review_ = review();
  EXPECT_EQ(message(read()),
            "AI response disconnected or could not be read. No diagnosis was accepted.");
}

TEST_F(ProviderResponseReader, AReviewReleasedMidStreamCancelsTheWholeRequest) {
  start_peer(live_script(LiveMode::complete));
  std::atomic<bool> other_waiter_released{false};
  // A second listener on the request's cancel signal shows that the reader cancels the shared
  // request and does not merely return an error to its own caller.
  auto registration =
      request_->state->cancel->on_cancel([&] { other_waiter_released.store(true); });
  int chunks = 0;
  reading_review_ = review();
  reading_review_.guard = [&]() -> Result<void> {
    // The first call passes and the second fails, so the release comes after reading has begun.
    // The guard's own sentence is not what the caller sees; the reader answers with its
    // cancellation message.
    if (++chunks == 2) return fail("Local request review released.");
    return {};
  };
  EXPECT_EQ(message(read()), "AI response cancelled. No diagnosis was accepted.");
  EXPECT_TRUE(other_waiter_released.load());
  EXPECT_TRUE(request_->state->cancel->cancelled());
}

TEST_F(ProviderResponseReader, AJsonAnswerIsNotRecheckedBetweenChunks) {
  read_json();
  start_peer(chat_script(200, std::string(70'000, ' ')));
  int guard_calls = 0;
  reading_review_ = review();
  reading_review_.guard = [&]() -> Result<void> {
    ++guard_calls;
    return {};
  };
  // 70'000 bytes stay under the 131'072 byte bound, so the answer check decides the message. The
  // guard is not called even once on this path, while a streamed answer consults it repeatedly.
  const std::string expected = message(
      check_completion_identity(false, wire_.model_id, std::string(70'000, ' '), local_payload()));
  EXPECT_EQ(message(read(false)), expected);
  EXPECT_EQ(guard_calls, 0);
}

}  // namespace response_test
}  // namespace
}  // namespace tessaline::terminal_provider::testing
