/*
 * Checks both scope ids, then joins them into a request path. The ids are inserted without
 * escaping, so the check has to come first: it refuses `/`, `?`, `#` and `%`, which have a meaning
 * of their own in a URL.
 */
#include "src/terminal_batch.h"

#include <algorithm>

namespace tessaline::terminal_batch {
namespace {

bool is_scope_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':';
  });
}

}  // namespace

Result<std::string> validate_terminal_scope(std::string_view tenant_id,
                                            std::string_view workspace_id) {
  if (!is_scope_id(tenant_id) || !is_scope_id(workspace_id)) return fail("Invalid terminal scope.");
  std::string path = "/api/terminal/tenants/";
  path += tenant_id;
  path += "/workspaces/";
  path += workspace_id;
  return path;
}

}  // namespace tessaline::terminal_batch
