// The live local AI actions against the hosted API peer and a real shell,
// with the owned runtime double: select, start, review and the send arm's
// race against the retained request's deadline (the send a double here;
// the end-to-end send lives with the transport's tests), the single use of
// a live request, and the build without local AI validation.
#include "src/terminal/context_actions/context_live_actions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "src/terminal/context_actions/local_ai_setup.h"
#include "src/terminal/diagnosis/local_ai_audit.h"
#include "src/terminal_provider/records/local_validation.h"
#include "tests/support/manual_clock.h"
#include "tests/terminal/context_actions/context_arms_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace context_live_actions_test {

namespace live = context_live_ipc;
namespace actions = context_live_actions;
using context_request_ownership::ReviewTicket;

// Drives the live local AI actions through run_live_action, with a real shell, the hosted API peer
// and a double for the owned runtime. act() builds the services for one action, while the
// selection, the started runtime and the retained request stay in the fixture's state from one
// act() to the next. The order is therefore fixed: prepare the setup, select, start, review, then
// send with the ticket that the review returned. reviewed() takes those steps up to the ticket,
// and a test replaces send_ when it wants to decide how the send ends.
class LiveLocalAi : public ContextArmsTest {
 protected:
  void SetUp() override {
    ContextArmsTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be asked
    // for here before the peer is used.
    if (HasFatalFailure()) return;
    peer.set_local_target(kSession, kDevice, {{"status", "unbound"}});
  }

  // Reads send_ anew on each call, so a test may replace it between two actions and the next one
  // uses the replacement. With validation false, the arm's services are those of a build without
  // local AI validation.
  Result<Json> act(const live::LiveAction& action, bool validation = true) {
    const context_arms::ContextArmServices arm = arms(validation);
    actions::LiveActionServices live_services{.arm = arm,
                                              .consent = consent_services(),
                                              .policy = live_policy_services(),
                                              .window_label = "main",
                                              .send = send_};
    return actions::run_live_action(live_services, reference_record(), action);
  }

  // Setup prepared, terminal selected, runtime started, live request
  // retained: its ticket.
  ReviewTicket reviewed() {
    auto prepared =
        local_ai_setup::run_local_ai_setup(arms(), reference_record(), attachment_, true);
    EXPECT_TRUE(prepared) << outcome(prepared);
    EXPECT_EQ(outcome(act(live::Select{attachment_})), R"(ok: {"state":"selected"})");
    EXPECT_EQ(
        outcome(act(live::Start{attachment_})),
        R"(ok: {"runtime_ready":true,"policy_state":"not_checked","request_authorized":false})");
    auto review = act(live::Review{attachment_});
    EXPECT_TRUE(review) << outcome(review);
    // The checks above do not end the function, as gtest's fatal assertions need a void one. This
    // return keeps the failed result from being read below and gives the caller an empty ticket.
    if (!review) return {};
    // The deadline test counts on this figure: it moves its clock 119 seconds on to leave one.
    EXPECT_EQ((*review)["lifetime_seconds"], 120);
    EXPECT_TRUE(review->contains("preview"));
    return ReviewTicket{(*review)["ticket"]["review_id"].get<std::string>(),
                        (*review)["ticket"]["generation"].get<std::uint64_t>()};
  }

  // The program's own send unless a test puts a double here. A double must be in place before the
  // act() that sends.
  actions::SendDiagnosis send_ = context_send_consent::send_context_diagnosis;
};

TEST_F(LiveLocalAi, ShippedBuildStopsStartAndReviewAfterAValidBinding) {
  // Selecting works in this build too. It has to succeed first, or the review below could be
  // refused for the missing selection instead of the missing validation.
  ASSERT_EQ(outcome(act(live::Select{attachment_}, false)), R"(ok: {"state":"selected"})");
  EXPECT_EQ(outcome(act(live::Start{attachment_}, false)),
            terminal_provider::kLocalAiValidationNotConfigured);
  EXPECT_EQ(outcome(act(live::Review{attachment_}, false)),
            terminal_provider::kLocalAiValidationNotConfigured);
  // The refusal comes before a runtime is created, not after one was started and stopped again.
  EXPECT_EQ(runtime_->created->load(), 0);
}

TEST_F(LiveLocalAi, SendAnswersOnceAndLeavesNoLiveRequest) {
  // What the double returns, the answer expected from the arm and the audit outcome left behind.
  // With this double a delivered diagnosis is audited as "cancelled", whereas the end-to-end test
  // of the real send finds "validated".
  struct Row {
    const char* name;
    Result<Json> sent;
    std::string answer;
    std::string audit;
  };
  Json delivered = Json::object();
  delivered["source_check_state"] = "authenticated_sources_rechecked";
  const Row rows[] = {
      {"a delivered diagnosis", delivered,
       R"(ok: {"source_check_state":"authenticated_sources_rechecked"})", "cancelled"},
      {"a failed send", fail("AI response cancelled. No diagnosis was accepted."),
       "AI response cancelled. No diagnosis was accepted.", "failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the records of the row before, so that audit_outcome() further down can only find
    // what this row wrote.
    std::filesystem::remove_all(data_.path() / "local-ai-audit");
    int sends = 0;
    // The double also checks what the arm hands to a send: the window, the attachment, the
    // runtime's owner and an abandon handle that is present and not yet triggered. It counts its
    // runs, so a repeated send shows up even if its answer looks right.
    send_ = [&](const context_send_consent::SendServices& sent_with,
                const context_send_consent::SendRequest& request) -> Result<Json> {
      ++sends;
      EXPECT_EQ(sent_with.window_label, "main");
      EXPECT_EQ(request.attachment_id, attachment_);
      EXPECT_TRUE(request.local_ai_owner);
      EXPECT_TRUE(request.abandon && !request.abandon->abandoned());
      return row.sent;
    };
    const ReviewTicket ticket = reviewed();
    EXPECT_EQ(outcome(act(live::Send{attachment_, ticket})), row.answer);
    EXPECT_EQ(audit_outcome(), row.audit);
    // The same ticket again. Either refusal will do, since both the runtime's owner and the live
    // request may be gone by now. The count of 1 below proves that the second attempt never got as
    // far as the send.
    const std::string second = outcome(act(live::Send{attachment_, ticket}));
    EXPECT_TRUE(second == "Original runtime owner unavailable." ||
                second == "Original live request unavailable.")
        << second;
    EXPECT_EQ(sends, 1);
    // Puts the slot back to rest for the next row, which selects and starts again. The answer to
    // Disable can come before the slot is idle, so that state is polled.
    EXPECT_EQ(outcome(act(live::Disable{})), R"(ok: {"state":"unavailable"})");
    EXPECT_TRUE(eventually(
        [&] { return !context_local_setup::local_ai_slot_active(*diagnosis().local_ai_slot); }));
  }
}

TEST_F(LiveLocalAi, SendStillRunningAtTheDeadlineIsAbandoned) {
  ::tessaline::test_support::ManualClock clock;
  // Replaced before reviewed(), so that the request is retained in this flight and its lifetime
  // runs on the manual clock.
  diagnosis().diagnosis_flight = std::make_shared<diagnosis_request::DiagnosisFlight>(clock);
  // Shared with the send and captured by value, because the send may still be running after the
  // arm has answered.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  send_ = [ended](const context_send_consent::SendServices&,
                  const context_send_consent::SendRequest& request) -> Result<Json> {
    // Runs on until the arm lets go of it.
    eventually([&] { return request.abandon->abandoned(); }, std::chrono::seconds(20));
    ended->store(true);
    // This sentence comes too late to be the answer: the caller is expected to get the lifetime
    // sentence instead.
    return fail("Local AI owner closed.");
  };
  const ReviewTicket ticket = reviewed();
  // 119 of the request's 120 seconds are gone before the send.
  clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(outcome(act(live::Send{attachment_, ticket})), actions::kLifetimeExceeded);
  EXPECT_EQ(audit_outcome(), "failed");
  // The arm answers without waiting for the send to finish, so its end is polled for.
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
  // Running out of time uses the request up as well: its ticket no longer finds a live request.
  EXPECT_EQ(outcome(act(live::Freshness{ticket})), "Original live request unavailable.");
}

TEST_F(LiveLocalAi, SelectionAndCancellationEdges) {
  // Well formed, but it names no retained request. Cancel still answers "cancelled" for it, while
  // Freshness further down refuses it.
  const ReviewTicket unknown{std::string(64, 'a'), 1};
  EXPECT_EQ(outcome(act(live::Disable{})), R"(ok: {"state":"unavailable"})");
  EXPECT_EQ(outcome(act(live::Cancel{unknown})), R"(ok: {"state":"cancelled"})");
  // The form of a ticket is checked even for a cancellation: generation 0 is refused, although an
  // unknown ticket of generation 1 was accepted just before.
  EXPECT_EQ(outcome(act(live::Cancel{ReviewTicket{std::string(64, 'a'), 0}})),
            "Local request ticket invalid.");
  // The next few steps pin the order from the wrong side: a review without a selection and then a
  // review without a started runtime each name the step that is missing.
  EXPECT_EQ(outcome(act(live::Review{attachment_})),
            "Select this terminal again before local analysis.");
  ASSERT_EQ(outcome(act(live::Select{attachment_})), R"(ok: {"state":"selected"})");
  EXPECT_EQ(outcome(act(live::Review{attachment_})), "Start the owned local AI runtime first.");
  ASSERT_TRUE(act(live::Start{attachment_}));
  // The counter is read through a temporary lock that ends with this statement, so the next action
  // can take the lock itself.
  const std::uint64_t generation =
      diagnosis().local_ai_slot->state.lock_through_poison()->selection_counter;
  // The same terminal again changes nothing: the runtime stays.
  EXPECT_EQ(outcome(act(live::Select{attachment_})), R"(ok: {"state":"selected"})");
  EXPECT_EQ(diagnosis().local_ai_slot->state.lock_through_poison()->selection_counter, generation);
  EXPECT_EQ(runtime_->stopped->load(), 0);
  EXPECT_EQ(outcome(act(live::Freshness{unknown})), "Original live request unavailable.");
  // Another view of the terminal is no running native shell of this one.
  EXPECT_NE(outcome(act(live::Select{"00000000-0000-4000-8000-000000000000"})).rfind("ok", 0), 0u);
  // The refused selection still ends the earlier one: the runtime, not stopped a moment ago, is
  // stopped exactly once. This happens in its own time, hence the polling.
  EXPECT_TRUE(eventually([&] { return runtime_->stopped->load() == 1; }));
}

// The requester is read twice, the binding's listing and then the identity
// the policy is synchronised for: an account that switches between the two
// reads is refused, not synchronised for another owner.
TEST_F(LiveLocalAi, TheRequesterMustStayTheAuthoritysAccountAcrossBothReads) {
  const context_live_policy::LivePolicyServices base = live_policy_services();
  const binding::DeviceIdentityLoader real = base.load_identity;
  // The number of the read at which the account changes: 0 for no change, 1 for the listing, 2 for
  // the identity used to synchronise.
  for (const int switched_at : {0, 1, 2}) {
    SCOPED_TRACE(switched_at);
    int calls = 0;
    // Same services as the fixture's except for the identity loader, which passes each call to the
    // real one and may change the owner in the result.
    const context_live_policy::LivePolicyServices switching{
        .host = base.host,
        .client = base.client,
        .owners = base.owners,
        .application_identifier = base.application_identifier,
        .load_identity = [&](desktop_api::DesktopApiClient& api, std::string_view application,
                             std::string_view origin, const policy::Scope& scope,
                             bool create) -> Result<terminal_identity::DeviceIdentity> {
          terminal_identity::DeviceIdentity identity =
              TRY(real(api, application, origin, scope, create));
          // Counted before comparing, so the first read is 1 and a switched_at of 0 never matches.
          // With 2, the first read keeps the real owner and the second returns "user-2".
          if (++calls == switched_at) identity.owner_id = "user-2";
          return identity;
        },
        .sync = base.sync};
    auto checked =
        context_live_policy::check_live_policy_requester(switching, reference_record(), authority_);
    // A switch at the first read ends the check there, so the second read is not made. In the
    // other two cases both reads take place.
    EXPECT_EQ(calls, switched_at == 1 ? 1 : 2);
    if (switched_at == 0) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else if (switched_at == 2) {
      // The sentence is fixed here because it shows that the second read was compared with the
      // authority's account, and that the check did not fail for some other reason.
      EXPECT_EQ(checked ? std::string("ok") : checked.error().message, "Policy account changed.");
    } else {
      // The listing no longer names the account: refused at the first read.
      EXPECT_FALSE(checked);
    }
  }
}

}  // namespace context_live_actions_test
}  // namespace
}  // namespace tessaline::terminal::testing
