// A graph context response of the hosted API for tests: a revision of
// workspace-1 with facts about assets, and its digest.
#pragma once

#include <string>

#include "common/crypto.h"
#include "common/json.h"
#include "src/records/canonical_json.h"

namespace tessaline::terminal::graph_context {

inline constexpr char kRevisionId[] = "0d9f3a52-6f1e-4b7a-9c2d-3e4f5a6b7c8d";

inline Json graph_fact(const std::string& fact_id, const std::string& asset_id,
                       const std::string& source_id = "scan-7") {
  return Json::parse(R"({
    "schema_version": 1, "tenant_id": "tenant-1", "workspace_id": "workspace-1",
    "fact_id": ")" + fact_id +
                     R"(", "plan_id": "plan.1",
    "inventory_revision_id": "11111111-2222-4333-8444-555555555555", "asset_id": ")" +
                     asset_id + R"(",
    "predicate": "endpoint", "value": "10.0.0.1:443", "state": "observed", "basis": "observed",
    "provenance": {"source_id": ")" +
                     source_id + R"(", "content_digest": ")" + std::string(64, 'a') + R"(",
                   "authority": "observation", "source_ids": ["scan-6"]},
    "classification": "internal", "environment": "production",
    "confidence_basis_points": 9000, "effective_at": 1700000000, "accepted_by": "ops:alice",
    "supersedes_id": null})");
}

inline Json graph_revision(Json facts, const std::string& revision_id = kRevisionId) {
  return Json{{"schema_version", 1},
              {"tenant_id", "tenant-1"},
              {"workspace_id", "workspace-1"},
              {"revision_id", revision_id},
              {"generation", 3},
              {"import_id", "22222222-3333-4444-8555-666666666666"},
              {"plan_id", "plan.1"},
              {"inventory_revision_id", "11111111-2222-4333-8444-555555555555"},
              {"accepted_by", "ops:alice"},
              {"accepted_at", 1700000100},
              {"facts", std::move(facts)}};
}

// The response with the digest of the revision as it stands (a revision
// that has no canonical text, which is refused before its digest is looked
// at, gets a digest of nothing).
inline Json graph_response(const Json& revision) {
  const auto canonical = terminal_identity::canonical_json_bounded(revision, 65'536);
  return Json{{"revision", revision}, {"digest", crypto::sha256_hex(canonical ? *canonical : "")}};
}

}  // namespace tessaline::terminal::graph_context
