/*
 * Builds the exact text that is signed for a command request, after checking that the members fit
 * the schema version. The version picks both the member list and the digit in the first line of
 * the text, so the two cannot disagree.
 */
#include "src/governed/runbook/command_request.h"

#include "common/json_equality.h"
#include "src/governed/runbook/reference.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_json.h"

namespace tessaline::terminal_runbook {

Result<std::string> runbook_command_request_record(const Json& request) {
  const Json& version = member_or_null(request, "schema_version");
  const bool integer = is_unsigned_integer(version);
  // The type test stands to the left of get, so a missing or textual version is refused without an
  // exception.
  TRY(runbook_conditions_error(
      integer && (version.get<std::uint64_t>() == 1 || version.get<std::uint64_t>() == 2)));
  const bool compensation = version.get<std::uint64_t>() == 2;
  if (compensation) {
    TRY(all_keys_present(request, {"schema_version", "kind", "tenant_id", "workspace_id", "source",
                                   "source_state_digest", "conditions_digest",
                                   "conditions_observed_at", "diagnostic", "compensation"}));
    const Json& reference = request["compensation"];
    // Has to succeed before the members of the reference are indexed below.
    TRY(terminal_runbook_compensations::read_runbook_compensation_selection(reference));
    // A compensation never names the command it belongs to.
    const Json& own_proposal =
        member_or_null(member_or_null(request["diagnostic"], "selection"), "proposal_id");
    TRY(runbook_conditions_error(!json_equal(request["source"], reference["source"]) &&
                                 !json_equal(own_proposal, reference["proposal_id"])));
  } else {
    TRY(all_keys_present(request, {"schema_version", "kind", "tenant_id", "workspace_id", "source",
                                   "source_state_digest", "conditions_digest",
                                   "conditions_observed_at", "diagnostic"}));
  }
  TRY(runbook_conditions_error(request["kind"] == kRunbookCommandRequestKind));
  const std::string canonical = TRY(terminal_identity::canonical_json_bounded(request, 65'536));
  std::string text(kRunbookCommandRequestTag);
  // The digit is part of the signed bytes, so a signature over a "1" text does not fit a "2" text
  // with the same JSON.
  text += compensation ? '2' : '1';
  text += '\n';
  text += canonical;
  return text;
}

}  // namespace tessaline::terminal_runbook
