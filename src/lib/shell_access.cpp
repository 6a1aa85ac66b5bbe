/*
 * Bridges the program's own context to the types the shell works with. generated_shell_context
 * builds the context once, copies out the product identity and the window settings, then shares
 * the context between two holders: the protocol callback that serves front-end paths and the
 * ShellAccessCheck that judges calls. Both of the check's methods describe the calling view
 * through caller_of, so a window, view and origin are matched on the same terms for either kind of
 * call. The shared context is const, so neither holder can change what the other reads.
 */
#include "src/lib/shell_access.h"

#include "src/lib/protocol.h"

namespace tessaline::lib {

namespace {

// A view outside every window has no window label; it matches no window
// pattern, so only a view pattern could admit it.
Caller caller_of(std::optional<std::string_view> window, std::string_view webview_label,
                 bool local_origin) {
  // The third field is the negation of local_origin: a call from a local page passes false there.
  return Caller{window.value_or(std::string_view()), webview_label, !local_origin, {}};
}

}  // namespace

std::optional<std::string> ShellAccessCheck::refuse(const shell::Invoke& call) const {
  const auto window =
      call.window ? std::optional<std::string_view>(call.window->label) : std::nullopt;
  auto admitted = context_->access.check(call.command,
                                         caller_of(window, call.webview_label, call.local_origin));
  // The sense flips here: a check that succeeds becomes an empty optional, and one that fails
  // gives up its message as the refusal.
  if (admitted) return std::nullopt;
  return std::move(admitted.error().message);
}

bool ShellAccessCheck::admits(const shell::DirectCall& call) const {
  return context_->access.admits(call.command,
                                 caller_of(call.window, call.webview_label, call.local_origin));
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
  // A window whose configuration says nothing about devtools gets them switched off.
  settings.devtools = window.devtools.value_or(false);
  return settings;
}

}  // namespace

Result<shell::AppContext> generated_shell_context(StoredFrontEnd assets) {
  // TRY returns the error from here, so a failed context never yields a half-filled shell context.
  auto context = std::make_shared<const AppContext>(TRY(create_generated_context(assets)));
  shell::AppContext shell_context;
  shell_context.product_name = context->config.product_name;
  shell_context.identifier = context->config.identifier;
  shell_context.version = context->config.version;
  for (const WindowConfig& window : context->config.windows) {
    // Entries with create unset are skipped; the others keep their configured order.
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
  // The move must stay last: the fields above are read through this pointer, while the protocol
  // callback already holds its own copy.
  shell_context.access = std::make_shared<const ShellAccessCheck>(std::move(context));
  return shell_context;
}

}  // namespace tessaline::lib
