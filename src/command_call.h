// One application command call as its body and its argument readers meet
// it. The dispatcher reads a command's parameters in the order of its table
// row and hands the body a CommandContext (the command's name, the
// application, the calling window) beside the typed arguments; the service
// modules write their bodies and their own argument readers against these
// types, so they live below both and know nothing but the shell.
//
// Plain data and a pure check; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/shell.h"

namespace tessaline::command_call {

// What every body receives besides its typed arguments.
struct CommandContext {
  std::string_view command;
  shell::AppHandle app;
  // Set when the command's row reads the calling window; a call from a view
  // without a window never reaches such a body.
  std::optional<shell::Window> window;
  // The call's place in the order the terminals' controls came, for a row
  // that keeps it (see CommandEntry::keeps_arrival_order); empty otherwise.
  shell::QueuePlace place;
};

// One front-end argument as a reader meets it: the command and key that
// name it in every failure, the call's payload that holds it and the
// application (a channel reference resolves through it).
struct ArgSource {
  std::string_view command;
  std::string_view key;
  const shell::InvokePayload& payload;
  const shell::AppHandle& app;
};

// The main-window check: called from the window labelled exactly "main";
// otherwise the owner's own sentence. The command table makes it for every
// row that declares the rule; a body makes it itself only where checks of
// its own come first (the connection commands' account check).
inline bool is_main_window(std::string_view label) {
  return label == "main";
}

inline Result<void> require_main_window(const std::optional<shell::Window>& window,
                                        std::string_view sentence) {
  if (!window || !is_main_window(window->label)) return fail(std::string(sentence));
  return {};
}

}  // namespace tessaline::command_call
