// A send confirmation without a retained review: its diagnosis request
// begun on a monotonic clock that moves only when the test says so, and
// facts of one made-up wire request.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/send_confirmation_record.h"
#include "tests/support/manual_clock.h"
#include "tests/support/result_message.h"
#include "tests/terminal/diagnosis/local_ai_fixture.h"

namespace tessaline::context_consent::testing {

using ::tessaline::test_support::message;

using ::tessaline::test_support::ManualClock;

// Begins one 120-second diagnosis request per test and builds confirmations on it that expire
// after 30 seconds, both timed by the same manual clock. A confirmation can therefore go stale
// while its request is still running. Every confirmation made in a test shares that request, so
// cancelling one ends it for the others too.
class SendConfirmationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto begun = terminal::diagnosis_request::begin_diagnosis_request(
        flight_, authority_, account_, review_id_, std::chrono::seconds(120));
    // A fatal failure here makes GoogleTest skip the test body, so facts() never runs without a
    // begun request.
    ASSERT_TRUE(begun) << message(begun);
    request_ = begun->request;
    guards_.push_back(std::move(begun->cancel_guard));
  }

  SendConfirmationFacts facts() const {
    return {authority_,
            review_id_,
            request_->generation,
            std::string(64, 'd'),
            std::string(64, 'b'),
            "model-0",
            512,
            false};
  }

  // Prepared, 30 seconds from now.
  std::shared_ptr<SendConfirmation> confirmation() {
    // The deadline is absolute and taken at this call: one made at second 31 expires at second 61.
    // The empty weak_ptr means there is no owner to lock.
    return std::make_shared<SendConfirmation>(
        facts(), clock_.steady_now() + std::chrono::seconds(30), request_,
        std::weak_ptr<terminal::context_request_ownership::LocalRequestOwner>());
  }

  // Must stay declared before flight_, whose initialiser uses it.
  ManualClock clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> account_ =
      std::make_shared<std::atomic<std::uint64_t>>(3);
  terminal::session::Binding authority_ = terminal::testing::local_ai_binding(3);
  std::string review_id_ = std::string(64, 'a');
  std::shared_ptr<terminal::diagnosis_request::DiagnosisFlight> flight_ =
      std::make_shared<terminal::diagnosis_request::DiagnosisFlight>(clock_);
  terminal::diagnosis_request::DiagnosisRequestHandle request_;
  std::vector<terminal::diagnosis_request::DiagnosisCancelGuard> guards_;
};

}  // namespace tessaline::context_consent::testing
