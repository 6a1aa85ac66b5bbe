/*
 * Checks capture of live terminal output against a real shell. A view attaches, the shell writes,
 * a capture yields an id, and rereads turn that id into text with a citation and a freshness flag.
 * The one test takes a single session through its life, so each step relies on the attachment and
 * capture left by the step before. It then shows what ends a capture: a detach, a host-wide reset
 * and a session reset.
 */
#include "tests/support/result_message.h"
#include "tests/terminal/session/session_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace session_live_capture_test {

using ::tessaline::test_support::message;

class LiveRing : public SessionTest {
 protected:
  std::vector<std::uint8_t> bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  // Returns the id of the capture, which reread() then turns into text. Both take the state lock
  // themselves, so a test calls them without holding it.
  Result<std::string> capture(session::LocalSession& session, const session::Binding& b,
                              std::string_view attachment_id) {
    auto state = session.state.lock();
    if (!state) return fail("unusable");
    return ipc::read_attached_live_output(**state, b, attachment_id);
  }
  Result<context_live::LiveProjection> reread(session::LocalSession& session,
                                              const session::Binding& b, std::string_view id) {
    auto state = session.state.lock();
    if (!state) return fail("unusable");
    return flow::read_live_output_gate(**state, b, id);
  }
};

TEST_F(LiveRing, CapturesAndRereadsAShellsOutput) {
  const session::Binding b = binding("9d8c7b6a-5f4e-4d3c-8b2a-190817161514");
  auto started = start(b);
  ASSERT_TRUE(started);
  RecordingView view;
  auto attachment = ipc::attach_session(**started, false, view.sender());
  ASSERT_TRUE(attachment);
  ASSERT_TRUE(session::write_session_input(**started, attachment->id,
                                           bytes("printf 'alpha-%s\\nbeta\\n' $((40+2))\n")));
  // The echoed command line shows a backslash and an n after beta, so only what printf writes,
  // ended by the console with CR LF, can match.
  ASSERT_TRUE(view.wait_for_output("beta\r\n"));

  EXPECT_EQ(message(capture(**started, b, "stale")), "Stale terminal attachment.");
  auto id = capture(**started, b, attachment->id);
  ASSERT_TRUE(id) << message(id);
  auto projection = reread(**started, b, *id);
  ASSERT_TRUE(projection) << message(projection);
  // The shell works out 40+2, so alpha-42 comes from its output and not from the echo. The
  // projection spells CR and LF as visible escapes.
  EXPECT_NE(projection->text.view().find("alpha-42\\u{000d}\\u{000a}beta\\u{000d}\\u{000a}"),
            std::string_view::npos);
  const context_live::LiveCitation& citation = projection->citation;
  EXPECT_TRUE(context_live::live_basis_identity(citation));
  {
    // The block gives the state lock back before the next reread takes it.
    auto state = (*started)->state.lock();
    EXPECT_EQ(citation.captured_offset, (*state)->accepted_bytes);
    EXPECT_EQ(citation.captured_sequence, (*state)->sequence);
  }
  EXPECT_FALSE(projection->freshness.new_output_available);

  // More output: the capture still reads the same bytes, and says so.
  ASSERT_TRUE(session::write_session_input(**started, attachment->id, bytes("echo gamma\n")));
  ASSERT_TRUE(view.wait_for_output("gamma\r\n"));
  auto later = reread(**started, b, *id);
  ASSERT_TRUE(later) << message(later);
  EXPECT_EQ(later->text.view(), projection->text.view());
  EXPECT_TRUE(later->freshness.new_output_available);

  // Detaching drops the capture; a new view finds none.
  ASSERT_TRUE(ipc::detach_session(**started, attachment->id));
  // The same old id gets two answers: with no view attached the attachment is missing, and with a
  // second view attached the capture itself is.
  EXPECT_EQ(message(reread(**started, b, *id)), "Live terminal attachment unavailable.");
  auto second = ipc::attach_session(**started, true, view.sender());
  ASSERT_TRUE(second);
  EXPECT_EQ(message(reread(**started, b, *id)),
            "Live capture expired or its terminal/account changed. Capture again.");
  // A read-only view may capture; the host drops every capture at once.
  id = capture(**started, b, second->id);
  ASSERT_TRUE(id) << message(id);
  session::set_live_reader(host_);
  EXPECT_EQ(message(reread(**started, b, *id)),
            "Live capture expired or its terminal/account changed. Capture again.");
  // The host-wide reset used up the earlier id, so the session's own reset needs a fresh capture
  // to drop.
  id = capture(**started, b, second->id);
  ASSERT_TRUE(id);
  session::set_live_capture_state(**started);
  EXPECT_EQ(message(reread(**started, b, *id)),
            "Live capture expired or its terminal/account changed. Capture again.");

  // A closed session has no live output.
  (*started)->request_stop();
  // The stop is only requested above, so the test waits for the closed state before it captures.
  ASSERT_TRUE(eventually([&] { return state_of(**started) == "closed"; }));
  EXPECT_EQ(message(capture(**started, b, second->id)), "Live terminal output is unavailable.");
}

}  // namespace session_live_capture_test
}  // namespace
}  // namespace tessaline::terminal::testing
