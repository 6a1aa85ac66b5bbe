// Authority: the policy authority the maker's service signs for one
// workspace, actor and device: evaluator, schema and normalization of the
// policy, its revision and source text, the validity window, the target it
// applies to, the command adapter and AI providers it allows and the consent
// it carries. Types only; the boundary checks the values.
//
// Field order (array form, writer order): as declared below; `policy_source`
// stands before `target`. The writer always writes all sixteen members,
// `adapter` and `consent` as null when none.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/payload_reader.h"
#include "terminal-policy/src/records/adapter.h"
#include "terminal-policy/src/records/approval.h"
#include "terminal-policy/src/records/scope.h"
#include "terminal-policy/src/records/targets.h"

namespace tessaline::policy {

struct Authority {
  std::string schema;
  std::string evaluator;
  std::uint32_t normalization_version = 0;
  Scope scope;
  std::string actor_id;
  std::string device_id;
  std::uint64_t membership_expires_at = 0;
  std::string device_status;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t policy_revision = 0;
  std::string policy_source;
  AuthorityTarget target;
  std::optional<Adapter> adapter;
  std::vector<ProviderRule> providers;
  std::optional<Consent> consent;

  friend bool operator==(const Authority&, const Authority&) = default;
};

Result<void> read_value(PayloadReader& in, Authority& out);  // read_authority_fields

Result<std::size_t> match_authority_field(std::string_view name);

Json serialize_authority(const Authority& authority);
inline Json to_json(const Authority& authority) {
  return serialize_authority(authority);
}

}  // namespace tessaline::policy
