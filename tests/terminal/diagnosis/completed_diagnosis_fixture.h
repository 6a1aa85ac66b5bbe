// A completed diagnosis of a saved context on a recorded real shell: the
// review retained and its completed diagnosis and acknowledgement set in
// the owner directly (the only send is live, and a live diagnosis is
// copy-only), delivered with a fixed device key and a wall clock the test
// sets.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/terminal/diagnosis/completed_delivery.h"
#include "tests/support/recording_fixture.h"
#include "tests/terminal/diagnosis/retained_review_fixture.h"
#include "tests/terminal/diagnosis/review_request_signature.h"

namespace tessaline::terminal::testing {

// Puts a retained review into the state it has once its diagnosis has finished, then delivers it.
// retain_completed() retains the review, builds a matching candidate and acknowledgement, lets the
// test alter both, and stores them in the owner's slot under its lock. deliver() then takes the
// returned ticket and hands over the reference documents, key, clock and random source, and
// verifies() checks the reply against the same key. A test must therefore retain before it
// delivers. kNow ties the acknowledgement's times to the default clock, so moving it moves both.
inline constexpr std::uint64_t kNow = 1'700'000'030;
// documents() uses this both as the target's revision_id and as the binding's binding_id, so the
// two stay equal when it changes.
inline constexpr std::string_view kRevision = "7b1f9d6e-3c42-4a51-9e0f-2d5b8c1a6e73";

// Wall time stands still at the given second, while steady time runs on the real clock. A test
// that needs another moment builds a second clock and passes it to the two-argument deliver().
class WallClock : public Clock {
 public:
  explicit WallClock(std::int64_t seconds) : seconds_(seconds) {}
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  std::int64_t seconds_;
};

class CompletedDiagnosisTest : public RetainedStepsTest {
 protected:
  // A draft-only diagnosis of the retained review, citing its first item.
  BoundDiagnosisCandidate candidate(const ReviewTicket& ticket, const ContextPreview& context) {
    // The ids, generation and payload digest are taken from the ticket, the context and the
    // retained review rather than written out, so an unaltered candidate agrees with the review it
    // is stored beside.
    BoundDiagnosisCandidate c;
    c.schema_version = 1;
    c.review_id = ticket.review_id;
    c.runtime_generation = ticket.generation;
    c.context_id = context.context_id;
    c.binding = caller();
    c.source_content_digest = std::string(64, '4');
    c.payload_digest = retained_review_.payload_digest;
    c.destination = destination();
    c.requested_model = "model-0";
    c.reported_model = "model-0";
    BoundCitation citation;
    citation.quote = "make";
    // The range is half-open: bytes 0 up to but not including 4 are the four bytes of "make". A
    // longer quote needs its end moved too.
    citation.request_start_byte = 0;
    citation.request_end_byte = 4;
    // The citation names the same context as the candidate itself, so a change that alters only
    // one of them makes the two disagree.
    citation.original.context_id = context.context_id;
    citation.original.source = {"source:1",           0, std::string(64, '1'), std::string(64, '2'),
                                std::string(64, '3'), 40};
    c.proposal_draft = BoundDraft{"VAREX_REVIEW_READY", "the build failed", {citation}};
    c.citation_basis = "request_projection";
    c.source_check_state = "authenticated_sources_rechecked";
    c.proposal_state = "draft_only_not_staged";
    return c;
  }

  Json acknowledgement(const BoundDiagnosisCandidate& c) {
    // The window is 120 seconds long: issued at 1'700'000'000 and expiring at 1'700'000'120. At
    // kNow 30 seconds have passed and 90 remain. The identity fields are copied from the
    // candidate, so the two agree until a test changes one.
    return Json{{"expires_at", kNow + 90},
                {"issued_at", kNow - 30},
                {"review_id", c.review_id},
                {"review_generation", c.runtime_generation},
                {"context_id", c.context_id},
                {"payload_digest", c.payload_digest},
                {"registry_generation", c.destination.registry_generation},
                {"device_id", c.binding.device_id},
                {"session_id", c.binding.session_id},
                {"actor_id", c.binding.owner_id},
                {"tenant_id", c.binding.tenant_id},
                {"workspace_id", c.binding.workspace_id},
                {"operation", {{"provider_id", "local"}, {"model_id", "model-0"}}},
                {"consent_id", "c0a80101-0000-4000-8000-000000000001"},
                {"wire_digest", std::string(64, '6')},
                {"wire_bytes", 812}};
  }

  using Change = std::function<void(BoundDiagnosisCandidate&, Json&)>;

  // Retains a review of the context and sets its completed diagnosis (and,
  // unless told otherwise, its acknowledgement) in the owner.
  Result<ReviewTicket> retain_completed(const ContextPreview& context, const Change& change = {},
                                        bool with_acknowledgement = true) {
    const ReviewTicket ticket = TRY(retain(context));
    BoundDiagnosisCandidate c = candidate(ticket, context);
    // Built before the change runs, so an edit to the candidate does not reach the
    // acknowledgement. A test that wants both to carry a new value must set it in both arguments.
    Json ack = acknowledgement(c);
    // The default change is an empty std::function, which throws if called, hence the test before
    // the call.
    if (change) change(c, ack);
    // The lock is held until the function returns, because slot below refers into the guarded
    // state.
    auto state = owner_->state.lock_through_poison();
    // Both dereferences rely on the retain above having filled the slot.
    context_request_ownership::RetainedRequest& slot = *state->slot;
    {
      // The diagnosis is completed while its attempt is still alive. The inner block then ends the
      // attempt before the snapshot below is taken.
      auto attempt = diagnosis_request::start_diagnosis_attempt(slot.diagnosis);
      if (!attempt) return fail("attempt refused");
      TRY(diagnosis_request::complete_diagnosis_request(slot.diagnosis, caller()));
    }
    // The snapshot must come after the completion above, or it would record the request as it
    // stood before. The candidate is moved from here, so nothing below may read it; the
    // acknowledgement already holds its own copies.
    slot.completed = std::make_shared<context_request_ownership::CompletedDiagnosis>(
        context_request_ownership::CompletedDiagnosis{
            std::move(c), slot.original->context,
            diagnosis_request::snapshot_diagnosis_request(*slot.diagnosis)});
    // When the caller asks for no acknowledgement, the slot's field is left as retain() set it.
    if (with_acknowledgement) slot.acknowledgement = context_consent::ConsentProof{ack, "proof"};
    return ticket;
  }

  // The binding is filled from caller(), so it matches the candidate's binding unless a test
  // changes that. The target's revision, the binding's accepted revision and the published
  // revision are three different ids, so a delivery that mixed them up would give a different
  // result.
  ProposalReferenceDocuments documents() {
    const session::Binding b = caller();
    return {Json{{"status", "current"},
                 {"target", {{"accepted", true}, {"revision_id", kRevision}}},
                 {"binding",
                  {{"tenant_id", b.tenant_id},
                   {"workspace_id", b.workspace_id},
                   {"device_id", b.device_id},
                   {"session_id", b.session_id},
                   {"owner_id", b.owner_id},
                   {"binding_id", kRevision},
                   {"accepted_revision_id", "5d4c3b2a-1f0e-4d9c-8b7a-695847362514"}}}},
            Json{{"published",
                  {{"revision_id", "9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a"},
                   {"generation", std::uint64_t{2}},
                   {"digest", std::string(64, '7')}}}}};
  }

  // The proposal keeps plain pointers to the key, the clock and the random source, so each must
  // outlive the call. The key and random source are fixture members, shared by the deliveries of
  // one test; the clock belongs to the caller.
  Result<Json> deliver(const ReviewTicket& ticket, const Clock& clock) {
    context_request_ownership::ProposalDelivery proposal;
    proposal.selection = {"6f9619ff-8b86-d011-b42d-00c04fc964ff", 60, 65'536};
    proposal.references = documents();
    proposal.executable_digest = std::string(64, '8');
    proposal.signing_key = &key_;
    proposal.clock = &clock;
    proposal.random = &random_;
    return context_request_ownership::deliver_completed_diagnosis(
        *owner_, caller(), ticket, {stores(), master_key(), nullptr}, proposal);
  }
  // Delivers at kNow, 30 seconds into the acknowledgement's window.
  Result<Json> deliver(const ReviewTicket& ticket) { return deliver(ticket, wall_); }

  ::testing::AssertionResult verifies(const Json& reply) {
    // Uses the public half of the key that deliver() signs with, so a reply signed by a different
    // key does not verify.
    return signed_review_request(reply, key_.public_key());
  }

  // The seed is 32 bytes of 9, so each test gets the same key. The result is dereferenced
  // unchecked because a fixed seed of the right size is expected to give a key.
  terminal_identity::DeviceKey key_ = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    return *terminal_identity::DeviceKey::from_seed(seed);
  }();
  WallClock wall_{static_cast<std::int64_t>(kNow)};
  tessaline::test_support::CountingRandom random_;
};

}  // namespace tessaline::terminal::testing
