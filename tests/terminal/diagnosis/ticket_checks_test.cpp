// The acknowledged-ticket checks over one retained, consented live request
// on a real shell: the common check's refusals in their order, for every
// form, and the finishing steps of the policy and live forms.
#include "src/terminal/diagnosis/ticket_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/records/canonical_bytes.h"
#include "tests/support/recording_fixture.h"
#include "tests/terminal/diagnosis/live_original_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace ticket_checks_test {

using context_request_ownership::LocalRequestOwner;
using context_request_ownership::ReviewTicket;
using ::tessaline::test_support::message;
namespace checks = ticket_checks;

constexpr std::string_view kUnverified = "Current original request policy could not be verified.";

// Puts the live fixture's request into an owner's slot as already acknowledged, the state in which
// the checks pass. Tests then disturb one part of the slot, ticket, account or shell at a time.
class TicketChecks : public LiveOriginalTest {
 protected:
  void SetUp() override {
    LiveOriginalTest::SetUp();
    // A fatal assertion in the base only leaves the base's own SetUp, so without this line the
    // code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    auto guard = owner_->state.lock();
    ASSERT_TRUE(guard);
    (*guard)->slot.emplace(requester_, ticket_, original_, original_->diagnosis,
                           std::move(cancel_guards_.back()));
    // The last guard has been moved into the slot, which now owns it. Its emptied entry is removed
    // so that the fixture does not keep a hollow guard in its list.
    cancel_guards_.pop_back();
    (*guard)->slot->acknowledgement = consent_;
  }
  void TearDown() override {
    // The owner is closed first, while the session and other fixture parts its request was made
    // from still exist.
    context_request_ownership::close_local_request_owner(*owner_);
    LiveOriginalTest::TearDown();
  }

  // Every form, each answering "ok" or its sentence. The policy forms get
  // the service's allowing preflight.
  std::vector<std::pair<std::string, std::function<std::string(const ReviewTicket&)>>> forms() {
    // The forms return different result types, so a generic lambda reduces each to text. The
    // functions below copy it, because they are called after forms() has returned; the fixture's
    // members are reached through `this` and read at the time of the call.
    const auto text = [](const auto& result) { return message(result); };
    return {
        {"policy preflight",
         [=, this](const ReviewTicket& t) {
           return text(checks::check_ticket_for_policy_preflight(*owner_, requester_, t,
                                                                 inputs(allowing_)));
         }},
        {"diagnosis request",
         [=, this](const ReviewTicket& t) {
           return text(checks::check_ticket_for_diagnosis_request(*owner_, requester_, t));
         }},
        {"destination",
         [=, this](const ReviewTicket& t) {
           return text(checks::check_ticket_for_destination(*owner_, requester_, t));
         }},
        {"live destination",
         [=, this](const ReviewTicket& t) {
           return text(checks::check_ticket_for_live_destination(*owner_, host_, requester_, t));
         }},
        {"original snapshot",
         [=, this](const ReviewTicket& t) {
           return text(checks::check_ticket_for_original_snapshot(*owner_, requester_, t));
         }},
        {"acknowledged",
         [=, this](const ReviewTicket& t) {
           return text(checks::check_ticket_acknowledged(*owner_, requester_, t));
         }},
        {"with policy preflight",
         [=, this](const ReviewTicket& t) {
           return text(checks::check_ticket_with_policy_preflight(*owner_, host_, requester_, t,
                                                                  inputs(allowing_)));
         }},
        {"with session host",
         [=, this](const ReviewTicket& t) {
           return text(checks::check_ticket_with_session_host(*owner_, host_, requester_, t));
         }},
    };
  }
  checks::PolicyInputs inputs(const Json& preflight) {
    // Kept in a member, so the policy outlives the returned inputs. Each call writes it anew.
    policy_ = workspace_policy();
    return checks::PolicyInputs{policy_, target_, preflight};
  }
  // Runs the edit with the owner's lock held and lets go on return, so the forms that follow can
  // take the lock themselves. If the lock is refused, the edit does not run. The slot must be
  // filled.
  void edit_slot(const std::function<void(context_request_ownership::RetainedRequest&)>& edit) {
    auto guard = owner_->state.lock();
    ASSERT_TRUE(guard);
    edit(*(*guard)->slot);
  }

  std::shared_ptr<LocalRequestOwner> owner_ = std::make_shared<LocalRequestOwner>();
  context_provider_policy::WorkspacePolicy policy_;
  Json allowing_;  // set by each test, once the fixture's request exists
};

TEST_F(TicketChecks, EveryFormPassesForTheRetainedAcknowledgedRequest) {
  allowing_ = service_.provider_preflight(terms(now_, now_ + 30));
  for (const auto& [name, form] : forms()) EXPECT_EQ(form(ticket_), "ok") << name;
  // A live request's sources are never reopened from the stores.
  tessaline::test_support::TempDir data;
  // The only check expected to refuse here. The ticket and slot are the ones that just passed, so
  // the refusal comes from the request being live and not from anything looked up in the
  // directory.
  EXPECT_EQ(message(checks::check_ticket_with_source_recheck(
                *owner_, requester_, ticket_, data.path(), std::string(64, 'e'), {}, {})),
            "Live sources require a fresh native terminal reread.");
}

TEST_F(TicketChecks, TheResultStageHoldsTheDeliveryToTheConsumedRecord) {
  // The digest in the delivery is taken over this same consent, and that consent is also handed to
  // the check, so record and delivery agree until one is altered.
  const auto t = terms(now_, now_ + 30, "consumed");
  Json delivery = {{"kind", "local_result_delivery"},
                   {"preflight", service_.provider_preflight(t)},
                   {"consumed_digest", *records::canonical_digest_value(t.consent)}};
  const auto check = [&](const Json& record) {
    return message(checks::check_ticket_with_live_result_policy(
        *owner_, host_, requester_, ticket_, workspace_policy(), target_, record, t.consent));
  };
  EXPECT_EQ(check(delivery), "ok");
  // Preflight and digest stay as accepted; the kind alone is enough to refuse.
  delivery["kind"] = "local_result";
  EXPECT_EQ(check(delivery), kUnverified);
}

TEST_F(TicketChecks, EveryFormRefusesInTheCommonOrder) {
  allowing_ = service_.provider_preflight(terms(now_, now_ + 30));
  // 9007199254740991 is still a well-formed generation, so that ticket gets past the form check
  // and is refused as no match. One more, 2^53, is refused as an invalid ticket, as is 0.
  const std::uint64_t largest = (std::uint64_t{1} << 53) - 1;
  const struct {
    std::string name;
    ReviewTicket ticket;
    std::function<void(context_request_ownership::RetainedRequest&)> edit;
    std::string expected;
  } rows[] = {
      {"generation 0", {ticket_.review_id, 0}, {}, "Local request ticket invalid."},
      {"generation 2^53", {ticket_.review_id, largest + 1}, {}, "Local request ticket invalid."},
      {"generation 2^53-1",
       {ticket_.review_id, largest},
       {},
       "Original acknowledged request no longer matches."},
      {"upper-case review id",
       {std::string(1, 'A') + ticket_.review_id.substr(1), ticket_.generation},
       {},
       "Local request ticket invalid."},
      {"stale generation",
       {ticket_.review_id, ticket_.generation + 1},
       {},
       "Original acknowledged request no longer matches."},
      {"another account's head", ticket_, [](auto& slot) { slot.binding.account_generation += 1; },
       "Original acknowledged request no longer matches."},
      {"dialog still open", ticket_, [](auto& slot) { slot.acknowledgement_pending = true; },
       "Original acknowledgement is still pending."},
      {"original out", ticket_, [](auto& slot) { slot.original.reset(); },
       "Original request is unavailable."},
      {"no acknowledgement", ticket_, [](auto& slot) { slot.acknowledgement.reset(); },
       "Original acknowledgement is unavailable."},
      {"consent of another expiry", ticket_,
       [](auto& slot) { slot.acknowledgement->intent["expires_at"] = 1; },
       "Original consent invalid."},
  };
  for (const auto& row : rows) {
    // Saved before the edit, since some rows reset these members. The shared pointer also keeps
    // the original request alive while the slot has let go of it.
    std::shared_ptr<context_request_ownership::OriginalRequest> kept;
    std::optional<context_consent::ConsentProof> kept_consent;
    edit_slot([&](auto& slot) {
      kept = slot.original;
      kept_consent = slot.acknowledgement;
    });
    // Rows about the ticket alone have no edit, and calling an empty std::function would throw.
    if (row.edit) edit_slot(row.edit);
    for (const auto& [name, form] : forms()) {
      EXPECT_EQ(form(row.ticket), row.expected) << row.name << ", " << name;
    }
    // Puts back the four members that the rows touch. A new row that edits another member has to
    // restore it here too, or the rows after it start from a damaged slot.
    edit_slot([&](auto& slot) {
      slot.original = kept;
      slot.acknowledgement = kept_consent;
      slot.acknowledgement_pending = false;
      slot.binding = requester_;
    });
  }
}

TEST_F(TicketChecks, APoisonedOwnerAndAnEndedRequestRefuseEveryForm) {
  allowing_ = service_.provider_preflight(terms(now_, now_ + 30));
  // The slot is left untouched: the change of account alone ends the request for the forms.
  change_account();
  for (const auto& [name, form] : forms()) {
    EXPECT_EQ(form(ticket_), "Diagnosis request cancelled, expired or account changed.") << name;
  }
  {
    // The block releases the lock before the forms run. The request is still ended at this point,
    // yet the answer changes to the owner's sentence, so the state of the lock is judged before
    // that of the request.
    auto guard = owner_->state.lock();
    ASSERT_TRUE(guard);
    guard->poison();
  }
  for (const auto& [name, form] : forms()) {
    EXPECT_EQ(form(ticket_), "Local request owner unavailable.") << name;
  }
}

TEST_F(TicketChecks, ADenialIsShownButNeverAuthorizesTheSend) {
  const Json denial = ::tessaline::test_support::PolicyService::denial_preflight();
  const auto shown =
      checks::check_ticket_for_policy_preflight(*owner_, requester_, ticket_, inputs(denial));
  ASSERT_TRUE(shown) << message(shown);
  EXPECT_EQ(shown->state, "deny");
  // A denial has no expiry, so a caller must test for one before using it.
  EXPECT_FALSE(shown->expires_at);
  // The same denial that could be shown above is refused here.
  EXPECT_EQ(message(checks::check_ticket_with_policy_preflight(*owner_, host_, requester_, ticket_,
                                                               inputs(denial))),
            kUnverified);
}

TEST_F(TicketChecks, TheLiveFormsFollowTheShellsOutput) {
  // Sends the text as raw bytes to the shell, as a writer's keystrokes; the newline in the text is
  // what makes the shell run the line.
  const auto type = [this](std::string_view text) {
    return session::write_session_input(
        *session_, attachment_,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  // New output leaves the reviewed lines exact.
  ASSERT_TRUE(type("echo four\n"));
  ASSERT_TRUE(view_.wait_for_output("four\r\n"));
  EXPECT_EQ(message(checks::check_ticket_with_session_host(*owner_, host_, requester_, ticket_)),
            "ok");
  // Output that scrolls them out of the ring does not.
  ASSERT_TRUE(
      type("i=0; while [ $i -lt 250 ]; do echo line-$i; i=$((i+1)); done; echo done-$((1+1))\n"));
  // The terminal echoes the typed command, which contains "done-$((1+1))". Waiting for "done-2"
  // therefore matches only once the shell has worked out the sum, after all 250 lines, line-0 to
  // line-249, were printed.
  ASSERT_TRUE(view_.wait_for_output("done-2\r\n"));
  EXPECT_EQ(message(checks::check_ticket_with_session_host(*owner_, host_, requester_, ticket_)),
            "Exact live output was evicted. Capture a new preview.");
  // This form takes no session host, so the lost output does not affect it and the same ticket
  // still passes.
  EXPECT_EQ(message(checks::check_ticket_acknowledged(*owner_, requester_, ticket_)), "ok");
}

}  // namespace ticket_checks_test
}  // namespace
}  // namespace tessaline::terminal::testing
