// The messages of a terminal view's output channel: a tag byte and the
// payload, one message per send; an output frame is its JSON event followed
// by its raw bytes, and the raw bytes are not sent once the view is gone.
#include "src/terminal/session/ipc.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tessaline::terminal::testing {
namespace {
namespace ipc_test {

// A view's end of the channel: keeps what it is sent, or refuses from the
// `refuse_from`-th message on.
class KeptChannel final : public shell::Channel {
 public:
  std::uint32_t id() const override { return 7; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    // The count of messages already kept decides, so with refuse_from at 1 the first message is
    // stored and the second refused. A refused message leaves no trace, and `messages` holds
    // exactly what was accepted.
    if (messages.size() >= refuse_from) return fail("channel closed");
    // The span only borrows the sender's memory, so the bytes are copied here to be compared after
    // the call has returned.
    messages.emplace_back(message.begin(), message.end());
    return {};
  }
  std::vector<std::vector<std::uint8_t>> messages;
  std::size_t refuse_from = SIZE_MAX;
};

// The payload as text, without the tag byte. The message must hold at least the tag, since
// stepping past the start of an empty vector is undefined; the tests assert the message count
// before they come here.
std::string text_of(const std::vector<std::uint8_t>& message) {
  return std::string(message.begin() + 1, message.end());
}

TEST(OutputChannel, FrameIsTheTagThenThePayload) {
  struct Row {
    std::uint8_t tag;
    std::vector<std::uint8_t> payload;
  };
  // The second payload is not text (a zero byte, 0xff and an escape), so it shows that bytes pass
  // unchanged. The third is empty and must still give a message, of the tag alone.
  const Row rows[] = {{0, {'{', '}'}}, {1, {0, 0xff, 0x1b}}, {1, {}}};
  for (const Row& row : rows) {
    KeptChannel channel;
    ASSERT_TRUE(ipc::send_output_frame(channel, row.tag, row.payload));
    ASSERT_EQ(channel.messages.size(), 1u);
    // The braces make a vector of one element whose value is the tag; parentheses would make `tag`
    // zero bytes instead.
    std::vector<std::uint8_t> expected{row.tag};
    expected.insert(expected.end(), row.payload.begin(), row.payload.end());
    EXPECT_EQ(channel.messages[0], expected);
  }
  KeptChannel closed;
  // At 0 even the first message is refused, because an empty list already satisfies 0 >= 0. The
  // error expected below is the sender's own wording, not the "channel closed" that the channel
  // returned.
  closed.refuse_from = 0;
  EXPECT_EQ(ipc::send_output_frame(closed, 1, std::vector<std::uint8_t>{1}).error().message,
            "Terminal renderer detached.");
}

TEST(OutputChannel, FullOutputFrameIsTheEventThenItsBytes) {
  KeptChannel channel;
  const std::vector<std::uint8_t> bytes(4096, 'q');
  const std::string id = "0e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
  // The event carries no length of its own: the "length" in the JSON comes from the size of
  // `bytes`, while the sequence and end offset are passed on as given.
  ASSERT_TRUE(ipc::send_session_event(channel, ipc::OutputEvent{id, 9, 40960, bytes}));
  ASSERT_EQ(channel.messages.size(), 2u);
  EXPECT_EQ(channel.messages[0][0], ipc::kEventMessage);
  // The text is compared whole, so the order of the members and the absence of spaces are part of
  // what is checked.
  EXPECT_EQ(text_of(channel.messages[0]),
            R"({"kind":"output","attachment_id":")" + id +
                R"(","sequence":9,"end_offset":40960,"length":4096})");
  // The 4096 bytes and the tag in front of them.
  EXPECT_EQ(channel.messages[1].size(), 4097u);
  EXPECT_EQ(channel.messages[1][0], ipc::kOutputMessage);
  EXPECT_EQ(std::vector<std::uint8_t>(channel.messages[1].begin() + 1, channel.messages[1].end()),
            bytes);
}

TEST(OutputChannel, ASendersOutputFramesAreEachTheirOwn) {
  // One sender carries a session's every frame: a frame after a longer one
  // is exactly its own event and bytes, nothing of the one before.
  auto channel = std::make_shared<KeptChannel>();
  const ipc::EventSender sender = ipc::channel_event_sender(channel);
  const std::string id = "0e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
  const std::vector<std::uint8_t> full(4096, 'q');
  const std::vector<std::uint8_t> short_chunk{'a', 0, 0x1b};
  ASSERT_TRUE(sender(ipc::OutputEvent{id, 123456789, 987654321012, full}));
  ASSERT_TRUE(sender(ipc::OutputEvent{id, 7, 30, short_chunk}));
  ASSERT_TRUE(sender(ipc::StateEvent{session::Diagnostics{}}));
  ASSERT_TRUE(sender(ipc::OutputEvent{id, 8, 33, short_chunk}));
  // Each output event adds two messages and the state event one, 2 + 2 + 1 + 2 = 7: the second
  // event is at 2 and 3, the state at 4, the last event at 5 and 6. The assertion stops the test
  // before a missing index is read.
  ASSERT_EQ(channel->messages.size(), 7u);
  EXPECT_EQ(text_of(channel->messages[2]), R"({"kind":"output","attachment_id":")" + id +
                                               R"(","sequence":7,"end_offset":30,"length":3})");
  // Whole vectors are compared, so bytes left from the 4096-byte frame would show as a wrong size,
  // and the zero in the middle must not end the payload.
  EXPECT_EQ(channel->messages[3], (std::vector<std::uint8_t>{ipc::kOutputMessage, 'a', 0, 0x1b}));
  EXPECT_EQ(channel->messages[4][0], ipc::kEventMessage);
  EXPECT_EQ(text_of(channel->messages[4]),
            ipc::session_event_json(ipc::StateEvent{session::Diagnostics{}}));
  EXPECT_EQ(text_of(channel->messages[5]), R"({"kind":"output","attachment_id":")" + id +
                                               R"(","sequence":8,"end_offset":33,"length":3})");
  EXPECT_EQ(channel->messages[6], (std::vector<std::uint8_t>{ipc::kOutputMessage, 'a', 0, 0x1b}));
}

TEST(OutputChannel, ClosedViewGetsNoRawBytes) {
  KeptChannel channel;
  channel.refuse_from = 0;
  const std::vector<std::uint8_t> bytes(10, 'q');
  auto sent = ipc::send_session_event(channel, ipc::OutputEvent{"a", 1, 10, bytes});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Terminal renderer detached.");
  EXPECT_TRUE(channel.messages.empty());
  // Refused between the event and the bytes: the failure is the bytes'.
  KeptChannel half;
  // The JSON event is kept and the raw bytes are refused, so the send as a whole fails although
  // the view already has the event.
  half.refuse_from = 1;
  EXPECT_FALSE(ipc::send_session_event(half, ipc::OutputEvent{"a", 1, 10, bytes}));
  ASSERT_EQ(half.messages.size(), 1u);
  EXPECT_EQ(half.messages[0][0], ipc::kEventMessage);
}

TEST(OutputChannel, AnOutputEventAndItsBytesAreOneHandOver) {
  // A channel that keeps its hand-overs apart, refusing from the
  // `refuse_from`-th one on.
  class HandOvers final : public shell::Channel {
   public:
    std::uint32_t id() const override { return 8; }
    Result<void> send(std::span<const std::uint8_t> message) override {
      // A single message is wrapped as a list of one, so both ways of sending count as one
      // hand-over and meet the same refusal check.
      const std::span<const std::uint8_t> one[] = {message};
      return send_all(one);
    }
    Result<void> send_all(std::span<const std::span<const std::uint8_t>> messages) override {
      if (kept.size() >= refuse_from) return fail("channel closed");
      // The list for this hand-over is added before its messages are copied in. The reference
      // stays valid because `kept` does not grow again during the loop.
      auto& together = kept.emplace_back();
      for (const auto message : messages) together.emplace_back(message.begin(), message.end());
      return {};
    }
    // Indexed by hand-over, then message, then byte: kept[0][1] is the second message of the first
    // hand-over.
    std::vector<std::vector<std::vector<std::uint8_t>>> kept;
    std::size_t refuse_from = SIZE_MAX;
  };
  const std::vector<std::uint8_t> bytes = {'h', 'i', 0x1b};
  HandOvers channel;
  ASSERT_TRUE(ipc::send_session_event(channel, ipc::OutputEvent{"view", 4, 9, bytes}));
  ASSERT_TRUE(ipc::send_session_event(channel, ipc::StateEvent{}));
  // Two events make two hand-overs, though they hold three messages: the output event's pair and
  // the single state message.
  ASSERT_EQ(channel.kept.size(), 2u);
  ASSERT_EQ(channel.kept[0].size(), 2u);
  EXPECT_EQ(channel.kept[0][0][0], ipc::kEventMessage);
  EXPECT_EQ(text_of(channel.kept[0][0]),
            R"({"kind":"output","attachment_id":"view","sequence":4,"end_offset":9,"length":3})");
  // The tag is written here as the number 1, which pins the value itself where the other tests
  // compare with the constant.
  EXPECT_EQ(channel.kept[0][1], (std::vector<std::uint8_t>{1, 'h', 'i', 0x1b}));
  ASSERT_EQ(channel.kept[1].size(), 1u);
  EXPECT_TRUE(text_of(channel.kept[1][0]).starts_with(R"({"kind":"state")"));

  HandOvers closed;
  closed.refuse_from = 0;
  const auto refused = ipc::send_session_event(closed, ipc::OutputEvent{"view", 1, 3, bytes});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Terminal renderer detached.");
  // One refusal drops the event and its bytes together, so the view is not left with an event
  // whose bytes never come.
  EXPECT_TRUE(closed.kept.empty());
}

TEST(OutputChannel, StateAndAttachedEventsAreOneJsonMessageEach) {
  KeptChannel channel;
  session::Diagnostics diagnostics;
  diagnostics.recording = "armed";
  ASSERT_TRUE(ipc::send_session_event(channel, ipc::StateEvent{diagnostics}));
  ipc::Attachment attachment{"view", true, {}};
  ASSERT_TRUE(ipc::send_session_event(channel, ipc::AttachedEvent{attachment}));
  ASSERT_EQ(channel.messages.size(), 2u);
  // These events are parsed before they are compared, so unlike the output event's text their
  // member order is not checked here.
  const Json state = Json::parse(text_of(channel.messages[0]));
  EXPECT_EQ(state["kind"], "state");
  EXPECT_EQ(state["diagnostics"]["recording"], "armed");
  const Json attached = Json::parse(text_of(channel.messages[1]));
  EXPECT_EQ(attached["kind"], "attached");
  EXPECT_EQ(attached["attachment"]["id"], "view");
  EXPECT_EQ(attached["attachment"]["read_only"], true);
}

}  // namespace ipc_test
}  // namespace
}  // namespace tessaline::terminal::testing
