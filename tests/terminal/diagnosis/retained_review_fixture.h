// A retained local request review on a recorded real shell, for the tests
// of the owner and of its steps: a saved (version 6) context of the
// recording or a live (version 10) context of the shell's current output,
// reviewed, its diagnosis request begun on an injectable monotonic clock
// and the review retained; the native acknowledgement signed with a fixed
// device key; an owned local runtime started through the runtime double;
// and an audit entry of the review in the data directory.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/terminal/context/live_source.h"
#include "src/terminal/context/reopen.h"
#include "src/terminal/diagnosis/consent.h"
#include "src/terminal/diagnosis/context_local_setup.h"
#include "src/terminal/diagnosis/context_provider_consent.h"
#include "src/terminal/diagnosis/local_ai_audit.h"
#include "src/terminal/diagnosis/request_acknowledgement.h"
#include "src/terminal/diagnosis/request_review.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal/session/session.h"
#include "src/terminal_identity/device_key.h"
#include "tests/support/manual_clock.h"
#include "tests/terminal/context/recorded_context_fixture.h"
#include "tests/terminal/diagnosis/local_ai_fixture.h"

namespace tessaline::terminal::testing {

using context::ContextPreview;
using context::ContextRequest;
using context_request_ownership::LocalRequestOwner;
using context_request_ownership::ReviewTicket;

inline constexpr std::string_view kQuestion = "Why did the build fail?";

inline terminal_provider::SelectedProfile destination(std::string capability = "json") {
  terminal_provider::Profile profile{1, "local", "ollama", "Local", "http://127.0.0.1:11435/v1",
                                     {}};
  profile.models.push_back({"model-0", "http://127.0.0.1:11435/v1", {true, true, false}, {}});
  return terminal_provider::SelectedProfile{profile, 7, std::move(capability)};
}

using ::tessaline::test_support::ManualClock;

class RetainedReviewTest : public RecordedContextTest {
 protected:
  void TearDown() override {
    context_request_ownership::close_local_request_owner(*owner_);
    RecordedContextTest::TearDown();
  }

  // A compiled context with its destination attached: version 6.
  ContextPreview saved_context(std::string capability = "json") {
    auto compiled = context::compile_context(stores(), caller(), master_key(),
                                             ContextRequest{{output_range()}, 65'536, 65'536}, {});
    EXPECT_TRUE(compiled) << message(compiled);
    auto attached =
        context::attach_destination_review(caller(), *compiled, destination(capability));
    EXPECT_TRUE(attached) << message(attached);
    return *attached;
  }

  // The live context of the session's current output, with `profile` as
  // its destination: version 10.
  ContextPreview live_context(const terminal_provider::SelectedProfile& profile = destination()) {
    auto live = live_source::reread_live_output(host_, caller(), attachment_);
    EXPECT_TRUE(live) << message(live);
    if (!live) return {};
    auto attached = context::attach_destination_review(caller(), *live, profile);
    EXPECT_TRUE(attached) << message(attached);
    return attached ? *attached : ContextPreview{};
  }

  Result<terminal_provider::RequestReview> review_of(const ContextPreview& context,
                                                     std::string_view question = kQuestion) {
    const std::string capability =
        context.inference ? context.inference->destination.capability : std::string("json");
    return terminal_provider::require_sources_for_request_review(
        stores(), caller(), master_key(), context, destination(capability), question, {});
  }

  // The original request of a review of the context, its request begun.
  context_request_ownership::OriginalRequest original_of(const ContextPreview& context) {
    auto review = review_of(context);
    EXPECT_TRUE(review) << message(review);
    auto begun = begin(review->review_id);
    EXPECT_TRUE(begun) << message(begun);
    guards_.push_back(std::move(begun->cancel_guard));
    return {context, std::move(*review), std::move(begun->request)};
  }
  std::vector<diagnosis_request::DiagnosisCancelGuard> guards_;

  Result<diagnosis_request::BegunDiagnosisRequest> begin(std::string_view review_id) {
    return diagnosis_request::begin_diagnosis_request(flight_, caller(), account_, review_id,
                                                      std::chrono::seconds(120));
  }

  // Reviews, begins and retains; the answer of the retention.
  Result<Json> review_begin_retain(const ContextPreview& context) {
    auto review = TRY(review_of(context));
    auto begun = TRY(begin(review.review_id));
    return context_request_ownership::retain_local_request_review(
        owner_, context, std::move(review), std::move(begun.request),
        std::move(begun.cancel_guard));
  }

  bool slot_empty() { return !owner_->state.lock_through_poison()->slot.has_value(); }

  // Wakes the expiry thread and returns once it has looked at the clock
  // since: it reads the time under the owner lock and decides before it
  // lets go, so the slot seen afterwards is what it decided at that time.
  void wake_and_wait_for_the_expiry_thread() {
    const std::uint64_t before = clock_.readings();
    context_request_ownership::wake_local_request_owner(owner_);
    ASSERT_TRUE(eventually([&] { return clock_.readings() > before; }));
  }

  ManualClock clock_;
  std::shared_ptr<diagnosis_request::DiagnosisFlight> flight_ =
      std::make_shared<diagnosis_request::DiagnosisFlight>(clock_);
  std::shared_ptr<LocalRequestOwner> owner_ = [this] {
    auto owner = std::make_shared<LocalRequestOwner>();
    owner->clock = &clock_;
    return owner;
  }();
};

// The ticket of a retention's answer.
inline ReviewTicket ticket_of(const Json& answer) {
  return ReviewTicket{answer["ticket"]["review_id"].get<std::string>(),
                      answer["ticket"]["generation"].get<std::uint64_t>()};
}

// The retained review's steps on real records: the retention as above,
// the acknowledgement, the owned runtime and the audit entry.
class RetainedStepsTest : public RetainedReviewTest {
 protected:
  static constexpr std::uint64_t kIssuedAt = 1'000;

  void TearDown() override {
    context_request_ownership::close_local_request_owner(*owner_);
    context_local_setup::release_owned_slot(*slot_);
    EXPECT_TRUE(eventually([&] { return !context_local_setup::local_ai_slot_active(*slot_); }));
    RetainedReviewTest::TearDown();
  }

  // Reviews the context (a live one without a source reread, which only
  // its owner could do), begins its request and retains it; its ticket.
  Result<ReviewTicket> retain(const ContextPreview& context,
                              const terminal_provider::SelectedProfile& profile = destination()) {
    const bool live = context.schema_version == 10;
    auto review = TRY(live ? terminal_provider::build_diagnosis_request_review(caller(), context,
                                                                               profile, kQuestion)
                           : review_of(context));
    retained_review_ = review;
    auto begun = TRY(begin(review.review_id));
    const Json answer = TRY(context_request_ownership::retain_local_request_review(
        owner_, context, std::move(review), std::move(begun.request),
        std::move(begun.cancel_guard)));
    return ticket_of(answer);
  }

  // The device's signature over the consent of the original request.
  Result<context_consent::ConsentProof> sign(
      const context_request_ownership::OriginalRequest& original) {
    auto consent = TRY(context_provider_consent::review_provider_consent(original, kIssuedAt));
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    const auto key = TRY(terminal_identity::DeviceKey::from_seed(seed));
    return terminal_provider::sign_consent_intent(std::move(consent), key);
  }

  // The whole native acknowledgement: claimed, its dialog begun and
  // finished, signed and retained.
  std::string acknowledge(const ReviewTicket& ticket) {
    namespace ownership = context_request_ownership;
    auto claimed = ownership::claim_request_acknowledgement(*owner_, caller(), ticket);
    if (!claimed) return claimed.error().message;
    auto dialog = ownership::begin_acknowledgement_dialog(*owner_, caller(), ticket, *claimed);
    if (!dialog) return dialog.error().message;
    auto finished = ownership::finish_original_acknowledgement(*owner_, caller(), ticket);
    if (!finished) return finished.error().message;
    auto proof = sign(**finished);
    if (!proof) return proof.error().message;
    return message(
        ownership::retain_original_acknowledgement(*owner_, caller(), ticket, *finished, *proof));
  }

  // The owner record of a runtime started through the double for the
  // session's view.
  Result<std::shared_ptr<const context_local_setup::LocalAiOwner>> runtime_owner() {
    TRY(context_local_setup::select_local_ai_terminal(*slot_, caller(), attachment_));
    TRY(context_local_setup::start_owned_local_ai_runtime(
        *slot_, where_->data.path() / "local-ai-runtime", caller(), attachment_, account_));
    auto owner = TRY(context_local_setup::require_started_local_ai_runtime(slot_, caller(),
                                                                           attachment_, account_));
    return std::make_shared<const context_local_setup::LocalAiOwner>(std::move(owner));
  }

  // A new audit entry of the retained review.
  Result<local_ai_audit::LocalAiAuditEntry> audit_entry(const ReviewTicket& ticket) {
    const auto& wire =
        std::get<terminal_provider::PreparedWirePreview>(retained_review_.wire_request);
    return local_ai_audit::open_local_ai_audit_entry(
        audit_dir(), caller(),
        {ticket.review_id, ticket.generation, retained_review_.payload_digest, wire.body_digest});
  }
  std::filesystem::path audit_dir() const { return where_->data.path() / "local-ai-audit"; }

  // The outcome an audit file records now.
  std::string audit_outcome(const std::filesystem::path& path) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto record = local_ai_audit::read_local_ai_audit_record(text);
    if (!record) return record.error().message;
    return std::string(records::enum_text(record->outcome));
  }

  terminal_provider::RequestReview retained_review_;
  std::shared_ptr<RuntimeDouble> runtime_platform_ = std::make_shared<RuntimeDouble>();
  std::shared_ptr<context_local_setup::LocalAiSlot> slot_ = [this] {
    auto slot = std::make_shared<context_local_setup::LocalAiSlot>();
    slot->runtime_platform = runtime_platform_;
    return slot;
  }();
};

}  // namespace tessaline::terminal::testing
