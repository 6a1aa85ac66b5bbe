#include "src/lib/shell_access.h"

#include "src/lib/protocol.h"

namespace tessaline::lib {

std::optional<std::string> ShellAccessCheck::refuse(const shell::Invoke& call) const {
  // A view outside every window has no window label; it matches no window
  // pattern, so only a view pattern could admit it.
  const Caller caller{call.window ? std::string_view(call.window->label) : std::string_view(),
                      call.webview_label,
                      !call.local_origin,
                      {}};
  auto admitted = context_->access.check(call.command, caller);
  if (admitted) return std::nullopt;
  return std::move(admitted.error().message);
}

namespace {

shell::WindowSettings window_settings(const WindowConfig& window) {
  shell::WindowSettings settings;
  settings.label = window.label;
  settings.url = window.url;
  settings.title = window.title;
  settings.width = window.width;
  settings.height = window.height;
  settings.min_width = window.min_width;
  settings.min_height = window.min_height;
  settings.max_width = window.max_width;
  settings.max_height = window.max_height;
  settings.resizable = window.resizable;
  settings.visible = window.visible;
  settings.center = window.center;
  settings.maximized = window.maximized;
  settings.devtools = window.devtools.value_or(false);
  return settings;
}

}  // namespace

Result<shell::AppContext> generated_shell_context(StoredFrontEnd assets) {
  auto context = std::make_shared<const AppContext>(TRY(create_generated_context(assets)));
  shell::AppContext shell_context;
  shell_context.product_name = context->config.product_name;
  shell_context.identifier = context->config.identifier;
  shell_context.version = context->config.version;
  for (const WindowConfig& window : context->config.windows) {
    if (window.create) shell_context.windows.push_back(window_settings(window));
  }
  shell_context.front_end_origin = std::string(kFrontEndOrigin);
  // The handler keeps the context, and with it the stored tables, alive.
  shell_context.protocol = [context](std::string_view path) {
    ProtocolResponse response =
        serve_front_end(*context->assets, path, context->config.security.csp);
    return shell::ProtocolReply{response.status, std::move(response.headers),
                                std::move(response.body)};
  };
  shell_context.access = std::make_shared<const ShellAccessCheck>(std::move(context));
  return shell_context;
}

}  // namespace tessaline::lib
