// The policy library's Cedar evaluation: one fixed request (principal
// `Principal::"authenticated"`, action `Action::"evaluate"`, resource
// `Resource::"bound"`) with a caller's context, decided by a policy text
// that is parsed anew on every call. Never fails: anything that stops the
// evaluation before authorization is a Deny with the one error
// "invalid_cedar_input".
//
// Stateless; safe to call concurrently from any thread.
#pragma once

#include <string_view>

#include "common/json.h"
#include "terminal-policy/src/records/receipt.h"

namespace tessaline::policy {

// The result's reasons and errors are sorted in ascending byte order; its
// JSON form is serialize_cedar_result.
CedarResult evaluate_cedar_boundary(std::string_view policy_source, Json context);

}  // namespace tessaline::policy
