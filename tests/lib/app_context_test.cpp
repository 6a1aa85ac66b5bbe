// The generated application context: configuration, policy text, package
// information, icon and the parts it is assembled from.
#include "src/lib/app_context.h"

#include <gtest/gtest.h>

namespace tessaline::lib {
namespace {
namespace app_context_test {

// Checks that the values built into the application come out as a complete context. The context is
// assembled once from the stored front-end tables, and the tests read that one const object for
// configuration, package data, icon, access check and assets. Most expectations are literal
// values, so a deliberate change to the product's configuration has to be repeated here. The last
// test needs no context and tries the version parser alone.
const AppContext& context() {
  static const AppContext built = [] {
    auto result = create_generated_context(stored_front_end_tables());
    // A throw reports the failure in the test that asked first; the static stays unbuilt, so later
    // tests try again and fail with the same message.
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(*result);
  }();
  return built;
}

TEST(AppContext, ProductAndIdentifier) {
  const Config& config = context().config;
  EXPECT_EQ(config.product_name, "Tessaline");
  EXPECT_EQ(config.version, "1.21.4");
  EXPECT_EQ(config.identifier, "com.varexworks.desktop");
  EXPECT_EQ(config.build.dev_url.href(), "http://localhost:5173/");
  EXPECT_EQ(config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png", "icons/icon.icns",
                                                    "icons/icon.ico"}));
  EXPECT_TRUE(config.plugins.empty());
}

TEST(AppContext, MainWindowDiffersFromTheDefaultsOnlyInTitleAndSize) {
  ASSERT_EQ(context().config.windows.size(), 1u);
  const WindowConfig& main = context().main_window();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Tessaline");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 1024);
  EXPECT_EQ(main.min_height, 640);
  EXPECT_FALSE(main.max_width || main.max_height || main.x || main.y);
  EXPECT_TRUE(main.create && main.visible && main.focus && main.decorations && main.resizable &&
              main.maximizable && main.minimizable && main.closable);
  EXPECT_FALSE(main.center || main.fullscreen || main.maximized || main.always_on_top);

  // A default window given main's title and size. The fields copied here were checked against
  // literals above; the comparisons below cover fields left at their defaults.
  WindowConfig expected;
  expected.title = main.title;
  expected.width = main.width;
  expected.height = main.height;
  expected.min_width = main.min_width;
  expected.min_height = main.min_height;
  EXPECT_EQ(expected.url, main.url);
  EXPECT_EQ(expected.transparent, main.transparent);
  EXPECT_EQ(expected.incognito, main.incognito);
  EXPECT_EQ(expected.user_agent, main.user_agent);
}

TEST(AppContext, ContentSecurityPolicyText) {
  // The text is compared whole, so the order of directives and the spacing count. The API domain
  // is taken from its constant, so only the text around it is fixed here.
  EXPECT_EQ(context().config.security.csp,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
            "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost "
            "http://localhost:8787 http://127.0.0.1:8787 https://*." +
                std::string(kHostedApiDomain) +
                "; frame-src 'self'; worker-src 'self' blob:; object-src 'none'; "
                "base-uri 'self'; form-action 'self'");
}

TEST(AppContext, PackageInformation) {
  const PackageInfo& package = context().package;
  EXPECT_EQ(package.name, "Tessaline");
  // The same version as the configuration's text 1.21.4, held here as numbers; a new release
  // changes both expectations.
  EXPECT_EQ(package.version, (SemVer{1, 21, 4, "", ""}));
  EXPECT_EQ(package.authors, "Tessaline");
  EXPECT_EQ(package.description, "Tessaline desktop application");
  EXPECT_EQ(package.package_name, "varex-works");
}

TEST(AppContext, IconsScriptsAndParts) {
  const AppContext& ctx = context();
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_FALSE(ctx.plugin_scripts);
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->height, 32u);
  // Four bytes for each pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 4096u);
  // Referred to, not copied: every context sees the same bytes.
  EXPECT_EQ(ctx.default_window_icon->rgba.data(), default_window_icon().rgba.data());
  // The context carries the same list and table that acl_test.cpp checks in detail: 13 manifests
  // and 147 allowed commands.
  EXPECT_EQ(ctx.access.acl().size(), 13u);
  EXPECT_EQ(ctx.access.access().allowed.size(), 147u);
  ASSERT_TRUE(ctx.assets);
  EXPECT_TRUE(ctx.assets->get("/index.html"));
}

TEST(AppContext, SemanticVersions) {
  // Leading zeros are refused in the three numbers and in a numeric pre-release part, but allowed
  // in build metadata: 1.2.3-01 fails and 1.2.3+001 is read. A dash must be followed by a
  // pre-release part.
  const std::pair<const char*, std::optional<SemVer>> cases[] = {
      {"1.21.4", SemVer{1, 21, 4, "", ""}},
      {"0.0.0", SemVer{0, 0, 0, "", ""}},
      {"1.2.3-rc.1+build.5", SemVer{1, 2, 3, "rc.1", "build.5"}},
      {"1.2.3+001", SemVer{1, 2, 3, "", "001"}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parse_semver(text);
    EXPECT_EQ(parsed.has_value(), expected.has_value()) << text;
    // Both are read only when both hold a value, so a wrong verdict is reported by the line above
    // and not by reading an empty optional.
    if (parsed && expected) {
      EXPECT_EQ(*parsed, *expected) << text;
    }
  }
}

}  // namespace app_context_test
}  // namespace
}  // namespace tessaline::lib
