// Scope {tenant_id, workspace_id} and Envelope {key_id, payload, signature}:
// the two small records most signed policy records carry. The reader takes
// the values as they stand (no rule on form or length); the boundary checks
// an envelope's key, size and signature.
//
// Field order (array form, writer order): as declared below.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/payload_reader.h"

namespace tessaline::policy {

struct Scope {
  std::string tenant_id;
  std::string workspace_id;

  friend bool operator==(const Scope&, const Scope&) = default;
};

struct Envelope {
  std::string key_id;
  std::string payload;    // the signed record's canonical JSON text, unescaped
  std::string signature;  // hexadecimal text

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

Result<void> read_value(PayloadReader& in, Scope& out);     // read_scope
Result<void> read_value(PayloadReader& in, Envelope& out);  // read_envelope

Result<std::size_t> match_scope_field(std::string_view name);
Result<std::size_t> match_envelope_field(std::string_view name);

Json serialize_scope(const Scope& scope);
Json serialize_envelope(const Envelope& envelope);

inline Json to_json(const Scope& scope) {
  return serialize_scope(scope);
}
inline Json to_json(const Envelope& envelope) {
  return serialize_envelope(envelope);
}

}  // namespace tessaline::policy
