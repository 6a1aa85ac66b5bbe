// The step address the runbook tests bind their records to, as the JSON
// object a hosted record carries.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "src/records/policy_records.h"

namespace tessaline::test_support {

inline Json runbook_source_json(std::string_view step_id = "step-1",
                                std::string source_command_digest = std::string(64, 'd')) {
  return {{"runbook_id", "3f0c2a8e-5b1d-4c7e-9a2f-1e6d8b4c0a91"},
          {"runbook_revision", 1},
          {"manifest_digest", std::string(64, 'a')},
          {"plan_id", "plan.restart"},
          {"plan_digest", std::string(64, 'b')},
          {"step_id", step_id},
          {"step_digest", std::string(64, 'c')},
          {"command_index", 0},
          {"source_command_digest", std::move(source_command_digest)}};
}

// The same address as the policy library's record.
inline policy::Source runbook_source() {
  return *records::read_json_value<policy::Source>(runbook_source_json());
}

}  // namespace tessaline::test_support
