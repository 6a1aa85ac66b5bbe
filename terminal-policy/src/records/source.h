// Source: the exact step command of a reviewed runbook that a runbook grant
// or consumption stands for (runbook and revision, manifest, plan, step,
// command position, source command digest). Types only.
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

struct Source {
  std::string runbook_id;
  std::uint64_t runbook_revision = 0;
  std::string manifest_digest;
  std::string plan_id;
  std::string plan_digest;
  std::string step_id;
  std::string step_digest;
  std::uint64_t command_index = 0;
  std::string source_command_digest;

  friend bool operator==(const Source&, const Source&) = default;
};

Result<void> read_value(PayloadReader& in, Source& out);  // read_runbook_source_fields

Result<std::size_t> match_runbook_source_field(std::string_view name);

Json serialize_runbook_source(const Source& source);
inline Json to_json(const Source& source) {
  return serialize_runbook_source(source);
}

}  // namespace tessaline::policy
