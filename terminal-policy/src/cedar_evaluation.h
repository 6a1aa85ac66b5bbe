// The policy library's Cedar evaluation: one fixed request (principal
// `Principal::"authenticated"`, action `Action::"evaluate"`, resource
// `Resource::"bound"`) with a caller's context, decided by a policy text
// that is parsed anew on every call. Never fails: anything that stops the
// evaluation before authorization is a Deny with the one error
// "invalid_cedar_input".
//
// Stateless; safe to call concurrently from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tessaline::policy {

struct CedarResult {
  std::string decision;              // "Allow" or "Deny"
  std::vector<std::string> reasons;  // determining policy ids, ascending byte order
  std::vector<std::string> errors;   // evaluation errors, ascending byte order

  friend bool operator==(const CedarResult&, const CedarResult&) = default;
};

// {"decision":..., "reasons":[...], "errors":[...]} in that member order.
Json cedar_result_to_json(const CedarResult& result);

CedarResult evaluate_cedar_boundary(std::string_view policy_source, Json context);

}  // namespace tessaline::policy
