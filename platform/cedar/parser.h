// The Cedar policy text parser: policy set text to the typed tree of
// ast.h. Failures carry the line and column of the offending token.
// Reentrant; no shared state.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/cedar/ast.h"

namespace tessaline::cedar {

// Parses any number of static policies (templates are refused). Policies
// are named "policy0", "policy1", ... in text order.
Result<PolicySet> parse_policy_set(std::string_view text);

// Checks an entity type name such as `Namespace::Type` written as data,
// which must be in normal form (no white space or comments); returns it.
Result<std::string_view> parse_entity_type(std::string_view text);

// Parses an entity reference such as `Principal::"authenticated"`; the
// returned value's texts live in `storage`.
Result<Value> parse_entity_uid(std::string_view text, std::deque<std::string>& storage);

}  // namespace tessaline::cedar
