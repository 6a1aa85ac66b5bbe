#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::session {

bool same_identity(const Binding& a, const Binding& b) {
  return a.origin == b.origin && a.tenant_id == b.tenant_id && a.workspace_id == b.workspace_id &&
         a.owner_id == b.owner_id && a.device_id == b.device_id && a.session_id == b.session_id;
}

bool same_binding(const Binding& a, const Binding& b) {
  return a.account_generation == b.account_generation && same_identity(a, b);
}

bool verified_authority_differs(const Binding& first, const Binding& second) {
  return !same_identity(first, second) || first.account_generation != second.account_generation;
}

Json serialize_binding_to_value(const Binding& binding) {
  return records::write_json(binding);
}

}  // namespace tessaline::terminal::session
