// The signed command review request of a completed diagnosis: a fresh
// request and signature each time while the diagnosis stays current, the
// review kept on the refusals before the currency check and ended on
// every later one.
#include "src/terminal/diagnosis/completed_delivery.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "tests/terminal/diagnosis/completed_diagnosis_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace completed_delivery_test {

namespace ownership = context_request_ownership;

using CompletedDelivery = CompletedDiagnosisTest;

// Delivers a retained completed diagnosis and checks both the signed answer and whether the review
// survives. The tests record a session, save or compile a context, retain a completed diagnosis
// for it and call deliver with the ticket they get back. The fixture's slot holds the review, and
// slot_empty() shows whether it has ended. A success leaves the slot filled, so the same ticket
// can be delivered again; a refusal from the currency check onwards empties it.
TEST_F(CompletedDelivery, SignsAFreshRequestEachTimeAndKeepsTheReview) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  const auto ticket = retain_completed(context);
  ASSERT_TRUE(ticket) << message(ticket);

  const auto first = deliver(*ticket);
  ASSERT_TRUE(first) << message(first);
  std::vector<std::string> names;
  for (const auto& [name, value] : first->items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"request", "signature"}));
  const std::string signature = (*first)["signature"].get<std::string>();
  // A signature of 64 bytes is 512 bits, which at six bits a character takes 86 characters without
  // padding. The next check rules out the plus, slash and equals signs of standard base64, leaving
  // the URL form.
  EXPECT_EQ(signature.size(), 86u);
  EXPECT_EQ(signature.find_first_of("+/="), std::string::npos);
  EXPECT_TRUE(verifies(*first));
  EXPECT_EQ((*first)["request"]["diagnosis"]["review_id"], ticket->review_id);
  EXPECT_EQ((*first)["request"]["issued_at"], kNow);

  // The review stays; a second delivery is signed anew at its own time.
  const WallClock later(static_cast<std::int64_t>(kNow + 5));
  const auto second = deliver(*ticket, later);
  ASSERT_TRUE(second) << message(second);
  EXPECT_TRUE(verifies(*second));
  EXPECT_EQ((*second)["request"]["issued_at"], kNow + 5);
  // A new request id shows that the second answer was built anew and is not the first one with
  // another time.
  EXPECT_NE((*second)["request"]["request_id"], (*first)["request"]["request_id"]);
  // The owner is asked directly whether the ticket still holds after two deliveries.
  EXPECT_EQ(message(ownership::check_completed_diagnosis_ticket(*owner_, caller(), *ticket)), "ok");
}

TEST_F(CompletedDelivery, RefusalsBeforeTheCurrencyCheckKeepTheReviewLaterOnesEndIt) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  const WallClock before_epoch(-5);
  // change edits the candidate or the acknowledgement before the diagnosis is retained, while
  // ticket edits only the copy handed to deliver. kept states whether the slot must still be
  // filled after the refusal.
  struct Case {
    const char* name;
    Change change;
    bool with_acknowledgement;
    std::function<ReviewTicket(ReviewTicket)> ticket;
    const Clock* clock;
    std::string_view sentence;
    bool kept;
  };
  const auto same = [](ReviewTicket t) { return t; };
  // The first three rows are refused early and keep the review; the last four end it. The
  // copy-only row sets an empty list, so the list's presence is enough to refuse. In the size row
  // the digest text alone has 70,000 characters, already over 65,536 before the rest of the
  // request is counted.
  const std::vector<Case> cases = {
      {"another generation",
       {},
       true,
       [](ReviewTicket t) {
         // The retained review keeps its own generation, so a ticket that is one ahead matches
         // nothing.
         ++t.generation;
         return t;
       },
       &wall_,
       "No completed diagnosis is retained.",
       true},
      {"upper-case review id",
       {},
       true,
       [](ReviewTicket t) {
         // The altered id breaks the ticket's form, so the answer speaks of an invalid ticket and
         // not of a missing review.
         t.review_id[0] = 'A';
         return t;
       },
       &wall_,
       "Local request ticket invalid.",
       true},
      {"no acknowledgement",
       {},
       false,
       same,
       &wall_,
       "Original acknowledgement unavailable.",
       true},
      {"not rechecked",
       [](BoundDiagnosisCandidate& c, Json&) { c.source_check_state = "not_rechecked"; }, true,
       same, &wall_, "Completed diagnosis is no longer current.", false},
      {"copy-only", [](BoundDiagnosisCandidate& c, Json&) { c.copy_only_suggestions.emplace(); },
       true, same, &wall_, "Copy-only live diagnosis cannot be staged.", false},
      {"request over 65,536 bytes",
       [](BoundDiagnosisCandidate&, Json& ack) { ack["wire_digest"] = std::string(70'000, 'f'); },
       true, same, &wall_, "Canonical value exceeds limit.", false},
      {"clock before the epoch", {}, true, same, &before_epoch, "Invalid clock.", false},
  };
  for (const Case& c : cases) {
    // Rows that keep the review leave it in the slot, so it is cleared here to let each row start
    // empty.
    ownership::clear_retained_request(*owner_);
    const auto ticket = retain_completed(context, c.change, c.with_acknowledgement);
    ASSERT_TRUE(ticket) << c.name << ": " << message(ticket);
    EXPECT_EQ(message(deliver(c.ticket(*ticket), *c.clock)), c.sentence) << c.name;
    EXPECT_EQ(slot_empty(), !c.kept) << c.name;
  }
}

// The request is signed at the clock's time; an account that moves while it
// is signed makes the signed request no longer the current diagnosis's, so
// it is not answered and the review ends.
TEST_F(CompletedDelivery, AnAccountThatMovesWhileTheRequestIsSignedEndsTheReview) {
  ASSERT_TRUE(record_session());
  const auto ticket = retain_completed(saved_context());
  ASSERT_TRUE(ticket) << message(ticket);
  // Reading the wall time raises the account counter as a side effect. Delivery reads the clock
  // while it builds the request, so the account moves after the diagnosis was found current and
  // before the answer is given.
  class MovingClock : public Clock {
   public:
    explicit MovingClock(std::shared_ptr<std::atomic<std::uint64_t>> account)
        : account_(std::move(account)) {}
    std::chrono::system_clock::time_point wall_now() const override {
      account_->fetch_add(1);
      // The time itself is the ordinary kNow, so the moved account is the only reason for the
      // refusal.
      return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
    }
    std::chrono::steady_clock::time_point steady_now() const override {
      return std::chrono::steady_clock::now();
    }

   private:
    // The counter is shared with the fixture; a copy of its number would leave the account seen by
    // delivery unchanged.
    std::shared_ptr<std::atomic<std::uint64_t>> account_;
  };
  const MovingClock moving(account_);
  EXPECT_EQ(message(deliver(*ticket, moving)), "Completed diagnosis changed during delivery.");
  EXPECT_TRUE(slot_empty());
}

TEST_F(CompletedDelivery, ADeletedPinnedDocumentEndsTheReview) {
  ASSERT_TRUE(record_session());
  const std::string document = pin_document(document_file("first line\nsecond line\n"));
  ASSERT_FALSE(document.empty());
  // The context joins recorded output with the pinned document, so one of its two sources remains
  // after the deletion below. Losing the other is enough to end the review.
  auto compiled = context::compile_context(
      stores(), caller(), master_key(),
      ContextRequest{{output_range(), context::DocumentSelection{document, 1, 2}}, 65'536, 65'536},
      {});
  ASSERT_TRUE(compiled) << message(compiled);
  auto attached = context::attach_destination_review(caller(), *compiled, destination());
  ASSERT_TRUE(attached) << message(attached);
  const auto ticket = retain_completed(*attached);
  ASSERT_TRUE(ticket) << message(ticket);
  // This first delivery proves that both sources could be read, which leaves the deletion as the
  // cause of the later refusal.
  ASSERT_EQ(message(deliver(*ticket)), "ok");

  for (const auto& name : files_in(stores().documents_dir)) {
    // Only the stored copies are removed, chosen by their ending; the ticket and the retained
    // review are left as they were, so delivery has to notice the loss itself.
    if (name.ends_with(".vdoc")) std::filesystem::remove(stores().documents_dir / name);
  }
  EXPECT_EQ(message(deliver(*ticket)),
            "An original diagnosis source is unavailable. Review a new context.");
  EXPECT_TRUE(slot_empty());
}

}  // namespace completed_delivery_test
}  // namespace
}  // namespace tessaline::terminal::testing
