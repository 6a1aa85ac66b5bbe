// The first judgement of every terminal_context action: the identifiers and
// bounds it carries, checked before anything is read from disk or the
// network. A 64-hex id is 64 lower-case hexadecimal digits; a ticket also
// needs a generation from 1 to 2^53-1, the largest count the front end's
// numbers hold exactly. Within a kind the rules run in a fixed order and the
// first broken one gives that kind's sentence. The personal, live, setup,
// documents and import actions check their own fields in their arms.
//
// Pure function; safe from any thread.
#pragma once

#include "common/result.h"
#include "src/terminal/diagnosis/ipc_actions.h"

namespace tessaline::terminal::context_action_checks {

[[nodiscard]] Result<void> check_context_action_arguments(const ipc::ContextAction& action);

}  // namespace tessaline::terminal::context_action_checks
