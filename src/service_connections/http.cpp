/*
 * Builds the requests of a service connection and turns their replies into JSON or one sentence.
 * build_service_client makes the client, its request method supplies the defaults, and
 * read_service_response sends a request through a ServiceReplyReader. service_get_json joins these
 * steps for a plain GET, checking the credential before anything is sent.
 */
#include "src/service_connections/http.h"

#include <algorithm>
#include <utility>

namespace tessaline::service_connections {
namespace {

Result<SecretString> checked_header_value(std::string_view prefix, std::string_view credential) {
  const bool forbidden = std::ranges::any_of(credential, [](char c) {
    // Where char is signed, byte 0xC3 would compare as -61, fall below 32 and be refused; the cast
    // keeps UTF-8 credentials acceptable.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
  if (forbidden) return fail(std::string(kInvalidCredential));
  SecretString value;
  // Reserving the full length first means the appends need not move a partly built credential to a
  // larger allocation.
  value.reserve(prefix.size() + credential.size());
  value.append(prefix);
  value.append(credential);
  return value;
}

}  // namespace

http_client::Request ServiceClient::request(std::string method, std::string url,
                                            std::string_view accept) const {
  http_client::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.total_timeout = kServiceRequestTimeout;
  // The check travels with each request, so it can also stop one already in flight.
  request.abandon = abandon_;
  request.headers.emplace_back("User-Agent", kServiceUserAgent);
  request.headers.emplace_back("Accept", accept);
  return request;
}

Result<ServiceClient> build_service_client(const ServiceReach& reach,
                                           std::function<bool()> abandon) {
  http_client::Settings settings;
  settings.use_proxies = false;
  settings.http1_only = true;
  // Connecting may use up the whole 20 seconds, since the total timeout set on each request covers
  // it too.
  settings.connect_timeout = kServiceRequestTimeout;
  settings.test_ca_file = reach.test_ca_file;
  settings.test_connect_to = reach.test_connect_to;
  auto http = http_client::Client::create(std::move(settings));
  if (!http) return fail(std::string(kServiceClientUnavailable));
  return ServiceClient(std::move(*http), std::move(abandon));
}

Result<SecretString> credential_header_value(Source source, std::string_view credential) {
  return checked_header_value(source == Source::clickup ? "" : "Bearer ", credential);
}

Result<SecretString> bearer_header_value(std::string_view credential) {
  return checked_header_value("Bearer ", credential);
}

ServiceExchange read_service_response(const ServiceClient& client,
                                      const http_client::Request& request) {
  ServiceReplyReader reader;
  http_client::Outcome outcome = client.send(request, reader);
  if (!outcome.head) return {std::nullopt, fail(std::string(kServiceUnreachable))};
  // A head can arrive and the body still be cut short or stopped by the reader, so finish is told
  // whether the transfer ran to its end.
  Result<Json> value = reader.finish(outcome.kind == http_client::Outcome::Kind::complete);
  return {std::move(outcome.head), std::move(value)};
}

Result<Json> service_get_json(const ServiceClient& client, const Configuration& configuration,
                              std::string_view credential, std::string_view route) {
  SecretString authorization = TRY(credential_header_value(configuration.source, credential));
  // The route is appended without adding a separator. Validation strips trailing slashes from the
  // endpoint, so the route has to bring its own leading slash.
  http_client::Request request = client.request("GET", configuration.endpoint + std::string(route));
  request.headers.emplace_back("Authorization", authorization.view());
  ServiceExchange exchange = read_service_response(client, request);
  if (!exchange.head) return fail(std::string(kServiceUnreachable));
  return std::move(exchange.value);
}

}  // namespace tessaline::service_connections
