// Batch execution: the workspace scope check shared by the batch, runbook
// and hosted API paths. The batch broker itself joins this module later.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tessaline::terminal_batch {

// Each id 1 to 128 bytes of A-Z, a-z, 0-9, "-", ".", "_" and ":" (tenant
// first); yields "/api/terminal/tenants/{tenant_id}/workspaces/{workspace_id}"
// or fails with "Invalid terminal scope.".
Result<std::string> validate_terminal_scope(std::string_view tenant_id,
                                            std::string_view workspace_id);

}  // namespace tessaline::terminal_batch
