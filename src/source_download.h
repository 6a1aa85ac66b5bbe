// Downloading one project source from the hosted API for the user to save:
// the command's order of checks, the process's one source-download slot,
// the session snapshot and account checks that bind the whole download and
// save to one signed-in session, and the two save-side steps the save task
// calls (the account check before each block it copies and the final
// rename, made under the session lock and followed by a directory flush);
// the save task itself (the save dialog, then a durable copy of the staged
// source beside the chosen destination) and the body of
// "save_project_source".
//
// Thread-safety: the slot is one sequentially consistent atomic flag,
// claimed by compare-and-swap and released by its claim's owner; the
// save-side steps take the desktop session lock for their whole run. The
// download blocks on the network and the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "platform/shell/asio.h"
#include "platform/shell/shell.h"
#include "src/command_call.h"
#include "src/desktop_api.h"
#include "src/plan_export.h"
#include "src/source_download/records.h"
#include "src/source_download/transfer.h"

namespace tessaline::source_download {

inline constexpr std::chrono::seconds kDownloadTimeLimit{7'200};

// "/api/projects/{projectId}/uploads/{uploadId}" for two 36-character
// hyphenated UUIDs (either letter case), used unchanged.
Result<std::string> project_source_path(std::string_view project_id, std::string_view upload_id);

// The slot held from a successful claim until the claim goes (or is
// released), whoever then owns it: the command, or the save task.
class SlotClaim {
 public:
  explicit SlotClaim(std::atomic<bool>& slot) : slot_(&slot) {}
  SlotClaim(SlotClaim&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  SlotClaim& operator=(SlotClaim&&) = delete;
  SlotClaim(const SlotClaim&) = delete;
  ~SlotClaim() { release(); }
  void release() {
    if (slot_ != nullptr) std::exchange(slot_, nullptr)->store(false);
  }

 private:
  std::atomic<bool>* slot_;  // not owned; null once released
};

// The process's one slot.
std::atomic<bool>& source_download_slot();

// "Another source download is active. Finish or cancel it first." while
// the slot is held; the refused claim leaves it as it is.
Result<SlotClaim> claim_source_download_slot(std::atomic<bool>& slot = source_download_slot());

// Before the save dialog and before every block the save copies.
Result<void> check_source_save_account(desktop_api::DesktopApiClient& client,
                                       std::uint64_t account_generation);

// The save's last step: the account check and the rename of `staging` over
// `destination` under one holding of the session lock, then the flush of
// the destination's directory.
Result<void> commit_project_source_save(
    desktop_api::DesktopApiClient& client, std::uint64_t account_generation,
    const std::filesystem::path& staging, const std::filesystem::path& destination,
    const platform::file_io::FileIo& io = platform::file_io::system_file_io());

struct DownloadOptions {
  std::atomic<bool>* slot = &source_download_slot();
  // The user's temporary directory when empty.
  std::filesystem::path staging_directory;
  StagingOptions staging;
  std::chrono::milliseconds time_limit{kDownloadTimeLimit};
  // Test-only settings of the download client (CA file, connect-to).
  http_client::Settings http;
};

// A finished transfer and the slot it holds, for the save task.
struct PreparedSave {
  SourceDownloadResult download;
  SlotClaim claim;
};

// The command up to the save: the window and identifier checks, the slot,
// the API origin and metadata URL, the session snapshot, a download client
// of its own, the transfer under the overall limit, and the account check
// after it. The cookie copy is wiped before this returns; on a failure the
// slot is released and no staging file remains.
Result<PreparedSave> download_for_save(const std::optional<shell::Window>& window,
                                       desktop_api::DesktopApiClient& client,
                                       std::string_view project_id, std::string_view upload_id,
                                       const DownloadOptions& options = {});

struct SourceSaveOptions {
  const platform::file_io::FileIo* io = &platform::file_io::system_file_io();
  RandomSource* random = &system_random();
};

// What the save task is given beside the prepared download.
struct SourceSaveRequest {
  std::optional<std::string> parent_window;
  std::string project_id;
  std::string upload_id;
  // Whether the window labelled "main" still exists; asked before and
  // after the dialog.
  std::function<bool()> main_window_open;
};

// Whether window "main" still exists, as the save asks it: false once the
// window hook has seen the window destroyed.
std::function<bool()> main_window_watch(const desktop_api::DesktopApiClient& client);

// The save dialog "Save project source", then the copy of the staged source
// in 1 MiB blocks into ".tessaline-source-<uuid>.tmp" beside the chosen
// destination (the account checked before every block), its flush, and
// the rename over the destination under the session lock. Whatever the
// outcome, the slot is released, the staged source deleted and a staging
// file left under its temporary name removed.
Result<plan_export::SaveOutcome> project_source_save_worker(shell::Dialogs& dialogs,
                                                            desktop_api::DesktopApiClient& client,
                                                            PreparedSave prepared,
                                                            const SourceSaveRequest& request,
                                                            const SourceSaveOptions& options = {});

// "save_project_source": the download up to the staged source, then the
// save task ("The source save worker failed." when it ends without a
// result).
asio::awaitable<Result<Json>> save_project_source(command_call::CommandContext& call,
                                                  std::string project_id, std::string upload_id,
                                                  desktop_api::DesktopApiClient& client);

}  // namespace tessaline::source_download
