// The comparison the consent commands share with the terminal commands:
// whether two readings of a verified local recording authority (a checked
// session binding with the account generation it was verified at) differ.
//
// Pure functions; safe from any thread.
#pragma once

#include "common/json.h"
#include "src/terminal/session_binding.h"

namespace tessaline::terminal::context_consent_ipc {

// False only for the same six identity texts and the same account
// generation.
bool verified_authority_differs(const session::Binding& first, const session::Binding& second);

}  // namespace tessaline::terminal::context_consent_ipc
