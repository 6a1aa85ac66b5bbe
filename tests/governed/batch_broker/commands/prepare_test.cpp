// The batch preparation command against the hosted API peer with a signed-in
// account and an enrolled device: this platform's end at the absent printf
// adapter, the argument and device checks before it, the review reading
// past it with the adapter's test double, and, with reviews the peer
// serves, the preparation window at each of its checks and the order in
// which a refused review ends the requests.
#include "src/governed/batch_broker/prepare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "src/governed/runbook/printf_profile.h"
#include "src/terminal_identity/enrollment.h"
#include "tests/governed/batch_broker/reviewed_batch.h"
#include "tests/governed/command_broker/governed_fixture.h"
#include "tests/support/adapter_doubles.h"
#include "tests/support/printf_review.h"
#include "tests/terminal_identity/identity_fixture.h"

namespace tessaline::terminal_batch_broker {
namespace {
namespace prepare_test {

using terminal_identity::kScope;

std::string numbered(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
  return text;
}

struct BatchPrepare : terminal_identity::IdentityTest {
  std::string device_id;
  std::size_t baseline = 0;  // requests of the sign-in and the enrolment
  test_support::FixedPrintfDiagnostic adapter{std::string(test_support::kPrintfExecutableDigest)};

  void SetUp() override {
    IdentityTest::SetUp();
    sign_in();
    device_id = terminal_identity::enroll_device(services(), desktop_api::kApiBase, kScope)
                    .value()
                    .device_id;
    baseline = peer.requests().size();
  }
  BatchPrepareRequest request() const {
    terminal_batch::Selection s;
    s.schema_version = 1;
    s.batch_id = numbered(0xb);
    for (int i = 0; i < 3; ++i)
      s.proposals.push_back({numbered(0x100 + i), 1, std::string(64, 'a')});
    s.small_batch_size = 1;
    s.concurrency = 2;
    s.stage_timeout_seconds = 60;
    return {desktop_api::kApiBase, kScope, device_id, s};
  }
  std::string refusal(const BatchPrepareServices& services, const BatchPrepareRequest& r) {
    auto answer = prepare_batch_request(services, r);
    return answer ? "accepted" : answer.error().message;
  }
  std::size_t requests_to(std::string_view part) const {
    std::size_t n = 0;
    const auto requests = peer.requests();
    for (std::size_t i = baseline; i < requests.size(); ++i)
      n += requests[i].path.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(BatchPrepare, EndsAtThePrintfAdapterSentenceInTheProduct) {
  EXPECT_EQ(refusal(BatchPrepareServices{services()}, request()),
            "The printf diagnostic adapter is unavailable on this platform.");
  EXPECT_EQ(requests_to("/devices"), 1u);
  EXPECT_EQ(requests_to("/proposals/"), 0u) << "no review is read before the inspection";
  EXPECT_EQ(requests_to("/targets"), 0u);
}

TEST_F(BatchPrepare, ArgumentAndDeviceChecksInOrder) {
  BatchPrepareRequest r = request();
  r.selection.schema_version = 2;
  EXPECT_NE(refusal(BatchPrepareServices{services()}, r), "accepted");
  r = request();
  r.scope.workspace_id = "";
  EXPECT_EQ(refusal(BatchPrepareServices{services()}, r), "Invalid terminal scope.");
  r = request();
  r.device_id = "not-a-uuid";
  EXPECT_EQ(refusal(BatchPrepareServices{services()}, r), "Invalid enrolled device.");
  EXPECT_EQ(requests_to("/devices"), 0u) << "argument checks come before any request";
  r = request();
  r.device_id = numbered(0xdead);
  EXPECT_EQ(refusal(BatchPrepareServices{services()}, r),
            "The original enrolled key does not match this application.");
}

TEST_F(BatchPrepare, WithTheAdapterDoubleEachReviewIsRead) {
  const BatchPrepareServices with_adapter{services(), &adapter};
  // The peer serves no review for these proposals: the first one's 404 ends it.
  EXPECT_EQ(refusal(with_adapter, request()), "Terminal metadata request denied (404).");
  EXPECT_EQ(requests_to("/proposals/" + numbered(0x100) + "/revisions/1"), 1u);
  EXPECT_EQ(requests_to("/proposals/" + numbered(0x101)), 0u);
}

}  // namespace prepare_test
}  // namespace

namespace prepare_window {
namespace {
namespace prepare_test {

using namespace std::chrono_literals;
using terminal_identity::kScope;
using Readings = std::vector<std::chrono::milliseconds>;

constexpr std::string_view kExpired = "Batch preparation expired or identity changed.";

// The monotonic readings a preparation takes, one per call, from its start:
// reading 0 opens the window and each later one is a window check. Past the
// list the last reading repeats. The wall clock is the system's.
class WindowReadings final : public Clock {
 public:
  explicit WindowReadings(Readings readings) : readings_(std::move(readings)) {}
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    const std::size_t at = std::min(reads_.fetch_add(1), readings_.size() - 1);
    return kOrigin + readings_[at];
  }
  std::size_t reads() const { return reads_.load(); }

 private:
  // Far enough from the clock's epoch for readings before the start.
  static constexpr std::chrono::steady_clock::time_point kOrigin{std::chrono::hours(1)};
  Readings readings_;
  mutable std::atomic<std::size_t> reads_{0};
};

// Readings of 0 at the start, `before` up to check `crossing` and `after`
// from it on.
Readings crossing_at(std::size_t crossing, std::chrono::milliseconds before,
                     std::chrono::milliseconds after) {
  Readings readings{0ms};
  for (std::size_t i = 1; i < crossing; ++i) readings.push_back(before);
  readings.push_back(after);
  return readings;
}

// Three reviewed references (the fewest a batch has) whose reviews, session targets and accepted
// source the peer serves, and the adapter's double for the inspection.
struct ReviewedPrepare : terminal_command_broker::GovernedTest {
  static constexpr int kReferences = 3;
  std::size_t baseline = 0;

  void SetUp() override {
    GovernedTest::SetUp();
    for (int i = 0; i < kReferences; ++i) {
      const review::Entry reviewed = target(i);
      serve_review(reviewed);
      peer.set_session_target(reviewed.record.proposal.session_id,
                              reviewed_batch::batch_session_target(reviewed, device_id, kScope));
    }
    peer.set_accepted_source(reviewed_batch::batch_accepted_source(target(0), kReferences, kScope));
    baseline = peer.requests().size();
  }
  review::Entry target(int i) const {
    return reviewed_batch::batch_target_review(review_entry(), i);
  }
  BatchPrepareRequest request() const {
    terminal_batch::Selection s;
    s.schema_version = 1;
    s.batch_id = reviewed_batch::numbered(0xb, 1);
    for (int i = 0; i < kReferences; ++i) {
      const review::Entry reviewed = target(i);
      s.proposals.push_back({reviewed.record.proposal.proposal_id,
                             reviewed.record.proposal.revision, reviewed.digest});
    }
    s.small_batch_size = 1;
    s.concurrency = 1;
    s.stage_timeout_seconds = 120;
    return {desktop_api::kApiBase, kScope, device_id, s};
  }
  std::string prepare(const Clock& clock, const BatchPrepareRequest& r) {
    auto answer = prepare_batch_request(BatchPrepareServices{services(clock), &printf}, r);
    return answer ? "accepted" : answer.error().message;
  }
  // Requests since the set-up: reviews, session targets, accepted source.
  struct Asked {
    std::size_t reviews = 0, sessions = 0, sources = 0;
    friend bool operator==(const Asked&, const Asked&) = default;
  };
  Asked asked() const {
    Asked n;
    const auto requests = peer.requests();
    for (std::size_t i = baseline; i < requests.size(); ++i) {
      const std::string& path = requests[i].path;
      n.reviews += path.find("/proposals/") != std::string::npos;
      n.sessions += path.find("/sessions/") != std::string::npos && path.ends_with("/target");
      n.sources += path.ends_with("/targets");
    }
    return n;
  }
};

std::ostream& operator<<(std::ostream& out, const ReviewedPrepare::Asked& a) {
  return out << "{reviews " << a.reviews << ", sessions " << a.sessions << ", sources " << a.sources
             << "}";
}

// The checks in order with three references: 1 after the identity, 2
// after the device list, 3 after the inspection; per reference, before its
// review request, after it and after its session target (4 to 6, 7 to 9,
// 10 to 12); 13 after the accepted source and 14 after the request is built.
TEST_F(ReviewedPrepare, TheWindowClosesAtThirtyWholeSecondsAtEveryCheck) {
  const std::string source(kBatchSourcePreparationExpired);
  struct Case {
    std::size_t check;
    std::string_view sentence;
    Asked asked;
  };
  const Case cases[] = {
      {1, kExpired, {0, 0, 0}},  {2, kExpired, {0, 0, 0}},  {3, kExpired, {0, 0, 0}},
      {4, source, {0, 0, 0}},    {5, kExpired, {1, 0, 0}},  {6, kExpired, {1, 1, 0}},
      {7, source, {1, 1, 0}},    {8, kExpired, {2, 1, 0}},  {9, kExpired, {2, 2, 0}},
      {10, source, {2, 2, 0}},   {11, kExpired, {3, 2, 0}}, {12, kExpired, {3, 3, 0}},
      {13, kExpired, {3, 3, 1}}, {14, kExpired, {3, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("closed at check " + std::to_string(c.check));
    baseline = peer.requests().size();
    const WindowReadings clock(crossing_at(c.check, 29'900ms, 30'000ms));
    EXPECT_EQ(prepare(clock, request()), c.sentence);
    EXPECT_EQ(clock.reads(), c.check + 1) << "the first closed check ends the preparation";
    EXPECT_EQ(asked(), c.asked);
  }
}

TEST_F(ReviewedPrepare, StillOpenJustBeforeThirtySeconds) {
  const Readings cases[] = {
      {0ms, 29'900ms},
      {0ms, 29'999ms},
      {0ms, -5'000ms},  // a monotonic reading before the start counts as none elapsed
  };
  for (const Readings& readings : cases) {
    SCOPED_TRACE(std::to_string(readings.back().count()) + " ms");
    baseline = peer.requests().size();
    const WindowReadings clock(readings);
    EXPECT_EQ(prepare(clock, request()), "accepted");
    EXPECT_EQ(clock.reads(), 15u) << "the start and fourteen checks";
    EXPECT_EQ(asked(), (Asked{3, 3, 1}));
  }
}

// Changes the signed-in session while it inspects, between two requests.
class AccountChangingInspection final : public platform::PrintfDiagnostic {
 public:
  explicit AccountChangingInspection(desktop_api::DesktopApiClient& client) : client_(client) {}
  Result<std::string> inspect() const override {
    (void)client_.apply_session_change(SecretString("quarrymint_session=changed"), false, 0);
    return std::string(test_support::kPrintfExecutableDigest);
  }

 private:
  desktop_api::DesktopApiClient& client_;
};

TEST_F(ReviewedPrepare, AnAccountChangeClosesTheWindowAtTheNextCheck) {
  const AccountChangingInspection changing(*client);
  const WindowReadings clock({0ms});
  const auto answer =
      prepare_batch_request(BatchPrepareServices{services(clock), &changing}, request());
  EXPECT_EQ(answer ? "accepted" : answer.error().message, kExpired);
  EXPECT_EQ(clock.reads(), 4u) << "the check after the inspection";
  EXPECT_EQ(asked(), (Asked{0, 0, 0}));
}

// A review that does not fit its reference ends the preparation at once:
// nothing of the next reference is asked for.
TEST_F(ReviewedPrepare, ARefusedReviewEndsItBeforeTheNextReferenceIsRequested) {
  BatchPrepareRequest r = request();
  r.selection.proposals[0].review_digest = std::string(64, 'e');
  EXPECT_EQ(prepare(system_clock(), r), terminal_runbook_authorization::kProfileChanged);
  EXPECT_EQ(asked(), (Asked{1, 0, 0}));

  baseline = peer.requests().size();
  r = request();
  r.selection.proposals[1].review_digest = std::string(64, 'e');
  EXPECT_EQ(prepare(system_clock(), r), terminal_runbook_authorization::kProfileChanged);
  EXPECT_EQ(asked(), (Asked{2, 1, 0})) << "the second review ends it before its session target";
}

}  // namespace prepare_test
}  // namespace
}  // namespace prepare_window
}  // namespace tessaline::terminal_batch_broker
