#include "src/desktop_api/bridge.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "src/desktop_api/origin_policy.h"
#include "src/desktop_api/text_decoding.h"

namespace tessaline::desktop_api {
namespace {

constexpr std::chrono::seconds kBoundedTotalTimeout{30};

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b != 0x7F) || b == '\t';
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

// A form field name or file name inside a quoted Content-Disposition
// parameter, escaped as browsers do so it cannot end the header.
void append_disposition_text(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out.push_back(c);
  }
}

// The media type written back from its parsed form, so that a value that
// only parsed by dropping a parameter cannot carry a line break into the
// part's headers.
std::string serialize_media_type(const MediaType& media) {
  std::string out = media.type + "/" + media.subtype;
  for (const auto& [name, value] : media.parameters) {
    out += ";" + name + "=";
    if (is_token(value)) {
      out += value;
      continue;
    }
    out.push_back('"');
    for (char c : value) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

// A form or byte body as it is sent, in a wiping buffer. A text body (a
// password sign-in carries one) is sent from the request's own buffer and
// never copied, so its `bytes` stay empty.
struct BuiltBody {
  SecretString bytes;
  std::optional<std::string> content_type;  // set by the client for forms
};

Result<BuiltBody> build_multipart(const DesktopBodyMultipart& form) {
  std::array<std::uint8_t, 16> random{};
  if (!crypto::random_bytes(random))
    return fail("Unable to reach the API: no random source for the form boundary",
                Error::Kind::api_unreachable);
  const std::string boundary = "----tessaline" + hex_lower(random);
  BuiltBody built;
  std::string part;
  for (const auto& field : form.fields) {
    part = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"";
    if (const auto* text = std::get_if<DesktopMultipartText>(&field)) {
      append_disposition_text(part, text->name);
      part += "\"\r\n\r\n";
      built.bytes.append(part);
      built.bytes.append(text->value);
    } else {
      const auto& file = std::get<DesktopMultipartFile>(field);
      append_disposition_text(part, file.name);
      part += "\"; filename=\"";
      append_disposition_text(part, file.file_name);
      part += "\"\r\n";
      if (file.content_type) {
        auto media = parse_media_type(*file.content_type);
        if (!media) return fail("The desktop upload content type is invalid.");
        part += "Content-Type: " + serialize_media_type(*media) + "\r\n";
      }
      part += "\r\n";
      built.bytes.append(part);
      built.bytes.append(
          std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
    }
    built.bytes.append("\r\n");
  }
  built.bytes.append("--" + boundary + "--\r\n");
  built.content_type = "multipart/form-data; boundary=" + boundary;
  return built;
}

Result<std::optional<BuiltBody>> build_body(const std::optional<DesktopRequestBody>& body) {
  if (!body) return std::optional<BuiltBody>{};
  if (std::holds_alternative<DesktopBodyText>(*body)) return std::optional<BuiltBody>(BuiltBody{});
  if (const auto* bytes = std::get_if<DesktopBodyBytes>(&*body))
    return std::optional<BuiltBody>(
        BuiltBody{SecretString(std::string_view(reinterpret_cast<const char*>(bytes->bytes.data()),
                                                bytes->bytes.size())),
                  {}});
  return std::optional<BuiltBody>(TRY(build_multipart(std::get<DesktopBodyMultipart>(*body))));
}

// Gathers the reply body. In bounded mode the buffer wipes itself on every
// exit; an oversize announcement or chunk stops the transfer before it is
// held.
class BodyCollector final : public http_client::BodySink {
 public:
  explicit BodyCollector(std::optional<std::size_t> limit) : limit_(limit) {}

  bool on_head(const http_client::ResponseHead& head) override {
    if (head.content_length && *head.content_length > cap()) {
      too_large_ = true;
      return false;
    }
    return true;
  }
  bool on_chunk(std::span<const std::uint8_t> chunk) override {
    const std::size_t held = bytes_.size();
    if (chunk.size() > (cap() > held ? cap() - held : 0)) {
      too_large_ = true;
      return false;
    }
    bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
    return true;
  }

  bool too_large() const { return too_large_; }
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::size_t cap() const { return limit_.value_or(kUnboundedBodyCap); }

  std::optional<std::size_t> limit_;
  SecretBytes bytes_;
  bool too_large_ = false;
};

const std::string* find_header(const HeaderMap& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

}  // namespace

Result<DesktopApiResponse> desktop_api_bridge_request(DesktopApiClient& client,
                                                      const DesktopApiRequest& request,
                                                      const url::Url& url,
                                                      std::optional<std::size_t> limit) {
  // 1-4: method and the request's role.
  if (!is_token(request.method)) return fail("The desktop API request method is invalid.");
  const std::string path = url.pathname();
  const bool logout = request.method == "POST" && path == "/api/auth/logout";
  const std::string api_origin = TRY(parse_api_origin(client.api_base_url()));
  const bool same_origin = url.origin() == api_origin;
  const bool sign_in = request.method == "POST" && path == "/api/auth/login" && same_origin;

  // 5: the first identity check after start-up carries the saved session.
  if (same_origin && path == "/api/auth/me") TRY(client.restore_saved_sign_in());

  // 6-7: the request and its headers.
  http_client::Request outgoing;
  outgoing.method = request.method;
  outgoing.url = url.href();
  if (limit) outgoing.total_timeout = kBoundedTotalTimeout;
  const bool multipart =
      request.body && std::holds_alternative<DesktopBodyMultipart>(*request.body);
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return fail("The desktop API request contains an invalid header.");
    std::string folded = lower(name);
    if (is_refused_request_header(folded)) continue;
    if (!is_valid_header_value(value))
      return fail("The desktop API request contains an invalid header.");
    // A form's Content-Type carries the boundary the client chose.
    if (multipart && folded == "content-type") continue;
    outgoing.headers.push_back({std::move(folded), value});
  }

  // 8: the session, read together with its generation.
  auto snapshot = TRY(client.snapshot_session());
  std::uint64_t expected = snapshot.account_generation;
  const std::uint64_t before = expected;
  const bool carries_session = snapshot.cookie && same_origin;
  if (carries_session) outgoing.headers.push_back({"cookie", snapshot.cookie->view()});

  // 9: the body, sent from its wiping buffer, which outlives the send.
  const std::optional<BuiltBody> body = TRY(build_body(request.body));
  if (body) {
    const auto* text = std::get_if<DesktopBodyText>(&*request.body);
    outgoing.body_view = text ? text->value.view() : body->bytes.view();
    if (body->content_type) outgoing.headers.push_back({"content-type", *body->content_type});
  }
  if (outgoing.headers.size() > http_client::kMaxRequestHeaders)
    return fail("The desktop API request has too many headers.");

  // 10: a logout signs out locally before anything is sent.
  if (logout) {
    auto changed = TRY(client.apply_session_change(std::nullopt, true, before));
    if (!changed) return fail("Account session changed during logout.");
    expected = *changed;
  }

  // 11: send once.
  BodyCollector collector(limit);
  const http_client::Outcome outcome = client.http().send(outgoing, collector);
  if (!outcome.head)
    return fail("Unable to reach the API: " + outcome.description, Error::Kind::api_unreachable);
  const http_client::ResponseHead& head = *outcome.head;

  // 12: the reply's effect on the session.
  if (!logout) {
    if (client.account_generation() != before)
      return fail("Account session changed during this request.");
    if (same_origin) {
      if (auto changed = TRY(client.apply_session_set_cookie(head.headers, expected)))
        expected = *changed;
    }
    // Only a request that carried the session can learn that it has ended;
    // a 401 to any other is that request's own failure.
    if (head.status == 401 && carries_session) {
      auto changed = TRY(client.apply_session_change(std::nullopt, true, expected));
      if (!changed) return fail("Account session changed during this request.");
      expected = *changed;
    }
    if (sign_in && head.status >= 200 && head.status <= 299)
      TRY(client.save_session_after_sign_in(expected));
  }

  // 13-14: headers and body.
  DesktopApiResponse response;
  response.status = static_cast<std::uint16_t>(head.status);
  response.headers = response_header_map(head.headers);
  if (collector.too_large()) {
    if (limit) return fail("Terminal metadata response exceeds memory limit.");
    return fail("Unable to read the API response: the response body exceeds 64 MiB",
                Error::Kind::api_unreachable);
  }
  if (outcome.kind != http_client::Outcome::Kind::complete)
    return fail("Unable to read the API response: " + outcome.description,
                Error::Kind::api_unreachable);
  if (limit) {
    if (!is_valid_utf8(collector.bytes())) return fail("Invalid terminal metadata response.");
    response.body.assign(collector.bytes());
  } else {
    response.body = decode_text(
        collector.bytes(), charset_of_content_type(find_header(response.headers, "content-type")));
  }

  // 15: no reply obtained under one account is delivered after a change.
  if (client.account_generation() != expected) {
    OPENSSL_cleanse(response.body.data(), response.body.size());
    return fail("Account session changed during this request.");
  }
  return response;
}

Result<std::string> desktop_api_request_command(DesktopApiClient& client,
                                                const DesktopApiRequest& request) {
  const url::Url url = TRY(check_bridge_url(request.url));
  TRY(check_provider_consents_route(url));
  const DesktopApiResponse response =
      TRY(desktop_api_bridge_request(client, request, url, std::nullopt));
  return serialize_desktop_api_response(response);
}

}  // namespace tessaline::desktop_api
