// The recording commands of a session: "terminal_capture" (start, pause,
// resume or stop the recording of one running session; a start prepares the
// scope's recording wrapping key, the scope's recording directory, a new
// recording id and the file path) and "terminal_recordings" (the recordings
// stored for a reference's scope, also from the remembered binding while
// the hosted API cannot be reached).
//
// The dispatcher reads the arguments and refuses every window but "main"
// before a body runs; each body runs on the blocking pool: the hosted API,
// the credential store, the file system and the session's locks all block.
// No state of their own; any number may run at once (the session's
// recording lock orders operations on one session).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "platform/shell/asio.h"
#include "platform/shell/shell.h"
#include "src/command_call.h"
#include "src/terminal/recording/capture_args.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/session/binding.h"
#include "src/terminal/session/session.h"

namespace tessaline::terminal::capture_command {

// The file quota every recording started here gets.
inline constexpr std::uint64_t kRecordingQuota = 1'073'741'824;

// What the bodies reach beyond the application: the device identity of the
// binding checks, the process's one recording key store, the
// application-data directory of an identifier and the file layer that
// recordings are written and stored through.
struct Services {
  binding::DeviceIdentityLoader load_identity;
  capture_store::RecordingKeyStore* keys = nullptr;
  std::function<Result<std::filesystem::path>(std::string_view identifier)> data_directory;
  const platform::file_io::FileIo* files = &platform::file_io::system_file_io();  // not owned
};

struct CaptureArgs {
  session::SessionReference reference;
  std::string attachment_id;
  CaptureAction action;
};
Result<Json> terminal_capture_now(const shell::AppHandle& app, const CaptureArgs& args,
                                  const Services& services);

Result<Json> terminal_recordings_now(const shell::AppHandle& app,
                                     const session::SessionReference& reference,
                                     const Services& services);

// The blocking work of a start once the session was found: key, directory,
// id and path, then the session's start. {"recording": "armed",
// "recording_id"}.
Result<Json> capture_start_task(
    const std::filesystem::path& data_directory, const session::Binding& binding,
    std::string_view application_identifier, session::LocalSession& session,
    std::string_view attachment_id, capture_store::RecordingKeyStore& keys,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// The listing of the binding's scope: {"recordings", "local_offline"}.
// `account_generation` reads the client's current generation.
Result<Json> recordings_list_task(const session::Binding& binding,
                                  const std::filesystem::path& data_directory, bool offline,
                                  std::string_view application_identifier,
                                  const std::function<std::uint64_t()>& account_generation,
                                  capture_store::RecordingKeyStore& keys);

// The command bodies as the dispatch table runs them.
asio::awaitable<Result<Json>> terminal_capture(command_call::CommandContext& call, CaptureArgs args,
                                               const Services& services);
asio::awaitable<Result<Json>> terminal_recordings(command_call::CommandContext& call,
                                                  session::SessionReference reference,
                                                  const Services& services);

}  // namespace tessaline::terminal::capture_command
