// "terminal_batch_execute": runs a prepared, frozen and reviewed batch. The
// preparation checks the caller and the selection, the command signing and
// policy roots, resolves the signed-in user and the device key, verifies the
// frozen batch against that key and opens the run's journal storage; a
// stored run that cannot continue is answered with its status at once.
// Otherwise the run is launched in the batch broker and driven pass by pass:
// the clock moves the journal (deadlines, stage timeouts, pauses, cancels),
// finished targets come back through the completion channel, and while the
// journal offers a target and the plan's concurrency leaves room, that
// target goes through the command grant flow and, once authorised, to a
// target worker on the blocking pool. The command answers once the batch has
// stopped or completed with nothing in flight; however the run ends, the job
// is interrupted and finished in the broker, so it is never replayed.
//
// On this platform no batch storage exists: with provisioned command signing
// roots every call ends at the storage with "Finite command grant storage is
// unavailable on this platform." (without them, at the roots). The storage,
// the grant flow's platform services, the clock and the application-data
// directory are seams so tests reach the run past them.
//
// Threads: the run loop is one command task; the hosted-API preparation and
// each grant flow run on the blocking pool and are awaited; target workers
// run detached on the blocking pool and report only through the channel.
// The loop takes the job's controller lock briefly for each observation and
// dispatch choice and never across an await.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "platform/shell/runtime.h"
#include "src/command_call.h"
#include "src/desktop_api.h"
#include "src/governed/batch_broker/commands.h"
#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "src/governed/command_broker/grant_flow.h"
#include "src/governed/command_broker/terminal_command_broker.h"

namespace tessaline::terminal_batch_broker {

inline constexpr std::string_view kBatchWorkerStopped =
    "Native batch worker stopped; no replay is permitted.";

struct BatchExecuteServices {
  // The client, the batch broker, the storage, the clock and the
  // application-data directory of the run.
  BatchCommandServices batch;
  // Every target's grant flow; its identity services resolve the signed-in
  // user and the device key, its roots are the ones checked first.
  terminal_command_broker::GrantFlowServices grant;
  terminal_command_broker::Broker& commands;
  // Runs the preparation, the grant flows, the waits and the target workers.
  shell::Runtime& runtime;
};

// The run's `BatchStatus` once it has stopped or completed with nothing in
// flight, or the first sentence that ended it.
asio::awaitable<Result<Json>> execute_batch(BatchExecuteServices services, BatchCall call);

BatchExecuteServices program_batch_execute_services(const shell::AppHandle& app,
                                                    desktop_api::DesktopApiClient& client,
                                                    Broker& broker,
                                                    terminal_command_broker::Broker& commands);

// The body of terminal_batch_execute (the table checks the window first).
asio::awaitable<Result<Json>> terminal_batch_execute_body(command_call::CommandContext& call,
                                                          desktop_api::DesktopApiClient& client,
                                                          Broker& broker,
                                                          terminal_command_broker::Broker& commands,
                                                          BatchCall request);

}  // namespace tessaline::terminal_batch_broker
