// A project's uploaded sources as the hosted API serves them for download:
// the metadata record and the content bytes, each reply as the test set it.
#include <algorithm>
#include <string>

#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::test_support::hosted_api {

using nlohmann::json;

void Peer::set_project_source(const std::string& project_id, const std::string& upload_id,
                              ProjectSourceReply reply) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  // The two ids are joined with a slash, which neither captured id can contain, so two different
  // pairs cannot meet in one key. Setting the same pair again replaces its reply.
  project_sources_[project_id + "/" + upload_id] = std::move(reply);
}

void Peer::install_source_routes() {
  // The development program serves one uploaded source, so that a project
  // source save can be tried (and walked in the command examples).
  if (options_.development) {
    // The metadata's size is computed from this text, 10 + 14 = 24 bytes, so the record and the
    // download agree when the text is edited.
    const std::string content = "#!/bin/sh\necho deployed\n";
    ProjectSourceReply reply;
    reply.metadata = {{"upload",
                       {{"id", kDevelopmentUploadId},
                        {"project_id", kDevelopmentProjectId},
                        {"filename", "deploy.sh"},
                        {"mime", "text/x-shellscript"},
                        {"size", content.size()}}}};
    reply.content = content;
    project_sources_[std::string(kDevelopmentProjectId) + "/" + kDevelopmentUploadId] =
        std::move(reply);
  }
  const std::string upload = R"(/api/projects/([^/]+)/uploads/([^/]+))";
  // The reply set for the request's upload, or the refusal to send instead.
  auto find = [this](const httplib::Request& request,
                     httplib::Response& response) -> std::optional<ProjectSourceReply> {
    // On a refusal the response is already complete, so a handler that gets no value must return
    // without touching it.
    if (!signed_in_account(request)) {
      response.status = 401;
      response.set_content(R"({"error":"unauthenticated"})", "application/json");
      return std::nullopt;
    }
    std::lock_guard<std::mutex> hold(state_mutex_);
    const auto found =
        project_sources_.find(request.matches[1].str() + "/" + request.matches[2].str());
    if (found == project_sources_.end()) {
      response.status = 404;
      response.set_content(R"({"error":"not_found"})", "application/json");
      return std::nullopt;
    }
    // The copy is made while the lock is held, so the handlers can work on it after a test has
    // replaced the entry.
    return found->second;
  };
  // `find` is captured by value because the local lambda is gone once installation returns.
  route("GET", upload, [find](const httplib::Request& request, httplib::Response& response) {
    auto reply = find(request, response);
    if (!reply) return;
    response.status = reply->metadata_status;
    for (const auto& [name, value] : reply->metadata_headers) response.set_header(name, value);
    // Metadata given as a string is sent verbatim, which lets a test serve malformed JSON; `dump`
    // would put it in quotes.
    response.set_content(
        reply->metadata.is_string() ? reply->metadata.get<std::string>() : reply->metadata.dump(),
        reply->metadata_type);
    // An empty type means no Content-Type header at all. The erase also removes one set through
    // `metadata_headers`.
    if (reply->metadata_type.empty()) response.headers.erase("Content-Type");
  });
  route("GET", upload + "/content",
        [find](const httplib::Request& request, httplib::Response& response) {
          auto reply = find(request, response);
          if (!reply) return;
          response.status = reply->content_status;
          for (const auto& [name, value] : reply->content_headers) {
            response.set_header(name, value);
          }
          std::string type = reply->content_type;
          // Without an explicit type the metadata's "mime" is used, also when the metadata is a
          // string that parses as JSON. Unparsable text is no object and leaves the type empty.
          if (type.empty()) {
            const json record =
                reply->metadata.is_string()
                    ? json::parse(reply->metadata.get<std::string>(), nullptr, false)
                    : reply->metadata;
            if (record.is_object() && record.contains("upload") && record["upload"].is_object()) {
              type = record["upload"].value("mime", "");
            }
          }
          if (!reply->chunked) {
            response.set_content(reply->content, type);
            return;
          }
          // The provider runs after this handler has returned, so it must share ownership of the
          // reply; `sent` keeps the position between its calls.
          auto body = std::make_shared<ProjectSourceReply>(std::move(*reply));
          response.set_chunked_content_provider(
              type, [body, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                // Empty content ends here on the first call, and `after_first_chunk` is not run.
                if (sent >= body->content.size()) {
                  sink.done();
                  return true;
                }
                // With 24 bytes and a chunk size of 10 the pieces are 10, 10 and 4, and a fourth
                // call finishes. The chunk size must be above zero, or `sent` would never advance.
                const std::size_t piece = std::min(body->chunk_size, body->content.size() - sent);
                // A failed write returns false, which makes the server give up the transfer.
                if (!sink.write(body->content.data() + sent, piece)) return false;
                // Runs once, after the first piece is written and before `sent` moves on, so a
                // test can act in the middle of a download.
                if (sent == 0 && body->after_first_chunk) body->after_first_chunk();
                sent += piece;
                return true;
              });
        });
}

}  // namespace tessaline::test_support::hosted_api
