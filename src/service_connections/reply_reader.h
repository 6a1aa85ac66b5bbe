// The reader of a reply from an outside service that is interpreted as
// JSON: a status outside 200 to 299 becomes one sentence before any body
// byte is read, the body is bounded to 262,144 bytes, and a reply whose
// content type is "text/event-stream" is read only until its first JSON-RPC
// message with an id (how MCP servers may answer). The reply bytes are held
// in a buffer wiped over its whole capacity on every path (replies can
// carry tokens). The body may arrive in chunks split anywhere.
//
// A reader belongs to one request and is fed by its transfer alone; it has
// no lock. The free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/http_client.h"

namespace tessaline::service_connections {

inline constexpr std::size_t kServiceReplyLimit = 262'144;
inline constexpr std::string_view kServiceReplyTooLarge = "Service response too large.";
inline constexpr std::string_view kServiceReplyUnavailable = "Service response unavailable.";
inline constexpr std::string_view kServiceReplyUnsupported =
    "Service returned an unsupported response.";

// "Service authentication or access failed (HTTP 403). Check ..." for 403.
std::string service_status_sentence(int status);

// The reader of one reply, fed by the HTTP layer (or a test) with the head
// and then the body chunks; finish() gives the value or the sentence. The
// bytes are held in a wiping buffer, so an abandoned read leaves nothing.
class ServiceReplyReader final : public http_client::BodySink {
 public:
  bool on_head(const http_client::ResponseHead& head) override;
  bool on_chunk(std::span<const std::uint8_t> chunk) override;
  // `complete`: the body ended normally rather than by a failed read.
  Result<Json> finish(bool complete);

 private:
  SecretString buffer_;  // wiped over its capacity on growth and release
  bool event_stream_ = false;
  std::optional<Result<Json>> verdict_;  // decided before the body ended
};

// The first JSON-RPC 2.0 message with a non-null id among the events of
// the event stream received so far, or nothing: the events a blank line has
// closed and, once the body has ended (`ended`), the last piece as well. An
// event whose bytes are not UTF-8 is skipped. While the body still arrives
// only closed events count, so that the message found is the same however
// the stream was split into chunks: an unclosed event may still grow (a
// further "data:" line, the rest of a character).
std::optional<Json> find_event_stream_message(std::string_view buffer, bool ended = true);

// The first value of header `name` (any letter case) in `head`.
std::optional<std::string_view> first_header(const http_client::ResponseHead& head,
                                             std::string_view name);

}  // namespace tessaline::service_connections
