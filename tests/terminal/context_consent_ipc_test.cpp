// Two readings of a verified local recording authority differ in any of the
// six binding texts or in the account generation.
#include "src/terminal/context_actions/context_consent_ipc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::terminal::context_consent_ipc {
namespace {
namespace context_consent_ipc_test {

// Checks verified_authority_differs by changing one field of a binding at a time; authority()
// returns a new, equal value on each call, so a change made for one row cannot reach the next.
session::Binding authority() {
  return {"http://127.0.0.1:8787",
          "tenant-1",
          "workspace-1",
          "user-1",
          "0f8fad5b-d9cb-469f-a165-70867728950e",
          "7c9e6679-7425-40de-944b-e07fc1f90ae7",
          3};
}

TEST(SelectionEquality, VerifiedAuthorities) {
  using Change = std::function<void(session::Binding&)>;
  // Each change must give a really different value: the device text starts with 0 and the session
  // text with 7, so writing 1 and 8 alters them. The workspace row changes letter case only and
  // the origin row adds one slash, so the comparison must neither fold case nor normalise.
  const std::vector<std::pair<const char*, Change>> differences = {
      {"origin", [](session::Binding& b) { b.origin += "/"; }},
      {"tenant", [](session::Binding& b) { b.tenant_id = "tenant-2"; }},
      {"workspace", [](session::Binding& b) { b.workspace_id = "Workspace-1"; }},
      {"owner", [](session::Binding& b) { b.owner_id = "user-2"; }},
      {"device", [](session::Binding& b) { b.device_id[0] = '1'; }},
      {"session", [](session::Binding& b) { b.session_id[0] = '8'; }},
      {"account generation only", [](session::Binding& b) { ++b.account_generation; }},
  };
  // Without this check, a function that always answered true would pass the whole table.
  EXPECT_FALSE(verified_authority_differs(authority(), authority()));
  for (const auto& [name, change] : differences) {
    session::Binding other = authority();
    change(other);
    EXPECT_TRUE(verified_authority_differs(authority(), other)) << name;
    // The reversed order shows that the answer does not depend on which reading comes first.
    EXPECT_TRUE(verified_authority_differs(other, authority())) << name;
  }
}

}  // namespace context_consent_ipc_test
}  // namespace
}  // namespace tessaline::terminal::context_consent_ipc
