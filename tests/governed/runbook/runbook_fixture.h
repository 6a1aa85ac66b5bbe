// The reviewed runbook revision the runbook tests start from
// (fixtures/revision.json: two sources, two steps, one current approval
// beside an unavailable rejection), and the resealing of its digests after
// a test has changed a member, so that a mutation reaches the rule it
// aims at instead of the digest check in front of it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "common/crypto.h"
#include "common/json.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/workspace_scope.h"
#include "tests/support/process.h"

namespace tessaline::test_support {

inline const policy::Scope kRunbookScope{"tenant-a", "workspace-1"};
inline constexpr const char* kRunbookActor = "user-1";
inline constexpr const char* kStepCommand =
    R"({"command":"/usr/bin/printf '%s' 'VAREX_REVIEW_OK'","source_id":"src-1","note":null})";

inline Json fixture_revision() {
  std::ifstream in(source_path("tests/governed/runbook/fixtures/revision.json"));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

inline std::string digest_of(const Json& value, std::uint64_t bound = 1'048'576) {
  return *terminal_runbook::bounded_canonical_sha256(value, bound);
}

// The manifest digest, then every review's manifest_digest and digest.
inline void reseal_revision(Json& entry) {
  entry["digest"] = digest_of(entry["manifest"], 8'388'608);
  for (Json& review : entry["reviews"]) {
    if (!review.is_object() || !review.contains("review") || !review["review"].is_object())
      continue;
    review["review"]["manifest_digest"] = entry["digest"];
    review["digest"] = digest_of(review["review"], 65'536);
  }
}

inline std::string sha256_text(std::string_view text) {
  return crypto::sha256_hex(text);
}

}  // namespace tessaline::test_support
