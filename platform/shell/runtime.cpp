#include "platform/shell/runtime.h"

#include <optional>

#include "common/thread_check.h"
#include "platform/shell/session_turns.h"

namespace tessaline::shell {

Runtime::Pool::Pool(std::size_t threads, Waits waits) : work_(context_.get_executor()) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, waits] {
      std::optional<thread_check::SharedThreadScope> shared;
      std::optional<thread_check::NoWaitScope> no_wait;
      if (waits != Waits::kTheStore) shared.emplace();
      if (waits == Waits::kNothing) no_wait.emplace();
      context_.run();
    });
  }
}

void Runtime::Pool::join() {
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

Runtime::Runtime(const RuntimeOptions& options)
    : workers_(options.worker_threads, Waits::kAnythingButTheStore),
      blocking_(options.blocking_threads, Waits::kAnythingButTheStore),
      storage_(options.storage_threads, Waits::kTheStore),
      sessions_(options.session_threads, Waits::kNothing),
      keyring_(options.keyring_threads, Waits::kAnythingButTheStore),
      session_turns_(std::make_unique<SessionTurns>(sessions_.executor())) {}

Runtime::~Runtime() {
  shutdown();
  session_turns_.reset();
}

void Runtime::shutdown() {
  workers_.stop();
  blocking_.stop();
  storage_.stop();
  sessions_.stop();
  keyring_.stop();
  workers_.join();
  blocking_.join();
  storage_.join();
  sessions_.join();
  keyring_.join();
}

}  // namespace tessaline::shell
