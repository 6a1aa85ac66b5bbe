// BatchContext: ties a command grant or consumption to one target of a
// reviewed batch (batch, review, plan and authority digests, target, the
// required and given approvals, expiry). Types only; the boundary checks the
// formats and counts.
//
// Field order (array form, writer order): as declared below.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/payload_reader.h"
#include "terminal-policy/src/records/approval.h"

namespace tessaline::policy {

struct BatchContext {
  std::string batch_id;
  std::string review_digest;
  std::string plan_digest;
  std::string target_id;
  std::string authority_digest;
  std::uint64_t required_approvers = 0;
  std::vector<ApprovalReference> approvals;
  std::uint64_t expires_at = 0;

  friend bool operator==(const BatchContext&, const BatchContext&) = default;
};

Result<void> read_value(PayloadReader& in, BatchContext& out);  // read_batch_context_fields

Result<std::size_t> match_batch_context_field(std::string_view name);

Json serialize_batch_context(const BatchContext& context);
inline Json to_json(const BatchContext& context) {
  return serialize_batch_context(context);
}

}  // namespace tessaline::policy
