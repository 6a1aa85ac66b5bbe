// The HTTP client of every request sent to an outside service (GitHub,
// Google Drive and Google's token endpoint, xAI, Grafana, ClickUp, MCP
// servers) and the reader of every reply interpreted as JSON.
//
// A client follows no redirect, uses no proxy, bounds each request to 20
// seconds and names itself "Tessaline/1.0". A reply's body is bounded to
// 262,144 bytes, a status outside 200 to 299 becomes one sentence, an event
// stream is read only until its first JSON-RPC message with an id, and the
// reply bytes are held in a buffer wiped over its whole capacity on every
// path (replies can carry tokens).
//
// A ServiceClient is immutable and may be shared across threads; one is
// built per run of an operation. Every call blocks on the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/http_client.h"
#include "src/service_connections/records.h"
#include "src/service_connections/reply_reader.h"

namespace tessaline::service_connections {

inline constexpr std::chrono::seconds kServiceRequestTimeout{20};
inline constexpr std::string_view kServiceUserAgent = "Tessaline/1.0";

inline constexpr std::string_view kServiceClientUnavailable = "Service client unavailable.";
inline constexpr std::string_view kInvalidCredential = "Invalid credential.";
inline constexpr std::string_view kServiceUnreachable =
    "Service is unreachable. Check its URL and your connection.";
// Where a service client's TLS trust and name resolution come from. The
// program passes the managed API client's settings: only their test-only CA
// file and connect-to mappings are taken, so tests aim every outside
// service at loopback peers in the one place they already configure.
struct ServiceReach {
  std::string test_ca_file;
  std::vector<std::string> test_connect_to;

  static ServiceReach from(const http_client::Settings& settings) {
    return {settings.test_ca_file, settings.test_connect_to};
  }
};

class ServiceClient {
 public:
  ServiceClient(std::shared_ptr<const http_client::Client> http, std::function<bool()> abandon)
      : http_(std::move(http)), abandon_(std::move(abandon)) {}

  // A request with the client's defaults: the user agent, "Accept: */*"
  // unless `accept` names another type, and the 20-second total timeout.
  http_client::Request request(std::string method, std::string url,
                               std::string_view accept = "*/*") const;

  http_client::Outcome send(const http_client::Request& request,
                            http_client::BodySink& sink) const {
    return http_->send(request, sink);
  }

  // True once the run's caller has given it up: the request in flight is
  // dropped and no further request of the run is sent.
  bool abandoned() const { return abandon_ && abandon_(); }

 private:
  std::shared_ptr<const http_client::Client> http_;
  std::function<bool()> abandon_;  // empty: never abandoned
};

// kServiceClientUnavailable when the platform's HTTP client refuses.
// `abandon` is asked while each request runs and between requests.
Result<ServiceClient> build_service_client(const ServiceReach& reach = {},
                                           std::function<bool()> abandon = {});

// The Authorization value of a connection: the bare credential for
// ClickUp, "Bearer " + credential otherwise. kInvalidCredential when it
// holds a control byte other than tab, or DEL.
Result<SecretString> credential_header_value(Source source, std::string_view credential);
Result<SecretString> bearer_header_value(std::string_view credential);

// One request and its reply as the reader sees it. `head` is absent when no
// reply head arrived (connection, TLS or timeout failure before it): the
// caller names that failure itself. Otherwise `value` holds the JSON value
// or the reader's sentence.
struct ServiceExchange {
  std::optional<http_client::ResponseHead> head;
  Result<Json> value;
};

// Sends `request` and reads its reply: a status outside 200 to 299 gives
// the status sentence before any body byte is read; a Content-Length above
// the limit gives kServiceReplyTooLarge before any body byte; a body that
// grows past it is refused at the chunk that crosses; a reply whose first
// content-type begins with "text/event-stream" ends at its first JSON-RPC
// message with an id; otherwise the whole body must be one JSON text.
ServiceExchange read_service_response(const ServiceClient& client,
                                      const http_client::Request& request);

// GET of `endpoint` + `route` with the connection's credential: kInvalid
// Credential (nothing sent), kServiceUnreachable (no reply head), or the
// reader's result.
Result<Json> service_get_json(const ServiceClient& client, const Configuration& configuration,
                              std::string_view credential, std::string_view route);

}  // namespace tessaline::service_connections
