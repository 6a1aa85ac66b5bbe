/*
 * Runs one consumed dispatch: it checks identity, cancellation and time, lends the journal to the
 * adapter, records the finish and has the outcome evaluated and signed. The token supplies the
 * deadline and the earliest valid time, while the cancel flag and account counter are read live.
 * The journal leaves the dispatch for the adapter call and must be back before the finish can be
 * appended.
 */
#include "src/governed/dispatch/dispatch_worker.h"

#include <utility>

#include "src/governed/dispatch/process_outcome.h"
#include "src/governed/runbook/value_rules.h"

namespace tessaline::terminal_runbook_dispatch {
namespace {

using terminal_command_broker::CommandDispatch;
using terminal_command_broker::CommandWorkerReport;

class SystemAdapter final : public RunbookDispatchAdapter {
 public:
  Result<CommandWorkerReport> run(CommandDispatch& dispatch) const override {
    return run_runbook_dispatch_adapter(dispatch);
  }
};

}  // namespace

Result<CommandWorkerReport> run_runbook_dispatch_adapter(CommandDispatch& dispatch) {
  // Nothing starts: the shares of the cancel flag and of the account
  // counter go back at once.
  dispatch.cancel.reset();
  dispatch.account.reset();
  return fail("The finite diagnostic adapter is unavailable on this platform.");
}

const RunbookDispatchAdapter& system_runbook_dispatch_adapter() {
  // Built once on first use and kept until the program ends, so the reference that
  // DispatchWorkerOptions takes as its default stays valid.
  static const SystemAdapter adapter;
  return adapter;
}

Result<terminal_runbook_outcome::ProcessOutcome> consume_runbook_dispatch(
    RunbookDispatch& dispatch, const RunbookDispatchToken& token,
    const DispatchWorkerOptions& options) {
  const terminal_runbook_outcome::OutcomeObservation observation{
      options.key, options.operation_id, *options.account, options.captured_generation};
  // The same observation goes to evaluate_runbook_outcome at the end, so an account change while
  // the adapter runs is noticed there.
  TRY(terminal_runbook_outcome::process_observation_unavailable(dispatch, observation));

  const std::uint64_t checked_at = TRY(current_unix_time(options.clock));
  if (options.cancel->load() || options.account->load() != options.captured_generation ||
      checked_at >= token.dispatch_deadline)
    return fail(std::string(kDispatchCancelledOrChanged));
  // The clock is read again after the flag and account tests. A deadline passed at the first
  // reading gives the cancelled-or-changed error; one passed only at this reading gives the
  // consumption refusal, as does a clock behind prepared_at.
  const std::uint64_t now = TRY(current_unix_time(options.clock));
  if (dispatch.journal.state.events.back().data.phase !=
          terminal_command_journal::Phase::consumed ||
      now >= terminal_runbook::kSafeIntegerBound || now < token.prepared_at ||
      now >= token.dispatch_deadline)
    return fail(std::string(kRunbookConsumptionRefusal));

  // The answer is kept unopened until the journal is back in the dispatch. A TRY directly on the
  // adapter call would return early on failure and lose the journal with the lent object.
  Result<CommandWorkerReport> answer = [&] {
    CommandDispatch lent{std::move(dispatch.journal),
                         dispatch.operation_request,
                         dispatch.grant.grant_id,
                         dispatch.consumption_id.value_or(std::string()),
                         token.dispatch_deadline,
                         options.cancel,
                         options.account,
                         options.captured_generation};
    Result<CommandWorkerReport> reported = options.adapter.run(lent);
    dispatch.journal = std::move(lent.journal);
    return reported;
  }();
  // An adapter error leaves here, with the journal returned but no finish appended by this
  // function.
  CommandWorkerReport result = TRY(std::move(answer));
  const std::uint64_t finished_at = TRY(current_unix_time(options.clock));
  // output_digest is passed as a copy because the whole result is still needed for the evaluation
  // below.
  TRY(finish_runbook_dispatch(dispatch, result.outcome, result.exit_code, result.output_digest,
                              finished_at));
  return terminal_runbook_outcome::evaluate_runbook_outcome(dispatch, token, std::move(result),
                                                            observation, options.retention);
}

}  // namespace tessaline::terminal_runbook_dispatch
