/*
 * Compares session bindings, turns one into JSON, and reads a session reference directly from JSON
 * text. The comparisons share one six-text test, to which the account generation is added where an
 * account change matters. The in-place reader splits the outer object, then its scope, and copies
 * only the texts that differ.
 */
#include "src/terminal/records/session_binding.h"

#include <array>

#include "platform/shell/json_scan.h"

namespace tessaline::terminal::session {

bool same_identity(const Binding& a, const Binding& b) {
  return a.origin == b.origin && a.tenant_id == b.tenant_id && a.workspace_id == b.workspace_id &&
         a.owner_id == b.owner_id && a.device_id == b.device_id && a.session_id == b.session_id;
}

bool same_binding(const Binding& a, const Binding& b) {
  return a.account_generation == b.account_generation && same_identity(a, b);
}

bool verified_authority_differs(const Binding& first, const Binding& second) {
  // The exact negation of `same_binding`: equal texts under generations 4 and 5 still differ.
  return !same_identity(first, second) || first.account_generation != second.account_generation;
}

Json serialize_binding_to_value(const Binding& binding) {
  return records::write_json(binding);
}

namespace {

// Takes the plain text `value` into `kept` unless it holds it already.
bool keep_plain(std::string_view value, std::string& kept, bool& changed) {
  const auto text = shell::json_scan::plain_string(value);
  if (!text) return false;
  if (kept != *text) {
    // Assigning only on a difference reuses the stored text, and `changed` is set but not cleared
    // here, so it adds up over the five calls.
    kept.assign(*text);
    changed = true;
  }
  return true;
}

}  // namespace

bool read_plain_reference(std::string_view text, SessionReference& kept, bool& changed) {
  namespace json_scan = shell::json_scan;
  static constexpr std::array<std::string_view, 4> kKeys = {"origin", "scope", "device_id",
                                                            "session_id"};
  static constexpr std::array<std::string_view, 2> kScopeKeys = {"tenant_id", "workspace_id"};
  std::array<std::string_view, 4> values;
  std::array<std::string_view, 2> scope;
  changed = false;
  // `values` follows the order of `kKeys`, so `values[1]` is the scope and must be filled before
  // the second split. The chain stops at the first failure, possibly after some texts were
  // replaced.
  return json_scan::exact_members(text, kKeys, values) &&
         json_scan::exact_members(values[1], kScopeKeys, scope) &&
         keep_plain(values[0], kept.origin, changed) &&
         keep_plain(scope[0], kept.scope.tenant_id, changed) &&
         keep_plain(scope[1], kept.scope.workspace_id, changed) &&
         keep_plain(values[2], kept.device_id, changed) &&
         keep_plain(values[3], kept.session_id, changed);
}

}  // namespace tessaline::terminal::session
