// The local send's transport stage: the lifetime bounds before the client
// is built, the fixed local profile pin and the build's validation setting,
// each before any connection is made.
#include "src/terminal/diagnosis/local_diagnosis_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/send_confirmation_record.h"
#include "tests/terminal/diagnosis/transport_fixture.h"

namespace tessaline::terminal_provider::testing {
namespace {
namespace local_diagnosis_transport_test {

using ::tessaline::test_support::message;
namespace stage = terminal::local_diagnosis_transport;

// Shared by the direct lifetime checks and the full stage run at the end, so both must fail with
// exactly this sentence.
constexpr std::string_view kExpired =
    "AI request expired. No diagnosis was accepted; remote processing may have started.";

TEST(DiagnosisTransportLifetime, TheLifetimeIsMoreThanZeroAndAtMost120Seconds) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Read once, and each row adds its offsets to this one instant. The test's own running time
  // therefore cannot blur limits that are one nanosecond wide.
  const auto now = std::chrono::steady_clock::now();
  struct Row {
    const char* what;
    nanoseconds lifetime;
    nanoseconds confirmation;  // after now
    nanoseconds read_again;    // after now
    std::string expected;
  };
  // The rows fix which ends are inclusive. A lifetime of exactly 120 s passes and one nanosecond
  // more fails. A confirmation that outlives its request by 1 ns fails, and so does one due at 30
  // s when the second reading is also at 30 s: reaching the due time already counts as expired.
  const std::vector<Row> rows = {
      {"exactly 120 s", seconds(120), seconds(30), nanoseconds(1), "ok"},
      {"120 s and 1 ns", seconds(120) + nanoseconds(1), seconds(30), nanoseconds(1),
       std::string(kExpired)},
      {"none left", nanoseconds(0), nanoseconds(0), nanoseconds(0), std::string(kExpired)},
      {"confirmation after the request", seconds(20), seconds(20) + nanoseconds(1), nanoseconds(1),
       std::string(kExpired)},
      {"confirmation due at the second reading", seconds(60), seconds(30), seconds(30),
       std::string(kExpired)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(message(stage::check_send_lifetime(now, now + row.lifetime, now + row.confirmation,
                                                 now + row.read_again)),
              row.expected)
        << row.what;
  }
}

stage::TransportSettings validated(bool configured) {
  stage::TransportSettings settings;
  settings.validation.configured = configured;
  return settings;
}

class DiagnosisTransportStage : public TransportTest {
 protected:
  // Copies the fixture's current wire_, so a test that wants a changed request has to change wire_
  // before calling this. Generation 1 has to agree with the ticket passed in the inputs.
  PreparedOriginalResponse acknowledged() {
    PreparedOriginalResponse prepared{
        .request = wire_,
        .binding = authority_,
        .review_id = review_id_,
        .generation = 1,
        .model_id = wire_.model_id,
        .stream = true,
        .live = true,
        .payload = SecretString(local_payload()),
        .payload_digest = std::string(64, 'b'),
        .claim = diagnosis_request::OriginalResponseGuard(request_),
    };
    // The claim is built on the fixture's shared request_, which the profile test uses again for
    // each row, so it is disarmed before the value is handed out.
    prepared.claim.disarm();
    return prepared;
  }
  // Everything but the request left empty: the steps under test end first.
  static stage::TransportInputs inputs_for(const PreparedOriginalResponse& prepared) {
    // The three null pointers stand where the last test passes the confirmation, the local AI
    // owner and the request owner. Only a refusal that comes before those are needed can be tested
    // with these inputs.
    return stage::TransportInputs{prepared, nullptr, nullptr, nullptr, {}, {}, {}, {}};
  }
};

TEST_F(DiagnosisTransportStage, OnlyTheFixedLocalProfileAtItsUrlIsSent) {
  start_peer();
  struct Row {
    const char* what;
    void (*change)(ProviderWireRequest&);
  };
  // Each row changes one field and leaves the rest as the fixture set them, so a refusal can be
  // traced to that field. The localhost row shows that naming the same machine another way is not
  // enough.
  const std::vector<Row> rows = {
      {"kind vibeproxy", [](ProviderWireRequest& w) { w.kind = "vibeproxy"; }},
      {"another provider", [](ProviderWireRequest& w) { w.provider_id = "workspace-ollama"; }},
      {"another model", [](ProviderWireRequest& w) { w.model_id = "llama3.2:3b"; }},
      {"another URL",
       [](ProviderWireRequest& w) {
         w.request_url = "http://127.0.0.1:11435/v1/chat/completions?x";
       }},
      {"another host spelling",
       [](ProviderWireRequest& w) {
         w.request_url = "http://localhost:11435/v1/chat/completions";
       }},
  };
  for (const Row& row : rows) {
    ProviderWireRequest changed = wire_;
    row.change(changed);
    // Swapped in just long enough for acknowledged() to copy the changed request. The second swap
    // restores wire_, so the next row starts from the unchanged one.
    std::swap(wire_, changed);
    const PreparedOriginalResponse prepared = acknowledged();
    std::swap(wire_, changed);
    const stage::TransportInputs inputs = inputs_for(prepared);
    // Validation is configured here, which rules out the missing build setting as the cause of the
    // refusal.
    EXPECT_EQ(message(stage::run_local_diagnosis_transport(validated(true), inputs)),
              "Original provider request or credential is invalid.")
        << row.what;
  }
  // The peer was started first and is counted after the loop, so one zero covers all the rows.
  EXPECT_EQ(peer_.requests().size(), 0u);
}

TEST_F(DiagnosisTransportStage, WithoutLocalValidationNothingIsSent) {
  start_peer();
  // The request is the unchanged one, leaving the validation setting as the only reason to refuse.
  const PreparedOriginalResponse prepared = acknowledged();
  const stage::TransportInputs inputs = inputs_for(prepared);
  EXPECT_EQ(message(stage::run_local_diagnosis_transport(validated(false), inputs)),
            "Local AI validation is not configured in this build.");
  EXPECT_EQ(peer_.requests().size(), 0u);
}

// The whole stage up to the send, on the diagnosis request's own clock: a
// lifetime of exactly 120 s reaches the send (which then finds no retained
// confirmation), 120 s and 1 ns ends before any client exists.
TEST_F(DiagnosisTransportStage, TheLifetimeIsReadOnTheRequestsClock) {
  start_peer();
  auto slot = std::make_shared<local_setup::LocalAiSlot>();
  slot->runtime_platform = platform_;
  auto local_ai_owner = std::make_shared<local_setup::LocalAiOwner>();
  local_ai_owner->slot = slot;
  local_ai_owner->runtime = runtime_;
  // A new owner with no review retained in it, which is why the send cannot find the confirmation
  // built below.
  auto owner = std::make_shared<terminal::context_request_ownership::LocalRequestOwner>();
  // Due 90 s before the request's deadline. With 120 s left that is 30 s from now, well inside the
  // request's lifetime, so the confirmation's own limit does not decide the result.
  auto confirmation = std::make_shared<context_consent::SendConfirmation>(
      context_consent::SendConfirmationFacts{}, request_->deadline - std::chrono::seconds(90),
      request_, owner);
  confirmation->attempt.store(context_consent::SendAttempt::confirmed);
  const PreparedOriginalResponse prepared = acknowledged();
  const stage::TransportInputs inputs{
      prepared, confirmation, local_ai_owner, owner, authority_, {review_id_, 1}, {}, {}};

  // This different sentence is the proof that exactly 120 s passed the lifetime check.
  EXPECT_EQ(message(stage::run_local_diagnosis_transport(validated(true), inputs)),
            "Original send request no longer matches.");
  // The deadline stays put while the clock steps back, so the time left grows from 120 s to 120 s
  // and 1 ns. The inputs are otherwise the same.
  clock_.advance(-std::chrono::nanoseconds(1));
  EXPECT_EQ(message(stage::run_local_diagnosis_transport(validated(true), inputs)), kExpired);
  EXPECT_EQ(peer_.requests().size(), 0u);
}

}  // namespace local_diagnosis_transport_test
}  // namespace
}  // namespace tessaline::terminal_provider::testing
