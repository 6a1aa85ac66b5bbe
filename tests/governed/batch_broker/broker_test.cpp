// The batch broker's registry of runs: launch refusals and eviction, the
// grow-only cancellation registry, closing, child cancellation and the
// batch reference of a dispatched target, with each broken lock's sentence.
#include <gtest/gtest.h>

#include <string>

#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "terminal-policy/src/batch_state.h"
#include "tests/support/batch_plan.h"

namespace tessaline::terminal_batch_broker {
namespace {
namespace broker_test {

namespace batch = policy::batch;
using terminal_batch_controller::BatchController;

constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kReviewDigest(64, 'e');

using test_support::numbered_uuid;

BatchController opened_controller() {
  const batch::Plan p = test_support::three_target_plan();
  BatchController controller;
  controller.replay.state = policy::create_batch_state(p, kReviewDigest, kNow).value();
  controller.replay.pending.resize(3);
  controller.binding.review_digest = kReviewDigest;
  controller.writable = true;
  return controller;
}

std::string key(int n) {
  return "key-" + std::to_string(n);
}

std::string launch_error(Broker& broker, const std::string& batch_key) {
  const auto launched = launch_batch_job(broker, batch_key, opened_controller());
  return launched ? std::string() : launched.error().message;
}

TEST(BatchBrokerState, CapacityEvictsOneFinishedJob) {
  Broker broker;
  std::vector<std::shared_ptr<BatchJob>> jobs;
  for (int i = 0; i < 16; ++i)
    jobs.push_back(*launch_batch_job(broker, key(i), opened_controller()));
  EXPECT_EQ(launch_error(broker, key(16)), kBatchBrokerFull);

  jobs[5]->finished = true;
  jobs[9]->finished = true;
  EXPECT_EQ(launch_error(broker, key(16)), "");
  const auto map = broker.jobs.lock();
  EXPECT_EQ((*map)->size(), 16u);
  // Exactly one of the two finished jobs gave way; the other is still held.
  EXPECT_NE((*map)->contains(key(5)), (*map)->contains(key(9)));
  EXPECT_TRUE((*map)->contains(key(16)));
}

TEST(BatchBrokerState, HeldOrCancelledKeysAndClosingRefuseLaunch) {
  Broker broker;
  const auto job = *launch_batch_job(broker, key(1), opened_controller());
  EXPECT_EQ(launch_error(broker, key(1)), kBatchAlreadyLaunched);
  job->finished = true;  // finished but still held
  EXPECT_EQ(launch_error(broker, key(1)), kBatchAlreadyLaunched);
  EXPECT_EQ(*find_batch_job(broker, key(1)), job);

  // A cancel of a batch with no live job still blocks it for good.
  const auto none = register_batch_cancellation(broker, key(2));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(launch_error(broker, key(2)), kBatchAlreadyLaunched);
  EXPECT_EQ(*register_batch_cancellation(broker, key(1)), job);

  close_batch_broker(broker);
  EXPECT_EQ(launch_error(broker, key(3)), kBatchAlreadyLaunched);
}

TEST(BatchBrokerState, CancellationRegistryOnlyGrowsTo256) {
  Broker broker;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(register_batch_cancellation(broker, key(i)));
  EXPECT_TRUE(register_batch_cancellation(broker, key(17)));
  EXPECT_EQ(register_batch_cancellation(broker, key(256)).error().message,
            kCancellationRegistryFull);
  EXPECT_EQ((*broker.cancellations.lock())->size(), 256u);
}

TEST(BatchBrokerState, CloseStopsEveryJobAndCancelsItsChildren) {
  Broker broker;
  const auto first = *launch_batch_job(broker, key(1), opened_controller());
  const auto second = *launch_batch_job(broker, key(2), opened_controller());
  const Flag child = std::make_shared<std::atomic<bool>>(false);
  (**first->children.lock())[0] = child;
  close_batch_broker(broker);
  EXPECT_TRUE(broker.closing);
  EXPECT_TRUE(first->stop);
  EXPECT_TRUE(second->stop);
  EXPECT_TRUE(child->load());
  EXPECT_EQ((*first->children.lock())->size(), 1u);  // entries stay registered
  EXPECT_FALSE(first->finished);
}

TEST(BatchBrokerState, BrokenLocksGiveTheirSentences) {
  {
    Broker broker;
    broker.cancellations.lock()->poison();
    EXPECT_EQ(launch_error(broker, key(1)), kCancellationRegistryUnavailable);
    EXPECT_EQ(register_batch_cancellation(broker, key(1)).error().message,
              kCancellationRegistryUnavailable);
    EXPECT_TRUE(find_batch_job(broker, key(1)));
  }
  {
    Broker broker;
    const auto job = *launch_batch_job(broker, key(1), opened_controller());
    broker.jobs.lock()->poison();
    EXPECT_EQ(launch_error(broker, key(2)), kBatchBrokerUnavailable);
    EXPECT_EQ(find_batch_job(broker, key(1)).error().message, kBatchBrokerUnavailable);
    // The key is registered before the job map is looked at.
    EXPECT_EQ(register_batch_cancellation(broker, key(1)).error().message, kBatchBrokerUnavailable);
    EXPECT_TRUE((*broker.cancellations.lock())->contains(key(1)));
    close_batch_broker(broker);
    EXPECT_TRUE(broker.closing);
    EXPECT_FALSE(job->stop);  // a broken job map leaves the jobs untouched
  }
  {
    BatchJob job(opened_controller());
    const Flag child = std::make_shared<std::atomic<bool>>(false);
    (**job.children.lock())[2] = child;
    job.children.lock()->poison();
    cancel_batch_children(job);
    EXPECT_FALSE(child->load());
  }
}

TEST(BatchBrokerState, TargetReferenceOfADispatchedTarget) {
  BatchJob job(opened_controller());
  const std::string plan_digest = (*job.controller->lock())->replay.state.plan_digest;
  ASSERT_EQ(plan_digest.size(), 64u);
  const auto reference = check_batch_target_available({job.controller, 2});
  ASSERT_TRUE(reference);
  EXPECT_EQ(*reference, (terminal_batch::BatchReference{numbered_uuid(0xb), kReviewDigest,
                                                        plan_digest, "asset-2"}));
  EXPECT_EQ(check_batch_target_available({job.controller, 3}).error().message,
            kBatchTargetUnavailable);
  job.controller->lock()->poison();
  EXPECT_EQ(check_batch_target_available({job.controller, 0}).error().message,
            kBatchObservationUnavailable);
}

}  // namespace broker_test
}  // namespace
}  // namespace tessaline::terminal_batch_broker
