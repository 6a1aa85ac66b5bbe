// The resolved command access of the application context and the shell's
// access check: which command keys may be called, from which window or
// view and from which origin. The table is the expansion of the program's
// one capability over the access-control list; the check runs before any
// command body, denials first.
//
// Everything here is immutable once built; AccessCheck::check may run on
// any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/lib/acl.h"

namespace tessaline::lib {

// A glob over labels and URLs: "*" any run of characters, "?" one
// character, "[...]" a class ("[!...]" negated), "\" escapes the next
// character.
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

 private:
  explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;  // validated: every "[" closes, no dangling "\"
};

struct AccessOrigin {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  std::optional<GlobPattern> url_pattern;  // remote only
};

struct CommandAccessEntry {
  AccessOrigin origin;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope_ref;
};

struct CommandAccess {
  // Looked up by the call's key as it stands (a view of the request).
  std::map<std::string, std::vector<CommandAccessEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandAccessEntry>, std::less<>> denied;
  std::map<std::uint64_t, std::vector<Json>> entry_scopes;
  std::map<std::uint64_t, std::vector<Json>> global_scopes;
  bool app_commands_governed = true;
};

// A grant of permissions and sets to windows, settled when the program is
// built. Only its expansion is kept.
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;  // qualified identifiers
};

// Window "main" with "core:default" and the allow permission of every
// application command.
Capability main_capability();

Result<CommandAccess> resolve_command_access(const Acl& acl, const Capability& capability);

// Who is calling, as the shell knows it from the calling view (never from
// the message body).
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool remote = false;
  std::string_view url;  // the calling page's URL, for remote origins
};

// The shell's own command that fetches the data of a byte channel; it
// needs no entry.
inline constexpr std::string_view kChannelFetchCommand = "plugin:channel|fetch";

// "Command <key> not allowed by ACL". (A call the check admits but nothing
// answers gets the shell's command_not_found.)
std::string not_allowed_message(std::string_view key);

class AccessCheck {
 public:
  AccessCheck(Acl acl, CommandAccess access);

  // The matching entries of an admitted call (empty for the channel-fetch
  // command); otherwise the refusal sentence.
  Result<std::vector<const CommandAccessEntry*>> check(std::string_view key,
                                                       const Caller& caller) const;
  // Whether check() admits the call, decided without allocating.
  bool admits(std::string_view key, const Caller& caller) const;

  const Acl& acl() const { return acl_; }
  const CommandAccess& access() const { return access_; }

 private:
  Acl acl_;
  CommandAccess access_;
  // Resolved scope values per entry scope reference and for the global
  // scopes; empty because no entry of the program has a scope.
  std::map<std::uint64_t, std::vector<Json>> entry_scope_cache_;
  std::vector<Json> global_scope_cache_;
};

}  // namespace tessaline::lib
