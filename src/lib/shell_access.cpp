#include "src/lib/shell_access.h"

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

Result<shell::AppContext> generated_shell_context(StoredFrontEnd assets) {
  auto context = std::make_shared<const AppContext>(TRY(create_generated_context(assets)));
  shell::AppContext shell_context;
  shell_context.product_name = context->config.product_name;
  shell_context.identifier = context->config.identifier;
  shell_context.version = context->config.version;
  shell_context.access = std::make_shared<const ShellAccessCheck>(std::move(context));
  return shell_context;
}

}  // namespace tessaline::lib
