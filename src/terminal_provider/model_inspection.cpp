/*
 * Asks an Ollama service on the loopback interface about one model and condenses the answer into a
 * ModelReport. ollama_show_url turns the configured endpoint into the request URL,
 * request_model_metadata posts the model id there, and MetadataSink judges status, media type and
 * size while the reply arrives. The collected body then goes through parse_ollama_show_response,
 * which reads the JSON and checks its contents. request_model_metadata uses its URL as given, so
 * the loopback rule holds only for a URL that came from ollama_show_url. Failures of the exchange
 * are reported in fixed sentences that never quote the service's own text.
 */
#include "src/terminal_provider/model_inspection.h"

#include <set>

#include "common/json.h"
#include "common/url.h"
#include "common/utf8.h"
#include "src/terminal_provider/records/registry.h"

namespace tessaline::terminal_provider {
namespace {

constexpr std::string_view kMetadataInvalid = "Ollama model metadata is invalid.";
constexpr std::string_view kCapabilitiesRefused =
    "Selected model does not report valid completion capabilities.";
constexpr std::string_view kUnexpectedResponse = "Ollama returned an unexpected model response.";

// Only lower-case ASCII letters and "_" are allowed, so "vision_2" fails on its digit. One bad
// name refuses the whole reply; it is not skipped.
bool is_capability_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxCapabilityNameBytes) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// The two ranges are the C0 controls, and DEL together with the C1 controls. Code points 128 to
// 159 are reachable only after decoding, which is why the caller does not test single bytes.
bool is_control(std::uint32_t code_point) {
  return code_point < 32 || (code_point >= 127 && code_point <= 159);
}

// The code points with the Unicode White_Space property. The zero-width space 0x200B is not among
// them and therefore counts as visible.
bool is_white_space(std::uint32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// At most 512 bytes and no control character.
bool is_remote_text(const std::optional<std::string>& text) {
  if (!text) return true;
  // The limit is on bytes, not characters: 170 three-byte characters (510 bytes) pass, 171 (513)
  // do not.
  if (text->size() > kMaxRemoteTextBytes) return false;
  for (std::size_t i = 0; i < text->size();) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(*text, i, code_point);
    // Length 0 marks bytes that do not decode. It must end the loop here, because adding it to `i`
    // would never advance.
    if (length == 0 || is_control(code_point)) return false;
    i += length;
  }
  return true;
}

// Tells a text that says something from one that is absent, empty or blank.
// parse_ollama_show_response calls it after is_remote_text has accepted the same texts, so the
// undecodable case below does not arise on that path; returning there also keeps the loop from
// standing still.
bool holds_visible_text(const std::optional<std::string>& text) {
  if (!text) return false;
  for (std::size_t i = 0; i < text->size();) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(*text, i, code_point);
    if (length == 0) return true;
    if (!is_white_space(code_point)) return true;
    i += length;
  }
  return false;
}

Result<void> check_show_response(const ShowResponse& reply) {
  const auto refused = [] { return fail(std::string(kCapabilitiesRefused)); };
  if (reply.capabilities.empty() || reply.capabilities.size() > kMaxReportedCapabilities)
    return refused();
  // The views point into reply.capabilities, which stays unchanged while the set lives. insert
  // reports a repeated name through `second`, so "completion", "tools", "completion" is refused at
  // the third name.
  std::set<std::string_view> seen;
  for (const std::string& name : reply.capabilities) {
    if (!is_capability_name(name) || !seen.insert(name).second) return refused();
  }
  if (!seen.contains("completion")) return refused();
  if (!is_remote_text(reply.remote_host) || !is_remote_text(reply.remote_model)) return refused();
  return {};
}

// The header's media type: visible ASCII and tabs only, the text before
// the first ";" without the blanks around it.
std::optional<std::string_view> media_type(std::string_view value) {
  // The whole value is scanned, so a bad byte in a parameter refuses the header too.
  // "application/json; charset=utf-8" gives "application/json"; without a ";" the find returns
  // npos and substr keeps everything.
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return type;
}

// Only the header's side is folded to lower case, so `name` must be passed in lower case already.
bool is_header(const http_client::Header& header, std::string_view name) {
  if (header.name.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = header.name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// Collects the reply within the limit; the first refusal's sentence is
// kept so the transfer can stop at once.
class MetadataSink final : public http_client::BodySink {
 public:
  bool on_head(const http_client::ResponseHead& head) override {
    if (head.status == 404) {
      return refuse(
          "Selected Ollama model is not available. Choose an installed model or install it using "
          "Ollama.");
    }
    if (head.status != 200) return refuse(kUnexpectedResponse);
    const http_client::Header* content_type = nullptr;
    // There is no break, so the last content-type header decides when there are several.
    for (const auto& header : head.headers)
      if (is_header(header, "content-type")) content_type = &header;
    if (content_type == nullptr) return refuse(kUnexpectedResponse);
    // An empty optional compares unequal to the text, so a malformed header is refused here as
    // well.
    if (media_type(content_type->value.view()) != "application/json")
      return refuse(kUnexpectedResponse);
    // Refuses an announced oversize before any of the body is read. The length may be absent, so
    // on_chunk keeps its own count.
    if (head.content_length && *head.content_length > kModelMetadataLimit)
      return refuse(kMetadataOverLimit);
    return true;
  }
  bool on_chunk(std::span<const std::uint8_t> chunk) override {
    // Checked before appending, so `body` never grows past the limit; a reply of exactly the limit
    // is accepted.
    if (body.size() + chunk.size() > kModelMetadataLimit) return refuse(kMetadataOverLimit);
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  }

  std::string body;
  std::optional<std::string> refusal;

 private:
  // Returns false so that a callback can record the sentence and stop the transfer in one
  // statement. No other path in this sink returns false.
  bool refuse(std::string_view sentence) {
    refusal = std::string(sentence);
    return false;
  }
};

}  // namespace

Result<ShowResponse> read_show_response(std::string_view text) {
  return records::read_json_text<ShowResponse>(text);
}

Result<std::string> ollama_show_url(std::string_view endpoint) {
  url::Url parsed = TRY(parse_provider_endpoint(endpoint));
  const auto refused = [] { return fail(std::string(kInspectionEndpointRefused)); };
  if (parsed.scheme != "http" || !parsed.host) return refused();
  const std::string& host = *parsed.host;
  // The literal addresses only: the name "localhost" is refused, since what it stands for depends
  // on name resolution.
  if (host != "127.0.0.1" && host != "[::1]") return refused();
  // The parser drops a port equal to the scheme's default, so whether one
  // is written is read from the text: nothing stands between "//" and the
  // host (the endpoint rule refuses a user name).
  const std::string authority_start = "http://" + host + ":";
  if (!endpoint.starts_with(authority_start) || endpoint.size() == authority_start.size())
    return refused();
  const std::string path = parsed.pathname();
  if (path != "/v1" && path != "/v1/") return refused();
  // Only the path is replaced, so scheme, host and port carry over: an endpoint on port 11434 with
  // path "/v1/" becomes "/api/show" on the same port.
  parsed.path = {"api", "show"};
  return parsed.href();
}

Result<ModelReport> parse_ollama_show_response(std::string_view body) {
  // An empty body shares the sentence for an oversized one.
  if (body.empty() || body.size() > kModelMetadataLimit)
    return fail(std::string(kMetadataOverLimit));
  auto reply = read_show_response(body);
  if (!reply) return fail(std::string(kMetadataInvalid));
  TRY(check_show_response(*reply));
  // Either text alone marks the model as remote. A remote_host of one blank with no remote_model
  // gives false.
  return ModelReport{std::move(reply->capabilities), holds_visible_text(reply->remote_host) ||
                                                         holds_visible_text(reply->remote_model)};
}

Result<ModelReport> request_model_metadata(const std::string& url, std::string_view model_id,
                                           const ShowRequestOptions& options) {
  // A copy, so the caller's options stay as they are. Proxies are switched off because a loopback
  // address sent through one would mean the proxy's own machine.
  http_client::Settings settings = options.http;
  settings.use_proxies = false;
  settings.connect_timeout = std::chrono::seconds(2);
  auto client = http_client::Client::create(std::move(settings));
  if (!client) return fail("Model inspection unavailable.");
  Json body = Json::object();
  body["model"] = std::string(model_id);
  body["verbose"] = false;
  std::string text;
  // dump throws when the model id is not valid UTF-8; the catch turns that into an ordinary
  // failure.
  try {
    text = body.dump();
  } catch (const Json::exception&) {
    return fail("Model inspection unavailable.");
  }
  http_client::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(text);
  request.total_timeout = std::chrono::seconds(5);
  MetadataSink sink;
  const http_client::Outcome outcome = (*client)->send(request, sink);
  // Looked at before the outcome, because a refusal also ends the transfer early and its sentence
  // says more than the general one below.
  if (sink.refusal) return fail(std::move(*sink.refusal));
  switch (outcome.kind) {
    case http_client::Outcome::Kind::complete:
      break;
    case http_client::Outcome::Kind::unreachable:
      return fail("Ollama is unavailable. Start your local service and retry.");
    case http_client::Outcome::Kind::body_read_failed:
    case http_client::Outcome::Kind::stopped_by_sink:
      return fail("Model metadata could not be read.");
  }
  return parse_ollama_show_response(sink.body);
}

}  // namespace tessaline::terminal_provider
