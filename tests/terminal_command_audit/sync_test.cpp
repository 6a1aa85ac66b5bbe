// The durable command audit delivery: a canonical device id, a grant id
// absent, null or canonical, the main window; the scope is not examined.
#include "src/terminal_command_audit/sync.h"

#include <gtest/gtest.h>

#include "tests/support/runbook_history_selection.h"

namespace tessaline::terminal_command_audit {
namespace {
namespace sync_test {

const std::string kDevice = "11111111-1111-4111-8111-111111111111";
const std::string kGrant = "22222222-2222-4222-8222-222222222222";
const std::string kInvalid(kInvalidDeviceAuditDelivery);
const std::string kUnavailable(kCommandAuditDeliveryUnavailable);

// No row succeeds. Arguments that pass the checks end in kUnavailable and refused ones in
// kInvalid, so the sentence alone tells how far a call got.
TEST(AuditSync, CommandSyncThroughTheTable) {
  test_support::HeadlessApp app(test_support::program_table_without_access_check());
  // `after` has three forms: nullopt leaves the member out, Json(nullptr) writes an explicit null,
  // and a string is written as it is. The first two must be treated alike, while an empty string
  // is refused.
  const auto args = [](Json scope, std::string device, std::optional<Json> after) {
    Json out = {{"origin", "http://127.0.0.1:8787"},
                {"scope", std::move(scope)},
                {"deviceId", std::move(device)}};
    if (after) out["afterGrantId"] = *after;
    return out.dump();
  };
  const Json scope = {{"tenant_id", "tenant-a"}, {"workspace_id", "workspace.1"}};
  const Json empty_scope = {{"tenant_id", ""}, {"workspace_id", ""}};
  // A well-formed UUID apart from its upper-case letters, so its row tests the canonical form.
  // That row also passes an empty scope, which another row shows to be harmless, so the device id
  // is what gets refused.
  const std::string upper = "6A1F8E0C-3B5D-4C7E-9F2A-1D3C5E7F9A0B";
  const struct {
    const char* name;
    std::string args;
    const char* window;
    std::string expected;
  } cases[] = {
      {"grant absent", args(scope, kDevice, std::nullopt), "main", kUnavailable},
      {"grant null", args(scope, kDevice, Json(nullptr)), "main", kUnavailable},
      {"grant canonical", args(scope, kDevice, Json(kGrant)), "main", kUnavailable},
      {"scope not examined", args(empty_scope, kDevice, std::nullopt), "main", kUnavailable},
      {"empty grant", args(scope, kDevice, Json("")), "main", kInvalid},
      {"upper-case device", args(empty_scope, upper, std::nullopt), "main", kInvalid},
      {"device not a uuid", args(scope, "device-1", Json(kGrant)), "main", kInvalid},
      {"another window", args(scope, kDevice, std::nullopt), "other", kInvalid},
  };
  // The case name is attached to each check, because the rows share only two sentences between
  // them.
  for (const auto& c : cases) {
    const auto reply = app.call("terminal_command_sync_audit", c.args, c.window);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.value, c.expected) << c.name;
  }
}

}  // namespace sync_test
}  // namespace
}  // namespace tessaline::terminal_command_audit
