/*
 * Turns an action name and a payload into one HTTP request for GitHub, Drive, Grafana or ClickUp,
 * or into the sentence of the first check that fails. The order is fixed: the action is parsed,
 * held against the connection's permissions, the payload's name is checked, and only then does the
 * source pick its builder. A builder checks the target before joining it to a path, so the
 * identifier rule is what keeps extra segments, query marks and percent signs out of the URL. No
 * state is kept between calls.
 */
#include "src/service_connections/mutation.h"

#include <algorithm>

#include "common/unicode_text.h"
#include "common/utf8.h"

namespace tessaline::service_connections {
namespace {

enum class Action { create, update, delete_ };

constexpr std::string_view kBadName = "Enter a name of up to 160 characters.";
constexpr std::string_view kBadRepositoryTarget = "Use owner/repository as the target.";
constexpr std::string_view kBadRepositoryName = "Enter a valid repository name.";
constexpr std::string_view kBadDriveTarget = "Enter a valid Drive file ID.";
constexpr std::string_view kBadGrafanaTarget = "Enter a valid Grafana dashboard UID.";
constexpr std::string_view kBadClickUpTarget = "Enter a valid ClickUp list or task ID.";

// The match is exact and case-sensitive, so "Create" names no action.
std::optional<Action> action_named(std::string_view name) {
  if (name == "create") return Action::create;
  if (name == "update") return Action::update;
  if (name == "delete") return Action::delete_;
  return std::nullopt;
}

records::Permission permission_of(Action action) {
  switch (action) {
    case Action::create:
      return records::Permission::create;
    case Action::update:
      return records::Permission::update;
    case Action::delete_:
      break;
  }
  return records::Permission::delete_;
}

// An empty permission list allows nothing.
bool allows(const Configuration& configuration, records::Permission permission) {
  return std::ranges::find(configuration.permissions, permission) !=
         configuration.permissions.end();
}

// The limit counts UTF-8 bytes, so 80 two-byte letters fill it. It binds a delete too, although a
// delete request carries no name.
bool acceptable_name(std::string_view name, Action action) {
  if (name.size() > 160 || !is_valid_utf8(name) || unicode_text::has_control_character(name))
    return false;
  // Trimming only decides whether anything is left: three spaces fail, while " a " passes and is
  // handed on with its spaces. A delete may leave the name empty.
  return action == Action::delete_ || !unicode_text::trim_whitespace(name).empty();
}

Result<MutationRequest> github_request(Action action, const Mutation& payload) {
  if (action == Action::create) {
    if (!is_valid_service_identifier(payload.name)) return fail(std::string(kBadRepositoryName));
    // A create ignores the target, and the new repository is always private.
    return MutationRequest{"POST", "/user/repos", Json{{"name", payload.name}, {"private", true}}};
  }
  if (!is_valid_repository_target(payload.target)) return fail(std::string(kBadRepositoryTarget));
  // Returns before the name rule below, because a delete has no use for the name. The empty braces
  // leave the body without a value, which differs from an empty JSON object.
  if (action == Action::delete_) return MutationRequest{"DELETE", "/repos/" + payload.target, {}};
  if (!is_valid_service_identifier(payload.name)) return fail(std::string(kBadRepositoryName));
  return MutationRequest{"PATCH", "/repos/" + payload.target, Json{{"name", payload.name}}};
}

Result<MutationRequest> drive_request(Action action, const Mutation& payload) {
  if (action == Action::create) {
    // A create makes a folder, as the MIME type says; the target is neither read nor checked.
    return MutationRequest{
        "POST", "/files",
        Json{{"name", payload.name}, {"mimeType", "application/vnd.google-apps.folder"}}};
  }
  if (!is_valid_service_identifier(payload.target)) return fail(std::string(kBadDriveTarget));
  if (action == Action::delete_) return MutationRequest{"DELETE", "/files/" + payload.target, {}};
  return MutationRequest{"PATCH", "/files/" + payload.target, Json{{"name", payload.name}}};
}

Result<MutationRequest> grafana_request(Action action, const Configuration& configuration,
                                        const Mutation& payload) {
  if (action == Action::create) {
    // Null id and uid tell Grafana that the dashboard is new, and `overwrite` false keeps it from
    // replacing one that already exists.
    Json dashboard{{"id", nullptr},       {"uid", nullptr}, {"title", payload.name},
                   {"schemaVersion", 39}, {"version", 0},   {"panels", Json::array()}};
    return MutationRequest{"POST", "/api/dashboards/db",
                           Json{{"dashboard", std::move(dashboard)}, {"overwrite", false}}};
  }
  if (!is_valid_service_identifier(payload.target)) return fail(std::string(kBadGrafanaTarget));
  if (action == Action::delete_)
    return MutationRequest{"DELETE", "/api/dashboards/uid/" + payload.target, {}};
  // Update alone is not enough here: Grafana saves a dashboard as a whole, so its current content
  // has to be fetched before the title can change.
  if (!allows(configuration, records::Permission::read)) {
    return fail(
        "Renaming a dashboard also requires Read so its current version and content can be "
        "preserved.");
  }
  // The new title is not in this request, so whoever fills in the body needs the payload as well.
  return MutationRequest{"POST", "/api/dashboards/db", {}};
}

Result<MutationRequest> clickup_request(Action action, const Mutation& payload) {
  // Checked ahead of the switch because all three paths contain the target: a list ID for a
  // create, a task ID for an update or delete.
  if (!is_valid_service_identifier(payload.target)) return fail(std::string(kBadClickUpTarget));
  switch (action) {
    case Action::create:
      return MutationRequest{"POST", "/list/" + payload.target + "/task",
                             Json{{"name", payload.name}}};
    case Action::update:
      return MutationRequest{"PUT", "/task/" + payload.target, Json{{"name", payload.name}}};
    case Action::delete_:
      break;
  }
  return MutationRequest{"DELETE", "/task/" + payload.target, {}};
}

}  // namespace

bool is_valid_service_identifier(std::string_view text) {
  // "." and ".." pass the character rule below but would act as directory steps in a path, so they
  // are refused by name.
  if (text.empty() || text.size() > 128 || text == "." || text == "..") return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Two pieces mean exactly one slash between two names: "a/b/c" has too many, and "/b" fails
// because an empty piece is no identifier.
bool is_valid_repository_target(std::string_view text) {
  const std::vector<std::string_view> pieces = unicode_text::split(text, '/');
  return pieces.size() == 2 && is_valid_service_identifier(pieces[0]) &&
         is_valid_service_identifier(pieces[1]);
}

Result<MutationRequest> build_mutation_request(const Configuration& configuration,
                                               std::string_view action_name,
                                               const Mutation& payload) {
  const std::optional<Action> action = action_named(action_name);
  if (!action) return fail("Unsupported action.");
  if (!allows(configuration, permission_of(*action)))
    return fail("This action is not allowed by this Tessaline connection.");
  if (!acceptable_name(payload.name, *action)) return fail(std::string(kBadName));
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a source is added. The sources without a builder fail even when the action is permitted.
  switch (configuration.source) {
    case Source::github:
      return github_request(*action, payload);
    case Source::google_drive:
      return drive_request(*action, payload);
    case Source::grafana:
      return grafana_request(*action, configuration, payload);
    case Source::clickup:
      return clickup_request(*action, payload);
    case Source::grok:
    case Source::mcp:
      break;
  }
  return fail("This source supports discovery only. No mutation was sent.");
}

}  // namespace tessaline::service_connections
