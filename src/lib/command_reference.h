// The command reference: a Markdown page written from a command table and
// from the channel's own writers, so that it says what the program does.
// Per command, in table order: its window rule, whether its body is built,
// and its parameters in the order they are read (key, form, the type its
// body receives); then the messages of a terminal's output channel, each
// example written by the serializers that send them. Each command also
// shows its steps of the command examples (src/lib/command_examples.h).
//
// `build/tools/command_reference` prints it for the program's table; the
// checked-in docs/COMMANDS.md is that text. Pure; safe from any thread.
#pragma once

#include <string>

#include "src/lib/command_examples.h"
#include "src/lib/dispatch.h"

namespace tessaline::lib {

std::string write_command_reference(const CommandTable& table, const CommandExamples& examples);

}  // namespace tessaline::lib
