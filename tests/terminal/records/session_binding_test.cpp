// The session records' one table each: the reference read in both forms
// (the scope in either form) with every refusal, through the command
// table, inside the shell's invalid-argument wrapper, and the binding written as its six texts;
// and two readings of a verified local recording authority, which differ in
// any of the six binding texts or in the account generation. The
// headers that use the records are included on purpose: with one table per
// record a file that sees them all still reads the record.
#include "src/terminal/records/session_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/terminal/diagnosis/bound_diagnosis.h"
#include "src/terminal/session/binding.h"
#include "src/terminal/session/commands.h"
#include "src/terminal/session/session.h"
#include "tests/support/command_table.h"

namespace tessaline::terminal::session {
namespace {
namespace session_binding_test {

constexpr std::string_view kWrapper = "invalid args `reference` for command `terminal_start`: ";

Result<SessionReference> read_text(const std::string& text) {
  return records::read_json_value<SessionReference>(Json::parse(text));
}

// The argument of terminal_start through the command table.
Result<Json> through_table(const std::string& text) {
  return tessaline::test_support::read_through_table("terminal_start", "reference",
                                                     Json::parse(text));
}

TEST(SessionBindingRecord, ReadsEitherFormWithEitherScopeForm) {
  const char* forms[] = {
      R"({"session_id":"s","device_id":"d","scope":["t","w"],"origin":"https://api"})",
      R"({"origin":"https://api","scope":{"workspace_id":"w","tenant_id":"t"},"device_id":"d","session_id":"s"})",
      R"(["https://api",{"tenant_id":"t","workspace_id":"w"},"d","s"])",
      R"(["https://api",["t","w"],"d","s"])",
  };
  for (const char* form : forms) {
    auto reference = read_text(form);
    ASSERT_TRUE(reference) << form << ": " << reference.error().message;
    EXPECT_EQ(reference->origin, "https://api");
    EXPECT_EQ(reference->scope, (policy::Scope{"t", "w"}));
    EXPECT_EQ(reference->device_id, "d");
    EXPECT_EQ(reference->session_id, "s");
  }
  // The generic record reader sees the same one table.
  auto direct = records::read_json_value<SessionReference>(Json::parse(forms[2]));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->session_id, "s");
}

TEST(SessionBindingRecord, RefusalsNameTheRecord) {
  struct Case {
    const char* reference;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"origin":"o","label":"x"})",
       "unknown field `label`, expected one of `origin`, `scope`, `device_id`, `session_id`"},
      {R"({"origin":"o","scope":["t","w"]})", "missing field `device_id`"},
      {R"({"origin":5,"label":"x"})", "invalid type: integer `5`, expected a string"},
      {R"({"scope":"t"})", "invalid type: string \"t\", expected struct Scope"},
      {R"(["o",["t","w"],"d","s","x"])", "invalid length 5, expected fewer elements in array"},
      {R"(["o",["t","w"],"d"])",
       "invalid length 3, expected struct SessionReference with 4 elements"},
      {"null", "invalid type: null, expected struct SessionReference"},
  };
  for (const auto& c : cases) {
    auto refused = through_table(c.reference);
    ASSERT_FALSE(refused) << c.reference;
    EXPECT_EQ(refused.error().message, std::string(kWrapper) + c.expected) << c.reference;
  }
  // Another argument key names itself in the wrapper.
  EXPECT_EQ(
      tessaline::test_support::read_through_table("terminal_capture", "reference", Json(nullptr))
          .error()
          .message,
      "invalid args `reference` for command `terminal_capture`: invalid type: null, "
      "expected struct SessionReference");
  // Read from a call's payload, a missing key is refused inside the wrapper too.
  EXPECT_EQ(tessaline::test_support::read_payload_through_table("terminal_start", "reference", "{}")
                .error()
                .message,
            std::string(kWrapper) + "command terminal_start missing required key reference");
}

TEST(SessionBindingRecord, BindingIsWrittenAsItsSixTexts) {
  const Binding binding{"https://api", "t", "w", "u", "d", "s", 42};
  const Json written = serialize_binding_to_value(binding);
  EXPECT_EQ(written.dump(),
            R"({"origin":"https://api","tenant_id":"t","workspace_id":"w","owner_id":"u",)"
            R"("device_id":"d","session_id":"s"})");
  EXPECT_EQ(records::write_json(binding), written);

  // The generation is not part of the identity; each text is.
  Binding later = binding;
  later.account_generation = 43;
  EXPECT_TRUE(same_identity(binding, later));
  const std::vector<std::string Binding::*> texts{&Binding::origin,       &Binding::tenant_id,
                                                  &Binding::workspace_id, &Binding::owner_id,
                                                  &Binding::device_id,    &Binding::session_id};
  for (auto text : texts) {
    Binding changed = binding;
    changed.*text += "x";
    EXPECT_FALSE(same_identity(binding, changed));
  }
}

Binding verified_authority() {
  return {"http://127.0.0.1:8787",
          "tenant-1",
          "workspace-1",
          "user-1",
          "0f8fad5b-d9cb-469f-a165-70867728950e",
          "7c9e6679-7425-40de-944b-e07fc1f90ae7",
          3};
}

TEST(SelectionEquality, VerifiedAuthorities) {
  using Change = std::function<void(Binding&)>;
  const std::vector<std::pair<const char*, Change>> differences = {
      {"origin", [](Binding& b) { b.origin += "/"; }},
      {"tenant", [](Binding& b) { b.tenant_id = "tenant-2"; }},
      {"workspace", [](Binding& b) { b.workspace_id = "Workspace-1"; }},
      {"owner", [](Binding& b) { b.owner_id = "user-2"; }},
      {"device", [](Binding& b) { b.device_id[0] = '1'; }},
      {"session", [](Binding& b) { b.session_id[0] = '8'; }},
      {"account generation only", [](Binding& b) { ++b.account_generation; }},
  };
  EXPECT_FALSE(verified_authority_differs(verified_authority(), verified_authority()));
  for (const auto& [name, change] : differences) {
    Binding other = verified_authority();
    change(other);
    EXPECT_TRUE(verified_authority_differs(verified_authority(), other)) << name;
    EXPECT_TRUE(verified_authority_differs(other, verified_authority())) << name;
  }
}

}  // namespace session_binding_test
}  // namespace
}  // namespace tessaline::terminal::session
