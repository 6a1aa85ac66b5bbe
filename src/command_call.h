// One application command call as its body receives it: the command's
// name, the application, the calling window and the front-end arguments
// read in the order the command's table row names them. The dispatcher
// fills it in; the bodies of the service modules read it, so it lives below
// both and knows nothing but the shell.
//
// Plain data and a pure check; safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/shell.h"

namespace tessaline::command_call {

using ArgValue =
    std::variant<std::monostate, std::string, std::optional<std::string>, std::optional<bool>,
                 std::vector<std::uint8_t>, Json, std::optional<Json>>;

// A command's parameters as read, for its body.
struct CommandCall {
  std::string_view command;
  shell::AppHandle app;
  std::optional<shell::Window> window;
  std::vector<std::pair<std::string_view, ArgValue>> args;  // front-end arguments in order

  template <class T>
  const T& arg(std::string_view key) const {
    for (const auto& [name, value] : args) {
      if (name == key) return std::get<T>(value);
    }
    std::terminate();  // a body asked for a key its table row does not read
  }
};

// The check every state-changing body makes first: called from the window
// labelled exactly "main"; otherwise the body's own sentence.
inline Result<void> require_main_window(const std::optional<shell::Window>& window,
                                        std::string_view sentence) {
  if (!window || window->label != "main") return fail(std::string(sentence));
  return {};
}

}  // namespace tessaline::command_call
