// The local runtime steps on a retained review of the live output of a real
// shell: the runtime owner bound through the runtime double, the audit file
// in the data directory, the one delivery of an answer and the completed
// diagnosis it keeps, read back by its three readers.
#include "src/terminal/diagnosis/local_delivery.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/terminal_provider/records/protocol.h"
#include "tests/terminal/diagnosis/retained_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace local_delivery_test {

namespace ownership = context_request_ownership;

class LocalDelivery : public RetainedStepsTest {
 protected:
  // A judged answer of the reviewed live request: no findings and no
  // suggestions, so nothing has to be quoted.
  terminal_provider::ResponseSlot answer(const ReviewTicket& ticket, std::string model = {}) {
    const auto& wire =
        std::get<terminal_provider::PreparedWirePreview>(retained_review_.wire_request);
    terminal_provider::DiagnosisCandidate candidate;
    candidate.requested_model = wire.model_id;
    candidate.reported_model = wire.model_id;
    candidate.copy_only_suggestions = std::vector<terminal_provider::CandidateSuggestion>{};
    candidate.schema_version = 2;
    return terminal_provider::RecordedResponse{caller(),
                                               ticket.review_id,
                                               ticket.generation,
                                               model.empty() ? wire.model_id : model,
                                               retained_review_.payload_digest,
                                               retained_diagnosis(),
                                               wire.stream,
                                               true,
                                               std::move(candidate)};
  }
  diagnosis_request::DiagnosisRequestHandle retained_diagnosis() {
    auto state = owner_->state.lock_through_poison();
    return state->slot ? state->slot->diagnosis : nullptr;
  }

  Result<Json> deliver(const ReviewTicket& ticket, terminal_provider::ResponseSlot response) {
    return ownership::deliver_local_diagnosis(*owner_, caller(), ticket, host_, response);
  }

  // A live review retained with its runtime owner and audit entry bound.
  Result<ReviewTicket> retain_bound() {
    const ReviewTicket ticket = TRY(retain(live_context()));
    auto runtime = TRY(runtime_owner());
    TRY(ownership::retain_request_live_owner(*owner_, caller(), ticket, std::move(runtime)));
    auto entry = TRY(audit_entry(ticket));
    TRY(ownership::attach_request_audit(*owner_, caller(), ticket, std::move(entry)));
    return ticket;
  }

  ownership::CompletedRecheckInputs recheck_inputs() { return {stores(), master_key(), nullptr}; }
};

TEST_F(LocalDelivery, DeliversOnceAndKeepsTheCompletedDiagnosis) {
  ASSERT_TRUE(record_session());
  const ContextPreview live = live_context();
  ASSERT_EQ(live.schema_version, 10);
  const auto ticket = retain(live);
  ASSERT_TRUE(ticket) << message(ticket);

  // Nothing live is reachable before a runtime owner is bound.
  EXPECT_EQ(message(ownership::read_retained_request_deadline(*owner_, caller(), *ticket)),
            "Original live request unavailable.");
  EXPECT_EQ(message(ownership::check_original_live_request(*owner_, caller(), *ticket, host_)),
            "Original live request unavailable.");
  EXPECT_EQ(message(ownership::check_original_runtime_owner(*owner_, caller(), *ticket)),
            "Original runtime owner unavailable.");
  auto runtime = runtime_owner();
  ASSERT_TRUE(runtime) << message(runtime);
  ASSERT_EQ(message(ownership::retain_request_live_owner(*owner_, caller(), *ticket, *runtime)),
            "ok");
  EXPECT_EQ(message(ownership::retain_request_live_owner(*owner_, caller(), *ticket, *runtime)),
            "Live owner already retained.");
  auto deadline = ownership::read_retained_request_deadline(*owner_, caller(), *ticket);
  ASSERT_TRUE(deadline) << message(deadline);
  EXPECT_EQ(*deadline, retained_diagnosis()->deadline);
  auto fresh = ownership::check_original_live_request(*owner_, caller(), *ticket, host_);
  ASSERT_TRUE(fresh) << message(fresh);
  EXPECT_EQ((*fresh)["new_output_available"], false);

  // One audit entry; a second one offered is cancelled on the spot.
  auto entry = audit_entry(*ticket);
  ASSERT_TRUE(entry) << message(entry);
  const auto kept_path = entry->path();
  ASSERT_EQ(message(ownership::attach_request_audit(*owner_, caller(), *ticket, std::move(*entry))),
            "ok");
  auto second = audit_entry(*ticket);
  ASSERT_TRUE(second) << message(second);
  const auto second_path = second->path();
  EXPECT_EQ(
      message(ownership::attach_request_audit(*owner_, caller(), *ticket, std::move(*second))),
      "Request audit already attached.");
  EXPECT_EQ(audit_outcome(second_path), "cancelled");

  // The readers find nothing before the delivery.
  EXPECT_EQ(message(ownership::check_completed_diagnosis_ticket(*owner_, caller(), *ticket)),
            "No completed diagnosis is retained.");
  EXPECT_EQ(message(ownership::read_completed_acknowledgement(*owner_, caller(), *ticket)),
            "No completed diagnosis is retained.");
  EXPECT_EQ(message(ownership::read_completed_diagnosis_response(*owner_, caller(), *ticket,
                                                                 recheck_inputs())),
            "No completed diagnosis is retained.");

  ASSERT_EQ(acknowledge(*ticket), "ok");
  ASSERT_EQ(message(ownership::stamp_retained_request_audit(*owner_, caller(), *ticket,
                                                            local_ai_audit::Outcome::begun)),
            "ok");
  EXPECT_EQ(audit_outcome(kept_path), "begun");

  auto delivered = deliver(*ticket, answer(*ticket));
  ASSERT_TRUE(delivered) << message(delivered);
  EXPECT_EQ((*delivered)["source_check_state"], "authenticated_sources_rechecked");
  EXPECT_EQ((*delivered)["runtime_generation"], ticket->generation);
  EXPECT_EQ((*delivered)["review_id"], ticket->review_id);
  EXPECT_EQ(audit_outcome(kept_path), "validated");
  EXPECT_EQ(message(deliver(*ticket, answer(*ticket))), "Diagnosis request already attempted.");

  // The completed diagnosis is kept and read back.
  auto completed = ownership::check_completed_diagnosis_ticket(*owner_, caller(), *ticket);
  ASSERT_TRUE(completed) << message(completed);
  EXPECT_EQ(completed->request, live.request);
  EXPECT_EQ(completed->destination, retained_review_.destination);
  auto proof = ownership::read_completed_acknowledgement(*owner_, caller(), *ticket);
  ASSERT_TRUE(proof) << message(proof);
  EXPECT_EQ(proof->signature.size(), 86u);
  EXPECT_EQ(message(ownership::read_completed_acknowledgement(
                *owner_, caller(), {ticket->review_id, ticket->generation + 1})),
            "No completed diagnosis is retained.");
  // A final audit is stamped no more.
  EXPECT_EQ(message(ownership::stamp_retained_request_audit(*owner_, caller(), *ticket,
                                                            local_ai_audit::Outcome::failed)),
            "Local AI audit metadata could not be stored. Analysis is unavailable.");

  // A live source is read again only by its owner: the store's recheck
  // refuses it, and the failure clears the request.
  EXPECT_EQ(message(ownership::read_completed_diagnosis_response(*owner_, caller(), *ticket,
                                                                 recheck_inputs())),
            "Live sources require a fresh native terminal reread.");
  EXPECT_TRUE(slot_empty());
}

// The expiry thread has looked at the retained request before the
// deliveries, and is not woken by the cancel: the abandoned request still
// stands in the slot while the next delivery and check meet it.
TEST_F(LocalDelivery, AFailedAcceptanceAbandonsTheRequest) {
  ASSERT_TRUE(record_session());
  const auto ticket = retain_bound();
  ASSERT_TRUE(ticket) << message(ticket);
  wake_and_wait_for_the_expiry_thread();
  EXPECT_EQ(message(deliver(*ticket, answer(*ticket, "model-1"))),
            "Network response differs from the original reviewed request.");
  EXPECT_EQ(message(deliver(*ticket, answer(*ticket))), "Diagnosis request already attempted.");
  EXPECT_EQ(message(ownership::check_original_live_request(*owner_, caller(), *ticket, host_)),
            "Diagnosis request cancelled, expired or account changed.");
  EXPECT_EQ(message(ownership::check_completed_diagnosis_ticket(*owner_, caller(), *ticket)),
            "No completed diagnosis is retained.");
}

// The next time the expiry thread looks, the abandoned request goes.
TEST_F(LocalDelivery, AnAbandonedRequestIsDroppedWhenTheExpiryThreadNextLooks) {
  ASSERT_TRUE(record_session());
  const auto ticket = retain_bound();
  ASSERT_TRUE(ticket) << message(ticket);
  wake_and_wait_for_the_expiry_thread();
  EXPECT_EQ(message(deliver(*ticket, answer(*ticket, "model-1"))),
            "Network response differs from the original reviewed request.");
  EXPECT_FALSE(slot_empty());
  wake_and_wait_for_the_expiry_thread();
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(message(deliver(*ticket, answer(*ticket))), "Original request changed.");
  EXPECT_EQ(message(ownership::check_original_live_request(*owner_, caller(), *ticket, host_)),
            "Original live request unavailable.");
}

TEST_F(LocalDelivery, AReleasedRuntimeStopsTheDeliveryBeforeItsAttempt) {
  ASSERT_TRUE(record_session());
  const auto ticket = retain_bound();
  ASSERT_TRUE(ticket) << message(ticket);
  auto runtime = ownership::check_original_runtime_owner(*owner_, caller(), *ticket);
  ASSERT_TRUE(runtime) << message(runtime);
  context_local_setup::release_owned_slot(*slot_);
  const std::string refused = message(context_local_setup::check_local_ai_owner(**runtime));
  ASSERT_NE(refused, "ok");
  EXPECT_EQ(message(deliver(*ticket, answer(*ticket))), refused);
  // The attempt never started: the request is still current.
  EXPECT_EQ(
      message(diagnosis_request::check_diagnosis_request_current(*retained_diagnosis(), caller())),
      "ok");
}

// A wall clock for the audit stamps that, once armed, probes whether
// another thread can take the owner lock while a stamp reads the time.
class OwnerLockProbeClock final : public Clock {
 public:
  explicit OwnerLockProbeClock(ownership::LocalRequestOwner& owner) : owner_(owner) {}
  ~OwnerLockProbeClock() override {
    if (prober_.joinable()) prober_.join();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    if (armed.exchange(false)) {
      auto taken = std::make_shared<std::promise<void>>();
      std::future<void> done = taken->get_future();
      prober_ = std::thread([owner = &owner_, taken] {
        (void)owner->state.lock_through_poison();
        taken->set_value();
      });
      lock_free_at_stamp.store(done.wait_for(std::chrono::seconds(1)) == std::future_status::ready);
      probed.store(true);
    }
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }

  mutable std::atomic<bool> armed{false};
  mutable std::atomic<bool> probed{false};
  mutable std::atomic<bool> lock_free_at_stamp{false};

 private:
  ownership::LocalRequestOwner& owner_;
  mutable std::thread prober_;  // joined by the destructor, after `probed`
};

class ExpiryAuditStamp : public LocalDelivery {
 protected:
  OwnerLockProbeClock probe_{*owner_};  // outlives the entries stamped with it
};

TEST_F(ExpiryAuditStamp, TheExpiryThreadStampsACancelledReviewAfterReleasingTheOwnerLock) {
  ASSERT_TRUE(record_session());
  const auto ticket = retain(live_context());
  ASSERT_TRUE(ticket) << message(ticket);
  const auto& wire =
      std::get<terminal_provider::PreparedWirePreview>(retained_review_.wire_request);
  auto entry = local_ai_audit::open_local_ai_audit_entry(
      audit_dir(), caller(),
      {ticket->review_id, ticket->generation, retained_review_.payload_digest, wire.body_digest},
      {.clock = &probe_});
  ASSERT_TRUE(entry) << message(entry);
  const auto path = entry->path();
  ASSERT_EQ(message(ownership::attach_request_audit(*owner_, caller(), *ticket, std::move(*entry))),
            "ok");

  probe_.armed = true;
  retained_diagnosis()->state->cancel->cancel();
  ownership::wake_local_request_owner(owner_);
  ASSERT_TRUE(eventually([&] { return probe_.probed.load(); }));
  EXPECT_TRUE(probe_.lock_free_at_stamp.load());
  EXPECT_TRUE(eventually([&] { return slot_empty(); }));
  // The stamp follows the drop, once the lock is free.
  EXPECT_TRUE(eventually([&] { return audit_outcome(path) == "cancelled"; }))
      << audit_outcome(path);
}

}  // namespace local_delivery_test
}  // namespace
}  // namespace tessaline::terminal::testing
