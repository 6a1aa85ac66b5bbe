/*
 * Binds the shared record codec to `Scope` for reading, writing and field lookup, and builds the
 * API path for a tenant and workspace pair.
 */
#include "src/records/workspace_scope.h"

#include "common/identifier.h"
#include "src/records/compact_text.h"

namespace tessaline::records {

Json scope_to_value(const Scope& scope) {
  return write_json(scope);
}

std::string scope_text(const Scope& scope) {
  return write_compact_text(scope);
}

Result<Scope> read_workspace_scope(const Json& value) {
  return read_json_value<Scope>(value);
}

Result<Scope> read_scope_seq(const Json& value) {
  return read_json_sequence<Scope>(value);
}

Result<Scope> read_scope_text(std::string_view text) {
  return read_json_text<Scope>(text);
}

// Positions come from the codec's own name table, so they follow the order in which the record's
// fields are described.
Result<std::size_t> scope_field_id(std::string_view name) {
  const auto& names = Codec<Scope>::spec().names;
  if (auto index = match_field_name(names, name)) return *index;
  return fail(unknown_field_text(name, names));
}

Result<std::string> validate_terminal_scope(std::string_view tenant_id,
                                            std::string_view workspace_id) {
  // Both ids are joined into the path unescaped, so this check has to come first; the failure does
  // not tell which id was refused.
  if (!is_terminal_identifier(tenant_id) || !is_terminal_identifier(workspace_id))
    return fail("Invalid terminal scope.");
  std::string path = "/api/terminal/tenants/";
  path += tenant_id;
  path += "/workspaces/";
  path += workspace_id;
  return path;
}

}  // namespace tessaline::records
