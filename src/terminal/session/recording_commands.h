// The recording commands of the front end and their blocking tasks:
// "terminal_recording_events" (a page of event headers),
// "terminal_recording_search" (a byte search of the output),
// "terminal_recording_snapshot" (the screen at one snapshot event),
// "terminal_recording_export" (a passphrase package written where the user
// chooses in the save dialog) and "terminal_recording_storage" (the
// workspace's storage view, policy, holds and clean-up).
//
// The dispatcher refuses every window but "main" before a body runs; a
// command checks its own arguments before anything reaches the network, then proves the caller's
// binding (reads may fall back to the remembered local recording authority when the hosted API
// cannot be reached; storage changes never do), then hands the file and key work to its worker.
// Every worker compares the account generation the binding was proved under with the current one
// before it answers, so a reply never outlives a change of the signed-in account.
//
// No state of their own; any number of commands and workers may run at
// once. The key store serialises its own opens and the storage index its
// own users (its lock file); the workers take no lock themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/shell/asio.h"
#include "platform/shell/shell.h"
#include "src/command_call.h"
#include "src/terminal/recording/capture_args.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/session/binding.h"
#include "src/terminal/session/capture_command.h"
#include "src/terminal/session/session.h"

namespace tessaline::terminal::recording_commands {

// What the command bodies reach beyond the application: those of the
// capture commands (the device identity, the process's one key store, the
// application-data directory) and the wall clock the clean-up judges
// retention by.
struct Services : capture_command::Services {
  const Clock* clock = &system_clock();
};

// The inputs every worker captures: the proved binding with the account
// generation it was proved under, the application-data directory, the
// application identifier, the account state to compare against and whether
// the proof came from the local recording authority.
struct TaskInputs {
  session::Binding binding;
  std::filesystem::path data_directory;
  std::string identifier;
  session::AccountHandle account;
  bool local_offline = false;
  capture_store::RecordingKeyStore* keys = nullptr;  // not owned
  // Not owned; the storage index and the export's destination.
  const platform::file_io::FileIo* files = &platform::file_io::system_file_io();
};

Result<Json> recording_events_worker(const TaskInputs& inputs, std::string_view recording_id,
                                     std::uint64_t after_event_index, std::uint64_t limit);
Result<Json> recording_search_worker(const TaskInputs& inputs, std::string_view recording_id,
                                     std::string_view query);
Result<Json> recording_snapshot_worker(const TaskInputs& inputs, std::string_view recording_id,
                                       std::uint64_t event_index);

// Builds the package, asks the save dialog (parented to `window`) for a
// destination and writes the package there as a new file.
Result<Json> recording_export_worker(const TaskInputs& inputs, shell::Dialogs& dialogs,
                                     const std::optional<std::string>& window,
                                     std::string_view recording_id, const SecretString& passphrase);

// The storage view after the action. A read of a workspace whose recordings
// directory does not exist answers the default view without touching keys
// or files; a directory that cannot be examined for another reason is
// "Recording storage unavailable.", never a view claiming zero use.
Result<Json> recording_storage_worker(const TaskInputs& inputs, const StorageAction& action,
                                      const Clock& clock);

// The view answered before the workspace ever recorded.
Json default_storage_view(bool local_offline);

// Milliseconds since the Unix epoch; "Recording clock unavailable." before
// the epoch, "Recording clock invalid." when the count does not fit.
Result<std::uint64_t> unix_millis(std::chrono::system_clock::time_point now);

// The save dialog's answer as a local file path: a path as given, a "file:"
// URL of this host as its decoded path; "Export destination invalid."
// otherwise.
Result<std::filesystem::path> export_destination(const shell::ChosenLocation& chosen);

// The command bodies as the dispatch table runs them.
asio::awaitable<Result<Json>> terminal_recording_events(command_call::CommandContext& call,
                                                        session::SessionReference reference,
                                                        std::string recording_id,
                                                        std::uint64_t after_event_index,
                                                        std::uint64_t limit,
                                                        const Services& services);
asio::awaitable<Result<Json>> terminal_recording_search(command_call::CommandContext& call,
                                                        session::SessionReference reference,
                                                        std::string recording_id, std::string query,
                                                        const Services& services);
asio::awaitable<Result<Json>> terminal_recording_snapshot(command_call::CommandContext& call,
                                                          session::SessionReference reference,
                                                          std::string recording_id,
                                                          std::uint64_t event_index,
                                                          const Services& services);
asio::awaitable<Result<Json>> terminal_recording_export(command_call::CommandContext& call,
                                                        session::SessionReference reference,
                                                        std::string recording_id,
                                                        SecretString passphrase,
                                                        const Services& services);
asio::awaitable<Result<Json>> terminal_recording_storage(command_call::CommandContext& call,
                                                         session::SessionReference reference,
                                                         StorageAction action,
                                                         const Services& services);

}  // namespace tessaline::terminal::recording_commands
