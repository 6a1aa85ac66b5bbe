// The access-control list, the resolved command access of window "main"
// against the list transcribed from the design, and the access check.
#include "src/lib/acl.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/lib/command_access.h"
#include "tests/lib/fixture.h"

namespace tessaline::lib {
namespace {
namespace acl_test {

// Checks the access-control list from its manifests up to the answer a single call gets. build_acl
// gives the manifests, expand_identifier turns a permission name into commands,
// resolve_command_access turns a capability into a table keyed by command, and AccessCheck matches
// a caller's window, view and origin against that table. The tests follow this path, then cover
// denials, entries built by hand and the glob patterns that entries rely on. The check for the
// main capability is built once and shared; tests that need other rules build their own.
Caller local_caller(std::string_view window, std::string_view view) {
  return Caller{window, view, false, {}};
}

// Built on the first call and kept for the rest of the run. Failure is thrown because an ASSERT
// needs a function that returns void; a throw leaves the static unbuilt, so the next test that
// asks tries again and reports the error too.
const AccessCheck& main_access() {
  static const AccessCheck check = [] {
    Acl acl = build_acl();
    auto access = resolve_command_access(acl, main_capability());
    if (!access) throw std::runtime_error(access.error().message);
    // The list may be moved only here, after resolve_command_access has read it.
    return AccessCheck(std::move(acl), std::move(*access));
  }();
  return check;
}

TEST(AccessControl, ManifestsAndPermissionCounts) {
  const Acl acl = build_acl();
  struct Expected {
    const char* name;
    std::size_t permissions;
    std::optional<std::size_t> default_members;
  };
  // The rows stand in the map's key order, since the loop walks both side by side; '_' sorts
  // before 'c', so __app-acl__ leads. Permissions come in allow and deny pairs, so the
  // application's 110 stand for 55 commands.
  const Expected expected[] = {
      {"__app-acl__", 110, std::nullopt},
      {"core", 0, 9},
      {"core:app", 30, 8},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 24, 12},
      {"core:webview", 36, 4},
      {"core:window", 156, 28},
      {"dialog", 10, 3},
      {"log", 2, 1},
  };
  // Has to stop the test on a mismatch: the loop steps the iterator once per row without looking
  // for the end.
  ASSERT_EQ(acl.size(), std::size(expected));
  auto manifest = acl.begin();
  for (const Expected& e : expected) {
    EXPECT_EQ(manifest->first, e.name);
    EXPECT_EQ(manifest->second.permissions.size(), e.permissions) << e.name;
    EXPECT_EQ(manifest->second.default_set.has_value(), e.default_members.has_value()) << e.name;
    if (e.default_members) {
      EXPECT_EQ(manifest->second.default_set->identifier, "default");
      EXPECT_EQ(manifest->second.default_set->description, "");
      EXPECT_EQ(manifest->second.default_set->members.size(), *e.default_members) << e.name;
    }
    EXPECT_TRUE(manifest->second.permission_sets.empty());
    EXPECT_FALSE(manifest->second.scope_schema);
    bool seen_deny = false;
    for (const auto& [key, permission] : manifest->second.permissions) {
      EXPECT_EQ(key, permission.identifier);
      const bool allow = key.starts_with("allow-");
      EXPECT_TRUE(allow || key.starts_with("deny-")) << key;
      EXPECT_FALSE(allow && seen_deny) << key;  // every allow sorts before every deny
      seen_deny |= !allow;
      // A permission names exactly one command, on the side its prefix says: sizes 1 and 0 for an
      // allow, 0 and 1 for a deny.
      EXPECT_EQ(permission.allowed_commands.size(), allow ? 1u : 0u) << key;
      EXPECT_EQ(permission.denied_commands.size(), allow ? 0u : 1u) << key;
      EXPECT_FALSE(permission.description || permission.allowed_scopes ||
                   permission.denied_scopes || permission.platforms || permission.version);
    }
    ++manifest;
  }
}

TEST(AccessControl, ApplicationPermissionsFollowTheNamingRule) {
  const Acl acl = build_acl();
  const AclManifest& app = acl.at("__app-acl__");
  EXPECT_EQ(application_commands().size(), 55u);
  EXPECT_TRUE(std::is_sorted(application_commands().begin(), application_commands().end()));
  // Underscores in the command become dashes in the permission's name, while the permission still
  // holds the command as it is called: terminal_start gives allow-terminal-start and
  // deny-terminal-start.
  const AclPermission& allow = app.permissions.at("allow-terminal-start");
  EXPECT_EQ(allow.allowed_commands, std::vector<std::string>{"terminal_start"});
  EXPECT_TRUE(allow.denied_commands.empty());
  const AclPermission& deny = app.permissions.at("deny-terminal-start");
  EXPECT_EQ(deny.denied_commands, std::vector<std::string>{"terminal_start"});
  EXPECT_TRUE(deny.allowed_commands.empty());
  EXPECT_TRUE(app.permissions.contains("allow-cancel-procedure-export"));
  EXPECT_TRUE(app.permissions.contains("deny-terminal-host"));
  EXPECT_TRUE(app.permissions.contains("allow-terminal-runbook-process-reconcile-commit"));
  // The keys go into a vector because its iterators can be compared with <. Order is by byte: a
  // name comes before a longer one that it begins, and '-' comes before 's', so recording-storage
  // precedes recordings.
  std::vector<std::string> order;
  for (const auto& [key, permission] : app.permissions) order.push_back(key);
  const auto at = [&](const char* key) { return std::find(order.begin(), order.end(), key); };
  EXPECT_LT(at("allow-desktop-secure-network"), at("allow-desktop-secure-network-open"));
  EXPECT_LT(at("allow-terminal-recording-storage"), at("allow-terminal-recordings"));
}

TEST(AccessControl, DialogDeparturesNameTheMessageCommand) {
  const Acl acl = build_acl();
  const AclManifest& dialog = acl.at("dialog");
  // Three permission names share one command, so a denial of any of them denies message for all
  // three.
  for (const char* word : {"ask", "confirm", "message"}) {
    EXPECT_EQ(dialog.permissions.at(std::string("allow-") + word).allowed_commands,
              std::vector<std::string>{"message"});
    EXPECT_EQ(dialog.permissions.at(std::string("deny-") + word).denied_commands,
              std::vector<std::string>{"message"});
  }
  EXPECT_EQ(dialog.default_set->members,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
}

TEST(AccessControl, ExpansionFollowsSetsAcrossManifests) {
  const Acl acl = build_acl();
  // What follows the last colon names the permission or set, and what stands before it names the
  // manifest: core:window:default is the set default of core:window, core:default that of core.
  const auto window = expand_identifier(acl, "core:window:default");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->allowed.size(), 28u);
  EXPECT_TRUE(window->denied.empty());
  EXPECT_NE(std::find(window->allowed.begin(), window->allowed.end(),
                      ManifestCommand{"core:window", "internal_toggle_maximize"}),
            window->allowed.end());
  const auto app = expand_identifier(acl, "core:app:default");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->allowed.size(), 8u);
  EXPECT_EQ(app->allowed.front().manifest, "core:app");
  const auto core = expand_identifier(acl, "core:default");
  ASSERT_TRUE(core);
  // The members of core's set are the default sets of other manifests, and expansion follows them
  // down: 8 app, 4 event, 5 image, 22 menu, 8 path, 1 resources, 12 tray, 4 webview and 28 window
  // commands make 92.
  EXPECT_EQ(core->allowed.size(), 92u);
  const auto dialog = expand_identifier(acl, "dialog:default");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->allowed.size(), 3u);
  const std::vector<ManifestCommand> message = {{"dialog", "message"}};
  EXPECT_EQ(expand_identifier(acl, "dialog:deny-confirm")->denied, message);
  // A name that leads nowhere is an error and not an empty result, whether the permission, the
  // manifest or the manifest prefix is what cannot be found.
  EXPECT_FALSE(expand_identifier(acl, "core:menu:allow-remove-by-id"));
  EXPECT_FALSE(expand_identifier(acl, "nope:default"));
  EXPECT_FALSE(expand_identifier(acl, "default"));

  // A set that contains itself would expand without end, so a depth limit has to turn it into an
  // error. The member is added to a copy, as the built list has no such loop.
  Acl looping = acl;
  looping["log"].default_set->members.push_back("log:default");
  const auto loop = expand_identifier(looping, "log:default");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message.find("nest too deeply"), std::string::npos);
}

TEST(AccessControl, ResolvedKeysMatchTheTranscribedList) {
  const CommandAccess& access = main_access().access();
  // One key per line in map order, with a newline after the last one too. The key file needs the
  // same form, because the two texts are compared whole.
  std::string dump;
  for (const auto& [key, entries] : access.allowed) {
    dump += key + "\n";
    // Each key has a single entry for local calls from window main, with no view pattern and no
    // scope. The refusals of other windows and of remote callers in the next test follow from
    // these fields.
    ASSERT_EQ(entries.size(), 1u) << key;
    const CommandAccessEntry& entry = entries.front();
    EXPECT_EQ(entry.origin.kind, AccessOrigin::Kind::local);
    ASSERT_EQ(entry.window_patterns.size(), 1u);
    EXPECT_EQ(entry.window_patterns.front().text(), "main");
    EXPECT_TRUE(entry.webview_patterns.empty());
    EXPECT_FALSE(entry.scope_ref);
  }
  // Equals the 55 application commands plus the 92 that core:default expands to, so a change to
  // either count moves this one and the key file.
  EXPECT_EQ(access.allowed.size(), 147u);
  EXPECT_EQ(dump, testing::read_file(
                      tessaline::test_support::source_path("tests/lib/resolved_command_keys.txt")));
  EXPECT_TRUE(access.denied.empty());
  EXPECT_TRUE(access.entry_scopes.empty());
  EXPECT_TRUE(access.global_scopes.empty());
  EXPECT_TRUE(access.app_commands_governed);
}

TEST(AccessControl, AdmittedAndRefusedCalls) {
  struct Case {
    const char* key;
    const char* window;
    bool remote;
    bool admitted;
  };
  // Keys and window names match exactly, case included. Dialog commands are refused although the
  // dialog manifest has a default set: a manifest grants nothing until a capability names it.
  // plugin:channel|fetch is admitted from window other, which no entry of the table names, so that
  // answer does not come from the table.
  const Case cases[] = {
      {"terminal_start", "main", false, true},
      {"cancel_procedure_export", "main", false, true},
      {"terminal_start", "other", false, false},
      {"terminal_start", "main", true, false},
      {"terminal_start", "Main", false, false},
      {"terminal_starts", "main", false, false},
      {"no_such_command", "main", false, false},
      {"plugin:window|title", "main", false, true},
      {"plugin:window|set_title", "main", false, false},
      {"plugin:window|close", "main", false, false},
      {"plugin:window|toggle_maximize", "main", false, false},
      {"plugin:window|start_dragging", "main", false, false},
      {"plugin:window|internal_toggle_maximize", "main", false, true},
      {"plugin:webview|internal_toggle_devtools", "main", false, true},
      {"plugin:webview|create_webview_window", "main", false, false},
      {"plugin:app|app_hide", "main", false, false},
      {"plugin:app|set_app_theme", "main", false, false},
      {"plugin:app|shell_version", "main", false, true},
      {"plugin:dialog|message", "main", false, false},
      {"plugin:dialog|confirm", "main", false, false},
      {"plugin:dialog|open", "main", false, false},
      {"plugin:dialog|save", "main", false, false},
      {"plugin:log|log", "main", false, false},
      {"plugin:tray|new", "main", false, true},
      {"plugin:path|join", "other", false, false},
      {"plugin:channel|fetch", "other", false, true},
  };
  for (const Case& c : cases) {
    const Caller caller{c.window, c.window, c.remote, c.remote ? "https://example.com/" : ""};
    const auto result = main_access().check(c.key, caller);
    EXPECT_EQ(result.has_value(), c.admitted) << c.key << " from " << c.window;
    if (!result) {
      // The sentence is the same for a wrong window, a remote origin and an unknown command, so it
      // does not tell the caller which one it was.
      EXPECT_EQ(result.error().message, std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
  // An admitted call is answered with the entries that matched it, here the one for window main.
  EXPECT_EQ(main_access().check("terminal_start", local_caller("main", "main"))->size(), 1u);
}

TEST(AccessControl, DenialsOutweighAllows) {
  const Acl acl = build_acl();
  Capability capability;
  capability.windows = {"main"};
  // The default set allows title and theme; the extra permission denies title alone. Title is then
  // refused although it is still among the allowed commands, and theme stays open.
  capability.permissions = {"core:window:default", "core:window:deny-title"};
  auto access = resolve_command_access(acl, capability);
  ASSERT_TRUE(access);
  const AccessCheck check(acl, std::move(*access));
  EXPECT_FALSE(check.check("plugin:window|title", local_caller("main", "main")));
  EXPECT_TRUE(check.check("plugin:window|theme", local_caller("main", "main")));
}

TEST(AccessControl, WebviewPatternsAndRemoteOrigins) {
  // The table is filled by hand, as main's entries have neither view patterns nor remote origins.
  // This entry keeps its default origin, which matches local callers.
  CommandAccess access;
  CommandAccessEntry by_view;
  by_view.webview_patterns.push_back(*GlobPattern::compile("panel-*"));
  by_view.window_patterns.push_back(*GlobPattern::compile("main"));
  access.allowed["plugin:path|join"].push_back(by_view);
  CommandAccessEntry remote;
  remote.origin = {AccessOrigin::Kind::remote, *GlobPattern::compile("https://*.example.com/*")};
  // Any window matches, so the origin alone decides the calls below.
  remote.window_patterns.push_back(*GlobPattern::compile("*"));
  access.allowed["plugin:path|basename"].push_back(remote);
  const AccessCheck check(build_acl(), std::move(access));
  // A match on either the view or the window is enough: panel-3 gets in by its view from window
  // side, view other by its window main, and view other in window side by neither.
  EXPECT_TRUE(check.check("plugin:path|join", local_caller("side", "panel-3")));
  EXPECT_TRUE(check.check("plugin:path|join", local_caller("main", "other")));
  EXPECT_FALSE(check.check("plugin:path|join", local_caller("side", "other")));
  EXPECT_TRUE(
      check.check("plugin:path|basename", Caller{"w", "v", true, "https://app.example.com/page"}));
  EXPECT_FALSE(check.check("plugin:path|basename", Caller{"w", "v", true, "https://evil.test/"}));
  // A remote entry does not cover local callers: with any window allowed, this call still fails on
  // its origin.
  EXPECT_FALSE(check.check("plugin:path|basename", local_caller("w", "v")));
}

TEST(AccessControl, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // A pattern has to cover the whole text, so main does not match main2. A star takes any run of
  // characters, a question mark exactly one, brackets one of a set or range, negated by '!'. The
  // C++ literal "\\*" is a backslash and a star, which matches only a star itself.
  const Case cases[] = {
      {"main", "main", true},  {"main", "main2", false}, {"main", "", false},
      {"*", "", true},         {"win-*", "win-1", true}, {"win-*", "wi", false},
      {"a?c", "abc", true},    {"a?c", "ac", false},     {"[ab]x", "bx", true},
      {"[!ab]x", "bx", false}, {"[a-c]", "b", true},     {"\\*", "*", true},
      {"\\*", "x", false},     {"*a*b", "xaxxb", true},  {"*a*b", "xaxxc", false},
  };
  for (const Case& c : cases) {
    const auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  // An unclosed bracket and a backslash with nothing after it are refused when compiled, so they
  // never reach matching.
  EXPECT_FALSE(GlobPattern::compile("[abc"));
  EXPECT_FALSE(GlobPattern::compile("abc\\"));
}

TEST(AccessControl, RefusalSentences) {
  // The key stands in the sentence whole, with its plugin prefix and bar.
  EXPECT_EQ(not_allowed_message("plugin:window|set_title"),
            "Command plugin:window|set_title not allowed by ACL");
}

}  // namespace acl_test
}  // namespace
}  // namespace tessaline::lib
