// The single-use consumptions the maker's service signs for one dispatch:
// command::Consumed (for a command grant, with an optional batch context)
// and runbook::Consumed (for a runbook command grant, bound to a runbook
// step). Both carry the signed policy authority and policy trust as
// envelopes (their payloads stay text here) and the service's receipt.
// Types only; the boundary checks the values.
//
// Field order (array form, writer order): the eighteen shared fields of
// TESSALINE_CONSUMPTION_SHARED_FIELDS, then `batch` (command) or
// `proposal_id`, `review_digest`, `source`, `source_state_digest`,
// `conditions_digest` (runbook). The command writer leaves `batch` out when
// none; the runbook writer writes all 23 members.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/payload_reader.h"
#include "terminal-policy/src/records/batch_context.h"
#include "terminal-policy/src/records/receipt.h"
#include "terminal-policy/src/records/scope.h"
#include "terminal-policy/src/records/source.h"

// X(type, name) for each shared field, in declaration order.
#define TESSALINE_CONSUMPTION_SHARED_FIELDS(X)       \
  X(std::uint32_t, schema_version)                   \
  X(std::string, kind)                               \
  X(std::string, tenant_id)                          \
  X(std::string, workspace_id)                       \
  X(std::string, grant_id)                           \
  X(std::string, grant_digest)                       \
  X(std::string, consumption_id)                     \
  X(std::string, request_id)                         \
  X(std::string, request_digest)                     \
  X(std::string, requester_id)                       \
  X(std::string, device_id)                          \
  X(std::string, command_digest)                     \
  X(std::string, authority_digest)                   \
  X(std::uint64_t, issued_at)                        \
  X(std::uint64_t, dispatch_deadline)                \
  X(::tessaline::policy::Envelope, policy_authority) \
  X(::tessaline::policy::Envelope, policy_trust)     \
  X(::tessaline::policy::Receipt, policy_receipt)

#ifndef TESSALINE_DECLARE_RECORD_MEMBER
#define TESSALINE_DECLARE_RECORD_MEMBER(type, name) type name{};
#endif

namespace tessaline::policy {

namespace command {

struct Consumed {
  TESSALINE_CONSUMPTION_SHARED_FIELDS(TESSALINE_DECLARE_RECORD_MEMBER)
  std::optional<BatchContext> batch;  // default none

  friend bool operator==(const Consumed&, const Consumed&) = default;
};

Result<void> read_value(PayloadReader& in, Consumed& out);  // read_command_consumption_fields

}  // namespace command

namespace runbook {

struct Consumed {
  TESSALINE_CONSUMPTION_SHARED_FIELDS(TESSALINE_DECLARE_RECORD_MEMBER)
  std::string proposal_id;
  std::string review_digest;
  Source source;
  std::string source_state_digest;
  std::string conditions_digest;

  friend bool operator==(const Consumed&, const Consumed&) = default;
};

Result<void> read_value(PayloadReader& in, Consumed& out);  // read_runbook_consumption_fields

}  // namespace runbook

Result<std::size_t> match_command_consumption_field(std::string_view name);
Result<std::size_t> match_runbook_consumption_field(std::string_view name);

Json serialize_command_consumption(const command::Consumed& consumed);
Json serialize_runbook_consumption(const runbook::Consumed& consumed);

namespace command {
inline Json to_json(const Consumed& consumed) {
  return serialize_command_consumption(consumed);
}
}  // namespace command
namespace runbook {
inline Json to_json(const Consumed& consumed) {
  return serialize_runbook_consumption(consumed);
}
}  // namespace runbook

}  // namespace tessaline::policy
