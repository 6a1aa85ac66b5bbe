// The whole program under test: the standalone hosted API peer as its own
// process on the development origin's port, and `tessaline --headless` fed
// one request line at a time, each after the answer to the one before.
//
// Blocking; one peer per test (tests using it hold the port's ctest lock).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/json.h"

namespace tessaline::test_support {

// build/tests/peers/hosted_api on port 8787, stopped and reaped on every
// exit.
class PeerProcess {
 public:
  PeerProcess();
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Waits a bounded time until this process (not another program's peer)
  // answers on the port.
  bool ready() const;

 private:
  pid_t pid_ = -1;
};

// The answers of one `tessaline --headless` run to the lines, in order.
std::vector<Json> run_headless_in_order(const std::vector<Json>& lines);

}  // namespace tessaline::test_support
