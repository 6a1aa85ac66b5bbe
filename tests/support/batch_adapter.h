// The command adapter of a platform that launches batch targets, as a test
// double: for the dispatch's target (found by its grant in the live job of
// one batch key) it records the dispatch boundary and the process start in
// the batch journal, then reports that the process printed exactly what the
// plan expects of the target. A dispatch whose cancel flag is already up is
// reported cancelled without a launch. It counts how many dispatches it runs
// at once, and a hook may act in the middle of a chosen dispatch (after its
// start is recorded).
//
// Thread-safe: the target workers of one job call it in parallel; the hook
// runs on the worker's thread with no lock held.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "common/clock.h"
#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "src/governed/batch_controller/controller.h"
#include "src/governed/command_broker/command_adapter.h"

namespace tessaline::test_support {

class BatchLaunchingAdapter final : public terminal_command_broker::CommandAdapter {
 public:
  BatchLaunchingAdapter(terminal_batch_broker::Broker& broker, std::string key)
      : broker_(&broker), key_(std::move(key)) {}

  // Called with the 1-based number of the dispatch, in the order they ran.
  std::function<void(std::size_t)> during;

  Result<terminal_command_broker::CommandWorkerReport> run(
      terminal_command_broker::CommandDispatch dispatch) const override {
    const std::size_t number = ++runs_;
    const std::size_t now_running = ++running_;
    std::size_t seen = most_at_once_.load();
    while (now_running > seen && !most_at_once_.compare_exchange_weak(seen, now_running)) {
    }
    auto report = launch(dispatch);
    if (report && during) during(number);
    --running_;
    return report;
  }

  std::size_t runs() const { return runs_.load(); }
  std::size_t most_at_once() const { return most_at_once_.load(); }

 private:
  Result<terminal_command_broker::CommandWorkerReport> launch(
      const terminal_command_broker::CommandDispatch& dispatch) const {
    namespace action = terminal_batch_controller::action;
    using terminal_command_broker::CommandWorkerReport;
    using terminal_command_journal::Outcome;
    if (dispatch.cancel && dispatch.cancel->load())
      return CommandWorkerReport{Outcome::cancelled, "cancelled", std::nullopt, std::nullopt,
                                 std::nullopt};
    auto job = TRY(terminal_batch_broker::find_batch_job(*broker_, key_));
    if (!job) return fail("No live batch job.");
    auto held = TRY(terminal_batch_broker::lock_batch_controller(*job->controller));
    terminal_batch_controller::BatchController& controller = *held;
    const auto& targets = controller.replay.state.targets;
    const auto found = std::find_if(targets.begin(), targets.end(), [&](const auto& target) {
      return target.grant_id == dispatch.grant_id;
    });
    if (found == targets.end()) return fail("The dispatch names no target of the batch.");
    const std::uint64_t index = static_cast<std::uint64_t>(found - targets.begin());
    const std::uint64_t at = TRY(current_unix_time(system_clock()));
    TRY(terminal_batch_controller::append_batch_journal_action(
        controller, action::Boundary{index, dispatch.grant_id}, at));
    TRY(terminal_batch_controller::append_batch_journal_action(
        controller, action::Started{index, dispatch.grant_id, 4242}, at));
    return CommandWorkerReport{Outcome::succeeded, "completed", 0,
                               controller.replay.state.plan.targets[index].expected_output_digest,
                               "VAREX_REVIEW_OK"};
  }

  terminal_batch_broker::Broker* broker_;  // not owned
  std::string key_;
  mutable std::atomic<std::size_t> runs_{0};
  mutable std::atomic<std::size_t> running_{0};
  mutable std::atomic<std::size_t> most_at_once_{0};
};

}  // namespace tessaline::test_support
