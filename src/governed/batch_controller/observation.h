// What the batch commands show of one run's controller: its observation
// (the snapshot, adjusted for a journal that can no longer be continued,
// with the last event's sequence and the targets whose grant request is
// outstanding) and the status reply built around it.
//
// Pure functions of the controller; the callers hold its lock, so both show
// one consistent journal state. Neither fails.
#pragma once

#include "src/governed/batch/status.h"
#include "src/governed/batch_controller/controller.h"

namespace tessaline::terminal_batch_controller {

// A writable controller: the snapshot as it is, continuation available
// while the run is ready, running or paused. A read-only one (a recovered
// or interrupted run) can never continue: unless complete, its phase is
// reported stopped, with a stop "uncertain" at the last event's time when it
// had none, every unreported target that holds a grant or a begun request
// reported "unknown", and every target launch-forbidden.
terminal_batch::BatchObservation observe_batch_journal(const BatchController& controller);

// The plan's identity members (its requester as the actor), the binding's
// review digest, the plan and the observation.
terminal_batch::BatchStatus build_batch_status(const BatchController& controller);

}  // namespace tessaline::terminal_batch_controller
