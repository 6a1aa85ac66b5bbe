/*
 * Checks a grant selection by rebuilding it as a step command selection, so that the existing
 * reader and source binding rules apply to it too.
 */
#include "src/governed/proofs/grant_selection.h"

#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/revision.h"
#include "src/records/record_reader.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_runbook_authorization {

Result<void> check_runbook_selection(const terminal_runbook::GrantSelection& selection) {
  Json rebuilt = Json::object();
  rebuilt["source"] = policy::serialize_runbook_source(selection.source);
  rebuilt["proposal_id"] = selection.proposal_id;
  // Both limits only complete the shape the reader expects; the rebuilt value is dropped after the
  // checks.
  rebuilt["timeout_seconds"] = 1;
  rebuilt["output_limit_bytes"] = 1;
  const Result<terminal_runbook::Selection> read =
      records::read_json_value<terminal_runbook::Selection>(rebuilt);
  if (!read) return fail(std::string(terminal_runbook::kRefreshRunbookAuthority));
  TRY(terminal_runbook::check_runbook_source_binding(*read));
  // The rebuilt selection does not contain these digests, so they need a check of their own.
  if (!policy::is_hex_digest_64(selection.review_digest) ||
      !policy::is_hex_digest_64(selection.authority_digest))
    return fail(std::string(terminal_runbook::kRefreshRunbookAuthority));
  return {};
}

}  // namespace tessaline::terminal_runbook_authorization
