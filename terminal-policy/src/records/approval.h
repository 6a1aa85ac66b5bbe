// Consent {operation_digest, redacted_content_digest, expires_at}: the
// consent entry of a policy authority; ApprovalReference {vote_id, digest}:
// one approval vote named by a batch context or a grant. Types only; the
// boundary checks the values.
//
// Field order (array form, writer order): as declared below.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/payload_reader.h"

namespace tessaline::policy {

struct Consent {
  std::string operation_digest;
  std::string redacted_content_digest;
  std::uint64_t expires_at = 0;

  friend bool operator==(const Consent&, const Consent&) = default;
};

struct ApprovalReference {
  std::string vote_id;
  std::string digest;

  friend bool operator==(const ApprovalReference&, const ApprovalReference&) = default;
};

Result<void> read_value(PayloadReader& in, Consent& out);  // read_consent_fields
Result<void> read_value(PayloadReader& in,
                        ApprovalReference& out);  // read_approval_reference_fields

Result<std::size_t> match_consent_field(std::string_view name);
Result<std::size_t> match_approval_reference_field(std::string_view name);

Json serialize_consent(const Consent& consent);
Json serialize_approval_reference(const ApprovalReference& reference);

inline Json to_json(const Consent& consent) {
  return serialize_consent(consent);
}
inline Json to_json(const ApprovalReference& reference) {
  return serialize_approval_reference(reference);
}

}  // namespace tessaline::policy
