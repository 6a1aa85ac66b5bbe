/*
 * Fetches a source in two requests, each fed to a sink that can stop it by returning false.
 * Metadata is buffered in memory, parsed and checked; the resulting Source then sets the MIME type
 * and byte count the content must meet. ContentSink creates the staging file once the reply's head
 * is accepted and owns it until a complete, synced file is moved into the result, so an early
 * return deletes it. Both sinks compare the account generation on entry and before returning
 * success, and a refusal message outranks what the client reports.
 */
#include "src/source_download/transfer.h"

#include <optional>

#include "common/url.h"
#include "common/uuid.h"
#include "src/desktop_api/origin_policy.h"

namespace tessaline::source_download {
namespace {

namespace file_io = platform::file_io;
using http_client::Outcome;
using http_client::ResponseHead;

constexpr std::string_view kAccountChanged = "Your account changed. Download the source again.";
constexpr std::string_view kUnreachable = "The source service is unreachable.";
constexpr std::string_view kInterrupted = "Source download was interrupted.";
constexpr std::string_view kTooLarge = "Source download exceeds its size limit.";
constexpr std::string_view kMetadataRefused =
    "Source metadata is unavailable. Check your project access and sign-in.";
constexpr std::string_view kMismatch = "Project source response does not match its metadata.";

// Only `name` is folded, so `lower` must already be in lower case: "Content-Type" matches
// "content-type".
bool name_is(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The first value of a header, or nothing.
std::optional<std::string_view> header(const ResponseHead& head, std::string_view lower) {
  for (const auto& h : head.headers) {
    // The view points into `head` and must not outlive it. A header with an empty value still
    // counts as present, so a blank set-cookie refuses the reply too.
    if (name_is(h.name, lower)) return h.value.view();
  }
  return std::nullopt;
}

bool metadata_head_acceptable(const ResponseHead& head) {
  if (head.status != 200 || header(head, "set-cookie")) return false;
  const auto type = header(head, "content-type");
  if (!type || !desktop_api::is_visible_ascii_or_tab(*type)) return false;
  // Parameters after the semicolon are ignored, so "application/json; charset=utf-8" passes; the
  // rest is compared exactly, letter case included.
  if (type->substr(0, type->find(';')) != "application/json") return false;
  // A missing length is accepted because on_chunk enforces the same limit on the bytes that
  // arrive.
  return !head.content_length || *head.content_length <= kMetadataLimit;
}

// The shared frame of both requests: the account check at every step and
// the first refusal kept, so the transfer answers with it.
class CheckedSink : public http_client::BodySink {
 public:
  explicit CheckedSink(const TransferRequest& request) : request_(request) {}

  // Returns true to go on and false to stop, the values a sink callback returns, so a check's
  // outcome can be passed straight through; the message is kept for outcome_of.
  bool refuse(Result<void> outcome) {
    if (outcome) return true;
    refusal_ = std::move(outcome.error().message);
    return false;
  }
  bool account_unchanged() {
    return refuse(
        source_download_account_changed(request_.account_generation, *request_.live_generation));
  }
  const std::optional<std::string>& refusal() const { return refusal_; }

 protected:
  const TransferRequest& request_;
  std::optional<std::string> refusal_;
};

class MetadataSink final : public CheckedSink {
 public:
  using CheckedSink::CheckedSink;
  bool on_head(const ResponseHead& head) override {
    if (!account_unchanged()) return false;
    if (!metadata_head_acceptable(head)) return refuse(fail(std::string(kMetadataRefused)));
    buffer_.reserve(kMetadataLimit);
    return account_unchanged();
  }
  bool on_chunk(std::span<const std::uint8_t> chunk) override {
    if (!account_unchanged()) return false;
    // The buffer never exceeds the limit, so the subtraction cannot wrap: with 16,000 bytes held,
    // 384 more fit and 385 are refused.
    if (chunk.size() > kMetadataLimit - buffer_.size()) {
      return refuse(fail(std::string(kTooLarge)));
    }
    buffer_.append({reinterpret_cast<const char*>(chunk.data()), chunk.size()});
    return account_unchanged();
  }
  std::string_view text() const { return buffer_.view(); }

 private:
  SecretString buffer_;  // wiped whole when the sink goes, on every path
};

class ContentSink final : public CheckedSink {
 public:
  ContentSink(const TransferRequest& request, const Source& source)
      : CheckedSink(request), source_(source) {}
  bool on_head(const ResponseHead& head) override {
    if (!account_unchanged()) return false;
    // The head is judged before a file is created, so a refused reply leaves nothing to remove.
    if (!refuse(check_source_content_response(head, source_.mime, source_.size))) return false;
    auto staged = create_source_staging_file(request_.staging_directory, request_.staging);
    if (!staged) return refuse(std::unexpected(std::move(staged.error())));
    staged_.emplace(std::move(*staged));
    return account_unchanged();
  }
  bool on_chunk(std::span<const std::uint8_t> chunk) override {
    if (!account_unchanged()) return false;
    // The count stays at or below the size, so this cannot wrap: at 8 of 10 bytes, a chunk of 3 is
    // refused before any of it is written. It also bounds a reply that gave no length.
    if (chunk.size() > source_.size - written_) return refuse(fail(std::string(kTooLarge)));
    if (!request_.staging.io->write_all(staged_->fd(), chunk)) {
      return refuse(fail("Unable to stage the source. Check available disk space."));
    }
    written_ += chunk.size();
    return account_unchanged();
  }
  std::uint64_t written() const { return written_; }
  std::optional<StagedSource>& staged() { return staged_; }

 private:
  // Refers to the caller's record, which must outlive the sink and stay unmoved while the request
  // runs.
  const Source& source_;
  std::optional<StagedSource> staged_;
  std::uint64_t written_ = 0;
};

// The request's failure: the sink's own refusal, else what the client saw.
Result<void> outcome_of(const Outcome& outcome, const CheckedSink& sink) {
  // For a stopped request the outcome's kind carries no reason; the sink's message does, so it
  // comes first.
  if (sink.refusal()) return fail(*sink.refusal());
  switch (outcome.kind) {
    case Outcome::Kind::complete:
      return {};
    case Outcome::Kind::unreachable:
      return fail(std::string(kUnreachable));
    case Outcome::Kind::body_read_failed:
    case Outcome::Kind::stopped_by_sink:
      break;
  }
  return fail(std::string(kInterrupted));
}

http_client::Request get(const TransferRequest& request, std::string url,
                         std::string_view second_name, std::string_view second_value) {
  http_client::Request sent;
  sent.method = "GET";
  sent.url = std::move(url);
  sent.headers.emplace_back("cookie", request.cookie->view());
  sent.headers.emplace_back(std::string(second_name), second_value);
  sent.total_timeout = request.total_timeout;
  sent.abandon = request.abandon;
  return sent;
}

}  // namespace

StagedSource::~StagedSource() {
  // The handle is closed before the file is removed; an empty path means the file is no longer
  // this object's to delete.
  handle_.reset();
  if (!path_.empty()) (void)io_->remove_file(path_);
}

Result<StagedSource> create_source_staging_file(const std::filesystem::path& directory,
                                                const StagingOptions& options) {
  constexpr std::string_view kUnstaged =
      "Unable to stage the source. Check disk space and permissions.";
  const auto id = uuid::random_v4(*options.random);
  if (!id) return fail(std::string(kUnstaged));
  std::filesystem::path path = directory / (".tessaline-source-" + *id + ".tmp");
  auto created = options.io->create_exclusive(path);
  if (!created) return fail(std::string(kUnstaged));
  created->reset();
  // The file is read back by the save, so it is opened again for reading
  // and writing; the name is ours (created new a moment ago, random, in a
  // directory where others cannot replace it) and links are refused.
  auto handle = options.io->open_or_create_regular(path);
  // No StagedSource owns the file yet, so a failed reopen has to remove it here.
  if (!handle) {
    (void)options.io->remove_file(path);
    return fail(std::string(kUnstaged));
  }
  return StagedSource(std::move(*handle), std::move(path), *options.io);
}

Result<void> check_source_content_response(const ResponseHead& head, std::string_view mime,
                                           std::uint64_t size) {
  if (head.status == 403 || head.status == 404) {
    return fail("This source is unavailable or you no longer have access.");
  }
  if (head.status == 401) return fail("Sign in again to download this source.");
  if (head.status != 200) return fail("The source download failed. Try again.");
  const auto encoding = header(head, "content-encoding");
  const auto type = header(head, "content-type");
  // The type must equal the record's in full: for "text/plain", a reply of "text/plain;
  // charset=utf-8" is a mismatch. An encoded body is refused because its bytes could not be
  // counted against the size.
  const bool matches = !header(head, "set-cookie") && (!encoding || *encoding == "identity") &&
                       type && desktop_api::is_visible_ascii_or_tab(*type) && *type == mime &&
                       (!head.content_length || *head.content_length == size);
  if (!matches) return fail(std::string(kMismatch));
  return {};
}

Result<void> source_download_account_changed(std::uint64_t captured,
                                             const std::atomic<std::uint64_t>& live) {
  if (live.load() != captured) return fail(std::string(kAccountChanged));
  return {};
}

std::unexpected<Error> project_source_url_invalid() {
  return fail("Project source URL is invalid.");
}

Result<SourceDownloadResult> download_project_source(const TransferRequest& request) {
  TRY(source_download_account_changed(request.account_generation, *request.live_generation));
  Source source;
  {
    // The block ends the sink's life, and with it the buffered reply, before the content request
    // starts; the parsed record is moved out first.
    MetadataSink sink(request);
    const Outcome outcome = request.client->send(
        get(request, request.metadata_url, "accept", "application/json"), sink);
    TRY(outcome_of(outcome, sink));
    if (!sink.account_unchanged()) return fail(*sink.refusal());
    auto metadata = read_source_metadata(sink.text());
    if (!metadata) return fail("Project source metadata is invalid.");
    source = std::move(metadata->upload);
  }
  TRY(check_project_source(source, request.project_id, request.upload_id));
  TRY(source_download_account_changed(request.account_generation, *request.live_generation));

  const std::string content_url = request.metadata_url + "/content";
  if (!url::parse(content_url)) return project_source_url_invalid();
  ContentSink sink(request, source);
  const Outcome outcome =
      request.client->send(get(request, content_url, "accept-encoding", "identity"), sink);
  TRY(outcome_of(outcome, sink));
  if (!sink.account_unchanged()) return fail(*sink.refusal());
  // Covers a request reported complete without its head having reached the sink.
  if (!sink.staged()) return fail(std::string(kInterrupted));
  // Excess bytes were refused on arrival, so only a short body fails here, such as 7 of 10 bytes.
  if (sink.written() != source.size) return fail("The source download is incomplete.");
  // Flushed while the sink still owns the file, so a failure deletes it.
  if (!request.staging.io->sync_file(sink.staged()->fd())) {
    return fail("Unable to save the staged source.");
  }
  // Moving empties the path left in the sink, so its destructor no longer removes the file.
  return SourceDownloadResult{std::move(source), std::move(*sink.staged()),
                              request.account_generation};
}

}  // namespace tessaline::source_download
