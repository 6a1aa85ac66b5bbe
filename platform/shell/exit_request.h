// The exit both shells run on their event loop when one is asked for: the
// run-event callback hears kExitRequested and may prevent it; otherwise it
// hears kExit, and the shell ends its loop with the status.
//
// Thread-safety: the shell's loop thread only.
#pragma once

#include "platform/shell/shell.h"

namespace tessaline::shell {

// What became of one request to exit.
struct ExitState {
  bool done = false;  // kExit was reported; later requests change nothing
  int status = 0;     // the status of the exit reported
};

// Runs one request to exit with `status` against `state`: true when the
// exit happened now (the shell then ends its loop).
bool run_exit_request(const RunEventCallback& on_run_event, const AppHandle& handle,
                      ExitState& state, int status);

}  // namespace tessaline::shell
