// The tables of the session records the terminal commands exchange: the
// session `Binding` (written; six texts) and the `reference` argument: the
// `SessionReference` {origin, scope, device_id, session_id} a command is
// about, in object or array form (the scope in either form). Reading checks
// types only; the commands check the binding identity before using it.
//
// Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/records/policy_records.h"
#include "src/terminal/session.h"

namespace tessaline::terminal::session {

constexpr auto describe_record(records::RecordTag<SessionReference>) {
  using records::field;
  using R = SessionReference;
  return records::record<R>("SessionReference", field("origin", &R::origin),
                            field("scope", &R::scope), field("device_id", &R::device_id),
                            field("session_id", &R::session_id));
}

// The binding's six texts; the account generation is not part of its form.
constexpr auto describe_record(records::RecordTag<Binding>) {
  using records::field;
  using B = Binding;
  return records::record<B>(
      "Binding", field("origin", &B::origin), field("tenant_id", &B::tenant_id),
      field("workspace_id", &B::workspace_id), field("owner_id", &B::owner_id),
      field("device_id", &B::device_id), field("session_id", &B::session_id));
}

Result<SessionReference> read_session_reference(const Json& value);
// The `reference` argument of `command`, inside the shell's wrapper.
Result<SessionReference> read_session_reference_arg(std::string_view command,
                                                    const shell::InvokePayload& payload);

}  // namespace tessaline::terminal::session
