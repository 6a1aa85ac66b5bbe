
/*
 * Exercises how a view attaches to a running terminal session, receives its messages and lets go
 * again. Each session test starts a session through the fixture, attaches with a sender that
 * records what it is given, and compares those messages with the snapshot returned by the attach.
 * The snapshot's sequence and byte count are the position from which later output and
 * acknowledgements are counted. A session has one current attachment, and its id must accompany
 * input, acknowledgement and detach calls. Sessions deliver output while a test is reading, so
 * recorded messages are copied under a lock.
 */
#include "common/uuid.h"
#include "tests/terminal/session/session_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace session_attachment_test {

// A channel that keeps every message.
class KeptChannel final : public shell::Channel {
 public:
  std::uint32_t id() const override { return 1; }
  // The span is only borrowed for the call, so the bytes are copied. Once the channel is closed
  // this fails and keeps nothing, which is how a test imitates a renderer that has gone away.
  Result<void> send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("channel closed");
    messages_.emplace_back(message.begin(), message.end());
    return {};
  }
  // Returns a copy made under the lock, so the caller can loop over it while the session goes on
  // sending.
  std::vector<std::vector<std::uint8_t>> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;  // guards messages_ and closed_
  std::vector<std::vector<std::uint8_t>> messages_;
  bool closed_ = false;
};

// The first byte tells the message type and the JSON text starts at the second. An empty message
// throws at at(0). EXPECT is used because ASSERT cannot return from a function that has a result.
Json event_json(const std::vector<std::uint8_t>& message) {
  EXPECT_EQ(message.at(0), ipc::kEventMessage);
  return Json::parse(message.begin() + 1, message.end());
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class Attachment : public SessionTest {};

TEST_F(Attachment, IdsAreFreshLowerCaseVersion4Uuids) {
  auto started = start(binding("ids"));
  ASSERT_TRUE(started);
  const auto attach = [&] {
    auto attachment = ipc::attach_session(
        **started, false, ipc::channel_event_sender(std::make_shared<KeptChannel>()));
    EXPECT_TRUE(attachment);
    return attachment ? attachment->id : std::string();
  };
  const std::string first = attach();
  EXPECT_TRUE(uuid::is_canonical_uuid(first)) << first;
  // In the 8-4-4-4-12 form, index 14 is the first digit of the third group (8 + 1 + 4 + 1), which
  // holds the version.
  EXPECT_EQ(first[14], '4') << first;  // version 4
  // Index 19 opens the fourth group. Its top two bits are fixed to 10 by the variant, which leaves
  // 8, 9, a or b.
  EXPECT_NE(std::string_view("89ab").find(first[19]), std::string_view::npos) << first;
  EXPECT_NE(first, attach());
}

TEST_F(Attachment, ChannelOrderAttachedStateThenOutputPairs) {
  auto started = start(binding("order"));
  ASSERT_TRUE(started);
  auto channel = std::make_shared<KeptChannel>();
  auto attachment = ipc::attach_session(**started, false, ipc::channel_event_sender(channel));
  ASSERT_TRUE(attachment);
  // The terminal may echo the typed line, but that holds "$((40+2))". The text "marker-42" appears
  // only once the shell has worked out the sum.
  const std::string typed = "echo marker-$((40+2))\n";
  ASSERT_TRUE(session::write_session_input(**started, attachment->id,
                                           std::vector<std::uint8_t>(typed.begin(), typed.end())));
  // The marker can be split over several messages, so the output bytes are joined, without their
  // type bytes, before the search.
  ASSERT_TRUE(eventually([&] {
    std::string text;
    for (const auto& m : channel->messages())
      if (m[0] == ipc::kOutputMessage) text.append(m.begin() + 1, m.end());
    return text.find("marker-42") != std::string::npos;
  }));
  // One copy serves all the checks below, so output that still arrives cannot shift the indexes.
  const auto messages = channel->messages();
  // The least that can be there is attached, state, and one output event with its raw bytes.
  ASSERT_GE(messages.size(), 4u);
  const Json attached = event_json(messages[0]);
  // Keys in sorted order would put "attachment" first, so this also shows that the written order
  // is kept.
  EXPECT_EQ(attached.begin().key(), "kind");
  EXPECT_EQ(attached["kind"], "attached");
  EXPECT_EQ(attached["attachment"]["id"], attachment->id);
  EXPECT_EQ(attached["attachment"]["read_only"], false);
  EXPECT_EQ(event_json(messages[1])["kind"], "state");
  // Counting goes on from the snapshot. With sequence 3 and 100 accepted bytes, a first chunk of
  // 10 bytes must carry sequence 4 and end offset 110.
  std::uint64_t expected_sequence = attachment->snapshot.sequence + 1;
  std::uint64_t expected_end = attachment->snapshot.accepted_bytes;
  for (std::size_t i = 2; i < messages.size(); ++i) {
    const Json event = event_json(messages[i]);
    // State events may come between output pairs but take no sequence number.
    if (event["kind"] == "state") continue;
    ASSERT_EQ(event["kind"], "output");
    ASSERT_LT(i + 1, messages.size());
    // Steps over the raw message too, so the loop moves by whole pairs. Anything between an output
    // event and its bytes would fail the type check.
    const auto& raw = messages[++i];
    ASSERT_EQ(raw[0], ipc::kOutputMessage);
    EXPECT_EQ(event["attachment_id"], attachment->id);
    EXPECT_EQ(event["length"], raw.size() - 1);
    EXPECT_EQ(event["sequence"], expected_sequence++);
    expected_end += raw.size() - 1;
    EXPECT_EQ(event["end_offset"], expected_end);
  }
}

TEST_F(Attachment, AttachEmptiesTheQueueAndANewAttachReplacesTheOld) {
  // The shell prints five bytes and then becomes a silent sleep, so the session stays alive and
  // its byte counts stand still.
  auto started = start(binding("replace"), shell_command({"-c", "printf early; exec sleep 30"}));
  ASSERT_TRUE(started);
  // Attaching before all five bytes were accepted could deliver some of them as output events
  // instead of in the snapshot.
  ASSERT_TRUE(
      eventually([&] { return session::snapshot_session_state(**started)->accepted_bytes == 5; }));
  EXPECT_EQ(session::snapshot_session_state(**started)->queued_bytes, 5u);
  RecordingView first_view;
  auto first = ipc::attach_session(**started, false, first_view.sender());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->snapshot.text, "early");
  EXPECT_EQ(first->snapshot.sequence, 1u);
  auto d = session::snapshot_session_state(**started);
  // The queued bytes were handed over in the snapshot text, so the attach clears them instead of
  // sending them again.
  EXPECT_EQ(d->queued_bytes, 0u);
  ASSERT_EQ(first_view.events().size(), 2u);  // no replay of earlier output
  // The attach position acknowledges ok.
  EXPECT_TRUE(flow::ack_session_output(**started, first->id, 1, 5));

  RecordingView second_view;
  auto second = ipc::attach_session(**started, true, second_view.sender());
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(first_view.events().size(), 2u);  // the old view hears nothing
  // The same position was accepted a moment ago; it is the replaced id that makes it stale.
  EXPECT_EQ(flow::ack_session_output(**started, first->id, 1, 5).error().message,
            "Stale terminal attachment.");
  EXPECT_EQ(ipc::detach_session(**started, first->id).error().message,
            "Stale terminal attachment.");
  EXPECT_TRUE(ipc::detach_session(**started, second->id));
  // Detaching ends the id, so a second detach is refused like one from a replaced view.
  EXPECT_EQ(ipc::detach_session(**started, second->id).error().message,
            "Stale terminal attachment.");
}

TEST_F(Attachment, AFailedAttachedSendChangesNothing) {
  auto started = start(binding("refused"));
  ASSERT_TRUE(started);
  RecordingView kept;
  auto current = ipc::attach_session(**started, false, kept.sender());
  ASSERT_TRUE(current);
  auto channel = std::make_shared<KeptChannel>();
  // Closed before the attach, so the very first message to the new view fails.
  channel->close();
  auto refused = ipc::attach_session(**started, false, ipc::channel_event_sender(channel));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Terminal renderer detached.");
  // The earlier id is still accepted, so the failed attach did not take its place.
  EXPECT_TRUE(flow::ack_session_output(**started, current->id, current->snapshot.sequence,
                                       current->snapshot.accepted_bytes));
}

TEST_F(Attachment, ReadOnlyViewsWatchAcknowledgeAndDetachOnly) {
  const session::Binding b = binding("read-only");
  auto started = start(b);
  ASSERT_TRUE(started);
  RecordingView view;
  auto attachment = ipc::attach_session(**started, true, view.sender());
  ASSERT_TRUE(attachment);
  EXPECT_TRUE(attachment->read_only);
  constexpr std::string_view kReadOnly = "Terminal attachment is read-only.";
  // Even empty input is refused, so the answer depends on the attachment and not on what is
  // written.
  EXPECT_EQ(session::write_session_input(**started, attachment->id, {}).error().message, kReadOnly);
  EXPECT_EQ(session::resize_session(**started, attachment->id, 100, 30).error().message, kReadOnly);
  EXPECT_EQ(session::close_session(host_, b, b.account_generation, attachment->id).error().message,
            kReadOnly);
  // A refused close must leave no trace: the session still runs and its closed flag is not set.
  EXPECT_EQ(state_of(**started), "running");
  EXPECT_FALSE((*started)->closed.load());
  // Acknowledging stays open to read-only views, since they receive output as well.
  EXPECT_TRUE(flow::ack_session_output(**started, attachment->id, attachment->snapshot.sequence,
                                       attachment->snapshot.accepted_bytes));
  EXPECT_TRUE(ipc::detach_session(**started, attachment->id));
}

TEST_F(Attachment, AnAccountChangeRefusesTheAttach) {
  auto started = start(binding("changed"));
  ASSERT_TRUE(started);
  change_account();
  RecordingView view;
  EXPECT_EQ(ipc::attach_session(**started, false, view.sender()).error().message,
            "Terminal app session changed.");
  // The account is checked before the attached message goes out, so the refused view learns
  // nothing about the session.
  EXPECT_TRUE(view.events().empty());
}

TEST_F(Attachment, OutputEventJsonIsCompactAndOrdered) {
  const std::uint8_t bytes[3] = {'a', 'b', 'c'};
  // The event gives the length but not the bytes, which travel in a message of their own. A length
  // of 3 ending at 30 means the chunk began at offset 27.
  EXPECT_EQ(ipc::session_event_json(ipc::OutputEvent{"id-1", 7, 30, bytes}),
            R"({"kind":"output","attachment_id":"id-1","sequence":7,"end_offset":30,"length":3})");
  const std::string state = ipc::session_event_json(ipc::StateEvent{session::Diagnostics{}});
  // Only the beginning is compared, which fixes the order of the first keys and the default state
  // without tying the test to the other diagnostics.
  EXPECT_TRUE(state.starts_with(R"({"kind":"state","diagnostics":{"state":"running",)")) << state;
}

}  // namespace session_attachment_test
}  // namespace
}  // namespace tessaline::terminal::testing
