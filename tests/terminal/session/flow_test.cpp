/*
 * Checks how terminal output moves from acceptance to a view and back through acknowledgements. An
 * accepted chunk is recorded, numbered and queued; with a view attached it is sent while the
 * window has room, and it then counts as in flight until acknowledged. One session state carries
 * the queue, the byte counts and the attachment through these calls, and the tests compare it with
 * what the recorder and the view saw. Without an attachment, chunks simply stay queued, which the
 * queue limit tests rely on.
 */
#include "tests/terminal/session/session_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace flow_test {

// A full queue, a chunk of unacceptable length and a session with an error all answer with this
// one text.
constexpr std::string_view kBackpressured = "Terminal output is backpressured.";
constexpr std::string_view kBoundary = "Invalid terminal ACK boundary.";

class AcceptingRecorder final : public flow::OutputRecorder {
 public:
  Result<void> record_output(const flow::OutputChunk& chunk) override {
    // Noted before any refusal, so an empty list proves that the recorder was never asked.
    seen.push_back(chunk.sequence);
    if (refuse) return fail("recorder refused");
    return {};
  }
  std::vector<std::uint64_t> seen;
  bool refuse = false;
};

std::vector<std::uint8_t> chunk(std::size_t length, std::uint8_t fill = 'x') {
  return std::vector<std::uint8_t>(length, fill);
}

// A view's end of the output channel that keeps each hand-over apart: a
// message sent alone is a hand-over of one.
class HandOverChannel final : public shell::Channel {
 public:
  std::uint32_t id() const override { return 3; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    // The bytes are copied because a span does not own them and the checks run after the call has
    // returned.
    hand_overs.push_back({std::vector<std::uint8_t>(message.begin(), message.end())});
    return {};
  }
  Result<void> send_all(std::span<const std::span<const std::uint8_t>> messages) override {
    std::vector<std::vector<std::uint8_t>> together;
    for (const auto message : messages) together.emplace_back(message.begin(), message.end());
    hand_overs.push_back(std::move(together));
    return {};
  }
  std::vector<std::vector<std::vector<std::uint8_t>>> hand_overs;
};

// GoogleTest builds a new fixture for each test, so sequences, offsets and counts start from zero
// every time.
class OutputFlow : public ::testing::Test {
 protected:
  void attach(std::string id = "view-1") {
    // The view starts from the session's current sequence and byte total. That pair is a valid
    // acknowledgement position even before any frame has been sent.
    state_.attachment = ipc::AttachmentState{
        std::move(id), {}, view_.sender(), {state_.sequence, state_.accepted_bytes}, false};
  }
  Result<void> accept(std::size_t length) {
    return flow::accept_output(state_, chunk(length), recorder_);
  }
  // State events reach the same view, so they are filtered out before frames are counted.
  std::vector<SeenEvent> outputs() {
    std::vector<SeenEvent> out;
    for (SeenEvent& event : view_.events())
      if (event.kind == "output") out.push_back(std::move(event));
    return out;
  }

  session::SessionState state_{80, 24};
  AcceptingRecorder recorder_;
  RecordingView view_;
};

TEST_F(OutputFlow, QueueBytesBoundaryTestsAFullChunk) {
  // 23 full chunks are 94,208 bytes, and 1,696 more make 95,904. That leaves room for exactly one
  // full chunk of 4,096 up to 100,000.
  for (int i = 0; i < 23; ++i) ASSERT_TRUE(accept(4096));
  ASSERT_TRUE(accept(1696));
  ASSERT_EQ(state_.queued_bytes, 95904u);
  EXPECT_FALSE(flow::output_blocked(state_));
  ASSERT_TRUE(accept(4096));
  EXPECT_EQ(state_.queued_bytes, 100000u);

  session::SessionState next{80, 24};
  for (int i = 0; i < 23; ++i) ASSERT_TRUE(flow::accept_output(next, chunk(4096), recorder_));
  // One byte more than before, so a full chunk would reach 100,001.
  ASSERT_TRUE(flow::accept_output(next, chunk(1697), recorder_));
  ASSERT_EQ(next.queued_bytes, 95905u);
  EXPECT_TRUE(flow::output_blocked(next));
  // Even a single byte is refused, though it would fit: the check asks whether a full chunk has
  // room, whatever length is offered.
  for (const std::size_t length : {std::size_t{4096}, std::size_t{1}}) {
    auto refused = flow::accept_output(next, chunk(length), recorder_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kBackpressured);
  }
  EXPECT_EQ(next.queued_bytes, 95905u);
  EXPECT_EQ(next.sequence, 24u);
}

TEST_F(OutputFlow, QueueFramesBoundary) {
  // Only a few hundred bytes are queued here, so the limit of 512 frames is what blocks.
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(accept(1));
  EXPECT_FALSE(flow::output_blocked(state_));
  ASSERT_TRUE(accept(1));
  EXPECT_TRUE(flow::output_blocked(state_));
  EXPECT_EQ(accept(1).error().message, kBackpressured);
  EXPECT_EQ(state_.queue.size(), 512u);
}

TEST_F(OutputFlow, ChunkLengthAndErrorRefusals) {
  // A chunk must have 1 to 4,096 bytes. Both lengths just outside are refused, as is a valid one
  // once the session has an error, and none of them uses up a sequence number.
  EXPECT_EQ(accept(0).error().message, kBackpressured);
  EXPECT_EQ(accept(4097).error().message, kBackpressured);
  state_.error = "read_failed";
  EXPECT_EQ(accept(1).error().message, kBackpressured);
  EXPECT_EQ(state_.sequence, 0u);
  EXPECT_TRUE(recorder_.seen.empty());
}

TEST_F(OutputFlow, SequencesAndEndOffsets) {
  ASSERT_TRUE(accept(5));
  ASSERT_TRUE(accept(10));
  ASSERT_EQ(state_.queue.size(), 2u);
  EXPECT_EQ(state_.queue[0].sequence, 1u);
  // The end offset is a running total over all chunks, not a length: 5, then 5 + 10 = 15.
  EXPECT_EQ(state_.queue[0].end_offset, 5u);
  EXPECT_EQ(state_.queue[1].sequence, 2u);
  EXPECT_EQ(state_.queue[1].end_offset, 15u);
  EXPECT_EQ(recorder_.seen, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(state_.accepted_bytes, 15u);
}

TEST_F(OutputFlow, RecorderFailureLosesTheChunkAndStopsAcceptance) {
  attach();
  recorder_.refuse = true;
  auto refused = accept(7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Terminal capture failed; output acceptance stopped.");
  EXPECT_EQ(state_.error, "capture_failed");
  // The sequence and byte total move only once the recorder has agreed, so a failed chunk leaves
  // no gap and never reaches the view.
  EXPECT_EQ(state_.sequence, 0u);
  EXPECT_EQ(state_.accepted_bytes, 0u);
  EXPECT_TRUE(state_.queue.empty());
  const auto events = view_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "state");
  EXPECT_EQ(events[0].diagnostics.error, "capture_failed");
}

TEST_F(OutputFlow, WindowFramesAndBytes) {
  attach();
  // Of 600 one-byte chunks, 512 fill the window by frame count and the other 88 stay queued.
  for (int i = 0; i < 600 && state_.queue.size() < 512; ++i) ASSERT_TRUE(accept(1));
  EXPECT_EQ(outputs().size(), 512u);
  EXPECT_EQ(state_.attachment->in_flight.size(), 512u);
  EXPECT_EQ(state_.in_flight_bytes, 512u);

  session::SessionState bytes_state{80, 24};
  RecordingView view;
  bytes_state.attachment = ipc::AttachmentState{"view-2", {}, view.sender(), {}, false};
  for (int i = 0; i < 25; ++i)
    ASSERT_TRUE(flow::accept_output(bytes_state, chunk(4096), recorder_));
  // 24 frames are 98,304 bytes; a 25th would pass 100,000.
  EXPECT_EQ(bytes_state.attachment->in_flight.size(), 24u);
  EXPECT_EQ(bytes_state.in_flight_bytes, 98304u);
  // The chunk that does not fit the window is still accepted and waits, because the queue has
  // limits of its own.
  EXPECT_EQ(bytes_state.queue.size(), 1u);
  EXPECT_EQ(bytes_state.queued_bytes, 4096u);
}

TEST_F(OutputFlow, AcknowledgementsAreCumulative) {
  attach();
  // Lengths 1 to 5 put the frame ends at 1, 3, 6, 10 and 15.
  for (std::size_t length = 1; length <= 5; ++length) ASSERT_TRUE(accept(length));
  ASSERT_EQ(state_.in_flight_bytes, 15u);
  // The attach position answers ok and changes nothing.
  EXPECT_TRUE(flow::apply_ack(state_, "view-1", 0, 0));
  EXPECT_EQ(state_.attachment->in_flight.size(), 5u);
  // Frame 3 ends at 1 + 2 + 3 = 6.
  ASSERT_TRUE(flow::apply_ack(state_, "view-1", 3, 6));
  EXPECT_EQ(state_.attachment->in_flight.size(), 2u);
  // One acknowledgement settles all frames up to its own, leaving frames 4 and 5 with 4 + 5 = 9
  // bytes.
  EXPECT_EQ(state_.in_flight_bytes, 9u);
  EXPECT_TRUE(flow::apply_ack(state_, "view-1", 3, 6));  // the last ack again
  struct Case {
    std::uint64_t sequence, end_offset;
  };
  // Acknowledged earlier, a wrong end_offset, an unknown frame.
  for (const Case c : {Case{1, 1}, Case{4, 11}, Case{9, 45}}) {
    auto refused = flow::apply_ack(state_, "view-1", c.sequence, c.end_offset);
    ASSERT_FALSE(refused) << c.sequence;
    EXPECT_EQ(refused.error().message, kBoundary) << c.sequence;
  }
  // The position itself is valid here, so the refusal comes from the attachment id alone.
  EXPECT_EQ(flow::apply_ack(state_, "view-2", 4, 10).error().message, "Stale terminal attachment.");
  ASSERT_TRUE(flow::apply_ack(state_, "view-1", 5, 15));
  EXPECT_EQ(state_.in_flight_bytes, 0u);
  EXPECT_TRUE(state_.attachment->in_flight.empty());
}

TEST_F(OutputFlow, AnAckOpensTheWindowAndThePumpContinues) {
  attach();
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(accept(4096));
  ASSERT_EQ(outputs().size(), 24u);
  // Releasing the first frame makes room for the waiting one, and the acknowledgement itself sends
  // it; no further output is needed.
  ASSERT_TRUE(flow::apply_ack(state_, "view-1", 1, 4096));
  EXPECT_EQ(outputs().size(), 25u);
  EXPECT_TRUE(state_.queue.empty());
  EXPECT_EQ(state_.in_flight_bytes, 24u * 4096);
}

TEST_F(OutputFlow, FramesPumpedTogetherArriveInOrderEachWholeBehindItsEvent) {
  auto channel = std::make_shared<HandOverChannel>();
  state_.attachment =
      ipc::AttachmentState{"view-1", {}, ipc::channel_event_sender(channel), {0, 0}, false};
  // Chunks of 4000 + i bytes of letter i: 24 of them fill the window, the
  // other six wait in the queue until one acknowledgement sends them all.
  std::vector<std::vector<std::uint8_t>> chunks;
  std::vector<std::uint64_t> ends;
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < 30; ++i) {
    // The lengths all differ, so a swapped or shortened frame would show up even where letters
    // repeat after 26 chunks.
    chunks.push_back(chunk(4000 + i, static_cast<std::uint8_t>('a' + i % 26)));
    ASSERT_TRUE(flow::accept_output(state_, chunks.back(), recorder_));
    end += chunks.back().size();
    ends.push_back(end);
  }
  ASSERT_EQ(channel->hand_overs.size(), 24u);
  EXPECT_EQ(state_.queue.size(), 6u);
  // The first 24 chunks come to 96,276 bytes, and the next one of 4,024 would pass 100,000.
  // Acknowledging frame 24 empties the window, so the last six, 24,159 bytes, go out together.
  ASSERT_TRUE(flow::apply_ack(state_, "view-1", 24, ends[23]));
  EXPECT_TRUE(state_.queue.empty());
  EXPECT_EQ(state_.queued_bytes, 0u);
  EXPECT_EQ(state_.in_flight_bytes, end - ends[23]);
  // Each frame is one hand-over of exactly two messages: its event, then
  // all of its bytes; frames in acceptance order.
  ASSERT_EQ(channel->hand_overs.size(), 30u);
  for (std::size_t i = 0; i < 30; ++i) {
    const auto& pair = channel->hand_overs[i];
    ASSERT_EQ(pair.size(), 2u) << i;
    ASSERT_EQ(pair[0][0], ipc::kEventMessage) << i;
    // The first byte tells the message type, so the JSON begins at the second.
    const Json event = Json::parse(std::string(pair[0].begin() + 1, pair[0].end()));
    EXPECT_EQ(event["kind"], "output") << i;
    EXPECT_EQ(event["sequence"], i + 1) << i;
    EXPECT_EQ(event["end_offset"], ends[i]) << i;
    EXPECT_EQ(event["length"], chunks[i].size()) << i;
    ASSERT_EQ(pair[1][0], ipc::kOutputMessage) << i;
    EXPECT_EQ(std::vector<std::uint8_t>(pair[1].begin() + 1, pair[1].end()), chunks[i]) << i;
  }
}

TEST_F(OutputFlow, AFailedSendRemovesTheAttachmentAndKeepsTheFrame) {
  attach();
  ASSERT_TRUE(accept(3));
  view_.refuse(true);
  // Accepting succeeds although the send fails: losing a view is not an error of the session.
  ASSERT_TRUE(accept(4));
  EXPECT_FALSE(state_.attachment.has_value());
  EXPECT_EQ(state_.in_flight_bytes, 0u);
  ASSERT_EQ(state_.queue.size(), 1u);
  // Frame 1 had already been sent and does not return to the queue; only the frame whose send
  // failed is kept.
  EXPECT_EQ(state_.queue.front().sequence, 2u);
  EXPECT_EQ(state_.queued_bytes, 4u);
  EXPECT_EQ(flow::apply_ack(state_, "view-1", 1, 3).error().message, "Stale terminal attachment.");
}

TEST_F(OutputFlow, StateEventsOnlyWithAnAttachment) {
  // With nobody attached the event is dropped, not stored. The view that attaches next sees one
  // event, the later error.
  flow::publish_state(state_);
  EXPECT_TRUE(view_.events().empty());
  attach();
  session::set_session_error(state_, "write_failed");
  ASSERT_EQ(view_.events().size(), 1u);
  EXPECT_EQ(view_.events()[0].diagnostics.error, "write_failed");
}

}  // namespace flow_test
}  // namespace
}  // namespace tessaline::terminal::testing
