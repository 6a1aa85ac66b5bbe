// One in-flight diagnosis request on a clock of the test's own, an owned
// runtime proven by a double of the platform, the fixed local wire request
// with a payload of one evidence, and the local runtime peer on exactly
// 127.0.0.1:11435: what the transport, the connector and the reader tests
// send and read with.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/json.h"
#include "src/terminal/diagnosis/context_local_setup.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/diagnosis_transport.h"
#include "src/terminal_provider/records/local_profile.h"
#include "tests/peers/local_runtime/local_runtime.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_provider::testing {

namespace local_setup = terminal::context_local_setup;
namespace diagnosis_request = terminal::diagnosis_request;

// Sets up one begun request and everything needed to send it. SetUp() fills the binding, begins
// the request on clock_ and builds the matching wire; a test then scripts the peer with
// start_peer() and takes a fresh bundle from send_inputs(). The bundle points back into the
// fixture (its clock, dispatch counter, runtime and platform), so a test can step time or refuse
// the identity after building it, and must be done with the bundle before the fixture goes.
inline constexpr std::string_view kLocalUrl = "http://127.0.0.1:11435/v1/chat/completions";
inline constexpr std::string_view kEvidence =
    "$ make\nld: cannot find -lssl\nmake: *** [all] Error 1\n";

// A monotonic clock that moves only when told, in nanoseconds.
class StepClock final : public Clock {
 public:
  // Wall time stays real; only steady time can be stepped.
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    // start_ is fixed at construction, so after advance(5 s) this reads exactly 5 s past it,
    // however long the test really took.
    return start_ + std::chrono::nanoseconds(offset_.load());
  }
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Atomic, so a test can advance the clock while another thread reads it.
  std::atomic<std::int64_t> offset_{0};
};

// Proves a runtime while it is active, unless told to refuse.
class IdentityDouble final : public local_setup::LocalAiRuntimePlatform {
 public:
  Result<std::shared_ptr<local_setup::OwnedLocalRuntime>> create_runtime(
      const std::filesystem::path&) const override {
    // The path is ignored, and each call gives a new runtime, not the fixture's runtime_.
    return std::make_shared<local_setup::OwnedLocalRuntime>();
  }
  Result<void> check_runtime_identity(
      const std::weak_ptr<local_setup::OwnedLocalRuntime>& runtime) const override {
    // Counted before the verdict, so refused checks count too.
    checks.fetch_add(1);
    // A runtime whose last owner is gone fails to lock and gets the same error as an inactive or
    // refused one.
    const auto held = runtime.lock();
    if (refuse.load() || !held || !held->active())
      return fail(std::string(local_setup::kOwnedRuntimeIdentityUnavailable));
    return {};
  }
  // Mutable because the check that counts is const.
  mutable std::atomic<int> checks{0};
  std::atomic<bool> refuse{false};
};

inline std::string local_payload() {
  return Json{{"question", "What failed?"},
              {"evidence", Json::array({Json{{"source_id", "source:1"}, {"text", kEvidence}}})}}
      .dump();
}

// The payload goes in as a string, JSON inside JSON: a line feed of kEvidence is escaped once by
// local_payload() and its backslash again here. `stream` has to agree with the wire's own stream
// flag.
inline std::string chat_body(bool stream) {
  return Json{{"model", std::string(kLocalModelId)},
              {"stream", stream},
              {"messages", Json::array({Json{{"role", "system"}, {"content", "Diagnose."}},
                                        Json{{"role", "user"}, {"content", local_payload()}}})}}
      .dump();
}

inline tessaline::test_support::local_runtime::Script live_script(
    tessaline::test_support::local_runtime::LiveMode mode) {
  tessaline::test_support::local_runtime::Script script;
  script.live = mode;
  return script;
}

// The chat route answers exactly `status` and `body` as JSON.
inline tessaline::test_support::local_runtime::Script chat_script(int status, std::string body) {
  tessaline::test_support::local_runtime::Script script;
  script.chat =
      tessaline::test_support::ai_peer::Reply{status, std::move(body), "application/json", {}};
  return script;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority_.origin = "http://localhost:8787";
    authority_.tenant_id = "tenant-1";
    authority_.workspace_id = "workspace-1";
    authority_.owner_id = "user-1";
    authority_.device_id = "device-1";
    authority_.session_id = "session-1";
    authority_.account_generation = 3;
    // The same 3 as account_generation above, stored before the request begins because the counter
    // starts at 0. A test that stores another number makes the two differ.
    counter_->store(3);
    auto begun = diagnosis_request::begin_diagnosis_request(flight_, authority_, counter_,
                                                            review_id_, std::chrono::seconds(120));
    // A fatal failure in SetUp keeps the test body from running, so tests can use request_ without
    // checking it.
    ASSERT_TRUE(begun) << ::tessaline::test_support::message(begun);
    request_ = begun->request;
    cancel_guard_.emplace(std::move(begun->cancel_guard));
    wire_.request_url = std::string(kLocalUrl);
    wire_.kind = "ollama";
    wire_.provider_id = std::string(kLocalProviderId);
    wire_.model_id = std::string(kLocalModelId);
    wire_.stream = true;
    wire_.body = SecretString(chat_body(true));
  }

  // The peer on the owned runtime's fixed address (or another host).
  void start_peer(tessaline::test_support::local_runtime::Script script = {},
                  const std::string& host = "127.0.0.1") {
    // Set before the listener starts, so the first request already meets this script.
    peer_.set_script(std::move(script));
    // A failed ASSERT leaves only this helper; wrap the call in ASSERT_NO_FATAL_FAILURE to stop
    // the test as well. The port is fixed, so another listener on it makes the start fail.
    ASSERT_TRUE(peer_.start(tessaline::test_support::local_runtime::kOwnedRuntimePort, host))
        << "no listener on " << host;
  }

  local_setup::OwnedRuntimeIdentity identity() const { return {platform_, runtime_}; }

  ReviewContext review() const { return {authority_, review_id_, request_, {}, identity()}; }

  DiagnosisSendInputs send_inputs() {
    http_client::Settings settings;
    settings.connect_timeout = std::chrono::milliseconds(3'000);
    settings.low_speed_bytes = 0;
    // Keeps a proxy configured on the machine out of the way to the loopback peer.
    settings.use_proxies = false;
    // A client that cannot be created is passed on as null, not reported here.
    auto client = http_client::Client::create(std::move(settings));
    // Both deadlines are the request's own, while expected_url is taken from wire_: changing
    // wire_.request_url beforehand changes both URLs, so a mismatch has to be made on the returned
    // value.
    return DiagnosisSendInputs{
        .wire = wire_,
        .client = client ? *client : nullptr,
        .total_timeout = std::chrono::milliseconds(10'000),
        .request_deadline = request_->deadline,
        .send_deadline = request_->deadline,
        .review = review(),
        .check_send_confirmation = {},
        .check_local_ai_owner = {},
        .recheck_policy_with_ticket = {},
        .dispatch_send_confirmation =
            [this] {
              // Counts each dispatch and lets it through.
              dispatched_.fetch_add(1);
              return Result<void>{};
            },
        .connector =
            local_runtime::new_owned_runtime_connector(identity(), [] { return Result<void>{}; }),
        .expected_url = wire_.request_url,
        .clock = &clock_,
    };
  }

  // Matches the whole target, so requests to other routes are left out.
  std::size_t chat_requests() const {
    std::size_t count = 0;
    for (const auto& logged : peer_.requests())
      if (logged.target == "/v1/chat/completions") ++count;
    return count;
  }

  // Declared before flight_, whose initializer takes it: members are built in this order and
  // destroyed in reverse.
  StepClock clock_;
  std::shared_ptr<diagnosis_request::DiagnosisFlight> flight_ =
      std::make_shared<diagnosis_request::DiagnosisFlight>(clock_);
  std::shared_ptr<std::atomic<std::uint64_t>> counter_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  terminal::session::Binding authority_;
  std::string review_id_ = std::string(64, 'a');
  diagnosis_request::DiagnosisRequestHandle request_;
  // Optional because the guard exists only once SetUp() has begun the request; a test can also
  // drop it early with reset().
  std::optional<diagnosis_request::DiagnosisCancelGuard> cancel_guard_;
  std::shared_ptr<IdentityDouble> platform_ = std::make_shared<IdentityDouble>();
  std::shared_ptr<local_setup::OwnedLocalRuntime> runtime_ =
      std::make_shared<local_setup::OwnedLocalRuntime>();
  ProviderWireRequest wire_;
  std::atomic<int> dispatched_{0};
  tessaline::test_support::local_runtime::Peer peer_;
};

}  // namespace tessaline::terminal_provider::testing
