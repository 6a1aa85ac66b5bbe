// The retained local request review on a recorded real shell: a saved
// context reviewed, its diagnosis request begun and the review retained by
// the owner, with the single flight, the owner's closing, the expiry
// thread on an injectable clock, and the review's build and verification.
#include "src/terminal/diagnosis/retained_request.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include "common/crypto.h"
#include "src/terminal/context/reopen.h"
#include "src/terminal/diagnosis/consent.h"
#include "src/terminal/diagnosis/context_provider_consent.h"
#include "src/terminal/diagnosis/context_request_review.h"
#include "src/terminal/diagnosis/request_review.h"
#include "src/terminal/diagnosis/response_acceptance.h"
#include "tests/terminal/diagnosis/retained_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace retained_request_test {

using context::ContextPreview;
using context::ContextRequest;
using context_request_ownership::LocalRequestOwner;
using context_request_ownership::ReviewTicket;

using LocalRequestOwnerTest = RetainedReviewTest;

// One slot is followed through its whole life: filled, refused to a second request, emptied by its
// own ticket, filled again and finally closed. The steps depend on each other, so their order
// matters.
TEST_F(LocalRequestOwnerTest, RetainsOneReviewOfASavedVersionSixContext) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  ASSERT_EQ(context.schema_version, 6);
  auto answer = review_begin_retain(context);
  ASSERT_TRUE(answer) << message(answer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer->items()) keys.push_back(key);
  // Comparing vectors pins the order of the members as well as their names; the order is not
  // alphabetical, so a JSON type that sorts its keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"review", "ticket", "lifetime_seconds"}));
  EXPECT_EQ((*answer)["lifetime_seconds"], 120);
  // The ticket is rebuilt from the JSON answer as a client would do it, so the cancels below also
  // prove that the answer carries enough to name the request.
  const ReviewTicket ticket{(*answer)["ticket"]["review_id"].get<std::string>(),
                            (*answer)["ticket"]["generation"].get<std::uint64_t>()};
  EXPECT_EQ(ticket.review_id, (*answer)["review"]["review_id"]);
  // The generation in the ticket is the flight's current one, which lets a ticket from an earlier
  // request be told apart even when the review id is the same.
  EXPECT_EQ(ticket.generation, flight_->diagnosis_generation.load());
  EXPECT_EQ((*answer)["review"]["schema_version"], 3);

  // The retained review holds the single flight.
  auto second = review_begin_retain(context);
  EXPECT_EQ(message(second), "Another diagnosis request is still finishing.");
  // The refused second request must leave the first in place; a refusal that also cleared the slot
  // would make the cancel rows below meaningless.
  EXPECT_FALSE(slot_empty());

  // The rows run against one retained request, so the matching ticket has to come last. A ticket
  // one character short is an error, while a well-formed ticket for another review or generation
  // is a successful call that answers false and drops nothing.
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
    // This folds the three outcomes into one string: an error gives its message, and a success
    // gives "true" or "false" for whether a request was cancelled.
    EXPECT_EQ(cancelled ? (*cancelled ? "true" : "false") : cancelled.error().message, c.expected)
        << c.name;
  }
  EXPECT_TRUE(slot_empty());

  // Dropping the retained request freed the flight; a new one is retained
  // until the owner is closed, after which retaining is refused.
  ASSERT_TRUE(review_begin_retain(context));
  // Closing does two things, checked separately: it drops the request held now, and it refuses
  // later ones, with the same sentence as an occupied slot although the slot is empty.
  context_request_ownership::close_local_request_owner(*owner_);
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(message(review_begin_retain(context)), "Another local request is retained.");
  // A plain begin still succeeds after the refused retention, which shows that the refusal gave
  // the single flight back. A flight left held would block this begin.
  auto again = begin(std::string(64, 'b'));
  EXPECT_TRUE(again) << message(again);
}

TEST_F(LocalRequestOwnerTest, ExpiryThreadDropsTheRequestAtItsDeadlineOrOnCancel) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  ASSERT_TRUE(review_begin_retain(context));
  // The lifetime is 120 seconds on the test clock, so 119 keeps the request and one more second
  // reaches the deadline exactly. Expiry therefore counts at the deadline itself and not first
  // after it.
  clock_.advance(std::chrono::seconds(119));
  // The test waits until the thread has looked at the new time; without that, a filled slot could
  // just mean that the thread had not run yet.
  wake_and_wait_for_the_expiry_thread();
  EXPECT_FALSE(slot_empty());
  clock_.advance(std::chrono::seconds(1));
  context_request_ownership::wake_local_request_owner(owner_);
  // The wake returns without waiting for the drop, which happens on the expiry thread, so the slot
  // is polled.
  EXPECT_TRUE(eventually([&] { return slot_empty(); }));

  // A cancelled diagnosis request is dropped when the owner next wakes.
  auto review = review_of(context);
  ASSERT_TRUE(review) << message(review);
  auto begun = begin(review->review_id);
  ASSERT_TRUE(begun) << message(begun);
  // The signal is taken before begun->request is moved into the owner, because begun no longer
  // leads to the request after that. This is why the steps are written out here and not left to
  // review_begin_retain.
  auto signal = begun->request->state->cancel;
  ASSERT_TRUE(context_request_ownership::retain_local_request_review(
      owner_, context, std::move(*review), std::move(begun->request),
      std::move(begun->cancel_guard)));
  // The clock stands still from here on, so the drop can come from the cancel alone and not from
  // the deadline.
  signal->cancel();
  context_request_ownership::wake_local_request_owner(owner_);
  EXPECT_TRUE(eventually([&] { return slot_empty(); }));
}

TEST_F(LocalRequestOwnerTest, AFailedThreadStartClearsAndTheNextRetentionTriesAgain) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  // The replacement throws what std::thread throws when the system cannot start another thread.
  // The error must turn into a message and not escape from the retention.
  owner_->start_expiry_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_EQ(message(review_begin_retain(context)), "Local request lifetime unavailable.");
  EXPECT_TRUE(slot_empty());
  // The started flag has to fall back to false. Left at true, the next retention would take the
  // thread for running and its request would have nothing to expire it.
  EXPECT_FALSE(owner_->expiry_started.load());
  // With the real starter back in place, the same owner retains again; the failure is not
  // permanent and the failed attempt did not keep the flight.
  owner_->start_expiry_thread = context_local_setup::start_detached_thread;
  auto answer = review_begin_retain(context);
  ASSERT_TRUE(answer) << message(answer);

  // An unreleased guard cancels the request it names; a released one not.
  const ReviewTicket ticket{(*answer)["ticket"]["review_id"].get<std::string>(),
                            (*answer)["ticket"]["generation"].get<std::uint64_t>()};
  {
    // The two guards name the same ticket and differ in release() alone. The released one comes
    // first, since the other empties the slot when its scope ends.
    context_request_ownership::ContextRequestGuard guard(caller(), ticket, owner_);
    guard.release();
  }
  EXPECT_FALSE(slot_empty());
  { context_request_ownership::ContextRequestGuard guard(caller(), ticket, owner_); }
  EXPECT_TRUE(slot_empty());
}

TEST_F(LocalRequestOwnerTest, ADeletedRecordingStopsTheReview) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  // The file goes after the context was saved, so the preview itself is complete. The review fails
  // because it goes back to the recording and does not rely on the saved text.
  std::filesystem::remove(where_->file_of(kRecordingUuid));
  EXPECT_EQ(
      message(review_of(context)),
      "An exact context source is unavailable. Build a new preview before reviewing a request.");
}

using RequestReviewBuild = RetainedReviewTest;

// The context's content and manifest digests taken again after a test
// changed it, so that only the rules after the saved context's own checks
// can refuse it.
void reseal(ContextPreview& context) {
  // The content comes first, since its size and digest are part of what the manifest encodes. A
  // failed ASSERT in this helper returns from the helper alone, and the calling test runs on.
  const auto content = context::encode_context_items(context.items);
  ASSERT_TRUE(content) << message(content);
  context.content_bytes = content->size();
  // The upper estimate counts one token for each byte, so it equals the content size.
  context.token_upper_estimate = content->size();
  context.content_digest = crypto::sha256_hex(content->view());
  // The id is the digest of the manifest encoded with an empty id. Encoding with the old id still
  // in place would give a digest that does not match.
  context.context_id.clear();
  const auto manifest = context::encode_saved_context(context);
  ASSERT_TRUE(manifest) << message(manifest);
  context.context_id = crypto::sha256_hex(manifest->view());
}

// The live context with its one item's text replaced by `bytes` bytes of
// plain output.
void set_live_text(ContextPreview& context, std::size_t bytes) {
  // This needs a context with at least one item, and that item must already carry its redaction
  // record; neither is checked here.
  context::ContextItem& item = context.items.front();
  item.text = SecretString(std::string(bytes, 'x'));
  // A run of 'x' holds nothing to mask or strip, so both counts must be zero to describe the new
  // text truthfully.
  item.redaction->masked_spans = 0;
  item.redaction->removed_control_characters = 0;
  // The projection digest must follow the text, or the item would be refused as invalid evidence
  // before its size is looked at. Resealing comes last because it digests the finished item.
  item.redaction->projection_digest = crypto::sha256_hex(item.text.view());
  reseal(context);
}

TEST_F(RequestReviewBuild, BuildsTheSameReviewAndVerifiesIt) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  auto review = review_of(context);
  ASSERT_TRUE(review) << message(review);
  auto again = review_of(context);
  ASSERT_TRUE(again);
  // Two builds from the same context give the same id, so nothing that varies from run to run,
  // such as a time or a random value, may enter it.
  EXPECT_EQ(review->review_id, again->review_id);
  EXPECT_EQ(review->source_map.size(), 1u);
  EXPECT_EQ(review->source_map[0].source_id, "source:1");
  EXPECT_EQ(review->source_map[0].item_index, 0u);
  // 65'536 bytes are 64 KiB, the limit for the whole request and not for the question, which has
  // its own limit of 8 KiB.
  EXPECT_EQ(review->request_limit_bytes, 65'536u);
  auto payload = terminal_provider::verify_diagnosis_request_review(caller(), context, *review);
  ASSERT_TRUE(payload) << message(payload);
  EXPECT_EQ(payload->question.view(), kQuestion);
  // The recorded credential never reaches the payload.
  EXPECT_EQ(review->payload.view().find("hunter2"), std::string_view::npos);

  using Mutation = std::function<void(terminal_provider::RequestReview&)>;
  // A row that recomputes review_id is consistent again on the outside and so gets past the
  // identity check to the rule it is about. The first row leaves the old id and stops at the
  // identity check; the account row changes the binding alone and is still reported as a changed
  // scope.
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
         r.source_content_digest = std::string(64, '0');
         // The identity is recomputed after the change. Otherwise this row would end with the
         // sentence of the first one and say nothing about the source digest.
         r.review_id = *context_request_review::review_identity(r);
       },
       "Diagnosis request, scope or destination changed."},
      {"another source map digest",
       [](auto& r) {
         r.source_map[0].saved_projection_digest = std::string(64, '0');
         r.review_id = *context_request_review::review_identity(r);
       },
       "Diagnosis source projection changed."},
      // Consistent in every digest, but not a payload record.
      {"a payload of another shape",
       [](auto& r) {
         // The text is valid JSON but lacks the rest of a payload record. Size, payload digest,
         // redaction digest and review id are then renewed in that order, each from the values
         // before it, with the id last because it is computed from the whole review.
         r.payload = SecretString(R"({"question":"Why?"})");
         r.payload_bytes = r.payload.size();
         r.payload_digest = crypto::sha256_hex(r.payload.view());
         r.redaction.projection_digest = r.payload_digest;
         r.review_id = *context_request_review::review_identity(r);
       },
       "Diagnosis request payload invalid."},
      {"a wire request that is not the payload's",
       [](auto& r) {
         // The reference changes the preview inside the review itself; a copy would leave the
         // review as it was. std::get throws if the review holds another kind of wire request.
         auto& wire = std::get<terminal_provider::PreparedWirePreview>(r.wire_request);
         wire.model_id = "other-model";
         r.review_id = *context_request_review::review_identity(r);
       },
       "Diagnosis wire request changed."},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so no change carries over into the next row.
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
  const ContextPreview live = live_context();
  ASSERT_EQ(live.schema_version, 10);
  const std::string choose = "Choose a saved context and a question of at most 8 KiB.";
  // The question limit is inclusive: 8'192 bytes pass and 8'193 do not. "ok" is what message()
  // gives for a success. A question of white space gets the same refusal as one that is too long.
  EXPECT_EQ(message(review_of(context, std::string(8'192, 'q'))), "ok");
  EXPECT_EQ(message(review_of(context, std::string(8'193, 'q'))), choose);
  EXPECT_EQ(message(review_of(context, " \t\n")), choose);
  // Only control characters: not blank as sent, empty once redacted.
  EXPECT_EQ(message(review_of(context, "\x01\x02\x7f")),
            "Redacted question is empty or exceeds 8 KiB.");
  auto other = destination();
  // The context was prepared for the fixture's destination, so a destination that differs in its
  // registry generation alone already counts as changed.
  other.registry_generation = 8;
  EXPECT_EQ(message(terminal_provider::build_diagnosis_request_review(caller(), context, other,
                                                                      kQuestion)),
            "Saved destination changed. Prepare a new local review.");

  // The saved context's own state, one change at a time; where two would
  // fail, the earlier check's sentence wins.
  const std::string destination_changed = "Saved destination changed. Prepare a new local review.";
  const std::string current_required = "Current redacted context required.";
  const std::string one_live_source = "Live diagnosis requires one prepared original preview.";
  const struct {
    const char* name;
    std::function<void(ContextPreview&)> mutate;
    std::string expected;
  } cases[] = {
      {"an upper-case context id",
       [](auto& c) {
         // A context id must be lower-case hex. The pair of rows fixes the order of checks: egress
         // authorization alone gives the "Current redacted context" sentence, but together with a
         // bad id the id is reported.
         for (char& ch : c.context_id) ch = static_cast<char>(std::toupper(ch));
       },
       choose},
      {"an upper-case context id with egress authorized",
       [](auto& c) {
         for (char& ch : c.context_id) ch = static_cast<char>(std::toupper(ch));
         c.egress_authorized = true;
       },
       choose},
      {"no prepared destination", [](auto& c) { c.inference.reset(); }, destination_changed},
      {"another destination with egress authorized",
       [](auto& c) {
         // Two faults again, this time a changed destination and authorized egress. The
         // destination sentence wins, which places that check ahead of the egress check.
         c.inference->destination.registry_generation += 1;
         c.egress_authorized = true;
       },
       destination_changed},
      {"egress already authorized", [](auto& c) { c.egress_authorized = true; }, current_required},
      {"no items", [](auto& c) { c.items.clear(); }, current_required},
      {"33 items",
       [](auto& c) {
         while (c.items.size() < 33) c.items.push_back(c.items.front());
       },
       current_required},
      {"an item without its redaction", [](auto& c) { c.items[0].redaction.reset(); },
       "Original redacted evidence invalid."},
      {"an item whose redaction describes other text",
       [](auto& c) { c.items[0].redaction->projection_digest = std::string(64, '0'); },
       "Original redacted evidence invalid."},
      {"an item longer than redaction reads",
       [](auto& c) {
         // The text is one byte over what redaction reads. Its digest is renewed so that the row
         // fails in the redaction step and not in the digest comparison tested just above.
         c.items[0].text = SecretString(std::string(context_redaction::kProjectionLimit + 1, 'x'));
         c.items[0].redaction->projection_digest = crypto::sha256_hex(c.items[0].text.view());
       },
       "Evidence redaction failed."},
      {"a byte budget below the payload", [](auto& c) { c.request.byte_budget = 64; },
       "Question and evidence exceed the saved context budget. Shorten the question or select "
       "less context."},
      {"a token allowance below the payload", [](auto& c) { c.request.token_allowance = 64; },
       "Question and evidence exceed the saved context budget. Shorten the question or select "
       "less context."},
      // A live review sends exactly the one live item it was prepared from.
      {"a live item beside a recorded one",
       [&](auto& c) {
         // The copy must be taken before c is overwritten with the live context, because the next
         // lines still need the recorded item and source.
         const ContextPreview recorded = c;
         c = live;
         c.items.push_back(recorded.items.front());
         // The source is added along with the item, and the context is resealed, so it is
         // consistent in itself. What remains to refuse is the mix of live and recorded.
         c.request.sources.push_back(recorded.request.sources.front());
         reseal(c);
       },
       one_live_source},
      {"a live item beside an excluded recorded source",
       [&](auto& c) {
         const ContextPreview recorded = c;
         c = live;
         // Here the recorded source contributes no item and is listed as excluded. The context
         // still has one item, yet it is refused, so the rule looks at the requested sources as
         // well as at the items.
         c.request.sources.push_back(recorded.request.sources.front());
         c.exclusions.push_back({recorded.request.sources.front(), std::nullopt, "no_output"});
         reseal(c);
       },
       one_live_source},
      {"a live item of 32 KiB",
       [&](auto& c) {
         c = live;
         // 32'768 bytes are 32 KiB and pass; the next row adds one byte and is refused although
         // its digests are renewed, so the size itself decides.
         set_live_text(c, 32'768);
       },
       "ok"},
      {"a live item past 32 KiB",
       [&](auto& c) {
         c = live;
         set_live_text(c, 32'769);
       },
       "Live diagnosis original identity changed."},
  };
  for (const auto& c : cases) {
    // Each row starts from the saved context. The live rows replace it completely, which is why
    // their lambdas capture the surrounding variables.
    ContextPreview changed = context;
    c.mutate(changed);
    EXPECT_EQ(message(terminal_provider::build_diagnosis_request_review(caller(), changed,
                                                                        destination(), kQuestion)),
              c.expected)
        << c.name;
  }
}

using ConsentIntentReview = RetainedReviewTest;

TEST_F(ConsentIntentReview, TheRetainedProofMustBeTheConsentOfTheRequest) {
  ASSERT_TRUE(record_session());
  const auto original = original_of(saved_context());
  // The second argument is the time of issue. With 1'000 the consent expires at 1'120, a lifetime
  // of 120 seconds.
  auto consent = context_provider_consent::review_provider_consent(original, 1'000);
  ASSERT_TRUE(consent) << message(consent);
  // The count catches a member added to or dropped from the intent, which the checks of single
  // members below would miss.
  EXPECT_EQ(consent->intent.size(), 19u);
  EXPECT_EQ(consent->intent["expires_at"], 1'120);
  // The digest appears in two places in the intent, and both must name the same redacted payload.
  EXPECT_EQ(consent->intent["operation"]["redacted_content_digest"],
            consent->intent["payload_digest"]);
  // The start of the text is pinned character by character, blank lines included, because it is
  // what the user is shown and asked to acknowledge.
  EXPECT_TRUE(consent->acknowledgement_text.view().starts_with(
      "Acknowledge this exact request?\n\nProvider: local\nModel: model-0\n"));
  EXPECT_NE(consent->acknowledgement_text.view().find(
                "\n\nRedacted question:\nWhy did the build fail?\n\n"),
            std::string_view::npos);
  const Json intent = consent->intent;
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives the same device key in each run, so the proof does not depend on a key made
  // at random.
  seed.fill(3);
  // The consent is moved into the signing call and must not be read afterwards; what the test
  // wants from it has to be taken before.
  auto proof = terminal_provider::sign_consent_intent(
      std::move(*consent), *terminal_identity::DeviceKey::from_seed(seed));
  ASSERT_TRUE(proof);
  EXPECT_EQ(message(terminal_provider::verify_retained_consent(*proof, original)), "ok");

  using Mutation = std::function<void(context_consent::ConsentProof&)>;
  // Issue stays at 1'000, so the expiry alone sets the lifetime: 1'001 gives 1 second and passes,
  // 1'121 gives 121 and 1'000 gives 0, and both are refused. Wrong types and missing members have
  // their own sentences, apart from a valid intent that does not match the request.
  const struct {
    const char* name;
    Mutation mutate;
    std::string expected;
  } cases[] = {
      {"upper-case consent id",
       [](auto& p) {
         std::string id = p.intent["consent_id"];
         // toupper changes the letters and leaves digits and hyphens alone, so this is still the
         // same UUID, and the comparison has to ignore case.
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
  // The first call uses up the single attempt, even though the test does nothing with the prepared
  // response. The calls after it depend on that and cannot be moved ahead of it.
  auto prepared = terminal_provider::prepare_original_response(original, caller(), ticket);
  ASSERT_TRUE(prepared) << message(prepared);
  EXPECT_FALSE(prepared->live);
  EXPECT_EQ(message(terminal_provider::prepare_original_response(original, caller(), ticket)),
            "This original response was already attempted.");
  // The attempt is already used here, yet the answer is about the generation. The ticket is
  // therefore compared before the attempt is looked at.
  EXPECT_EQ(message(terminal_provider::prepare_original_response(
                original, caller(), {ticket.review_id, ticket.generation + 1})),
            "Original response generation changed.");
}

using ResponseAcceptanceFlow = RetainedReviewTest;

TEST_F(ResponseAcceptanceFlow, ModeAndRecordedResponseAreSingleUse) {
  ASSERT_TRUE(record_session());
  const auto original = original_of(saved_context("stream"));
  const auto& wire = std::get<terminal_provider::PreparedWirePreview>(original.review.wire_request);
  // The reviewed request must stream, or the plain JSON body below would fit its mode and the
  // mismatch would not arise.
  ASSERT_TRUE(wire.stream);
  terminal_provider::ResponseSlot json_body =
      terminal_provider::JsonResponseBody{SecretString("{}")};
  EXPECT_EQ(
      message(terminal_provider::accept_diagnosis_response(
          caller(), original.context, original.review, original.diagnosis->generation, json_body)),
      "Diagnosis response mode differs from the reviewed request.");

  // The recorded result is itself a failure, so the matching row shows that a recorded error is
  // handed on with its own sentence. The first of the two flags is true to agree with the
  // streaming wire.
  terminal_provider::RecordedResponse recorded{caller(),
                                               original.review.review_id,
                                               original.diagnosis->generation,
                                               wire.model_id,
                                               original.review.payload_digest,
                                               original.diagnosis,
                                               true,
                                               false,
                                               fail("No diagnosis was accepted.")};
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
    // The copy keeps the record usable for later rows. It is changed before it goes into the slot,
    // because the slot is what the two calls below share.
    auto copy = recorded;
    c.mutate(copy);
    terminal_provider::ResponseSlot slot = std::move(copy);
    EXPECT_EQ(
        message(terminal_provider::accept_diagnosis_response(
            caller(), original.context, original.review, original.diagnosis->generation, slot)),
        c.first)
        << c.name;
    // The same slot is offered a second time. It is consumed in all three rows, also where the
    // first call refused it: a response for "model-1" first differs from the request and then is
    // gone, so a mismatch cannot be tried again.
    EXPECT_EQ(
        message(terminal_provider::accept_diagnosis_response(
            caller(), original.context, original.review, original.diagnosis->generation, slot)),
        "Original network response was already consumed.")
        << c.name;
  }
  // Consuming responses does not touch the review: it can still be verified again and gives back
  // the question it was built with.
  auto question =
      terminal_provider::reverified_review_question(caller(), original.context, original.review);
  ASSERT_TRUE(question) << message(question);
  EXPECT_EQ(question->view(), kQuestion);
}

// Each citation is located again in the reviewed request: the source map
// names the evidence source, and the quote must stand at exactly its
// offsets in that source's text.
TEST_F(ResponseAcceptanceFlow, CitationsAreReboundToTheReviewedSources) {
  // The review is put together by hand and needs no recorded session. The context id and source
  // map are the parts set here, and the map changes with each row.
  terminal_provider::RequestReview review;
  review.context_id = std::string(64, 'c');
  // The id and the index are what the rows vary. The digests are filler, there to show at the end
  // that the whole map entry is carried into the result.
  const auto entry = [](std::string id, std::uint64_t index) {
    return terminal_provider::RequestSource{
        id, index, std::string(64, 'd'), std::string(64, 'e'), std::string(64, 'f'), 9};
  };
  terminal_provider::Payload payload;
  // This text is 23 bytes long and "Error 2" stands at 16 to 23, with the end exclusive. An end of
  // 23 is therefore the last one possible, and 24 is past the text.
  payload.evidence.push_back({"source:1", SecretString("make: *** [all] Error 2")});
  // The accented letter takes two bytes, 3 and 4, so offset 4 lies inside it and 5 is the next
  // boundary. In both rows that cut the letter the quoted bytes do match, which leaves the
  // boundary rule alone to refuse them.
  payload.evidence.push_back({"source:2", SecretString("caf\xc3\xa9 ready")});
  using Citation = terminal_provider::CandidateCitation;
  const std::string coordinates = "Diagnosis quote coordinates changed.";
  // The map's index picks the text, not the id stored with the evidence. With "source:1" mapped to
  // index 1, "make" at 0 to 4 meets "caf" and fails, while "caf" at 0 to 3 passes. With two
  // sources, 1 is the last valid index.
  const struct {
    const char* name;
    std::vector<terminal_provider::RequestSource> map;
    Citation citation;
    std::string expected;
  } cases[] = {
      {"the quote where it stands",
       {entry("source:1", 0), entry("source:2", 1)},
       {"source:1", "Error 2", 16, 23},
       "ok"},
      {"a source the map does not name",
       {entry("source:1", 0)},
       {"source:2", "ready", 6, 11},
       "Diagnosis cited an unknown original source."},
      {"item_index 3 in a request with two sources",
       {entry("source:1", 3)},
       {"source:1", "make", 0, 4},
       "Diagnosis source index invalid."},
      {"item_index 2, one past the last source",
       {entry("source:1", 2)},
       {"source:1", "make", 0, 4},
       "Diagnosis source index invalid."},
      {"source:1 mapped to the second source",
       {entry("source:1", 1)},
       {"source:1", "make", 0, 4},
       coordinates},
      {"source:1 mapped to the second source, same bytes at the same offsets",
       {entry("source:1", 1)},
       {"source:1", "caf", 0, 3},
       "ok"},
      {"an empty range", {entry("source:1", 0)}, {"source:1", "", 4, 4}, coordinates},
      {"an end past the text",
       {entry("source:1", 0)},
       {"source:1", "Error 2.", 16, 24},
       coordinates},
      {"a start inside a character",
       {entry("source:2", 1)},
       {"source:2", "\xa9", 4, 5},
       coordinates},
      {"an end inside a character",
       {entry("source:2", 1)},
       {"source:2", "caf\xc3", 0, 4},
       coordinates},
      {"a range longer than the quote",
       {entry("source:1", 0)},
       {"source:1", "Error", 16, 23},
       coordinates},
      {"another quote at the offsets",
       {entry("source:1", 0)},
       {"source:1", "Error 3", 16, 23},
       coordinates},
  };
  for (const auto& c : cases) {
    review.source_map = c.map;
    auto bound = terminal_provider::bind_diagnosis_citation(review, payload, c.citation);
    EXPECT_EQ(message(bound), c.expected) << c.name;
    // A failed binding has no value to read, so the checks below are for the accepted rows.
    if (!bound) continue;
    EXPECT_EQ(bound->quote, c.citation.quote) << c.name;
    EXPECT_EQ(bound->request_start_byte, c.citation.start) << c.name;
    EXPECT_EQ(bound->request_end_byte, c.citation.end) << c.name;
    EXPECT_EQ(bound->original.context_id, review.context_id) << c.name;
    // Both accepted rows cite the first entry of their map, so map[0] is the entry expected here.
    EXPECT_EQ(bound->original.source, c.map[0]) << c.name;
  }
}

// The acceptance of a whole answer: it must fit the reviewed protocol and
// model, and every finding's and draft's citation is rebound; the first
// that fails ends it with its sentence.
TEST_F(ResponseAcceptanceFlow, AnAnswerIsAcceptedOnlyWithEveryCitationRebound) {
  ASSERT_TRUE(record_session());
  const auto original = original_of(saved_context());
  const auto& wire = std::get<terminal_provider::PreparedWirePreview>(original.review.wire_request);
  // The answers below are recorded as not streamed, so the reviewed wire must not stream either,
  // or they would be refused for their mode.
  ASSERT_FALSE(wire.stream);
  auto payload = terminal_provider::verify_diagnosis_request_review(caller(), original.context,
                                                                    original.review);
  ASSERT_TRUE(payload) << message(payload);
  ASSERT_EQ(payload->evidence.size(), 1u);
  // The citation is cut from the evidence the review really holds, so the test does not depend on
  // what the recorded shell printed, as long as it is at least 6 bytes.
  const std::string text(payload->evidence[0].text.view());
  ASSERT_GE(text.size(), 6u);
  // Four bytes from offset 2 end at 6, the exclusive end. Starting at 2 and not at 0 makes a lost
  // or reset offset visible.
  const terminal_provider::CandidateCitation cited{"source:1", text.substr(2, 4), 2, 6};

  terminal_provider::DiagnosisCandidate answer;
  answer.requested_model = wire.model_id;
  answer.reported_model = wire.model_id;
  // The answer has four citations: one, two and one in the draft. This puts one in a later
  // finding, after others that bind, and one outside the findings.
  answer.findings = {{"first", {cited}}, {"second", {cited, cited}}};
  answer.proposal_draft = terminal_provider::CandidateDraft{"make", "rebuild", {cited}};
  // A slot can be consumed once, so each call builds a new one around its candidate. The rest of
  // the record agrees with the request, and a refusal can thus come from the candidate alone.
  const auto accept = [&](const terminal_provider::DiagnosisCandidate& candidate) {
    terminal_provider::ResponseSlot slot =
        terminal_provider::RecordedResponse{caller(),
                                            original.review.review_id,
                                            original.diagnosis->generation,
                                            wire.model_id,
                                            original.review.payload_digest,
                                            original.diagnosis,
                                            false,
                                            false,
                                            candidate};
    return terminal_provider::accept_diagnosis_response(caller(), original.context, original.review,
                                                        original.diagnosis->generation, slot);
  };

  auto accepted = accept(answer);
  ASSERT_TRUE(accepted) << message(accepted);
  ASSERT_EQ(accepted->findings.size(), 2u);
  ASSERT_EQ(accepted->findings[1].citations.size(), 2u);
  // The last citation of the last finding is inspected, which shows that binding goes on past the
  // first finding and the first citation.
  const terminal::BoundCitation& bound = accepted->findings[1].citations[1];
  EXPECT_EQ(bound.quote, cited.quote);
  EXPECT_EQ(bound.request_start_byte, 2u);
  EXPECT_EQ(bound.request_end_byte, 6u);
  EXPECT_EQ(bound.original.context_id, original.review.context_id);
  EXPECT_EQ(bound.original.source, original.review.source_map[0]);
  ASSERT_TRUE(accepted->proposal_draft);
  // The draft cites the same place, so its bound citation must equal the one from the findings in
  // every member.
  EXPECT_EQ(accepted->proposal_draft->citations, std::vector<terminal::BoundCitation>{bound});

  using Mutation = std::function<void(terminal_provider::DiagnosisCandidate&)>;
  const std::string authority = "Diagnosis response identity or authority invalid.";
  // One fault is enough to refuse the whole answer, even when the citations before it bind; no
  // partial answer is returned. An empty list of suggestions already counts as having some. In the
  // last row the range 3 to 6 is 3 bytes long and cannot hold the 4 byte quote.
  const struct {
    const char* name;
    Mutation mutate;
    std::string expected;
  } cases[] = {
      {"the live protocol's schema", [](auto& a) { a.schema_version = 2; },
       "Network response differs from the original reviewed request."},
      {"suggestions in the first protocol", [](auto& a) { a.copy_only_suggestions.emplace(); },
       authority},
      {"another reported model", [](auto& a) { a.reported_model = "model-1"; }, authority},
      {"claims dispatch authority", [](auto& a) { a.dispatch_authorized = true; }, authority},
      {"claims upstream verification", [](auto& a) { a.upstream_verified = true; }, authority},
      {"a later finding cites an unknown source",
       [](auto& a) { a.findings[1].citations[1].source_id = "source:2"; },
       "Diagnosis cited an unknown original source."},
      {"only the draft's quote moved", [](auto& a) { a.proposal_draft->citations[0].start = 3; },
       "Diagnosis quote coordinates changed."},
  };
  for (const auto& c : cases) {
    // The unchanged answer was accepted above, so each refusal here comes from the one change made
    // to this copy.
    auto changed = answer;
    c.mutate(changed);
    EXPECT_EQ(message(accept(changed)), c.expected) << c.name;
  }
}

}  // namespace retained_request_test
}  // namespace
}  // namespace tessaline::terminal::testing
