#include "src/governed/batch_broker/tasks.h"

#include <exception>
#include <utility>

#include "src/governed/batch_controller/observation.h"

namespace tessaline::terminal_batch_broker {
namespace {

using terminal_batch_controller::BatchController;

// The adapter's report; none for a sentence or a fault inside it, which
// must not end the worker before the target's end is recorded.
std::optional<terminal_command_broker::CommandWorkerReport> run_adapter(BatchTargetWork& work) {
  try {
    auto report = work.adapter->run(std::move(work.dispatch));
    if (report) return std::move(*report);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

void CompletionChannel::send(std::uint64_t index) {
  {
    std::lock_guard lock(mutex_);
    indices_.push_back(index);
  }
  sent_.notify_one();
}

std::optional<std::uint64_t> CompletionChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (indices_.empty()) return std::nullopt;
  const std::uint64_t index = indices_.front();
  indices_.pop_front();
  return index;
}

std::optional<std::uint64_t> CompletionChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!sent_.wait_for(lock, timeout, [this] { return !indices_.empty(); })) return std::nullopt;
  const std::uint64_t index = indices_.front();
  indices_.pop_front();
  return index;
}

Result<std::optional<terminal_batch::BatchStatus>> batch_observation_worker(
    const std::filesystem::path& directory, terminal_batch_controller::Binding binding,
    const BatchStorage& storage, const Clock& clock, const platform::file_io::FileIo& files) {
  const auto current = files.status(directory / terminal_batch_controller::kCurrentBatchJournal);
  if (!current) return fail("Native batch observation unavailable. No replay is permitted.");
  if (current->kind == platform::file_io::PathKind::absent)
    return std::optional<terminal_batch::BatchStatus>();
  const std::uint64_t now = TRY(current_unix_time(clock));
  const BatchController controller =
      TRY(load_batch_journal(directory, std::move(binding), now, storage));
  return std::optional(terminal_batch_controller::build_batch_status(controller));
}

Result<terminal_batch::BatchStatus> batch_cancel_worker(const std::filesystem::path& directory,
                                                        terminal_batch_controller::Binding binding,
                                                        const BatchStorage& storage,
                                                        const Clock& clock) {
  BatchController controller = TRY(open_batch_storage(directory, std::move(binding), storage));
  const terminal_batch::BatchObservation observation =
      terminal_batch_controller::observe_batch_journal(controller);
  if (!observation.recovered && observation.continuation_available) {
    const std::uint64_t now = TRY(current_unix_time(clock));
    TRY(terminal_batch_controller::append_batch_journal_action(
        controller, terminal_batch_controller::action::Cancel{}, now));
  }
  return terminal_batch_controller::build_batch_status(controller);
}

Result<BatchController> batch_storage_open_worker(const std::filesystem::path& directory,
                                                  terminal_batch_controller::Binding binding,
                                                  const BatchStorage& storage) {
  return open_batch_storage(directory, std::move(binding), storage);
}

void batch_target_worker(BatchTargetWork work) {
  const auto report = run_adapter(work);
  if (const auto now = current_unix_time(*work.clock)) {
    finish_batch_target(*work.job, work.index, std::move(work.grant_id), report, *now);
  } else {
    work.job->stop.exchange(true);
    cancel_batch_children(*work.job);
  }
  work.completions->send(work.index);
  work.completions.reset();
}

}  // namespace tessaline::terminal_batch_broker
