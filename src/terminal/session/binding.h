// The checks that prove a session reference {origin, scope, device_id,
// session_id} is the registered session of this device for the signed-in
// account, as the hosted API sees it now.
//
// validate_binding_identity looks only at the reference's shape.
// check_session_device_binding asks the hosted API for the workspace, its
// devices and its sessions (one request after another) and compares them
// with the reference, the signed-in user and this device's public key; on
// success it remembers the binding as the session's local recording
// authority. verify_recording_authority falls back to that remembered
// binding only when the API could not be reached or read;
// check_local_context_authority asks for the remembered one alone.
//
// Blocking (hosted API requests, the device key in the credential store):
// run on the blocking pool; the device-key read alone goes to the keyring
// pool, which carries nothing else (shell::run_keyring_read), so a slow hosted
// API never holds a read. No state of their own; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/desktop_api.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal_identity/app_identity.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal::binding {

// Loads the signed-in user's id and this device's public key for (origin,
// scope); with `create_missing_device_key` a missing device key is created
// first. Tests give their own.
using DeviceIdentityLoader = std::function<Result<terminal_identity::DeviceIdentity>(
    desktop_api::DesktopApiClient& client, std::string_view application_identifier,
    std::string_view origin, const policy::Scope& scope, bool create_missing_device_key)>;

// The program's loader: the device identity module over the operating
// system's credential store.
DeviceIdentityLoader device_identity_loader();

struct CheckedBinding {
  session::Binding binding;  // with the account generation it was verified at
  bool requester_access = false;
};

struct RecordingAuthority {
  session::Binding binding;
  bool offline = false;
};

// Scope, device id, session id (UUID texts) and origin (exactly its own
// origin serialisation), in that order.
Result<void> validate_binding_identity(const session::SessionReference& reference);

// The workspace answer's "workspace" record names exactly this scope (its
// tenant_id and workspace_id as strings; nothing else is looked at).
bool workspace_names_scope(const Json& answer, const policy::Scope& scope);
// The record's "role" is the string "owner" or "requester".
bool has_requester_role(const Json& workspace_record);

// True for an object with the integer schema_version 1 and the scope's
// tenant_id and workspace_id as strings.
bool record_matches_scope(const policy::Scope& scope, const Json& record);

Result<CheckedBinding> check_session_device_binding(desktop_api::DesktopApiClient& client,
                                                    std::string_view application_identifier,
                                                    const DeviceIdentityLoader& load_identity,
                                                    const session::SessionReference& reference,
                                                    bool create_missing_device_key);

Result<RecordingAuthority> verify_recording_authority(desktop_api::DesktopApiClient& client,
                                                      std::string_view application_identifier,
                                                      const DeviceIdentityLoader& load_identity,
                                                      const session::SessionReference& reference);

// The reference's shape, then the authority an earlier online check left
// in the client for this session; no request is sent.
Result<session::Binding> check_local_context_authority(desktop_api::DesktopApiClient& client,
                                                       const session::SessionReference& reference);

}  // namespace tessaline::terminal::binding
