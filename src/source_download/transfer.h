// The transfer of one project source from the hosted API: the upload's
// metadata record, checked against the request, then its bytes, checked
// against the record while they stream into a staging file in the
// temporary directory. The account generation is compared before and
// after every network step, so nothing is kept when the signed-in account
// changes midway, and no byte of a failed transfer stays on the disk.
//
// Blocking (the requests run on the calling thread); no state, no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/file_io.h"
#include "src/http_client.h"
#include "src/source_download/records.h"

namespace tessaline::source_download {

inline constexpr std::size_t kMetadataLimit = 16'384;

// A staging file that deletes itself: releasing it closes the handle if it
// is still open and removes the file (a failed removal is ignored).
class StagedSource {
 public:
  StagedSource(platform::UniqueFd handle, std::filesystem::path path,
               const platform::file_io::FileIo& io)
      : handle_(std::move(handle)), path_(std::move(path)), io_(&io) {}
  StagedSource(StagedSource&& other) noexcept
      : handle_(std::move(other.handle_)), path_(std::move(other.path_)), io_(other.io_) {
    other.path_.clear();
  }
  StagedSource& operator=(StagedSource&&) = delete;
  StagedSource(const StagedSource&) = delete;
  ~StagedSource();

  int fd() const { return handle_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Closes the handle; the file stays until the staged source goes.
  void close() { handle_.reset(); }
  // The file has become something else's (renamed into place): it is no
  // longer removed.
  void keep() { path_.clear(); }

 private:
  platform::UniqueFd handle_;
  std::filesystem::path path_;  // empty once kept or moved from
  const platform::file_io::FileIo* io_;
};

struct StagingOptions {
  const platform::file_io::FileIo* io = &platform::file_io::system_file_io();
  RandomSource* random = &system_random();
};

// A new ".tessaline-source-<uuid>.tmp" in `directory`, open for reading and
// writing, created new (0600).
Result<StagedSource> create_source_staging_file(const std::filesystem::path& directory,
                                                const StagingOptions& options = {});

// The content reply's status and headers against the record.
Result<void> check_source_content_response(const http_client::ResponseHead& head,
                                           std::string_view mime, std::uint64_t size);

// Succeeds while the live generation still equals the captured one.
Result<void> source_download_account_changed(std::uint64_t captured,
                                             const std::atomic<std::uint64_t>& live);

std::unexpected<Error> project_source_url_invalid();

struct TransferRequest {
  const http_client::Client* client = nullptr;
  std::string metadata_url;  // origin + "/api/projects/{p}/uploads/{u}", already checked
  std::string project_id;
  std::string upload_id;
  const SecretString* cookie = nullptr;  // not owned; sent only to the metadata and content URLs
  std::uint64_t account_generation = 0;
  std::shared_ptr<const std::atomic<std::uint64_t>> live_generation;
  std::filesystem::path staging_directory;  // the user's temporary directory
  StagingOptions staging;
  std::chrono::milliseconds total_timeout{7'200'000};
  // Asked while a request runs; true abandons the transfer.
  std::function<bool()> abandon;
};

struct SourceDownloadResult {
  Source source;
  StagedSource staged;  // exactly source.size bytes, flushed, handle open
  std::uint64_t account_generation = 0;
};

Result<SourceDownloadResult> download_project_source(const TransferRequest& request);

}  // namespace tessaline::source_download
