// "terminal_command_history": the governed commands this device recorded
// for the signed-in user in one workspace, read from the command journals
// of that API origin, user and workspace. It writes nothing: no journal is
// opened for writing and no directory is created.
//
// The journals are read by the platform's grant storage. This platform has
// none: a scope without a journal directory has an empty history, and one
// with a directory answers "Finite command grant storage is unavailable on
// this platform.". The lister is a seam so tests reach the reply past it.
//
// The account generation is read before the first request and compared
// after the journal reading: a sign-in change anywhere between voids the
// answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "src/command_call.h"
#include "src/desktop_api.h"
#include "src/governed/journal/records.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_command_broker {

inline constexpr std::size_t kHistoryLimit = 128;
inline constexpr std::size_t kHistorySessionListLimit = 262'144;
inline constexpr std::string_view kHistoryUnavailable = "Command history unavailable.";

// What the journal reading of one scope reports.
struct HistoryListing {
  std::vector<terminal_command_journal::Observation> observations;
  bool more = false;
  std::int32_t integrity_errors = 0;
};

// Reads the journals under one scope's journal directory.
using JournalLister = std::function<Result<HistoryListing>(
    const std::filesystem::path& scope_directory, std::string_view user_id,
    std::string_view tenant_id, std::string_view workspace_id)>;

// This platform's journal reading: nothing at the scope's path (or its
// metadata unreadable) is an empty history; anything there is "Finite
// command grant storage is unavailable on this platform.".
[[nodiscard]] Result<HistoryListing> command_journal_list_worker(
    const std::filesystem::path& scope_directory, std::string_view user_id,
    std::string_view tenant_id, std::string_view workspace_id);

struct HistoryServices {
  desktop_api::DesktopApiClient& client;
  // The application-data directory, or an error when it cannot be resolved.
  std::function<Result<std::filesystem::path>()> data_directory;
  JournalLister lister = command_journal_list_worker;
};

// The whole command after its window and arguments were checked; blocks.
[[nodiscard]] Result<Json> read_command_history(const HistoryServices& services,
                                                std::string_view origin,
                                                const policy::Scope& scope);

asio::awaitable<Result<Json>> terminal_command_history_body(command_call::CommandContext& call,
                                                            desktop_api::DesktopApiClient& client,
                                                            std::string origin,
                                                            policy::Scope scope);

}  // namespace tessaline::terminal_command_broker
