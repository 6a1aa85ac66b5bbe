// The access-control list of the application context: one permission
// manifest per command group (the application's own "__app-acl__" and the
// shell's "core..." , "dialog" and "log" manifests), each generated from
// one list of command names by the allow/deny naming rule, and the
// expansion of a granted identifier into the commands it allows or denies.
//
// build_acl returns a fresh value; an Acl is only read afterwards and may be
// shared between threads without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tessaline::lib {

struct AclPermission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<Json>> allowed_scopes;
  std::optional<std::vector<Json>> denied_scopes;
  std::optional<std::vector<std::uint8_t>> platforms;
  std::optional<std::uint64_t> version;
};

struct AclPermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // local, or qualified "manifest:identifier"
};

struct AclManifest {
  std::optional<AclPermissionSet> default_set;
  std::map<std::string, AclPermission> permissions;
  std::map<std::string, AclPermissionSet> permission_sets;
  std::optional<Json> scope_schema;
};

// Ordered by the byte order of manifest names.
using Acl = std::map<std::string, AclManifest>;

inline constexpr std::string_view kAppManifest = "__app-acl__";

// The 55 commands the command dispatch accepts (the names of its table), in
// byte order, exactly as the front end sends them.
std::span<const std::string_view> application_commands();

// "allow-"/"deny-" followed by the command with "_" written as "-".
std::string allow_permission_name(std::string_view command);
std::string deny_permission_name(std::string_view command);

// The 13 manifests of the program.
Acl build_acl();

// A command as a manifest allows or denies it.
struct ManifestCommand {
  std::string manifest;
  std::string command;

  friend bool operator==(const ManifestCommand&, const ManifestCommand&) = default;
};

struct Expansion {
  std::vector<ManifestCommand> allowed;
  std::vector<ManifestCommand> denied;
};

// Expands a qualified identifier ("core:app:default", "__app-acl__:allow-x")
// into the commands it allows and denies, following set members in order.
// An identifier that names nothing, or sets that name each other in a
// loop, is an error of the build's own data.
Result<Expansion> expand_identifier(const Acl& acl, std::string_view qualified);

// The key under which the front end calls a manifest's command: the bare
// name for the application, "plugin:<name without core:>|<command>" for the
// shell's plug-ins.
std::string command_key(std::string_view manifest, std::string_view command);

}  // namespace tessaline::lib
