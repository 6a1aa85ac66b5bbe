// The readers of the terminal commands' arguments that the dispatch table
// leaves to their owner, with the shell's texts: "readOnly" (a boolean),
// "output" (the view's channel reference), the "limit" of terminal_host
// (absent, null or a non-negative integer) and the recording commands'
// event counters ("afterEventIndex", "limit", "eventIndex": a plain JSON
// number that fits 64 unsigned bits). Kept apart from the command bodies so
// that whatever reads a command's arguments alone (the table's argument
// checks, the argument fuzzer) links none of the bodies.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/command_call.h"

namespace tessaline::terminal::command_args {

Result<bool> read_read_only_arg(const command_call::ArgSource& source);
Result<std::shared_ptr<shell::Channel>> read_output_channel_arg(
    const command_call::ArgSource& source);
Result<std::optional<std::uint64_t>> read_session_limit_arg(const command_call::ArgSource& source);
Result<std::uint64_t> read_u64_arg(const command_call::ArgSource& source);

}  // namespace tessaline::terminal::command_args
