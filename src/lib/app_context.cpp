#include "src/lib/app_context.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace tessaline::lib {

namespace {

constexpr std::uint32_t kIconSide = 32;

// The product mark: a teal rounded square with a white "T", drawn at
// compile time so the pixels are constant data of the program.
constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> draw_icon() {
  std::array<std::uint8_t, kIconSide * kIconSide * 4> pixels{};
  for (std::uint32_t y = 0; y < kIconSide; ++y) {
    for (std::uint32_t x = 0; x < kIconSide; ++x) {
      const std::size_t at = (y * kIconSide + x) * 4;
      // Distance outside a 24 by 24 core, for the rounded corners.
      const int dx = x < 4 ? 4 - static_cast<int>(x) : (x > 27 ? static_cast<int>(x) - 27 : 0);
      const int dy = y < 4 ? 4 - static_cast<int>(y) : (y > 27 ? static_cast<int>(y) - 27 : 0);
      const bool inside = dx * dx + dy * dy <= 16;
      const bool bar = y >= 7 && y <= 10 && x >= 7 && x <= 24;
      const bool stem = y >= 7 && y <= 25 && x >= 14 && x <= 17;
      if (!inside) continue;
      if (bar || stem) {
        pixels[at] = 0xff;
        pixels[at + 1] = 0xff;
        pixels[at + 2] = 0xff;
      } else {
        pixels[at] = 0x0f;
        pixels[at + 1] = 0x76;
        pixels[at + 2] = 0x6e;
      }
      pixels[at + 3] = 0xff;
    }
  }
  return pixels;
}

constexpr std::array<std::uint8_t, kIconSide* kIconSide* 4> kIconPixels = draw_icon();

struct CspDirective {
  std::string_view name;
  std::string_view sources;
};

constexpr CspDirective kPolicy[] = {
    {"default-src", "'self'"},
    {"script-src", "'self' 'wasm-unsafe-eval'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src", "'self' data: blob: https:"},
    {"font-src", "'self' data:"},
    {"connect-src", "'self' ipc: http://ipc.localhost http://localhost:8787 http://127.0.0.1:8787"},
    {"frame-src", "'self'"},
    {"worker-src", "'self' blob:"},
    {"object-src", "'none'"},
    {"base-uri", "'self'"},
    {"form-action", "'self'"},
};

constexpr std::string_view kDevUrl = "http://localhost:5173/";
constexpr std::string_view kFrontendDist = "frontend";
constexpr std::string_view kIcons[] = {"icons/32x32.png", "icons/128x128.png",
                                       "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::uint64_t> version_number(std::string_view text) {
  // No leading zeros, so "01" and "1" are never both versions.
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) {
    return fail("Invalid version number " + std::string(text) + ".");
  }
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return fail("Invalid version number " + std::string(text) + ".");
  }
  return value;
}

bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('.', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view core = text;
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) {
      return fail("Invalid version " + std::string(text) + ".");
    }
    core = core.substr(0, plus);
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) {
      return fail("Invalid version " + std::string(text) + ".");
    }
    core = core.substr(0, dash);
  }
  const std::size_t first = core.find('.');
  const std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos) {
    return fail("Invalid version " + std::string(text) + ".");
  }
  version.major = TRY(version_number(core.substr(0, first)));
  version.minor = TRY(version_number(core.substr(first + 1, second - first - 1)));
  version.patch = TRY(version_number(core.substr(second + 1)));
  return version;
}

std::string content_security_policy() {
  std::string policy;
  for (const CspDirective& directive : kPolicy) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    policy += ' ';
    policy += directive.sources;
    if (directive.name == "connect-src") {
      policy += " https://*.";
      policy += kHostedApiDomain;
    }
  }
  return policy;
}

RgbaImage default_window_icon() {
  return RgbaImage{kIconPixels, kIconSide, kIconSide};
}

Result<AppContext> build_generated_context(StoredFrontEnd assets) {
  Config config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersionText);
  config.identifier = std::string(kIdentifier);

  WindowConfig main;
  main.label = std::string(kMainWindowLabel);
  main.title = std::string(kProductName);
  main.width = 1280;
  main.height = 800;
  main.min_width = 1024;
  main.min_height = 640;
  config.windows.push_back(std::move(main));

  config.security.csp = content_security_policy();
  config.build.dev_url = TRY(url::parse(kDevUrl));
  config.build.frontend_dist = std::string(kFrontendDist);
  config.icons.assign(std::begin(kIcons), std::end(kIcons));

  PackageInfo package{std::string(kProductName), TRY(parse_semver(kVersionText)), "Tessaline",
                      "Tessaline desktop application", "varex-works"};

  Acl acl = build_acl();
  CommandAccess access = TRY(resolve_command_access(acl, main_capability()));

  return AppContext{std::move(config),
                    std::move(package),
                    std::nullopt,
                    default_window_icon(),
                    AccessCheck(std::move(acl), std::move(access)),
                    std::make_unique<const StoredFrontEnd>(assets),
                    std::nullopt};
}

Result<AppContext> create_generated_context(StoredFrontEnd assets) {
  return build_generated_context(assets);
}

}  // namespace tessaline::lib
