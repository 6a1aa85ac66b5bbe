#include "src/lib/acl.h"

#include <algorithm>

#include "src/lib/dispatch.h"

namespace tessaline::lib {

namespace {

// A permission that departs from the naming rule: its identifier names one
// word, its command another.
struct Alias {
  std::string_view word;
  std::string_view command;
};

// One manifest as a list: its commands (each gets its allow/deny pair), the
// aliases outside the rule, and the members of its default set (none when
// `has_default_set` is false).
struct ManifestList {
  std::string_view name;
  std::vector<std::string_view> commands;
  std::vector<Alias> aliases;
  bool has_default_set = true;
  std::vector<std::string_view> default_members;
};

std::vector<ManifestList> manifest_lists() {
  std::vector<ManifestList> lists;
  lists.push_back({kAppManifest,
                   {application_commands().begin(), application_commands().end()},
                   {},
                   false,
                   {}});
  lists.push_back({"core",
                   {},
                   {},
                   true,
                   {"core:path:default", "core:event:default", "core:window:default",
                    "core:webview:default", "core:app:default", "core:image:default",
                    "core:resources:default", "core:menu:default", "core:tray:default"}});
  lists.push_back({"core:app",
                   {"app_hide", "app_show", "bundle_type", "default_window_icon",
                    "fetch_data_store_identifiers", "identifier", "name", "register_listener",
                    "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
                    "shell_version", "supports_multiple_windows", "version"},
                   {},
                   true,
                   {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
                    "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                    "allow-supports-multiple-windows"}});
  lists.push_back({"core:event",
                   {"emit", "emit_to", "listen", "unlisten"},
                   {},
                   true,
                   {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}});
  lists.push_back(
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {},
       true,
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}});
  lists.push_back({"core:menu",
                   {"append",
                    "create_default",
                    "get",
                    "insert",
                    "is_checked",
                    "is_enabled",
                    "items",
                    "new",
                    "popup",
                    "prepend",
                    "remove",
                    "remove_at",
                    "set_accelerator",
                    "set_as_app_menu",
                    "set_as_help_menu_for_nsapp",
                    "set_as_window_menu",
                    "set_as_windows_menu_for_nsapp",
                    "set_checked",
                    "set_enabled",
                    "set_icon",
                    "set_text",
                    "text"},
                   {},
                   true,
                   {"allow-new",
                    "allow-append",
                    "allow-prepend",
                    "allow-insert",
                    "allow-remove",
                    "allow-remove-at",
                    "allow-items",
                    "allow-get",
                    "allow-popup",
                    "allow-create-default",
                    "allow-set-as-app-menu",
                    "allow-set-as-window-menu",
                    "allow-text",
                    "allow-set-text",
                    "allow-is-enabled",
                    "allow-set-enabled",
                    "allow-set-accelerator",
                    "allow-set-as-windows-menu-for-nsapp",
                    "allow-set-as-help-menu-for-nsapp",
                    "allow-is-checked",
                    "allow-set-checked",
                    "allow-set-icon"}});
  lists.push_back({"core:path",
                   {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                    "resolve_directory"},
                   {},
                   true,
                   {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
                    "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}});
  lists.push_back({"core:resources", {"close"}, {}, true, {"allow-close"}});
  lists.push_back({"core:tray",
                   {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                    "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
                   {},
                   true,
                   {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon",
                    "allow-set-menu", "allow-set-tooltip", "allow-set-title", "allow-set-visible",
                    "allow-set-temp-dir-path", "allow-set-icon-as-template",
                    "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}});
  lists.push_back({"core:webview",
                   {"clear_all_browsing_data", "create_webview", "create_webview_window",
                    "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
                    "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                    "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                    "webview_hide", "webview_position", "webview_show", "webview_size"},
                   {},
                   true,
                   {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                    "allow-internal-toggle-devtools"}});
  lists.push_back({"core:window",
                   {"activity_name",
                    "available_monitors",
                    "center",
                    "close",
                    "create",
                    "current_monitor",
                    "cursor_position",
                    "destroy",
                    "get_all_windows",
                    "hide",
                    "inner_position",
                    "inner_size",
                    "internal_toggle_maximize",
                    "is_always_on_top",
                    "is_closable",
                    "is_decorated",
                    "is_enabled",
                    "is_focused",
                    "is_fullscreen",
                    "is_maximizable",
                    "is_maximized",
                    "is_minimizable",
                    "is_minimized",
                    "is_resizable",
                    "is_visible",
                    "maximize",
                    "minimize",
                    "monitor_from_point",
                    "outer_position",
                    "outer_size",
                    "primary_monitor",
                    "request_user_attention",
                    "scale_factor",
                    "scene_identifier",
                    "set_always_on_bottom",
                    "set_always_on_top",
                    "set_background_color",
                    "set_badge_count",
                    "set_badge_label",
                    "set_closable",
                    "set_content_protected",
                    "set_cursor_grab",
                    "set_cursor_icon",
                    "set_cursor_position",
                    "set_cursor_visible",
                    "set_decorations",
                    "set_effects",
                    "set_enabled",
                    "set_focus",
                    "set_focusable",
                    "set_fullscreen",
                    "set_icon",
                    "set_ignore_cursor_events",
                    "set_max_size",
                    "set_maximizable",
                    "set_min_size",
                    "set_minimizable",
                    "set_overlay_icon",
                    "set_position",
                    "set_progress_bar",
                    "set_resizable",
                    "set_shadow",
                    "set_simple_fullscreen",
                    "set_size",
                    "set_size_constraints",
                    "set_skip_taskbar",
                    "set_theme",
                    "set_title",
                    "set_title_bar_style",
                    "set_visible_on_all_workspaces",
                    "show",
                    "start_dragging",
                    "start_resize_dragging",
                    "theme",
                    "title",
                    "toggle_maximize",
                    "unmaximize",
                    "unminimize"},
                   {},
                   true,
                   {"allow-get-all-windows",    "allow-scale-factor",
                    "allow-inner-position",     "allow-outer-position",
                    "allow-inner-size",         "allow-outer-size",
                    "allow-is-fullscreen",      "allow-is-minimized",
                    "allow-is-maximized",       "allow-is-focused",
                    "allow-is-decorated",       "allow-is-resizable",
                    "allow-is-maximizable",     "allow-is-minimizable",
                    "allow-is-closable",        "allow-is-visible",
                    "allow-is-enabled",         "allow-title",
                    "allow-current-monitor",    "allow-primary-monitor",
                    "allow-monitor-from-point", "allow-available-monitors",
                    "allow-cursor-position",    "allow-theme",
                    "allow-is-always-on-top",   "allow-activity-name",
                    "allow-scene-identifier",   "allow-internal-toggle-maximize"}});
  // The dialog plug-in's "ask" and "confirm" are message boxes: their
  // permissions govern the command "message".
  lists.push_back({"dialog",
                   {"message", "open", "save"},
                   {{"ask", "message"}, {"confirm", "message"}},
                   true,
                   {"allow-message", "allow-save", "allow-open"}});
  lists.push_back({"log", {"log"}, {}, true, {"allow-log"}});
  return lists;
}

std::string permission_word(std::string_view command) {
  std::string word(command);
  std::replace(word.begin(), word.end(), '_', '-');
  return word;
}

void add_pair(AclManifest& manifest, std::string_view word, std::string_view command) {
  const std::string allow = "allow-" + permission_word(word);
  const std::string deny = "deny-" + permission_word(word);
  manifest.permissions[allow] =
      AclPermission{allow, {}, {std::string(command)}, {}, {}, {}, {}, {}};
  manifest.permissions[deny] = AclPermission{deny, {}, {}, {std::string(command)}, {}, {}, {}, {}};
}

// Set members reach other sets at most this deep; the program's own data
// goes two levels ("core:default" -> "core:app:default").
constexpr int kMaxSetDepth = 16;

Result<void> expand_into(const Acl& acl, std::string_view manifest_name, std::string_view local,
                         int depth, Expansion& out) {
  if (depth > kMaxSetDepth) {
    return fail("Permission sets nest too deeply at " + std::string(manifest_name) + ":" +
                std::string(local) + ".");
  }
  const auto manifest = acl.find(std::string(manifest_name));
  if (manifest == acl.end()) {
    return fail("Unknown permission manifest " + std::string(manifest_name) + ".");
  }
  const AclPermissionSet* set = nullptr;
  if (local == "default") {
    if (manifest->second.default_set) set = &*manifest->second.default_set;
  } else if (const auto named = manifest->second.permission_sets.find(std::string(local));
             named != manifest->second.permission_sets.end()) {
    set = &named->second;
  }
  if (set != nullptr) {
    for (const std::string& member : set->members) {
      const std::size_t colon = member.rfind(':');
      if (colon == std::string::npos) {
        TRY(expand_into(acl, manifest_name, member, depth + 1, out));
      } else {
        TRY(expand_into(acl, std::string_view(member).substr(0, colon),
                        std::string_view(member).substr(colon + 1), depth + 1, out));
      }
    }
    return {};
  }
  const auto permission = manifest->second.permissions.find(std::string(local));
  if (permission == manifest->second.permissions.end()) {
    return fail("Unknown permission " + std::string(manifest_name) + ":" + std::string(local) +
                ".");
  }
  for (const std::string& command : permission->second.allowed_commands) {
    out.allowed.push_back({std::string(manifest_name), command});
  }
  for (const std::string& command : permission->second.denied_commands) {
    out.denied.push_back({std::string(manifest_name), command});
  }
  return {};
}

}  // namespace

std::span<const std::string_view> application_commands() {
  // The dispatch's own table is the one list of application commands, so
  // no permission can name a command the dispatch does not accept.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    for (const CommandEntry& entry : command_table()) list.push_back(entry.name);
    std::sort(list.begin(), list.end());
    return list;
  }();
  return names;
}

std::string allow_permission_name(std::string_view command) {
  return "allow-" + permission_word(command);
}

std::string deny_permission_name(std::string_view command) {
  return "deny-" + permission_word(command);
}

Acl build_acl() {
  Acl acl;
  for (const ManifestList& list : manifest_lists()) {
    AclManifest manifest;
    if (list.has_default_set) {
      manifest.default_set = AclPermissionSet{
          "default", "",
          std::vector<std::string>(list.default_members.begin(), list.default_members.end())};
    }
    for (std::string_view command : list.commands) add_pair(manifest, command, command);
    for (const Alias& alias : list.aliases) add_pair(manifest, alias.word, alias.command);
    acl.emplace(std::string(list.name), std::move(manifest));
  }
  return acl;
}

Result<Expansion> expand_identifier(const Acl& acl, std::string_view qualified) {
  const std::size_t colon = qualified.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("Permission " + std::string(qualified) + " names no manifest.");
  }
  Expansion expansion;
  TRY(expand_into(acl, qualified.substr(0, colon), qualified.substr(colon + 1), 0, expansion));
  return expansion;
}

std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == kAppManifest) return std::string(command);
  std::string_view plugin = manifest;
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

}  // namespace tessaline::lib
