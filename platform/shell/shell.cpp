/*
 * Holds the steps every shell takes with a view's call: routing it to the general or direct
 * handler, wording the "not found" answer and parsing channel references. A direct call that is
 * not taken leaves the answer, refusals included, to deliver_invoke.
 */
#include "platform/shell/shell.h"

#include <charconv>

namespace tessaline::shell {

std::string command_not_found(std::string_view command) {
  // A plug-in key names the command after its "|".
  if (command.starts_with("plugin:")) {
    // Without a "|" the whole key is named, prefix included.
    if (const std::size_t bar = command.find('|'); bar != std::string_view::npos) {
      command.remove_prefix(bar + 1);
    }
  }
  return "Command " + std::string(command) + " not found";
}

void deliver_invoke(const AppContext& context, const CommandHandler& handler, const AppHandle& app,
                    Invoke call) {
  if (context.access) {
    if (auto refused = context.access->refuse(call)) {
      call.responder.reject(Json(*refused));
      return;
    }
  }
  // A call with dialogs of its own hands the body a handle that opens them.
  const AppHandle scoped = call.dialogs ? app.with_dialogs(call.dialogs) : app;
  // A plug-in key never reaches the handler. A handler that returns false must leave the command
  // and responder intact, as both are used below.
  if (call.command.starts_with("plugin:") || !handler(scoped, call)) {
    call.responder.reject(Json(command_not_found(call.command)));
  }
}

DirectAnswer deliver_direct(const AppContext& context, const DirectHandler& handler,
                            const AppHandle& app, const DirectCall& call, std::string& value) {
  if (!handler || call.command.starts_with("plugin:")) return DirectAnswer::kNotTaken;
  if (context.access && !context.access->admits(call)) return DirectAnswer::kNotTaken;
  return handler(app, call, value);
}

std::optional<std::string_view> direct_order_key(const Registered& registered,
                                                 const DirectCall& call) {
  if (!registered.direct_handler || call.command.starts_with("plugin:")) return std::nullopt;
  // An empty view is a real key shared by all calls, unlike nullopt, which means the general way.
  if (!registered.direct_takes) return std::string_view();
  return registered.direct_takes(call);
}

std::optional<std::uint32_t> parse_channel_reference(std::string_view reference) {
  if (!reference.starts_with(kChannelReferencePrefix)) return std::nullopt;
  std::uint32_t id = 0;
  const auto digits = reference.substr(kChannelReferencePrefix.size());
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole rest must be a number that fits 32 bits: "7" gives 7, while "", "7x", "-1" and
  // "4294967296" give nothing.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return id;
}

}  // namespace tessaline::shell
