// What a local Ollama runtime says about one of its models, for
// "terminal_provider_inspect": the "/api/show" URL of a numeric loopback
// endpoint, the reply record `ShowResponse` (only the capability names and
// the two members that mark a model served elsewhere; the rest is skipped
// unread), the rules that reply must meet, and the one metadata request
// with its status, media type and size checks.
//
// Nothing is verified upstream and nothing is authorized here: the answer
// only describes what the runtime reports. The request blocks; everything
// else is pure. No state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "src/http_client.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_provider {

inline constexpr std::size_t kModelMetadataLimit = 262'144;
inline constexpr std::size_t kMaxReportedCapabilities = 16;
inline constexpr std::size_t kMaxCapabilityNameBytes = 32;
inline constexpr std::size_t kMaxRemoteTextBytes = 512;

inline constexpr std::string_view kInspectionEndpointRefused =
    "Model inspection requires a configured numeric loopback Ollama endpoint.";
inline constexpr std::string_view kMetadataOverLimit = "Model metadata exceeds its limit.";

struct ShowResponse {
  std::vector<std::string> capabilities;
  std::optional<std::string> remote_host;   // absent or null: none
  std::optional<std::string> remote_model;  // absent or null: none
};

constexpr auto describe_record(records::RecordTag<ShowResponse>) {
  using records::field;
  using R = ShowResponse;
  return records::record<R>(
      "ShowResponse", records::UnknownKeys::ignore, field("capabilities", &R::capabilities),
      field("remote_host", &R::remote_host), field("remote_model", &R::remote_model));
}

// The whole text one value of the record (object or three-element array),
// blanks around it allowed; the reader's own description otherwise.
Result<ShowResponse> read_show_response(std::string_view text);

// The endpoint through the provider endpoint rule (its sentence passes
// through), then http, host exactly "127.0.0.1" or "[::1]", a port written
// out and the path "/v1" or "/v1/"; the same URL with the path "/api/show".
Result<std::string> ollama_show_url(std::string_view endpoint);

struct ModelReport {
  std::vector<std::string> capabilities;  // in the reply's order
  bool remote_model_reported = false;
};

// The body bounded (1 to 262,144 bytes), read as a ShowResponse ("Ollama
// model metadata is invalid."), then its rules ("Selected model does not
// report valid completion capabilities."): 1 to 16 distinct names of 1 to
// 32 bytes of "a"-"z" and "_" among them "completion", and remote texts of
// at most 512 bytes without control characters.
Result<ModelReport> parse_ollama_show_response(std::string_view body);

struct ShowRequestOptions {
  // Test-only settings of the inspection's client.
  http_client::Settings http;
};

// POST {"model":<id>,"verbose":false} to `url` through a client of its own
// (no proxy, no redirects, 2 s to connect, 5 s in all) and the reply judged
// by its status, its media type and its size, then parsed.
Result<ModelReport> request_model_metadata(const std::string& url, std::string_view model_id,
                                           const ShowRequestOptions& options = {});

}  // namespace tessaline::terminal_provider
