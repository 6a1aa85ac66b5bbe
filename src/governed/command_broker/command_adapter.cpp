#include "src/governed/command_broker/command_adapter.h"

#include <utility>

namespace tessaline::terminal_command_broker {
namespace {

class UnavailableCommandAdapter final : public CommandAdapter {
 public:
  Result<CommandWorkerReport> run(CommandDispatch dispatch) const override {
    return run_command_adapter(std::move(dispatch));
  }
};

}  // namespace

Result<CommandWorkerReport> run_command_adapter(CommandDispatch dispatch) {
  // Released before the answer, so the cancel flag and the account counter
  // are not held by a worker that will never read them.
  { const CommandDispatch released = std::move(dispatch); }
  return fail("The finite diagnostic adapter is unavailable on this platform.");
}

const CommandAdapter& system_command_adapter() {
  static const UnavailableCommandAdapter adapter;
  return adapter;
}

}  // namespace tessaline::terminal_command_broker
