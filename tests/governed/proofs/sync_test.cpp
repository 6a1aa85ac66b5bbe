// The durable source command history sync: the window, the selection, the
// scope, then the fixed sentence.
#include "src/governed/proofs/sync.h"

#include <gtest/gtest.h>

#include "src/governed/runbook/projections.h"
#include "tests/support/runbook_history_selection.h"

namespace tessaline::terminal_runbook_audit {
namespace {
namespace sync_test {

using test_support::runbook_history_scope;
using test_support::runbook_history_selection;

// Pins down the order of refusals of the audit sync command with arguments that break several
// rules at once. Each case passes through the command table as serialised text with a window name,
// and the last check calls the function directly. Valid arguments end in kUnavailable, so no call
// succeeds.
const std::string kSaved(terminal_runbook::kSavedRunbookAuthorization);
const std::string kUnavailable(kSourceHistorySyncUnavailable);

TEST(AuditSync, RunbookSyncChecksTheSelectionBeforeTheScope) {
  test_support::HeadlessApp app(test_support::program_table_without_access_check());
  const std::string name = "terminal_runbook_sync_audit";
  const policy::Scope long_tenant{std::string(129, 't'), "workspace.1"};
  terminal_runbook::HistorySelection bad_device = runbook_history_selection();
  // Length and dashes are right; only the final G, which is not a hex digit, makes the id invalid.
  bad_device.device_id = "11111111-1111-4111-8111-11111111111G";
  const struct {
    const char* name;
    Json args;
    const char* window;
    std::string expected;
  } cases[] = {
      {"valid",
       test_support::runbook_history_args(runbook_history_selection(), runbook_history_scope()),
       "main", kUnavailable},
      {"another window before both checks",
       test_support::runbook_history_args(bad_device, long_tenant), "other", kSaved},
      {"selection before scope", test_support::runbook_history_args(bad_device, long_tenant),
       "main", kSaved},
      {"tenant of 129 characters",
       test_support::runbook_history_args(runbook_history_selection(), long_tenant), "main",
       "Invalid terminal scope."},
  };
  // bad_device together with long_tenant breaks selection and scope. Getting kSaved there, and the
  // scope's sentence only once the selection is valid, shows the order.
  for (const auto& c : cases) {
    const auto reply = app.call(name, c.args.dump(), c.window);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.value, c.expected) << c.name;
  }
  // Skips the window and the argument parsing, so the fixed sentence is seen to come from the
  // function itself.
  EXPECT_EQ(
      sync_runbook_audit(runbook_history_scope(), runbook_history_selection()).error().message,
      kUnavailable);
}

}  // namespace sync_test
}  // namespace
}  // namespace tessaline::terminal_runbook_audit
