// The record scope test of the session and device binding check: a hosted
// API record belongs to the binding's workspace only with the integer
// schema version 1 and the exact tenant and workspace texts.
#include "src/terminal/session/binding.h"

#include <gtest/gtest.h>

namespace tessaline::terminal::binding {
namespace {
namespace binding_test {

TEST(RecordScope, SchemaVersionTenantAndWorkspace) {
  const policy::Scope scope{"tenant-a", "ws-1"};
  const Json base = {{"schema_version", 1}, {"tenant_id", "tenant-a"}, {"workspace_id", "ws-1"}};
  auto with = [&](const char* key, Json value) {
    Json record = base;
    record[key] = std::move(value);
    return record;
  };
  auto without = [&](const char* key) {
    Json record = base;
    record.erase(key);
    return record;
  };
  struct Case {
    const char* what;
    Json record;
    bool matches;
  };
  const Case cases[] = {
      {"exact", base, true},
      {"further members", with("role", "owner"), true},
      {"schema_version 2", with("schema_version", 2), false},
      {"schema_version 1.0", with("schema_version", 1.0), false},
      {"schema_version \"1\"", with("schema_version", "1"), false},
      {"schema_version null", with("schema_version", nullptr), false},
      {"schema_version -1", with("schema_version", -1), false},
      {"no schema_version", without("schema_version"), false},
      {"tenant in other case", with("tenant_id", "Tenant-A"), false},
      {"no tenant", without("tenant_id"), false},
      {"numeric workspace", with("workspace_id", 1), false},
      {"other workspace", with("workspace_id", "ws-2"), false},
      {"an array", Json::array({1, "tenant-a", "ws-1"}), false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(record_matches_scope(scope, c.record), c.matches) << c.what;
  EXPECT_TRUE(record_matches_scope(scope, Json::parse(R"({"schema_version":1,"tenant_id":)"
                                                      R"("tenant-a","workspace_id":"ws-1"})")));
  EXPECT_FALSE(record_matches_scope(scope, Json::parse(R"({"schema_version":1.0,"tenant_id":)"
                                                       R"("tenant-a","workspace_id":"ws-1"})")));
}

}  // namespace binding_test
}  // namespace
}  // namespace tessaline::terminal::binding
