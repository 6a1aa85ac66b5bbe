#include "platform/shell/runtime.h"

namespace tessaline::shell {

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads,
                 std::size_t session_threads)
    : workers_(worker_threads), blocking_(blocking_threads), sessions_(session_threads) {}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  workers_.stop();
  blocking_.stop();
  sessions_.stop();
  workers_.join();
  blocking_.join();
  sessions_.join();
}

}  // namespace tessaline::shell
