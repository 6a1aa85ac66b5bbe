// The Cedar authorizer: one request against a parsed policy set, with an
// empty entity store and no schema. Forbid overrides permit; a policy whose
// condition errors is skipped and its error reported. Also builds request
// values from JSON the way the schema-less reference engine does.
// Pure; safe to run concurrently from any threads.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/cedar/ast.h"
#include "platform/cedar/evaluator.h"

namespace tessaline::cedar {

struct Response {
  bool allow = false;
  std::vector<std::string> reasons;  // ids of the determining policies, in text order
  std::vector<std::string> errors;   // one line per erroring policy, in text order
};

Response is_authorized(const PolicySet& set, const Request& request);

// Converts a JSON object into a context record without a schema: strings,
// signed 64-bit integers, booleans, arrays as sets, objects as records, and
// the `__entity` / `__extn` escapes. Null, fractional or out-of-range
// numbers and malformed escapes fail. The result's texts point into `json`
// and `storage`, which must outlive it.
Result<Value> context_from_json(const Json& json, std::deque<std::string>& storage);

}  // namespace tessaline::cedar
