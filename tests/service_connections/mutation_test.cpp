// The create, update and delete requests of each source: the order of the
// checks, the identifier and name rules, and the exact method, path and
// body built.
#include "src/service_connections/mutation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::service_connections {
namespace {
namespace mutation_test {

using records::Permission;
// Holds read, create, update and delete, so a case that uses this default is not refused for a
// missing permission and shows the check it is meant for.
const std::vector<Permission> kAll = {Permission::read, Permission::create, Permission::update,
                                      Permission::delete_};

// Turns a built request into "METHOD path" plus its body, or a refusal into its bare sentence, so
// that one string comparison covers either result.
std::string built(Source source, const char* action, std::string target, std::string name,
                  std::vector<Permission> permissions = kAll) {
  // The endpoint never appears in the expected texts: the path is compared as built, relative to
  // it, as in "DELETE /task/86a".
  const Configuration configuration{source, "https://example.test", std::move(permissions)};
  auto request =
      build_mutation_request(configuration, action, {std::move(target), std::move(name)});
  if (!request) return request.error().message;
  std::string text = request->method;
  text.append(" ").append(request->path);
  // A request without a body ends at its path. With one, the compact dump is compared as text, so
  // member order counts too: Drive's create expects "name" before "mimeType".
  if (request->body) text.append(" ").append(request->body->dump());
  return text;
}

// Some rows pass input that must leave no trace: the targets "ignored" and "whatever" of the
// GitHub and Grafana creates are missing from the requests. The name "  Folder  " keeps its
// spaces, because names are sent untrimmed. The Grafana update expects only method and path: this
// step yields no body, and the new title "Board 2" does not appear.
TEST(ServiceMutation, RequestsOfEachSource) {
  struct Case {
    Source source;
    const char* action;
    const char* target;
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {Source::github, "create", "ignored", "new-repo",
       R"(POST /user/repos {"name":"new-repo","private":true})"},
      {Source::github, "update", "ada/old", "new", R"(PATCH /repos/ada/old {"name":"new"})"},
      {Source::github, "delete", "ada/old", "", "DELETE /repos/ada/old"},
      {Source::google_drive, "create", "", "  Folder  ",
       R"(POST /files {"name":"  Folder  ","mimeType":"application/vnd.google-apps.folder"})"},
      {Source::google_drive, "update", "1AbC_d-e", "Renamed",
       R"(PATCH /files/1AbC_d-e {"name":"Renamed"})"},
      {Source::google_drive, "delete", "1AbC_d-e", "", "DELETE /files/1AbC_d-e"},
      {Source::grafana, "create", "whatever", "Board",
       R"(POST /api/dashboards/db {"dashboard":{"id":null,"uid":null,"title":"Board",)"
       R"("schemaVersion":39,"version":0,"panels":[]},"overwrite":false})"},
      {Source::grafana, "update", "abc-1", "Board 2", "POST /api/dashboards/db"},
      {Source::grafana, "delete", "abc-1", "", "DELETE /api/dashboards/uid/abc-1"},
      {Source::clickup, "create", "901", "Task", R"(POST /list/901/task {"name":"Task"})"},
      {Source::clickup, "update", "86a", "Task 2", R"(PUT /task/86a {"name":"Task 2"})"},
      {Source::clickup, "delete", "86a", "", "DELETE /task/86a"},
  };
  // The expected text doubles as the failure label, since these cases carry no description of
  // their own.
  for (const Case& c : cases)
    EXPECT_EQ(built(c.source, c.action, c.target, c.name), c.request) << c.request;
}

// Where a row breaks more than one rule, the expected sentence shows which check runs first, so
// reordering the checks changes an outcome here even if each rule stays the same.
TEST(ServiceMutation, RefusalsInTheirOrder) {
  const std::vector<Permission> read_only = {Permission::read};
  // Lacks read but includes delete. The Grafana rename is refused with it while the Grafana delete
  // passes, so only the rename depends on read.
  const std::vector<Permission> update_only = {Permission::update, Permission::delete_};
  // Sits exactly on the length limit: these 160 bytes pass, and the row that appends one more "n"
  // makes 161 and fails.
  const std::string name160(160, 'n');
  struct Case {
    const char* what;
    Source source;
    const char* action;
    std::string target;
    std::string name;
    std::vector<Permission> permissions;
    // Either the full refusal sentence or "ok", which stands for any request that was built,
    // whatever its path and body.
    std::string outcome;
  };
  // Grok's create with read alone gets the permission sentence, while MCP with all four gets the
  // discovery sentence, so permissions are checked before the source's abilities. GitHub's update
  // with target "bad" and name "bad name" reports the target, so the target comes before the
  // repository name. A blank name stops a create but not a delete, which sends no name.
  const Case cases[] = {
      {"read is no action", Source::github, "read", "a/b", "n", kAll, "Unsupported action."},
      {"letter case counts", Source::github, "Create", "a/b", "n", kAll, "Unsupported action."},
      {"grok create: permission first", Source::grok, "create", "", "n", read_only,
       "This action is not allowed by this Tessaline connection."},
      {"mcp with every permission", Source::mcp, "delete", "x", "", kAll,
       "This source supports discovery only. No mutation was sent."},
      {"160 characters pass", Source::google_drive, "create", "", name160, kAll, "ok"},
      {"161 fail", Source::google_drive, "create", "", name160 + "n", kAll,
       "Enter a name of up to 160 characters."},
      {"a tab", Source::google_drive, "create", "", "a\tb", kAll,
       "Enter a name of up to 160 characters."},
      {"a line feed", Source::google_drive, "update", "id1", "a\nb", kAll,
       "Enter a name of up to 160 characters."},
      {"a C1 control", Source::google_drive, "create", "", "a\u0085b", kAll,
       "Enter a name of up to 160 characters."},
      {"only spaces to create", Source::google_drive, "create", "", "   ", kAll,
       "Enter a name of up to 160 characters."},
      {"only spaces to delete", Source::google_drive, "delete", "id1", "   ", kAll, "ok"},
      {"empty name to delete", Source::clickup, "delete", "t1", "", kAll, "ok"},
      {"no slash", Source::github, "delete", "ada", "", kAll,
       "Use owner/repository as the target."},
      {"nothing before", Source::github, "delete", "/repo", "", kAll,
       "Use owner/repository as the target."},
      {"nothing after", Source::github, "delete", "ada/", "", kAll,
       "Use owner/repository as the target."},
      {"two slashes", Source::github, "delete", "a/b/c", "", kAll,
       "Use owner/repository as the target."},
      {"dot-dot repository", Source::github, "delete", "ada/..", "", kAll,
       "Use owner/repository as the target."},
      {"space in the owner", Source::github, "delete", "a da/r", "", kAll,
       "Use owner/repository as the target."},
      {"129-byte repository name", Source::github, "create", "", std::string(129, 'r'), kAll,
       "Enter a valid repository name."},
      {"bad target before bad name", Source::github, "update", "bad", "bad name", kAll,
       "Use owner/repository as the target."},
      {"Drive id with a slash", Source::google_drive, "update", "a/b", "n", kAll,
       "Enter a valid Drive file ID."},
      {"Grafana rename without read", Source::grafana, "update", "abc", "n", update_only,
       "Renaming a dashboard also requires Read so its current version and content can be "
       "preserved."},
      {"Grafana delete without read", Source::grafana, "delete", "abc", "", update_only, "ok"},
      {"Grafana bad uid", Source::grafana, "delete", ".", "", kAll,
       "Enter a valid Grafana dashboard UID."},
      {"ClickUp list id of 129 bytes", Source::clickup, "create", std::string(129, '1'), "n", kAll,
       "Enter a valid ClickUp list or task ID."},
  };
  for (const Case& c : cases) {
    const std::string got = built(c.source, c.action, c.target, c.name, c.permissions);
    // The trailing space in each prefix matches the separator that built() puts after the method.
    // No refusal sentence expected above starts this way, so a refusal can't be mistaken for a
    // request.
    const bool succeeded = got.starts_with("POST ") || got.starts_with("PATCH ") ||
                           got.starts_with("PUT ") || got.starts_with("DELETE ");
    EXPECT_EQ(succeeded ? "ok" : got, c.outcome) << c.what;
  }
}

// These identifiers end up as path segments, as in "/task/86a", so the rules keep one identifier
// from changing the shape of the path.
TEST(ServiceMutation, IdentifierRules) {
  // The limit is inclusive: 128 bytes pass and 129 do not.
  EXPECT_TRUE(is_valid_service_identifier(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_service_identifier(std::string(129, 'a')));
  EXPECT_FALSE(is_valid_service_identifier(""));
  // As a path segment ".." means the parent, so it is refused, while "..." has no special meaning
  // and passes.
  EXPECT_FALSE(is_valid_service_identifier(".."));
  EXPECT_TRUE(is_valid_service_identifier("..."));
  // "%2F" is an encoded slash, which a server could decode into a further path segment.
  EXPECT_FALSE(is_valid_service_identifier("a%2F"));
  EXPECT_TRUE(is_valid_repository_target("ada/Lovelace.v-1_x"));
  // The dot rule holds for the repository half by itself, even when the owner is valid.
  EXPECT_FALSE(is_valid_repository_target("ada/."));
}

}  // namespace mutation_test
}  // namespace
}  // namespace tessaline::service_connections
