// The checks that a personal assistant selection is still the caller's,
// over a real shell in the application's session host, and the send's
// still-current test that reaches the owner through the managed desktop
// API client.
#include "src/terminal/personal/personal_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "src/terminal/personal/personal_send.h"
#include "tests/support/personal_terminal.h"

namespace tessaline::terminal::personal_session {
namespace {
namespace personal_session_test {

using namespace std::chrono_literals;

// Runs the ownership checks against a real shell held by the application's session host. Every
// test starts with a running terminal, selects it through the fixture's current view and then
// breaks one condition at a time: the attachment, the shell, the sign-in or the preview. The
// selection and the terminal must both still match, so a check can fail although the other side is
// unchanged. The last test goes one layer up, where the send's own deadline and re-capture are
// checked as well.
class PersonalOwnerSession : public tessaline::test_support::PersonalTerminalTest {
 protected:
  bool needs_keyring() const override { return false; }
  void SetUp() override {
    tessaline::test_support::PersonalTerminalTest::SetUp();
    start_terminal();
  }
  // Polls every 10 ms for up to 20 s. The condition is tried before the deadline is looked at, so
  // it is evaluated at least once.
  bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // A preview for the selection whose re-capture always matches.
  std::string prepare(const personal_owner::PersonalSelection& selection) {
    context::ContextPreview projection;
    projection.items.push_back(
        context::ContextItem{context_live::LiveCitation{}, SecretString("out\n"), std::nullopt});
    auto lease = std::make_shared<personal_ai::PersonalConnectionLease>();
    // The flag must exist and be true, as a preview whose connection is no longer current is
    // refused.
    lease->current = std::make_shared<std::atomic<bool>>(true);
    auto object = personal_owner::prepare_personal_ai_preview(owner(), selection,
                                                              std::move(projection), lease, "q");
    EXPECT_TRUE(object.has_value());
    return (*object)["request_id"].get<std::string>();
  }
  // Captured and current sequence are equal and there is no new output, so this re-capture never
  // causes a refusal. It captures nothing and can be copied freely into a context.
  static personal_owner::LiveRecapture matching() {
    return [](const session::Binding&,
              const context::ContextPreview&) -> Result<context_live::Freshness> {
      return context_live::Freshness{1, 1, false};
    };
  }
};

TEST_F(PersonalOwnerSession, ASelectionStaysOwnedOnlyWhileEveryConditionHolds) {
  const auto selection = select();
  EXPECT_TRUE(owned_session_from_state(handle(), selection));

  // Another view takes the terminal over: the selection's attachment is stale.
  auto other = ipc::attach_session(*terminal_session, false,
                                   [](const ipc::SessionEvent&) -> Result<void> { return {}; });
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(owned_session_from_state(handle(), selection));
  // The fixture selects through its view member, so it has to follow the new attachment before the
  // next selection; the old id would stay stale.
  view = other->id;
  const auto again = select();
  EXPECT_TRUE(owned_session_from_state(handle(), again));
  EXPECT_FALSE(owned_session_from_state(handle(), selection));  // no longer the owner's

  // The shell ends: no running native shell any more.
  ASSERT_TRUE(session::write_session_input(
      *terminal_session, view,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("exit\n"), 5)));
  // Writing the input returns without waiting for the shell to act on it, so the end of ownership
  // is polled for and not expected at once.
  EXPECT_TRUE(eventually([&] { return !owned_session_from_state(handle(), again); }));
}

TEST_F(PersonalOwnerSession, ANewSignInEndsTheSelectionForTheSameTerminal) {
  const auto selection = select();
  // The change is made against the client's present account generation. The terminal and its view
  // stay the same; the new sign-in alone ends the selection.
  ASSERT_TRUE(client().apply_session_change(SecretString("quarrymint-session"), false,
                                            client().account_generation()));
  EXPECT_FALSE(owned_session_from_state(handle(), selection));
  EXPECT_TRUE(selection.cancel->is_cancelled());  // the owner was reset
}

TEST_F(PersonalOwnerSession, TheCallersBindingComesFromItsVerifiedAuthority) {
  // The shell is running and the view is current, but without a sign-in the caller has no
  // authority to resolve a binding from.
  auto unsigned_in = resolve_personal_session_binding(handle(), client(), reference(), view);
  ASSERT_FALSE(unsigned_in.has_value());
  EXPECT_EQ(unsigned_in.error().message,
            "Offline recording access requires the signed-in local session.");

  ASSERT_TRUE(client().apply_session_change(SecretString("quarrymint-session"), false,
                                            client().account_generation()));
  // The sign-in ended the first shell's ownership; a new one runs under it.
  (void)session::close_session(host(), binding, binding.account_generation, view);
  // Lets go of the closed session before the fixture starts another under a different session id.
  terminal_session.reset();
  start_terminal("9b2d7c1e-5a4f-4e3b-8c6d-000000000002");
  // Resolving looks this record up by session; without it the answer is the refusal about prior
  // authority that the table below expects for an unknown session.
  ASSERT_TRUE(client().remember_local_recording_authority(binding));

  auto resolved = resolve_personal_session_binding(handle(), client(), reference(), view);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  EXPECT_TRUE(session::same_identity(*resolved, binding));
  EXPECT_EQ(resolved->account_generation, client().account_generation());

  struct Case {
    std::function<void(session::SessionReference&, std::string&)> change;
    std::string sentence;
  };
  // One input is spoiled per row: a device id that is not accepted as an identity, a session id in
  // proper form for which no authority was remembered, and a view that is not the session's
  // current attachment.
  const std::vector<Case> cases = {
      {[](session::SessionReference& r, std::string&) { r.device_id = "device-1"; },
       "Invalid device identity."},
      {[](session::SessionReference& r, std::string&) {
         r.session_id = "9b2d7c1e-5a4f-4e3b-8c6d-000000000009";
       },
       "No prior verified local recording authority for this session."},
      {[](session::SessionReference&, std::string& v) { v = "stale-view"; },
       "Stale terminal attachment."},
  };
  for (const Case& c : cases) {
    // Fresh copies for each row keep one change from leaking into the next.
    session::SessionReference changed = reference();
    std::string attachment = view;
    c.change(changed, attachment);
    auto refused = resolve_personal_session_binding(handle(), client(), changed, attachment);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.sentence);
  }
}

TEST_F(PersonalOwnerSession, TheSendStaysCurrentWhileThePreviewCheckPasses) {
  const auto selection = select();
  const std::string id = prepare(selection);
  terminal_runbook_compensations::PersonalSendContext context{
      .app = handle(),
      .selection = selection,
      .expires_at = std::chrono::steady_clock::now() + 120s,
      .request_id = id,
      .recapture = matching()};
  EXPECT_TRUE(terminal_runbook_compensations::desktop_api_client_state(context));
  // The check does not claim: a send claim still succeeds afterwards.
  EXPECT_TRUE(personal_owner::claim_personal_ai_preview(owner(), selection, id, true, matching()));
  // Still current after the claim, because this check never asks to claim and so does not trip
  // over the sent mark. A request under way depends on that.
  EXPECT_TRUE(terminal_runbook_compensations::desktop_api_client_state(context));

  // Keeps the selection and the request id; only the terminal's answer differs, and that is enough
  // to end the send.
  auto changed = context;
  changed.recapture = [](const session::Binding&,
                         const context::ContextPreview&) -> Result<context_live::Freshness> {
    return fail("Original live projection changed. Capture again.");
  };
  EXPECT_FALSE(terminal_runbook_compensations::desktop_api_client_state(changed));
  auto expired = context;
  // The context's own deadline is the only thing changed, and the stored preview has not expired.
  // Reaching the deadline already counts as over.
  expired.expires_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(terminal_runbook_compensations::desktop_api_client_state(expired));

  // The original context still has a distant deadline and a matching re-capture, so the refusal
  // comes from the cancelled selection.
  personal_owner::cancel_personal_analysis(owner(), binding, view);
  EXPECT_FALSE(terminal_runbook_compensations::desktop_api_client_state(context));
}

}  // namespace personal_session_test
}  // namespace
}  // namespace tessaline::terminal::personal_session
