// The boundary's request: the operation to decide (a command under an
// adapter against a target, or a provider request) with its standard-input
// mode and the digest of the prior request. Its written value is what the
// request and operation digests are taken of.
//
// Writer order: Request {schema_version, operation, prior_digest (null when
// none)}; Operation tagged by `kind` first ("command": adapter, argv, target,
// stdin, timeout_seconds, output_limit_bytes; "provider": provider_id,
// model_id, endpoint, upstream, redirects, classification,
// redacted_content_digest, fallback); Stdin tagged by `mode` ("closed"
// alone; "bounded", digest, bytes).
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "terminal-policy/src/records/adapter.h"
#include "terminal-policy/src/records/targets.h"

namespace tessaline::policy::boundary {

struct ClosedStdin {
  friend bool operator==(const ClosedStdin&, const ClosedStdin&) = default;
};

struct BoundedStdin {
  std::string digest;
  std::uint32_t bytes = 0;

  friend bool operator==(const BoundedStdin&, const BoundedStdin&) = default;
};

using Stdin = std::variant<ClosedStdin, BoundedStdin>;

struct CommandOperation {
  Adapter adapter;
  std::vector<std::string> argv;
  Target target;
  Stdin standard_input;  // written as `stdin`
  std::uint32_t timeout_seconds = 0;
  std::uint32_t output_limit_bytes = 0;

  friend bool operator==(const CommandOperation&, const CommandOperation&) = default;
};

struct ProviderOperation {
  std::string provider_id;
  std::string model_id;
  std::string endpoint;
  std::string upstream;
  std::vector<std::string> redirects;
  std::string classification;  // one classification, unlike ProviderRule
  std::string redacted_content_digest;
  bool fallback = false;

  friend bool operator==(const ProviderOperation&, const ProviderOperation&) = default;
};

using Operation = std::variant<CommandOperation, ProviderOperation>;

struct Request {
  std::uint32_t schema_version = 0;
  Operation operation;
  std::optional<std::string> prior_digest;

  friend bool operator==(const Request&, const Request&) = default;
};

Json serialize_stdin(const Stdin& input);
Json serialize_operation(const Operation& operation);
Json serialize_boundary_request(const Request& request);

inline Json to_json(const Request& request) {
  return serialize_boundary_request(request);
}

}  // namespace tessaline::policy::boundary
