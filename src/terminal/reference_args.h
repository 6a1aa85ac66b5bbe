// The `reference` argument of the session commands (a `SessionReference`
// {origin, scope {tenant_id, workspace_id}, device_id, session_id}), read
// through the record tables like every other argument record: object or
// array form, all texts, undeclared members refused.
//
// Stateless readers; safe from any thread.
#pragma once

#include <concepts>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/records/policy_records.h"
#include "src/records/record_reader.h"
#include "src/terminal/session.h"

namespace tessaline::records {

// The reference's scope member reads as the policy library's `Scope` does
// (policy_records.h); once the member is that type, this table gives way to
// the non-template one.
template <class S>
requires std::same_as<S, decltype(terminal::session::SessionReference::scope)>
constexpr auto describe_record(RecordTag<S>) {
  return record<S>("Scope", field("tenant_id", &S::tenant_id),
                   field("workspace_id", &S::workspace_id));
}

constexpr auto describe_record(RecordTag<terminal::session::SessionReference>) {
  using terminal::session::SessionReference;
  return record<SessionReference>("SessionReference", field("origin", &SessionReference::origin),
                                  field("scope", &SessionReference::scope),
                                  field("device_id", &SessionReference::device_id),
                                  field("session_id", &SessionReference::session_id));
}

}  // namespace tessaline::records

namespace tessaline::terminal {

// Failures carry the shell's invalid-argument wrapper for `key`.
Result<session::SessionReference> read_session_reference_arg(const Json& value,
                                                             std::string_view command,
                                                             std::string_view key = "reference");

}  // namespace tessaline::terminal
