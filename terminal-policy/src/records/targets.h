// The targets of a policy authority: boundary::Target (an accepted asset
// endpoint at a revision), LocalTarget (a binding on this device with its
// actor, device and session) and AuthorityTarget, which holds one of the
// two. The JSON carries no tag: the reader buffers the value whole and
// tries boundary::Target first, then LocalTarget; each rejects the other's
// members, so no value reads as both.
//
// Field order (array form, writer order): as declared below.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/buffered_value.h"
#include "terminal-policy/src/payload_reader.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::policy {

namespace boundary {

struct Target {
  Scope scope;
  std::string revision_id;
  std::string asset_id;
  std::string endpoint;
  bool accepted = false;
  std::string classification;

  friend bool operator==(const Target&, const Target&) = default;
};

}  // namespace boundary

struct LocalTarget {
  std::uint32_t schema_version = 0;
  std::string kind;
  Scope scope;
  std::string binding_id;
  std::uint64_t generation = 0;
  std::string actor_id;
  std::string device_id;
  std::string session_id;
  std::string classification;

  friend bool operator==(const LocalTarget&, const LocalTarget&) = default;
};

// Written untagged: the value is the object of the record it holds.
using AuthorityTarget = std::variant<boundary::Target, LocalTarget>;

// The one failure of a target that is neither record.
inline constexpr std::string_view kAuthorityTargetMismatch =
    "data did not match any variant of untagged enum AuthorityTarget";

// Reads the value whole, then tries the two records on the buffered tree.
// A syntax or nesting failure inside the value is its own failure; any
// mismatch of both records is kAuthorityTargetMismatch.
Result<AuthorityTarget> read_authority_target(PayloadReader& in);
inline Result<void> read_value(PayloadReader& in, AuthorityTarget& out) {
  out = TRY(read_authority_target(in));
  return {};
}

// The records from a buffered value: a sequence by position, a map by key
// (unknown, repeated and missing members fail), any other kind fails.
Result<boundary::Target> read_target_fields(const BufferedValue& value);
Result<LocalTarget> read_local_target_fields(const BufferedValue& value);
Result<Scope> deserialize_scope_content(const BufferedValue& value);

// Direct strict readers of the two records, for places that know which
// record they expect (and to hold the buffered path to the same acceptance).
namespace boundary {
Result<void> read_value(PayloadReader& in, Target& out);
}
Result<void> read_value(PayloadReader& in, LocalTarget& out);

Result<std::size_t> match_target_field(std::string_view name);
Result<std::size_t> match_local_target_field(std::string_view name);

Json serialize_boundary_target(const boundary::Target& target);
Json serialize_local_target(const LocalTarget& target);
Json serialize_authority_target(const AuthorityTarget& target);

namespace boundary {
inline Json to_json(const Target& target) {
  return serialize_boundary_target(target);
}
}  // namespace boundary
inline Json to_json(const LocalTarget& target) {
  return serialize_local_target(target);
}
inline Json to_json(const AuthorityTarget& target) {
  return serialize_authority_target(target);
}

}  // namespace tessaline::policy
