// The blocking tasks of the batch commands: the look at a stored journal
// for the status command, the stored-journal cancel of the control command,
// the opening of a run's storage for the execution command, and the worker
// of one dispatched target, which runs the command adapter and records the
// target's end. They add the rules of the moment of access: whether a
// journal is there, the clock, when a cancel is recorded and how a target's
// end is recorded. The batch status context they carry is the verified
// journal binding, whose plan gives the status its identity members.
//
// Thread-safety: each task is the body of one blocking-pool task; target
// workers of one job run in parallel and meet only in finish_batch_target
// (under the job's controller lock) and in the completion channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "src/governed/batch/status.h"
#include "src/governed/batch_broker/storage.h"
#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "src/governed/command_broker/command_adapter.h"

namespace tessaline::terminal_batch_broker {

// The run's completion channel: target workers send the index of the
// target they finished; the execution command alone receives. No index sent
// is ever lost; the channel lives as long as its last holder.
class CompletionChannel {
 public:
  void send(std::uint64_t index);
  std::optional<std::uint64_t> try_receive();
  // Waits at most `timeout` for an index.
  std::optional<std::uint64_t> receive_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;  // guards indices_; a leaf lock
  std::condition_variable sent_;
  std::deque<std::uint64_t> indices_;
};

// The status of a run without a live job: none when "current.json" is not
// in `directory` (the batch has no journal here); otherwise the stored
// journal loaded read-only at the clock's time. "Native batch observation
// unavailable. No replay is permitted." when the file cannot be looked at;
// "Invalid clock."; the storage's sentences.
Result<std::optional<terminal_batch::BatchStatus>> batch_observation_worker(
    const std::filesystem::path& directory, terminal_batch_controller::Binding binding,
    const BatchStorage& storage = system_batch_storage(), const Clock& clock = system_clock(),
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// A cancel of a run without a live job: opens its storage, appends a cancel
// at the clock's time only when the journal is live and the run ready,
// running or paused, and answers the status either way. "Invalid clock.";
// the storage's and the journal's sentences.
Result<terminal_batch::BatchStatus> batch_cancel_worker(
    const std::filesystem::path& directory, terminal_batch_controller::Binding binding,
    const BatchStorage& storage = system_batch_storage(), const Clock& clock = system_clock());

// The opening of a run's storage for execution: open_batch_storage's answer.
Result<terminal_batch_controller::BatchController> batch_storage_open_worker(
    const std::filesystem::path& directory, terminal_batch_controller::Binding binding,
    const BatchStorage& storage = system_batch_storage());

// What one dispatched target's worker takes over.
struct BatchTargetWork {
  const terminal_command_broker::CommandAdapter* adapter = nullptr;  // not owned
  terminal_command_broker::CommandDispatch dispatch;
  std::shared_ptr<BatchJob> job;
  std::uint64_t index = 0;
  std::string grant_id;  // the target's key text
  std::shared_ptr<CompletionChannel> completions;
  const Clock* clock = &system_clock();  // not owned
};

// Runs the adapter (a sentence or a fault counts as no outcome), then
// records the target's end with finish_batch_target at the clock's time;
// with a clock before the epoch it records nothing and stops the job
// instead. The index is sent on the completion channel in every case.
void batch_target_worker(BatchTargetWork work);

}  // namespace tessaline::terminal_batch_broker
