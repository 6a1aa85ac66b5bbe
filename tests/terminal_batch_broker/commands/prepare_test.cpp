// The batch preparation command against the hosted API peer with a signed-in
// account and an enrolled device: this platform's end at the absent printf
// adapter, the argument and device checks before it, and the review reading
// past it with the adapter's test double.
#include "src/terminal_batch_broker/prepare.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "src/terminal_identity/enrollment.h"
#include "tests/support/adapter_doubles.h"
#include "tests/support/printf_review.h"
#include "tests/terminal_identity/identity_fixture.h"

namespace tessaline::terminal_batch_broker {
namespace {

using terminal_identity::kScope;

// "%08x" pads to eight hex digits, so numbered(0xb) gives "0000000b-0000-4000-8000-000000000000":
// 36 characters, and the 37th byte of the buffer is the terminator.
std::string numbered(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
  return text;
}

struct BatchPrepare : terminal_identity::IdentityTest {
  std::string device_id;
  std::size_t baseline = 0;  // requests of the sign-in and the enrolment
  testing::FixedPrintfDiagnostic adapter{std::string(testing::kPrintfExecutableDigest)};

  void SetUp() override {
    // The order matters: the enrolment uses the signed-in account, and the baseline is taken last
    // so that requests_to leaves both out of its counts.
    IdentityTest::SetUp();
    sign_in();
    device_id = terminal_identity::enroll_device(services(), desktop_api::kApiBase, kScope)
                    .value()
                    .device_id;
    baseline = peer.requests().size();
  }
  // A request that passes the argument and device checks. Tests copy it and spoil one field, so a
  // refusal can be put down to that field. Its proposals are numbered 0x100 to 0x102, each at
  // revision 1.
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
  // Folds success and failure into one string, so that a test can compare the exact sentence.
  std::string refusal(const BatchPrepareServices& services, const BatchPrepareRequest& r) {
    auto answer = prepare_batch_request(services, r);
    return answer ? "accepted" : answer.error().message;
  }
  // Matches any part of the path, so a short part such as "/proposals/" counts the requests for
  // every proposal.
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
  // The device is looked up once before the adapter is asked for, so the refusal above comes from
  // the adapter and not from an earlier check.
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
  // Well formed, unlike "not-a-uuid", so it passes the format check and is refused for not being
  // the enrolled device.
  r.device_id = numbered(0xdead);
  EXPECT_EQ(refusal(BatchPrepareServices{services()}, r),
            "The original enrolled key does not match this application.");
}

TEST_F(BatchPrepare, WithTheAdapterDoubleEachReviewIsRead) {
  const BatchPrepareServices with_adapter{services(), &adapter};
  // The peer serves no review for these proposals: the first one's 404 ends it.
  EXPECT_EQ(refusal(with_adapter, request()), "Terminal metadata request denied (404).");
  EXPECT_EQ(requests_to("/proposals/" + numbered(0x100) + "/revisions/1"), 1u);
  // Reading stops at the first denied review, even though the selection asks for a concurrency of
  // 2.
  EXPECT_EQ(requests_to("/proposals/" + numbered(0x101)), 0u);
}

}  // namespace
}  // namespace tessaline::terminal_batch_broker
