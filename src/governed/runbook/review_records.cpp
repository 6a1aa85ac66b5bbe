/*
 * Checks one review record and recomputes its digest to prove that it belongs to the given step
 * and plan. Member names and values are tested before the digest. A null record succeeds with an
 * empty result, which callers must tell apart from an error.
 */
#include "src/governed/runbook/review_records.h"

#include <string>

#include "src/governed/runbook/value_rules.h"

namespace tessaline::terminal_runbook {

Result<std::optional<Json>> read_runbook_review_record(const Json& record, const Json& manifest,
                                                       const Json& step_id, std::string_view kind) {
  if (record.is_null()) return std::optional<Json>();
  const bool evidence = kind == kEvidenceReview;
  if (evidence) {
    TRY(all_keys_present(record,
                         {"record_id", "actor_id", "recorded_at", "metadata_digest", "status"}));
  } else {
    TRY(all_keys_present(record, {"record_id", "actor_id", "recorded_at", "metadata_digest"}));
  }
  TRY(runbook_conditions_error(is_runbook_identifier(record["record_id"]) &&
                               is_runbook_identifier(record["actor_id"]) &&
                               is_safe_integer(record["recorded_at"])));
  if (evidence) {
    const Json& status = record["status"];
    TRY(runbook_conditions_error(status == "complete" || status == "pending" ||
                                 status == "blocked" || status == "deviation"));
  }
  // The digest cannot cover itself, so it is removed from a copy before hashing; the same copy is
  // what the caller receives.
  Json copy = record;
  copy.erase("metadata_digest");
  Json metadata = Json::object();
  // The kind is part of the hashed text, so an approval record cannot pass as a completion record
  // although both have the same four members.
  metadata["kind"] = "runbook_procedure_" + std::string(kind) + "_metadata";
  for (const char* name : {"tenant_id", "workspace_id", "plan_id", "plan_digest"})
    metadata[name] = member_or_null(manifest, name);
  metadata["step_id"] = step_id;
  metadata["record"] = copy;
  const std::string digest = TRY(bounded_canonical_sha256(metadata, 65'536));
  TRY(runbook_conditions_error(record["metadata_digest"] == digest));
  return std::optional<Json>(std::move(copy));
}

}  // namespace tessaline::terminal_runbook
