// Adapter: the authority's local command adapter (executable, digests,
// working directory, environment, configuration, optional credential
// handle). ProviderRule: one AI provider and model an authority allows.
// Types only; the boundary checks the values.
//
// Field order (array form, writer order): as declared below. The writer
// always writes all members, `credential_handle` as null when none.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/payload_reader.h"

namespace tessaline::policy {

struct Adapter {
  std::string id;
  std::string executable;
  std::string executable_digest;
  std::string cwd;
  std::map<std::string, std::string> environment;  // byte order of the keys
  std::string config_path;
  std::string config_digest;
  std::string config_mode;
  std::optional<std::string> credential_handle;

  friend bool operator==(const Adapter&, const Adapter&) = default;
};

struct ProviderRule {
  std::string provider_id;
  std::string model_id;
  std::string endpoint;
  std::string upstream;
  std::vector<std::string> redirects;
  std::vector<std::string> classifications;

  friend bool operator==(const ProviderRule&, const ProviderRule&) = default;
};

Result<void> read_value(PayloadReader& in, Adapter& out);       // read_adapter_fields
Result<void> read_value(PayloadReader& in, ProviderRule& out);  // read_provider_rule_fields

Result<std::size_t> match_adapter_field(std::string_view name);
Result<std::size_t> match_provider_rule_field(std::string_view name);

Json serialize_adapter(const Adapter& adapter);
Json serialize_provider_rule(const ProviderRule& rule);

inline Json to_json(const Adapter& adapter) {
  return serialize_adapter(adapter);
}
inline Json to_json(const ProviderRule& rule) {
  return serialize_provider_rule(rule);
}

}  // namespace tessaline::policy
