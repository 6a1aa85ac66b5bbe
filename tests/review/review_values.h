// Sample values of the command review family for the review tests: one
// proposal, profile and review record in object form, and the array form
// of any object. Test-only; plain functions.
#pragma once

#include "common/json.h"

namespace tessaline::review::sample {

// The identifiers agree with the other samples: tenant "t" and workspace "w" are also
// record_value's, target_revision_id "r" is its target's accepted_revision_id, and the executable
// is profile_value's. Change one side alone and the record no longer agrees with itself.
inline Json proposal_value() {
  // A braced list becomes an object only when each element is a pair led by a string, so argv
  // stays the array ["get", "pods"]. The empty lists are spelled Json::array() because bare braces
  // would not give an array.
  return Json{{"schema_version", 1},
              {"kind", "command_proposal"},
              {"tenant_id", "t"},
              {"workspace_id", "w"},
              {"proposal_id", "p"},
              {"revision", 2},
              {"requester_id", "u"},
              {"device_id", "d"},
              {"session_id", "s"},
              {"executable", "/bin/kubectl"},
              {"argv", {"get", "pods"}},
              {"capability", "read"},
              {"cwd_digest", "c"},
              {"environment_digest", "e"},
              {"config_digest", "g"},
              {"credential_handle", nullptr},
              {"stdin_digest", nullptr},
              {"target_revision_id", "r"},
              {"targets", Json::array()},
              {"exclusions", Json::array()},
              {"policy_digest", "pd"},
              {"timeout_seconds", 30},
              {"output_limit_bytes", 4096},
              {"risk", "low"},
              {"prerequisite_digests", Json::array()},
              {"compensation_digest", nullptr},
              {"created_at", 1700000000}};
}

inline Json profile_value() {
  // The double braces around stdin's single pair matter: {"mode", "closed"} alone would be a
  // two-element array, not an object.
  return Json{{"adapter_id", "a"},
              {"executable", "/bin/kubectl"},
              {"executable_digest", "x"},
              {"cwd", "/"},
              {"environment", {{"PATH", "/bin"}, {"HOME", "/h"}}},
              {"config", {{"mode", "0600"}, {"path", "/c"}, {"digest", "cd"}}},
              {"stdin", {{"mode", "closed"}}},
              {"credential_handle", nullptr},
              {"identity_basis", "device"}};
}

// Each call builds new values, nested proposal and profile included, so a test may alter its
// record without touching another's.
inline Json record_value() {
  return Json{{"schema_version", 1},
              {"kind", "command_review"},
              {"tenant_id", "t"},
              {"workspace_id", "w"},
              {"request_id", "q"},
              {"request_digest", "qd"},
              {"previous_digest", nullptr},
              {"proposal", proposal_value()},
              {"command_digest", "cmd"},
              {"profile", profile_value()},
              {"target",
               {{"accepted_revision_id", "r"},
                {"binding_id", "b"},
                {"asset_id", "a"},
                {"endpoint", "ssh://h"}}},
              {"policy", {{"revision_id", "pr"}, {"generation", 3}, {"digest", "pg"}}}};
}

// The array form of an object: its member values in order.
inline Json positional(const Json& object) {
  // Starting from an array keeps an empty object's result at [], where a default Json would stay
  // null.
  Json array = Json::array();
  // Only the top level loses its names: {"a": 1, "b": {"c": 2}} gives [1, {"c": 2}]. Positions
  // follow the order in which Json iterates its members.
  for (const auto& [name, member] : object.items()) array.push_back(member);
  return array;
}

}  // namespace tessaline::review::sample
