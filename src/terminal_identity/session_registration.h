// Terminal session registration: a fresh session id and idempotency key
// bound to the workspace, the signed-in account and the enrolled device in
// a session binding signed with the device key; the hosted API's Session
// must echo the binding. Nothing is stored on the device.
//
// Blocking (hosted API and credential store); run on the blocking pool. No
// state; concurrent registrations register separate sessions.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal_identity/app_identity.h"
#include "src/terminal_identity/identity_records.h"

namespace tessaline::terminal_identity {

// The ten-member binding in its creation order (the request body's order).
Result<Json> new_session_binding(const IdentityServices& services, const policy::Scope& scope,
                                 std::string_view owner_id, std::string_view device_id);

// Everything after the argument and window checks of
// terminal_register_session.
Result<Session> register_session(const IdentityServices& services, std::string_view origin,
                                 const policy::Scope& scope, std::string_view device_id);

}  // namespace tessaline::terminal_identity
