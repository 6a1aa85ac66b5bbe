// AppContext: the generated application context from which the shell is
// built: the configuration (product, identifier, the one window "main",
// the content-security policy, where the front end comes from), the package
// information, the default window icon, the access check and the stored
// front end. Every value is fixed when the program is built.
//
// Built once on the context-creation thread and read-only afterwards; any
// thread may read a finished context without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/url.h"
#include "src/lib/command_access.h"
#include "src/lib/stored_frontend.h"

namespace tessaline::lib {

inline constexpr std::string_view kProductName = "Tessaline";
inline constexpr std::string_view kVersionText = "1.21.4";
inline constexpr std::string_view kIdentifier = "com.varexworks.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
// The domain of the hosted API endpoint; "connect-src" admits every HTTPS
// host under it. The hosted API client must use an endpoint below it.
inline constexpr std::string_view kHostedApiDomain = "varexworks.com";

// Semantic Versioning 2.0.0.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

Result<SemVer> parse_semver(std::string_view text);

// The shell's window settings. Defaults are the shell's own; the window
// "main" changes only the title and the sizes.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Tessaline App";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;

  bool create = true;
  bool drag_drop_enabled = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;

  bool center = false;
  bool fullscreen = false;
  bool transparent = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool disable_input_accessory_view = false;

  std::optional<std::string> user_agent;
  std::optional<std::string> window_classname;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  std::optional<bool> prevent_overflow;
  std::optional<std::string> traffic_light_position;
  std::optional<std::string> window_effects;
  std::optional<std::string> background_color;
  std::optional<std::string> theme;
  std::optional<bool> devtools;
  std::optional<std::string> background_throttling;

  enum class TitleBarStyle { visible, transparent, overlay };
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  enum class ScrollBarStyle { standard, fluent_overlay };
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::standard;
};

struct SecurityConfig {
  std::string csp;  // the only policy; pages gain hashes and nonces when served
};

struct BuildConfig {
  url::Url dev_url;
  std::string frontend_dist;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  std::vector<std::string> icons;
  std::map<std::string, Json> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// Four bytes per pixel (red, green, blue, alpha), rows from the top.
struct RgbaImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  Config config;
  PackageInfo package;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<RgbaImage> default_window_icon;
  AccessCheck access;
  std::unique_ptr<const StoredFrontEnd> assets;
  std::optional<std::vector<std::string>> plugin_scripts;

  const WindowConfig& main_window() const { return config.windows.front(); }
};

// The eleven directives, joined by "; ".
std::string content_security_policy();

// The program's 32 by 32 icon, constant data referred to, never copied.
RgbaImage default_window_icon();

// Every value is a constant, so an error here is a fault of the build
// itself; start-up treats it as fatal.
Result<AppContext> build_generated_context(StoredFrontEnd assets);

// The body of the context-creation thread.
Result<AppContext> create_generated_context(StoredFrontEnd assets);

}  // namespace tessaline::lib
