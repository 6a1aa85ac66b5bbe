// The Cedar expression evaluator over a parsed PolicySet: Cedar's
// semantics of short-circuiting, type errors, missing attributes and
// checked 64-bit arithmetic, against a request whose entities carry no
// attributes and no parents (the entity store is always empty).
// Pure: safe to run concurrently on one PolicySet from any threads.
#pragma once

#include "common/result.h"
#include "platform/cedar/ast.h"
#include "platform/cedar/value.h"

namespace tessaline::cedar {

struct Request {
  Value principal;
  Value action;
  Value resource;
  Value context;  // a record
};

Result<Value> evaluate(const PolicySet& set, NodeIndex node, const Request& request);

}  // namespace tessaline::cedar
