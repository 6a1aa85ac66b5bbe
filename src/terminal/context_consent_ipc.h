// The comparison the consent commands share with the terminal commands:
// whether two checked session bindings differ (identity texts or account
// generation).
//
// Pure functions; safe from any thread.
#pragma once

#include "common/json.h"
#include "src/terminal/session_binding.h"

namespace tessaline::terminal::context_consent_ipc {

// False only for equal identity texts and the same account generation.
bool bindings_differ(const session::Binding& first, const session::Binding& second);

}  // namespace tessaline::terminal::context_consent_ipc
