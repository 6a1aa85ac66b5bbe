/*
 * Parses the policy text, turns three fixed entity names and the context into Cedar values, asks
 * the authorizer and copies its answer into a CedarResult. A step that fails before authorization
 * ends in the same invalid-input result.
 */
#include "terminal-policy/src/cedar_evaluation.h"

#include <algorithm>
#include <deque>

#include "platform/cedar/authorizer.h"
#include "platform/cedar/parser.h"

namespace tessaline::policy {

namespace {

// The error entry matters as much as the Deny: evaluate_boundary reads a non-empty error list as
// cedar_diagnostic, not as an ordinary denial.
CedarResult invalid_input() {
  return CedarResult{"Deny", {}, {"invalid_cedar_input"}};
}

}  // namespace

CedarResult evaluate_cedar_boundary(std::string_view policy_source, Json context) {
  auto policies = cedar::parse_policy_set(policy_source);
  if (!policies) return invalid_input();
  // Shared by all the conversions below and kept alive past is_authorized. A deque leaves its
  // elements in place while it grows at the end.
  std::deque<std::string> storage;
  auto principal = cedar::parse_entity_uid(R"(Principal::"authenticated")", storage);
  auto action = cedar::parse_entity_uid(R"(Action::"evaluate")", storage);
  auto resource = cedar::parse_entity_uid(R"(Resource::"bound")", storage);
  if (!principal || !action || !resource) return invalid_input();
  auto record = cedar::context_from_json(context, storage);
  if (!record) return invalid_input();
  const cedar::Request request{*principal, *action, *resource, std::move(*record)};
  cedar::Response response = cedar::is_authorized(*policies, request);
  CedarResult result;
  result.decision = response.allow ? "Allow" : "Deny";
  result.reasons = std::move(response.reasons);
  result.errors = std::move(response.errors);
  // Sorting makes the result independent of the order in which the authorizer reports.
  std::sort(result.reasons.begin(), result.reasons.end());
  std::sort(result.errors.begin(), result.errors.end());
  return result;
}

}  // namespace tessaline::policy
