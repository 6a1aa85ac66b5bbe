// A batch plan the plan check accepts, for the batch tests: a canary, a
// small batch of one and the remainder, each target with identifiers of its
// own, so a test that edits one target's field sees only that target move.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "terminal-policy/src/batch_plan.h"

namespace tessaline::test_support {

// A canonical UUID whose first group is `n` in hex: readable in a failure.
inline std::string numbered_uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
  return text;
}

inline policy::batch::Plan three_target_plan(std::uint8_t concurrency = 1) {
  policy::batch::Plan p;
  p.schema_version = 1;
  p.kind = "terminal_batch_plan";
  p.tenant_id = "t";
  p.workspace_id = "w";
  p.batch_id = numbered_uuid(0xb);
  p.requester_id = "u";
  p.device_id = numbered_uuid(0xd);
  p.concurrency = concurrency;
  p.target_timeout_seconds = 30;
  p.stage_timeout_seconds = 60;
  const std::string digest(64, 'c');
  for (int i = 0; i < 3; ++i) {
    const std::string id = "asset-" + std::to_string(i);
    p.targets.push_back({id, id, numbered_uuid(0x100 + i), numbered_uuid(0x200 + i),
                         numbered_uuid(0x300 + i), 1, numbered_uuid(0x400 + i), 1, digest, digest,
                         digest, static_cast<std::uint8_t>(i)});
  }
  return p;
}

}  // namespace tessaline::test_support
