/*
 * Judges a compensation reference held as raw JSON and returns success or the first failed check.
 * The source and proposal id are lifted into a temporary step selection, so the reader and binding
 * check used for step commands decide them; the other members are tested directly on the JSON.
 * Nothing is kept or changed.
 */
#include "src/governed/runbook/reference.h"

#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/revision.h"
#include "src/governed/runbook/selection.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_runbook_compensations {

using terminal_runbook::is_canonical_uuid_value;
using terminal_runbook::is_sha256_hex;
using terminal_runbook::runbook_conditions_error;

Result<void> read_runbook_compensation_selection(const Json& value) {
  TRY(terminal_runbook::all_keys_present(
      value, {"source", "proposal_id", "review_digest", "device_id", "grant_id", "grant_digest",
              "receipt_digest", "proof_digest", "operation_id", "consumption_id", "outcome"}));
  // The selection's two limits are placeholders that always pass, so only
  // the source and the proposal id are judged.
  Json selection = Json::object();
  selection["source"] = value["source"];
  selection["proposal_id"] = value["proposal_id"];
  selection["timeout_seconds"] = 1;
  selection["output_limit_bytes"] = 1;
  const Result<terminal_runbook::Selection> read =
      records::read_json_value<terminal_runbook::Selection>(selection);
  // The reader's own error is dropped, so a mistyped source or proposal id gives the same fixed
  // sentence as a failed rule.
  if (!read) return fail(std::string(terminal_runbook::kRunbookSourceRefusal));
  TRY(terminal_runbook::check_runbook_source_binding(*read));
  for (const char* name : {"device_id", "grant_id", "operation_id", "consumption_id"})
    TRY(runbook_conditions_error(is_canonical_uuid_value(value[name])));
  for (const char* name : {"review_digest", "grant_digest", "receipt_digest", "proof_digest"})
    TRY(runbook_conditions_error(is_sha256_hex(value[name])));
  const Json& outcome = value["outcome"];
  // A null or numeric outcome equals none of the five words, so it is refused without a separate
  // type test.
  return runbook_conditions_error(outcome == "succeeded" || outcome == "failed" ||
                                  outcome == "timed_out" || outcome == "cancelled" ||
                                  outcome == "spawn_failed");
}

}  // namespace tessaline::terminal_runbook_compensations
