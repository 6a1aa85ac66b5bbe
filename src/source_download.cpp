#include "src/source_download.h"

#include <system_error>

#include "common/url.h"
#include "src/desktop_api/origin_policy.h"

namespace tessaline::source_download {
namespace {

constexpr std::string_view kAccountChanged = "Your account changed. Download the source again.";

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
  settings.low_speed_bytes = 1;
  settings.low_speed_time = std::chrono::seconds(60);
  auto client = http_client::Client::create(std::move(settings));
  if (!client) return fail("Source downloads are unavailable.");
  return client;
}

std::filesystem::path staging_directory(const DownloadOptions& options) {
  if (!options.staging_directory.empty()) return options.staging_directory;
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
  if (!slot.compare_exchange_strong(expected, true)) {
    return fail("Another source download is active. Finish or cancel it first.");
  }
  return SlotClaim(slot);
}

Result<void> check_source_save_account(desktop_api::DesktopApiClient& client,
                                       std::uint64_t account_generation) {
  return client.under_source_save_session(account_generation, [] { return Result<void>{}; });
}

Result<void> commit_project_source_save(desktop_api::DesktopApiClient& client,
                                        std::uint64_t account_generation,
                                        const std::filesystem::path& staging,
                                        const std::filesystem::path& destination,
                                        const platform::file_io::FileIo& io) {
  TRY(client.under_source_save_session(account_generation, [&]() -> Result<void> {
    if (!io.replace_by_rename(staging, destination)) {
      return fail("Unable to finish saving the source.");
    }
    return {};
  }));
  // The rename is only durable once the directory is; until then a power
  // cut could bring back the old file after "saved" was answered.
  if (!io.sync_directory(destination.parent_path())) {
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
  SlotClaim claim = TRY(claim_source_download_slot(*options.slot));
  const std::string origin = TRY(desktop_api::parse_api_origin(client.api_base_url()));
  const std::string metadata_url = origin + path;
  if (!url::parse(metadata_url)) return project_source_url_invalid();
  auto session = TRY(client.session_for_source_download());
  const auto http = TRY(download_client(options));

  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  bool timed_out = false;
  TransferRequest request;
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
  request.abandon = [&] {
    timed_out = timed_out || std::chrono::steady_clock::now() >= deadline;
    return timed_out;
  };
  auto download = download_project_source(request);
  session.cookie.wipe();
  if (timed_out) return fail("Source download timed out. Try again.");
  if (!download) return std::unexpected(std::move(download.error()));
  if (client.account_generation() != session.account_generation) {
    return fail(std::string(kAccountChanged));
  }
  return PreparedSave{std::move(*download), std::move(claim)};
}

}  // namespace tessaline::source_download
