/*
 * Saves one project source to a place the user picks, in two stages. `download_for_save` claims
 * the slot, downloads into a staging file and hands both over in a `PreparedSave`.
 * `project_source_save_worker` then shows the dialog, copies the staged bytes into a second
 * staging file beside the destination and renames that into place. The account generation taken
 * with the session is checked again along the way, so a change of account ends the save.
 * `save_project_source` runs both stages in one blocking task.
 */
#include "src/source_download.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/url.h"
#include "common/utf8.h"
#include "platform/shell/chosen_location.h"
#include "platform/shell/runtime.h"
#include "src/desktop_api/origin_policy.h"
#include "src/records/reader_helpers.h"

namespace tessaline::source_download {
namespace {

constexpr std::string_view kAccountChanged = "Your account changed. Download the source again.";

// Groups of 8, 4, 4, 4 and 12 hex digits, which with four hyphens make 36 characters. Either
// letter case passes; a slash, dot or percent sign does not, so the text can go into a URL path
// unescaped.
bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen_place ? c != '-' : !hex) return false;
  }
  return true;
}

// The download client: no proxy, no redirects, 3 s to connect, 60 s of
// silence while reading; each request bounded by the overall limit.
Result<std::shared_ptr<const http_client::Client>> download_client(const DownloadOptions& options) {
  http_client::Settings settings = options.http;
  settings.use_proxies = false;
  settings.connect_timeout = std::chrono::seconds(3);
  // A floor of one byte makes this a limit on silence, not on slowness: a trickling transfer goes
  // on until the overall time limit.
  settings.low_speed_bytes = 1;
  settings.low_speed_time = std::chrono::seconds(60);
  auto client = http_client::Client::create(std::move(settings));
  if (!client) return fail("Source downloads are unavailable.");
  return client;
}

std::filesystem::path staging_directory(const DownloadOptions& options) {
  if (!options.staging_directory.empty()) return options.staging_directory;
  // The overload with an error code does not throw; a failed lookup falls back to "/tmp" instead
  // of ending the download.
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : temporary;
}

}  // namespace

Result<std::string> project_source_path(std::string_view project_id, std::string_view upload_id) {
  if (!is_hyphenated_uuid(project_id) || !is_hyphenated_uuid(upload_id)) {
    return fail("Invalid project source identifier.");
  }
  return "/api/projects/" + std::string(project_id) + "/uploads/" + std::string(upload_id);
}

std::atomic<bool>& source_download_slot() {
  static std::atomic<bool> slot{false};
  return slot;
}

Result<SlotClaim> claim_source_download_slot(std::atomic<bool>& slot) {
  bool expected = false;
  // Test and set are one step: of two downloads starting together, one turns false into true and
  // the other is refused. A load followed by a store could let both in.
  if (!slot.compare_exchange_strong(expected, true)) {
    return fail("Another source download is active. Finish or cancel it first.");
  }
  return SlotClaim(slot);
}

Result<void> check_source_save_account(desktop_api::DesktopApiClient& client,
                                       std::uint64_t account_generation) {
  // Nothing is done inside the session call; only its check counts. The answer holds for that
  // moment, which is why the copy asks again for each block.
  return client.under_source_save_session(account_generation, [] { return Result<void>{}; });
}

Result<void> commit_project_source_save(desktop_api::DesktopApiClient& client,
                                        std::uint64_t account_generation,
                                        const std::filesystem::path& staging,
                                        const std::filesystem::path& destination,
                                        const platform::file_io::FileIo& io) {
  // The rename is passed into the session call, not done after it, so that no gap opens between
  // the check and the replacement.
  TRY(client.under_source_save_session(account_generation, [&]() -> Result<void> {
    if (!io.replace_by_rename(staging, destination)) {
      return fail("Unable to finish saving the source.");
    }
    return {};
  }));
  // The rename is only durable once the directory is; until then a power
  // cut could bring back the old file after "saved" was answered.
  if (!io.sync_directory(destination.parent_path())) {
    // The new file already stands at the destination here; the error tells that its durability is
    // not proved.
    return fail("Unable to durably save the source.");
  }
  return {};
}

Result<PreparedSave> download_for_save(const std::optional<shell::Window>& window,
                                       desktop_api::DesktopApiClient& client,
                                       std::string_view project_id, std::string_view upload_id,
                                       const DownloadOptions& options) {
  if (!window || window->label != "main") {
    return fail("Source download requires the main app window.");
  }
  const std::string path = TRY(project_source_path(project_id, upload_id));
  // Claimed before the session is asked for. An error return below drops the claim, while success
  // moves it into the `PreparedSave`, so the slot stays taken through the save dialog.
  SlotClaim claim = TRY(claim_source_download_slot(*options.slot));
  const std::string origin = TRY(desktop_api::parse_api_origin(client.api_base_url()));
  const std::string metadata_url = origin + path;
  if (!url::parse(metadata_url)) return project_source_url_invalid();
  auto session = TRY(client.session_for_source_download());
  const auto http = TRY(download_client(options));

  // The steady clock keeps a change of the system time from moving the deadline.
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  bool timed_out = false;
  TransferRequest request;
  // The request holds plain pointers to the client and the cookie, so `http` and `session` must
  // outlive the transfer.
  request.client = http.get();
  request.metadata_url = metadata_url;
  request.project_id = std::string(project_id);
  request.upload_id = std::string(upload_id);
  request.cookie = &session.cookie;
  request.account_generation = session.account_generation;
  request.live_generation = client.account_counter();
  request.staging_directory = staging_directory(options);
  request.staging = options.staging;
  request.total_timeout = options.time_limit;
  // Once the deadline has been seen the answer stays true. The flag lives outside the lambda so
  // that a timeout can be told from other failures after the transfer.
  request.abandon = [&] {
    timed_out = timed_out || std::chrono::steady_clock::now() >= deadline;
    return timed_out;
  };
  auto download = download_project_source(request);
  // Wiped ahead of the checks below, so that their early returns are covered too.
  session.cookie.wipe();
  // Asked before `download`, because an abandoned transfer may come back as an error with a less
  // fitting sentence.
  if (timed_out) return fail("Source download timed out. Try again.");
  if (!download) return std::unexpected(std::move(download.error()));
  // The account may have changed while the last bytes arrived; the download then belongs to the
  // earlier account and is dropped.
  if (client.account_generation() != session.account_generation) {
    return fail(std::string(kAccountChanged));
  }
  return PreparedSave{std::move(*download), std::move(claim)};
}

namespace {

constexpr std::string_view kWindowClosed = "The app window closed.";
constexpr std::string_view kStagedUnreadable = "Unable to read the staged source.";

// The chosen destination's final component, valid UTF-8, replaces the
// metadata's file name, which must then pass the source checks again.
Result<std::filesystem::path> chosen_destination(const shell::ChosenLocation& chosen,
                                                 Source& source, const SourceSaveRequest& request) {
  auto path = shell::local_file_path(chosen);
  if (!path) return fail("Choose a local file destination.");
  // A path ending in a slash, such as "/tmp/", has an empty final component and is refused below.
  const std::string name = path->filename().string();
  if (name.empty() || !is_valid_utf8(name)) return fail("Choose a regular source file name.");
  // Set before the check so that the check sees the new name. The worker passes a copy, so the
  // prepared download keeps its own.
  source.filename = name;
  TRY(check_project_source(source, request.project_id, request.upload_id));
  return std::move(*path);
}

// Copies the staged source block by block into `target`, checking the
// account before each block, then flushes it.
Result<void> copy_staged_source(desktop_api::DesktopApiClient& client, std::uint64_t generation,
                                int staged, const StagedSource& target,
                                const platform::file_io::FileIo& io) {
  // The descriptor's position after the download is not relied on; the copy has to begin at the
  // first byte.
  if (::lseek(staged, 0, SEEK_SET) != 0) return fail(std::string(kStagedUnreadable));
  // Wiped on every path out: it held the user's source.
  SecretBytes buffer = records::new_copy_buffer();
  for (;;) {
    TRY(check_source_save_account(client, generation));
    ssize_t got;
    // A read interrupted by a signal before any byte arrived is repeated; zero means the end of
    // the file.
    do {
      got = ::read(staged, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(std::string(kStagedUnreadable));
    if (got == 0) break;
    // Only the bytes just read are written: after a short last block the rest of the buffer still
    // holds older data.
    if (!io.write_all(target.fd(), std::span<const std::uint8_t>(buffer.data(),
                                                                 static_cast<std::size_t>(got)))) {
      return fail("Unable to save source. Check disk space.");
    }
  }
  // Flushed before the caller renames the file, so that the final name does not come to stand for
  // content not yet on disk.
  if (!io.sync_file(target.fd())) return fail("Unable to durably save the source.");
  return {};
}

}  // namespace

std::function<bool()> main_window_watch(const desktop_api::DesktopApiClient& client) {
  // Captures the client's address, so the client must outlive the returned function.
  return [client = &client] { return !client->main_window_closed.load(); };
}

Result<plan_export::SaveOutcome> project_source_save_worker(shell::Dialogs& dialogs,
                                                            desktop_api::DesktopApiClient& client,
                                                            PreparedSave prepared,
                                                            const SourceSaveRequest& request,
                                                            const SourceSaveOptions& options) {
  // `prepared` owns the slot and the staged source: both go when this
  // returns, on every path.
  const std::uint64_t generation = prepared.download.account_generation;
  // A request without a watch counts as having an open window.
  const auto window_open = [&] { return !request.main_window_open || request.main_window_open(); };
  // Checked before the dialog, so that the user is not asked for a place when the save cannot go
  // on.
  TRY(check_source_save_account(client, generation));
  if (!window_open()) return fail(std::string(kWindowClosed));

  shell::SaveDialog dialog;
  dialog.title = "Save project source";
  dialog.parent_window = request.parent_window;
  dialog.default_name = prepared.download.source.filename;
  // An existing file is replaced (through a temporary file and a rename).
  dialog.confirm_overwrite = true;
  const std::optional<shell::ChosenLocation> chosen = dialogs.save_file(dialog);
  // A closed dialog is an outcome, not an error.
  if (!chosen) return plan_export::SaveOutcome::cancelled();
  Source source = prepared.download.source;
  const std::filesystem::path destination = TRY(chosen_destination(*chosen, source, request));
  // The dialog may have stayed open for long, so the window is asked about again before the disk
  // is touched.
  if (!window_open()) return fail(std::string(kWindowClosed));

  const platform::file_io::FileIo& io = *options.io;
  // A destination without a status, such as a new name, passes. A link is refused because a rename
  // would replace the link itself, not the file it points to.
  if (auto status = io.status(destination)) {
    if (status->kind == platform::file_io::PathKind::directory ||
        status->kind == platform::file_io::PathKind::link) {
      return fail("Choose a regular file destination.");
    }
  }
  // A bare name such as "a.txt" has an empty parent, which leaves no directory to stage in or to
  // sync.
  if (destination.parent_path().empty()) return fail("Choose a local file destination.");
  // Staged beside the destination because a rename works only within one file system; the
  // downloaded file may lie on another.
  StagedSource target =
      TRY(create_source_staging_file(destination.parent_path(), {options.io, options.random}));
  TRY(copy_staged_source(client, generation, prepared.download.staged.fd(), target, io));
  target.close();
  TRY(commit_project_source_save(client, generation, target.path(), destination, io));
  // Reached only after the commit; on an earlier return `target` still owns its staging file.
  target.keep();
  return plan_export::SaveOutcome::saved(prepared.download.source.size);
}

asio::awaitable<Result<Json>> save_project_source(command_call::CommandContext& call,
                                                  std::string project_id, std::string upload_id,
                                                  desktop_api::DesktopApiClient& client) {
  SourceSaveRequest request;
  if (call.window) request.parent_window = call.window->label;
  request.project_id = std::move(project_id);
  request.upload_id = std::move(upload_id);
  // The shell tells a task nothing about destroyed windows; the window
  // hook's mark on the client is what the save asks before and after its
  // dialog.
  request.main_window_open = main_window_watch(client);
  // The request is moved in and the client is captured by address, so the client must outlive the
  // task. One task runs both stages, which lets the slot and the staged file pass straight from
  // one to the other.
  auto body = [app = call.app, window = call.window, client = &client,
               request = std::move(request)]() -> Result<plan_export::SaveOutcome> {
    PreparedSave prepared =
        TRY(download_for_save(window, *client, request.project_id, request.upload_id));
    return project_source_save_worker(app.dialogs(), *client, std::move(prepared), request);
  };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(body));
  // Two failures are kept apart: `joined` tells whether the task itself completed, the result
  // inside it whether the save did.
  if (!joined) co_return fail("The source save worker failed.");
  const plan_export::SaveOutcome outcome = CO_TRY(std::move(*joined));
  co_return Json::parse(plan_export::serialize_save_outcome(outcome));
}

}  // namespace tessaline::source_download
