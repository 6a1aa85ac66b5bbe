#include "platform/shell/exit_request.h"

namespace tessaline::shell {

bool run_exit_request(const RunEventCallback& on_run_event, const AppHandle& handle,
                      ExitState& state, int status) {
  if (state.done) return false;
  ExitControl control;
  RunEvent requested{RunEvent::Kind::kExitRequested, status, &control};
  on_run_event(handle, requested);
  if (control.prevented()) return false;
  RunEvent exit{RunEvent::Kind::kExit, status, nullptr};
  on_run_event(handle, exit);
  state.done = true;
  state.status = status;
  return true;
}

}  // namespace tessaline::shell
