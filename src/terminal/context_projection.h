// The projection of one extracted context item before it counts: its
// escaped text turned back into plain text, cleared of control characters
// other than tab and line feed, and given the redaction summary that says
// which exact text resulted.
//
// Pure; safe from any thread.
#pragma once

#include "common/result.h"
#include "src/terminal/context.h"

namespace tessaline::terminal::context_projection {

// Changes the item in place; the error is a reason word:
// "source_projection_invalid" (already projected, or text that is not the
// escaping's output), "source_memory_budget" (over 1,048,576 bytes) or
// "no_output" (nothing left).
Result<void> project_redacted_source(context::ContextItem& item);

}  // namespace tessaline::terminal::context_projection
