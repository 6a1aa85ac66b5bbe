// The comparisons the consent commands share with the terminal commands:
// whether two checked session bindings differ (identity texts or account
// generation) and whether two JSON values differ as values.
//
// Pure functions; safe from any thread.
#pragma once

#include "common/json.h"
#include "src/terminal/session_binding.h"

namespace tessaline::terminal::context_consent_ipc {

// False only for equal identity texts and the same account generation.
bool bindings_differ(const session::Binding& first, const session::Binding& second);

// Objects compare by their member sets, in any order; arrays element by
// element; numbers by kind and value (an integer never equals a
// floating-point number, so 1 and 1.0 differ).
bool json_values_differ(const Json& first, const Json& second);

}  // namespace tessaline::terminal::context_consent_ipc
