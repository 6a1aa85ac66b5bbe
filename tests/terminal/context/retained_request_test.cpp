// The retained local request review on a recorded real shell: a saved
// context reviewed, its diagnosis request begun and the review retained by
// the owner, with the single flight, the owner's closing, the expiry
// thread on an injectable clock, and the review's build and verification.
#include "src/terminal/retained_request.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include "src/terminal/context/reopen.h"
#include "src/terminal/context_provider_consent.h"
#include "src/terminal/context_request_review.h"
#include "src/terminal_provider/consent.h"
#include "src/terminal_provider/request_review.h"
#include "src/terminal_provider/response_acceptance.h"
#include "tests/terminal/context/retained_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {

using context::ContextPreview;
using context::ContextRequest;
using context_request_ownership::LocalRequestOwner;
using context_request_ownership::ReviewTicket;

using LocalRequestOwnerTest = RetainedReviewTest;

// Follows one review from retention to cancellation, then a second one to the closing of the
// owner. The steps build on each other: each new retention needs the flight that the step before
// it gave back.
TEST_F(LocalRequestOwnerTest, RetainsOneReviewOfASavedVersionSixContext) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  ASSERT_EQ(context.schema_version, 6);
  auto answer = review_begin_retain(context);
  ASSERT_TRUE(answer) << message(answer);
  // The names are gathered in the order the object yields them, so a member that is added, dropped
  // or moved fails the comparison.
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"review", "ticket", "lifetime_seconds"}));
  EXPECT_EQ((*answer)["lifetime_seconds"], 120);
  // The ticket is rebuilt from the answer alone, as a client would have to do it. Review identity
  // and generation must both match for a later cancel.
  const ReviewTicket ticket{(*answer)["ticket"]["review_id"].get<std::string>(),
                            (*answer)["ticket"]["generation"].get<std::uint64_t>()};
  EXPECT_EQ(ticket.review_id, (*answer)["review"]["review_id"]);
  // The generation in the ticket is the one the flight currently counts, which ties the ticket to
  // this request and not only to the review's content.
  EXPECT_EQ(ticket.generation, flight_->diagnosis_generation.load());
  EXPECT_EQ((*answer)["review"]["schema_version"], 3);

  // The retained review holds the single flight.
  auto second = review_begin_retain(context);
  // The refusal comes from the flight and not from the occupied slot, which has another sentence
  // (see the end of this test). The failed attempt must leave the first review in place.
  EXPECT_EQ(message(second), "Another diagnosis request is still finishing.");
  EXPECT_FALSE(slot_empty());

  // The order of the rows matters. The matching ticket comes last because it empties the slot, and
  // the rows before it must find the review still retained. A ticket of 63 characters is an error,
  // while a well-formed one that names something else is a plain false.
  const struct {
    const char* name;
    ReviewTicket ticket;
    std::string expected;
  } cancels[] = {
      {"malformed",
       {ticket.review_id.substr(1), ticket.generation},
       "Local request ticket invalid."},
      {"another review", {std::string(64, 'a'), ticket.generation}, "false"},
      {"another generation", {ticket.review_id, ticket.generation + 1}, "false"},
      {"the retained one", ticket, "true"},
  };
  for (const auto& c : cancels) {
    auto cancelled =
        context_request_ownership::cancel_local_request_by_ticket(*owner_, caller(), c.ticket);
    // Folds the three outcomes into one text: true, false, or the sentence of the error.
    EXPECT_EQ(cancelled ? (*cancelled ? "true" : "false") : cancelled.error().message, c.expected)
        << c.name;
  }
  // Also covers the rows before the last: had one of them dropped the review, the matching ticket
  // would have found nothing to cancel.
  EXPECT_TRUE(slot_empty());

  // Dropping the retained request freed the flight; a new one is retained
  // until the owner is closed, after which retaining is refused.
  ASSERT_TRUE(review_begin_retain(context));
  context_request_ownership::close_local_request_owner(*owner_);
  EXPECT_TRUE(slot_empty());
  // A closed owner answers with the sentence of an occupied slot although its slot is empty, so
  // this sentence alone does not prove that a request is held.
  EXPECT_EQ(message(review_begin_retain(context)), "Another local request is retained.");
  // Beginning a request works again, so the refused retention just above did not keep the flight.
  auto again = begin(std::string(64, 'b'));
  EXPECT_TRUE(again) << message(again);
}

TEST_F(LocalRequestOwnerTest, ExpiryThreadDropsTheRequestAtItsDeadlineOrOnCancel) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  ASSERT_TRUE(review_begin_retain(context));
  // The lifetime is 120 seconds. At 119 a wake must leave the request alone, and one more second
  // reaches the deadline exactly, which already counts as expired.
  clock_.advance(std::chrono::seconds(119));
  context_request_ownership::wake_local_request_owner(owner_);
  EXPECT_FALSE(slot_empty());
  clock_.advance(std::chrono::seconds(1));
  context_request_ownership::wake_local_request_owner(owner_);
  // The drop happens on the expiry thread, so the test polls for it instead of looking once.
  EXPECT_TRUE(eventually([&] { return slot_empty(); }));

  // A cancelled diagnosis request is dropped when the owner next wakes.
  auto review = review_of(context);
  // Review, begin and retain are done one by one here, because the test needs the request's cancel
  // signal before the owner takes the request over.
  ASSERT_TRUE(review) << message(review);
  auto begun = begin(review->review_id);
  ASSERT_TRUE(begun) << message(begun);
  // Taken before the request is moved into the owner below, as it can't be reached through begun
  // afterwards.
  auto signal = begun->request->state->cancel;
  // Review, request and cancel guard are handed over together. The context is passed without a
  // move, since the test keeps it.
  ASSERT_TRUE(context_request_ownership::retain_local_request_review(
      owner_, context, std::move(*review), std::move(begun->request),
      std::move(begun->cancel_guard)));
  // The clock is not advanced after this retention, so the drop below comes from the cancellation
  // and not from the deadline.
  signal->cancel();
  context_request_ownership::wake_local_request_owner(owner_);
  EXPECT_TRUE(eventually([&] { return slot_empty(); }));
}

// A retention whose thread can't start must undo all it did: slot, started flag and flight.
// Otherwise the second attempt below could not succeed.
TEST_F(LocalRequestOwnerTest, AFailedThreadStartClearsAndTheNextRetentionTriesAgain) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  // Throws the kind of exception std::thread throws when the system has no thread to give, without
  // having to exhaust the system.
  owner_->start_expiry_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  // The exception does not leave the retention; it is turned into an ordinary error with this
  // sentence.
  EXPECT_EQ(message(review_begin_retain(context)), "Local request lifetime unavailable.");
  EXPECT_TRUE(slot_empty());
  // The flag must be false again, because it tells whether the thread runs and the next retention
  // has to start one.
  EXPECT_FALSE(owner_->expiry_started.load());
  owner_->start_expiry_thread = context_local_setup::start_detached_thread;
  // Besides the thread, this needs a free flight, so it also shows that the failed retention let
  // go of its request.
  auto answer = review_begin_retain(context);
  ASSERT_TRUE(answer) << message(answer);

  // An unreleased guard cancels the request it names; a released one not.
  const ReviewTicket ticket{(*answer)["ticket"]["review_id"].get<std::string>(),
                            (*answer)["ticket"]["generation"].get<std::uint64_t>()};
  {
    context_request_ownership::ContextRequestGuard guard(caller(), ticket, owner_);
    // After the release the guard's destructor does nothing, and the review outlives the block.
    guard.release();
  }
  EXPECT_FALSE(slot_empty());
  { context_request_ownership::ContextRequestGuard guard(caller(), ticket, owner_); }
  // The guard in the block above is destroyed at the closing brace, and its destructor cancels by
  // ticket. The slot is therefore empty at once, with no wake and no polling.
  EXPECT_TRUE(slot_empty());
}

TEST_F(LocalRequestOwnerTest, ADeletedRecordingStopsTheReview) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  // The context was saved while the recording existed. Building a review reads the sources again,
  // so a valid saved context is not enough once the file is gone.
  std::filesystem::remove(where_->file_of(kRecordingUuid));
  EXPECT_EQ(
      message(review_of(context)),
      "An exact context source is unavailable. Build a new preview before reviewing a request.");
}

using RequestReviewBuild = RetainedReviewTest;

// Builds a review twice, verifies it, and then checks that changes to single members are noticed,
// with and without a fresh review identity.
TEST_F(RequestReviewBuild, BuildsTheSameReviewAndVerifiesIt) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  auto review = review_of(context);
  ASSERT_TRUE(review) << message(review);
  auto again = review_of(context);
  ASSERT_TRUE(again);
  // Equal identities from two builds mean that nothing which varies from build to build, such as a
  // time or a random value, may enter the identity.
  EXPECT_EQ(review->review_id, again->review_id);
  EXPECT_EQ(review->source_map.size(), 1u);
  // Source names count from 1 and item indexes from 0, so source:1 belongs to item 0.
  EXPECT_EQ(review->source_map[0].source_id, "source:1");
  EXPECT_EQ(review->source_map[0].item_index, 0u);
  EXPECT_EQ(review->request_limit_bytes, 65'536u);
  // Verification works from the review and the context together and hands back the payload, so the
  // question is read from verified content.
  auto payload = terminal_provider::verify_diagnosis_request_review(caller(), context, *review);
  ASSERT_TRUE(payload) << message(payload);
  EXPECT_EQ(payload->question.view(), kQuestion);
  // The recorded credential never reaches the payload.
  EXPECT_EQ(review->payload.view().find("hunter2"), std::string_view::npos);

  using Mutation = std::function<void(terminal_provider::RequestReview&)>;
  // The last two rows recompute the review identity after the change. Without that they would stop
  // at the sentence of the first row and never reach the comparison with the context. The account
  // generation is changed without a new identity and is still reported as a change of scope, not
  // of identity.
  const struct {
    const char* name;
    Mutation mutate;
    std::string expected;
  } cases[] = {
      {"a member without a new identity", [](auto& r) { r.source_count = 2; },
       "Local request review changed. Review the request again."},
      {"another account generation", [](auto& r) { r.binding.account_generation += 1; },
       "Diagnosis request, scope or destination changed."},
      {"another source digest",
       [](auto& r) {
         // Replaces the digest first and the identity second, because the identity has to cover
         // the changed digest.
         r.source_content_digest = std::string(64, '0');
         r.review_id = *context_request_review::review_identity(r);
       },
       "Diagnosis request, scope or destination changed."},
      {"another source map digest",
       [](auto& r) {
         r.source_map[0].saved_projection_digest = std::string(64, '0');
         r.review_id = *context_request_review::review_identity(r);
       },
       "Diagnosis source projection changed."},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh copy, so one mutation can't show up in the next.
    auto changed = *review;
    c.mutate(changed);
    EXPECT_EQ(
        message(terminal_provider::verify_diagnosis_request_review(caller(), context, changed)),
        c.expected)
        << c.name;
  }
}

TEST_F(RequestReviewBuild, QuestionAndContextRules) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  const std::string choose = "Choose a saved context and a question of at most 8 KiB.";
  // 8 KiB is 8,192 bytes and still allowed; one byte more is refused. A question of blanks gets
  // the same sentence as one that is too long.
  EXPECT_EQ(message(review_of(context, std::string(8'192, 'q'))), "ok");
  EXPECT_EQ(message(review_of(context, std::string(8'193, 'q'))), choose);
  EXPECT_EQ(message(review_of(context, " \t\n")), choose);
  auto other = destination();
  // Provider and model stay as they are and only the registry generation is set anew. That is
  // enough to refuse the saved context, so a review is bound to one state of the registry.
  other.registry_generation = 8;
  EXPECT_EQ(message(terminal_provider::build_diagnosis_request_review(caller(), context, other,
                                                                      kQuestion)),
            "Saved destination changed. Prepare a new local review.");
}

using ConsentIntentReview = RetainedReviewTest;

TEST_F(ConsentIntentReview, TheRetainedProofMustBeTheConsentOfTheRequest) {
  ASSERT_TRUE(record_session());
  const auto original = original_of(saved_context());
  // The time is passed in, so the expiry can be foretold: 1,000 plus the lifetime of 120 seconds
  // gives 1,120.
  auto consent = context_provider_consent::review_provider_consent(original, 1'000);
  ASSERT_TRUE(consent) << message(consent);
  // Pins the number of members, so one added to the intent or dropped from it has to be changed
  // here too.
  EXPECT_EQ(consent->intent.size(), 19u);
  EXPECT_EQ(consent->intent["expires_at"], 1'120);
  // The same digest stands in two places of the intent, and the two must agree.
  EXPECT_EQ(consent->intent["operation"]["redacted_content_digest"],
            consent->intent["payload_digest"]);
  EXPECT_TRUE(consent->acknowledgement_text.view().starts_with(
      "Acknowledge this exact request?\n\nProvider: local\nModel: model-0\n"));
  EXPECT_NE(consent->acknowledgement_text.view().find(
                "\n\nRedacted question:\nWhy did the build fail?\n\n"),
            std::string_view::npos);
  const Json intent = consent->intent;
  // A fixed seed yields the same device key on each run, so signing is repeatable.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  // The consent is moved into the signing, so nothing may be read from it after this call.
  auto proof = terminal_provider::sign_consent_intent(
      std::move(*consent), *terminal_identity::DeviceKey::from_seed(seed));
  ASSERT_TRUE(proof);
  EXPECT_EQ(message(terminal_provider::verify_retained_consent(*proof, original)), "ok");

  using Mutation = std::function<void(context_consent::ConsentProof&)>;
  // The rows change a copy of the finished proof without signing again; the sentences come from
  // comparing its fields with the original request. The lifetime is expires_at minus issued_at and
  // must lie between 1 and 120: 1,001 gives 1 and passes, while 1,121 gives 121 and 1,000 gives 0,
  // and both fail. A wrong type or a missing time has its own sentence.
  const struct {
    const char* name;
    Mutation mutate;
    std::string expected;
  } cases[] = {
      {"upper-case consent id",
       [](auto& p) {
         // The digits of the consent identity may be in either case, so this row still expects ok.
         std::string id = p.intent["consent_id"];
         for (char& c : id) c = static_cast<char>(std::toupper(c));
         p.intent["consent_id"] = id;
       },
       "ok"},
      {"shorter lifetime", [](auto& p) { p.intent["expires_at"] = 1'001; }, "ok"},
      {"lifetime of 121", [](auto& p) { p.intent["expires_at"] = 1'121; },
       "Original consent invalid."},
      {"lifetime of 0", [](auto& p) { p.intent["expires_at"] = 1'000; },
       "Original consent invalid."},
      {"consent id not a UUID", [](auto& p) { p.intent["consent_id"] = "consent"; },
       "Original consent invalid."},
      {"issued_at a text", [](auto& p) { p.intent["issued_at"] = "1000"; },
       "Consent timestamp invalid."},
      {"expires_at missing", [](auto& p) { p.intent.erase("expires_at"); },
       "Consent expiry invalid."},
      {"another capability", [](auto& p) { p.intent["capability"] = "stream"; },
       "Consent differs from the retained original request."},
      {"padded signature", [](auto& p) { p.signature += "=="; },
       "Consent differs from the retained original request."},
  };
  for (const auto& c : cases) {
    auto changed = *proof;
    c.mutate(changed);
    EXPECT_EQ(message(terminal_provider::verify_retained_consent(changed, original)), c.expected)
        << c.name;
  }
  (void)intent;

  // The one original response attempt.
  const ReviewTicket ticket{original.review.review_id, original.diagnosis->generation};
  // The first call uses up the one attempt, which is remembered with the original request and not
  // with the ticket, so an equal ticket is refused afterwards.
  auto prepared = terminal_provider::prepare_original_response(original, caller(), ticket);
  ASSERT_TRUE(prepared) << message(prepared);
  EXPECT_FALSE(prepared->live);
  EXPECT_EQ(message(terminal_provider::prepare_original_response(original, caller(), ticket)),
            "This original response was already attempted.");
  // The attempt is already spent here, yet the sentence is about the generation. The generation is
  // therefore compared before the attempt.
  EXPECT_EQ(message(terminal_provider::prepare_original_response(
                original, caller(), {ticket.review_id, ticket.generation + 1})),
            "Original response generation changed.");
}

using ResponseAcceptanceFlow = RetainedReviewTest;

TEST_F(ResponseAcceptanceFlow, ModeAndRecordedResponseAreSingleUse) {
  ASSERT_TRUE(record_session());
  const auto original = original_of(saved_context("stream"));
  // A reference into the original review, which must outlive it. std::get throws if the review
  // holds another kind of wire request.
  const auto& wire = std::get<terminal_provider::PreparedWirePreview>(original.review.wire_request);
  ASSERT_TRUE(wire.stream);
  // The body is valid JSON, so the refusal below is about the mode: the reviewed request was to be
  // streamed.
  terminal_provider::ResponseSlot json_body =
      terminal_provider::JsonResponseBody{SecretString("{}")};
  EXPECT_EQ(
      message(terminal_provider::accept_diagnosis_response(
          caller(), original.context, original.review, original.diagnosis->generation, json_body)),
      "Diagnosis response mode differs from the reviewed request.");

  // Repeats the identities of the original request member by member, so the unchanged record
  // passes the comparison. Its result is a failure with a sentence of its own, which shows below
  // that the recorded result is passed on as it is.
  terminal_provider::RecordedResponse recorded{caller(),
                                               original.review.review_id,
                                               original.diagnosis->generation,
                                               wire.model_id,
                                               original.review.payload_digest,
                                               original.diagnosis,
                                               true,
                                               false,
                                               fail("No diagnosis was accepted.")};
  // Holds only the answer of the first call, since the second call answers the same in each row.
  const struct {
    const char* name;
    std::function<void(terminal_provider::RecordedResponse&)> mutate;
    std::string first;
  } cases[] = {
      {"as recorded", [](auto&) {}, "No diagnosis was accepted."},
      {"another model", [](auto& r) { r.model_id = "model-1"; },
       "Network response differs from the original reviewed request."},
      {"another account generation", [](auto& r) { r.binding.account_generation += 1; },
       "Network response differs from the original reviewed request."},
  };
  for (const auto& c : cases) {
    auto copy = recorded;
    c.mutate(copy);
    // One slot serves both calls of a row, because the slot is what remembers that the response
    // was taken.
    terminal_provider::ResponseSlot slot = std::move(copy);
    EXPECT_EQ(
        message(terminal_provider::accept_diagnosis_response(
            caller(), original.context, original.review, original.diagnosis->generation, slot)),
        c.first)
        << c.name;
    // This holds for the refused rows as well: a response that does not match is used up by the
    // attempt and can't be offered again.
    EXPECT_EQ(
        message(terminal_provider::accept_diagnosis_response(
            caller(), original.context, original.review, original.diagnosis->generation, slot)),
        "Original network response was already consumed.")
        << c.name;
  }
  // The used-up slots leave the review itself untouched, so its question can still be verified and
  // read.
  auto question =
      terminal_provider::reverified_review_question(caller(), original.context, original.review);
  ASSERT_TRUE(question) << message(question);
  EXPECT_EQ(question->view(), kQuestion);
}

}  // namespace
}  // namespace tessaline::terminal::testing
