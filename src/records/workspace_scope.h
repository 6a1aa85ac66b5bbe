// The workspace `Scope` {tenant_id, workspace_id} as the main library reads
// and writes it: the value and compact-text writers every canonical
// document and stored state uses, the readers of both forms, the `scope`
// command argument and the scope check. The record accepts any two strings;
// the scope check decides which identifiers the hosted API may see.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/records/policy_records.h"

namespace tessaline::records {

using policy::Scope;

// {"tenant_id":..., "workspace_id":...} in that order.
Json scope_to_value(const Scope& scope);
// The same as compact text: {"tenant_id":"t","workspace_id":"w"}.
std::string scope_text(const Scope& scope);

// Object or array form of a parsed value.
Result<Scope> read_workspace_scope(const Json& value);
// Array form only: two strings, tenant first.
Result<Scope> read_scope_seq(const Json& value);
// Straight from JSON text (a second `tenant_id` is a duplicate field).
Result<Scope> read_scope_text(std::string_view text);

// The position of a scope member name, or the unknown-field failure.
Result<std::size_t> scope_field_id(std::string_view name);

// Each id an identifier (common/identifier.h; tenant first); yields
// "/api/terminal/tenants/{tenant_id}/workspaces/{workspace_id}" or fails with
// "Invalid terminal scope.".
Result<std::string> validate_terminal_scope(std::string_view tenant_id,
                                            std::string_view workspace_id);

}  // namespace tessaline::records
