// A runbook history selection that every check accepts (the journal
// fixture's grant: its device, grant id and reviewed command), its JSON
// form as the front end sends it, and the application on the headless
// shell with the program's command table and no access check, for the
// runbook history, reconciliation, acknowledgement and sync commands.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "src/governed/runbook/selection.h"
#include "src/records/record_reader.h"
#include "tests/lib/headless_app.h"
#include "tests/support/journal_fixture.h"

namespace tessaline::test_support {

inline const std::string kRunbookHistoryDigest(64, '7');

inline terminal_runbook::HistorySelection runbook_history_selection() {
  const policy::runbook::Grant g = journal_runbook_grant();
  return {g.device_id, g.grant_id, {g.source, g.proposal_id, g.review_digest, g.authority_digest}};
}

inline policy::Scope runbook_history_scope() {
  const policy::runbook::Grant g = journal_runbook_grant();
  return {g.tenant_id, g.workspace_id};
}

// {origin, scope, selection}; the selection of a commit is
// {history, reviewed_at, reconciliation_digest}.
inline Json runbook_history_args(const terminal_runbook::HistorySelection& selection,
                                 const policy::Scope& scope,
                                 std::optional<std::string> reconciliation_digest = std::nullopt) {
  Json args = {{"origin", "http://127.0.0.1:8787"}, {"scope", records::write_json(scope)}};
  args["selection"] = records::write_json(selection);
  if (reconciliation_digest)
    args["selection"] = {{"history", records::write_json(selection)},
                         {"reviewed_at", 0},
                         {"reconciliation_digest", *reconciliation_digest}};
  return args;
}

inline lib::StartupParts program_table_without_access_check() {
  lib::StartupParts parts;
  parts.create_generated_context = []() -> Result<shell::AppContext> {
    shell::AppContext context;
    context.identifier = "com.varexworks.desktop";
    return context;
  };
  return parts;
}

}  // namespace tessaline::test_support
