// Command dispatch: the one command handler of the application. It matches
// a call's name exactly against the 55 application commands, answers
// "cancel_procedure_export" itself and moves every other call into a task of
// its own on the runtime's workers, which reads the command's parameters in
// their fixed order and runs the command's body.
//
// dispatch_command runs on the event-loop thread and keeps no state; the
// table is built once and never changes; tasks run concurrently.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "platform/shell/shell.h"
#include "src/command_call.h"

namespace tessaline::lib {

// One parameter of a command, in the order the command reads it.
enum class ParamKind : std::uint8_t {
  kApp,            // the application handle
  kWindow,         // the calling window; fails for a view without one
  kClient,         // managed DesktopApiClient
  kAudit,          // managed AuditHost
  kCommandBroker,  // managed terminal_command_broker::Broker
  kBatchBroker,    // managed terminal_batch_broker::Broker
  kText,           // a JSON string
  kOptionalText,   // a JSON string, null or absent
  kOptionalBool,   // a boolean, null or absent
  kBytes,          // a JSON array of integers 0 to 255
  kRecord,         // a required record whose reader lives with the body's owner
  kUntyped,        // typed by the body's owner; passed on as given (absent: nothing)
};

struct ParamSpec {
  ParamKind kind;
  std::string_view key = {};
};

// Every body receives the call as the service modules see it.
using command_call::ArgValue;
using command_call::CommandCall;

using Body = std::function<asio::awaitable<Result<Json>>(CommandCall&)>;

struct CommandEntry {
  std::string_view name;
  std::vector<ParamSpec> params;
  Body body;
};

using CommandTable = std::vector<CommandEntry>;

// The 55 application commands.
const CommandTable& command_table();

// The sentence of a command whose body has not landed in this build.
std::string not_yet_available(std::string_view command);

// The handler the shell takes: true when it took the call, false when it
// declines (the shell answers with its command-not-found error).
bool dispatch_command(const shell::AppHandle& app, shell::Invoke& call);
// The same over another table (tests replace bodies).
bool dispatch_with(const CommandTable& table, const shell::AppHandle& app, shell::Invoke& call);

// The entry of exactly this name, or null.
const CommandEntry* find_command(const CommandTable& table, std::string_view name);

}  // namespace tessaline::lib
