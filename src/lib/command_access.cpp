#include "src/lib/command_access.h"

#include <algorithm>

namespace tessaline::lib {

namespace {

// Matches one class body at pattern[at] (just past "["); sets `end` to the
// position after "]".
bool class_matches(std::string_view pattern, std::size_t at, char c, std::size_t& end) {
  bool negated = false;
  if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) {
    negated = true;
    ++at;
  }
  bool matched = false;
  bool first = true;
  while (at < pattern.size() && (first || pattern[at] != ']')) {
    first = false;
    char low = pattern[at];
    if (low == '\\' && at + 1 < pattern.size()) low = pattern[++at];
    char high = low;
    if (at + 2 < pattern.size() && pattern[at + 1] == '-' && pattern[at + 2] != ']') {
      high = pattern[at + 2];
      if (high == '\\' && at + 3 < pattern.size()) high = pattern[at + 3], ++at;
      at += 2;
    }
    if (c >= low && c <= high) matched = true;
    ++at;
  }
  end = at + 1;
  return matched != negated;
}

// Iterative matcher with one backtrack point for the last "*", which keeps
// the work linear in practice and bounded by |pattern| * |text|.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char token = pattern[p];
      if (token == '*') {
        star = ++p;
        star_text = t;
        continue;
      }
      if (token == '?') {
        ++p;
        ++t;
        continue;
      }
      if (token == '[') {
        std::size_t end = 0;
        if (class_matches(pattern, p + 1, text[t], end)) {
          p = end;
          ++t;
          continue;
        }
      } else {
        char literal = token;
        std::size_t width = 1;
        if (token == '\\' && p + 1 < pattern.size()) {
          literal = pattern[p + 1];
          width = 2;
        }
        if (literal == text[t]) {
          p += width;
          ++t;
          continue;
        }
      }
    }
    if (star == std::string_view::npos) return false;
    p = star;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const GlobPattern& pattern) { return pattern.matches(text); });
}

bool entry_matches(const CommandAccessEntry& entry, const Caller& caller) {
  const bool remote_entry = entry.origin.kind == AccessOrigin::Kind::remote;
  if (remote_entry != caller.remote) return false;
  if (remote_entry &&
      !(entry.origin.url_pattern && entry.origin.url_pattern->matches(caller.url))) {
    return false;
  }
  return any_matches(entry.webview_patterns, caller.webview_label) ||
         any_matches(entry.window_patterns, caller.window_label);
}

Result<CommandAccessEntry> local_entry(const std::vector<std::string>& windows,
                                       const std::vector<std::string>& webviews) {
  CommandAccessEntry entry;
  for (const std::string& window : windows)
    entry.window_patterns.push_back(TRY(GlobPattern::compile(window)));
  for (const std::string& webview : webviews)
    entry.webview_patterns.push_back(TRY(GlobPattern::compile(webview)));
  return entry;
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] == '\\') {
      if (at + 1 == pattern.size())
        return fail("Invalid glob pattern " + std::string(pattern) + ".");
      ++at;
    } else if (pattern[at] == '[') {
      std::size_t close = at + 1;
      if (close < pattern.size() && (pattern[close] == '!' || pattern[close] == '^')) ++close;
      if (close < pattern.size() && pattern[close] == ']') ++close;  // "]" first is literal
      while (close < pattern.size() && pattern[close] != ']') {
        if (pattern[close] == '\\') ++close;
        ++close;
      }
      if (close >= pattern.size())
        return fail("Invalid glob pattern " + std::string(pattern) + ".");
      at = close;
    }
  }
  return GlobPattern(std::string(pattern));
}

bool GlobPattern::matches(std::string_view text) const {
  return glob_match(pattern_, text);
}

Capability main_capability() {
  Capability capability;
  capability.windows = {"main"};
  capability.permissions.emplace_back("core:default");
  for (std::string_view command : application_commands()) {
    capability.permissions.push_back(std::string(kAppManifest) + ":" +
                                     allow_permission_name(command));
  }
  return capability;
}

Result<CommandAccess> resolve_command_access(const Acl& acl, const Capability& capability) {
  CommandAccess access;
  const CommandAccessEntry entry = TRY(local_entry(capability.windows, capability.webviews));
  for (const std::string& permission : capability.permissions) {
    const Expansion expansion = TRY(expand_identifier(acl, permission));
    for (const ManifestCommand& command : expansion.allowed) {
      auto& entries = access.allowed[command_key(command.manifest, command.command)];
      // One capability gives one entry per key, however many of its
      // permissions reach the command.
      if (entries.empty()) entries.push_back(entry);
    }
    for (const ManifestCommand& command : expansion.denied) {
      auto& entries = access.denied[command_key(command.manifest, command.command)];
      if (entries.empty()) entries.push_back(entry);
    }
  }
  access.app_commands_governed = true;
  return access;
}

std::string not_allowed_message(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

AccessCheck::AccessCheck(Acl acl, CommandAccess access)
    : acl_(std::move(acl)), access_(std::move(access)) {
  for (const auto& [reference, values] : access_.entry_scopes) entry_scope_cache_[reference];
}

namespace {

// The one rule of check() and admits(): true when the call is admitted,
// each matching entry handed to `admit` on the way.
template <class Admit>
bool decide(const CommandAccess& access, std::string_view key, const Caller& caller, Admit admit) {
  if (key == kChannelFetchCommand) return true;
  // An application command outside the table's governance would pass
  // unchecked; the program always governs them.
  if (!key.starts_with("plugin:") && !access.app_commands_governed) return true;
  // A denial outweighs every allow, whoever calls.
  if (access.denied.contains(key)) return false;
  bool admitted = false;
  if (const auto allowed = access.allowed.find(key); allowed != access.allowed.end()) {
    for (const CommandAccessEntry& entry : allowed->second) {
      if (!entry_matches(entry, caller)) continue;
      admitted = true;
      if (!admit(entry)) break;
    }
  }
  return admitted;
}

}  // namespace

Result<std::vector<const CommandAccessEntry*>> AccessCheck::check(std::string_view key,
                                                                  const Caller& caller) const {
  std::vector<const CommandAccessEntry*> matching;
  const bool admitted = decide(access_, key, caller, [&](const CommandAccessEntry& entry) {
    matching.push_back(&entry);
    return true;
  });
  if (!admitted) return fail(not_allowed_message(key));
  return matching;
}

bool AccessCheck::admits(std::string_view key, const Caller& caller) const {
  return decide(access_, key, caller, [](const CommandAccessEntry&) { return false; });
}

}  // namespace tessaline::lib
