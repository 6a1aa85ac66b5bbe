/*
 * Sends one sign-in operation to the API and hands back the reply body with any new session
 * cookie, or a sentence fit to show the user. Both public entry points go through post_family,
 * which checks the operation and builds the address, and then exchange_native_sign_in, which
 * performs the request. ReplySink judges the reply while it arrives: the head sets the byte limit
 * that the chunks are then held to, and a refusal there stops the transfer. Errors are plain
 * sentences, and for the Google family post_family compares them by text to decide which ones may
 * pass.
 */
#include "src/desktop_api/native_sign_in.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <array>

#include "common/unicode_text.h"
#include "common/url.h"
#include "common/utf8.h"
#include "src/desktop_api.h"
#include "src/desktop_api/origin_policy.h"
#include "src/http_client.h"

namespace tessaline::desktop_api {
namespace {

constexpr char kInvalid[] = "Organization sign-in response invalid.";
constexpr char kOrgUnverified[] =
    "Organization sign-in could not be verified. Check your linked identity and try again.";
constexpr char kTooMany[] = "Too many sign-in attempts. Wait a few minutes and try again.";
// A further Google sentence must also be added to the comparison in post_family, or it is replaced
// there by kGoogleUnverified.
constexpr char kGoogleUnavailable[] =
    "Google sign-in is unavailable. Check your connection and try again.";
constexpr char kGoogleUnverified[] =
    "Google sign-in could not be verified. Try again or check your linked identity in Account "
    "security after your existing sign-in.";
constexpr char kGoogleAccountMissing[] =
    "No account is linked to this Google identity. Choose Create account to get started, or use "
    "your existing sign-in and link Google in Account security.";
constexpr std::size_t kAccountCheckLimit = 4'096;
constexpr std::size_t kCookieLimit = 4'096;

// "status" goes without a body and the other three operations require one, even if it is empty. A
// body of exactly 8,192 bytes still passes. The accepted names are a closed list, which matters
// because post_family appends the operation to the address unescaped.
bool operation_allowed(std::string_view operation, bool has_body, std::size_t body_size) {
  if (has_body && body_size > kNativeSignInBodyLimit) return false;
  if (operation == "status") return !has_body;
  if (operation == "start" || operation == "complete" || operation == "unlink") return has_body;
  return false;
}

// Header names compare without regard to case. The equal sizes are needed first: strncasecmp then
// covers both names whole, and the view need not end in a null byte.
bool named(const http_client::Header& header, std::string_view name) {
  return header.name.size() == name.size() &&
         strncasecmp(header.name.c_str(), name.data(), name.size()) == 0;
}

// The result is a view into the head's own storage, so it must be used while the head is alive. Of
// repeated headers the first one counts.
std::optional<std::string_view> first_header(const http_client::ResponseHead& head,
                                             std::string_view name) {
  for (const auto& header : head.headers) {
    if (named(header, name)) return header.value.view();
  }
  return std::nullopt;
}

bool readable_json_type(const http_client::ResponseHead& head) {
  const std::optional<std::string_view> type = first_header(head, "content-type");
  return type && is_visible_ascii_or_tab(*type) && is_json_content_type(std::string(*type));
}

// Reached for statuses whose body is not read. A 204 counts as an invalid reply, since success
// here means exactly 200; a 302, 401 or 500 falls through to the verification sentence of the
// family.
std::string status_sentence(int status, NativeSignInFamily family) {
  const bool google = family == NativeSignInFamily::google;
  if (status >= 201 && status <= 299) return kInvalid;
  if (status == 429) return kTooMany;
  if (status == 503)
    return google ? kGoogleUnavailable
                  : "Organization sign-in is unavailable. You can use your password.";
  return google ? kGoogleUnverified : kOrgUnverified;
}

// The session cookie of a 200 reply, nothing, or a failure.
Result<std::optional<SecretString>> reply_session_cookie(const http_client::ResponseHead& head,
                                                         std::string_view operation) {
  const http_client::Header* only = nullptr;
  for (const auto& header : head.headers) {
    if (!named(header, "set-cookie")) continue;
    // A second Set-Cookie refuses the whole reply, whatever the two contain, so there is no
    // question of which one wins.
    if (only) return fail(kInvalid);
    only = &header;
  }
  if (!only) return std::optional<SecretString>{};
  if (!is_visible_ascii_or_tab(only->value.view())) return fail(kInvalid);
  SetCookieOutcome parsed = parse_session_set_cookie(only->value.view());
  SecretString cookie(parsed.cookie);
  // SecretString holds its own copy by now; the plain string is wiped here so that the cookie does
  // not linger in ordinary memory.
  OPENSSL_cleanse(parsed.cookie.data(), parsed.cookie.size());
  // Any Set-Cookie that is not a session cookie, such as one that clears the session, fails the
  // reply, and so does a session cookie on "start", "status" or "unlink".
  if (parsed.kind != SetCookieOutcome::Kind::session_cookie || operation != "complete" ||
      cookie.size() > kCookieLimit)
    return fail(kInvalid);
  // The pieces come back trimmed and in lower case, so "; HttpOnly; SameSite=Lax" matches
  // "httponly" and "samesite=lax". Attributes beyond the four required ones are tolerated. The
  // cookie value itself is taken from the parse above, since this list has lost its letter case.
  const auto attributes = split_cookie_attributes(only->value.view());
  for (std::string_view required : {"httponly", "secure", "samesite=lax", "path=/"}) {
    if (std::ranges::find(attributes, required) == attributes.end()) return fail(kInvalid);
  }
  // Stricter than the header check above: spaces, tabs, control bytes and non-ASCII bytes are
  // refused, because the value is later sent back inside a Cookie header.
  if (!std::ranges::all_of(cookie.view(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 0x21 && b <= 0x7E;
      }))
    return fail(kInvalid);
  return std::optional<SecretString>(std::move(cookie));
}

// Collects the reply: judges the head as it arrives and keeps the body in a
// zeroising buffer, within the limit of the reading it does.
class ReplySink final : public http_client::BodySink {
 public:
  ReplySink(std::string_view operation, NativeSignInFamily family)
      : operation_(operation), family_(family) {}

  // Returning false stops the transfer, with the reason left in `refusal`. The announced length is
  // only an early exit; a reply without one is still held to the limit in on_chunk.
  bool on_head(const http_client::ResponseHead& head) override {
    if (head.status == 200) {
      if (!readable_json_type(head) ||
          (head.content_length && *head.content_length > kNativeSignInReplyLimit))
        return refuse(kInvalid);
      auto cookie = reply_session_cookie(head, operation_);
      if (!cookie) return refuse(cookie.error().message);
      // Kept aside until the body is complete and valid. If the transfer breaks off later, the
      // cookie is dropped with the sink and the caller gets an error instead.
      cookie_ = std::move(*cookie);
      limit_ = kNativeSignInReplyLimit;
      return true;
    }
    if (head.status == 403 && family_ == NativeSignInFamily::google && operation_ == "complete") {
      // Only a small JSON answer naming the missing account changes the
      // sentence; everything else stays the verification failure.
      account_check_ = true;
      if (!readable_json_type(head) ||
          (head.content_length && *head.content_length > kAccountCheckLimit))
        return refuse(kGoogleUnverified);
      limit_ = kAccountCheckLimit;
      return true;
    }
    return refuse(status_sentence(head.status, family_));
  }

  bool on_chunk(std::span<const std::uint8_t> chunk) override {
    // Tested before appending, so the buffer does not grow past the limit: with 4,000 bytes held
    // under a limit of 4,096, a chunk of 96 fits and one of 97 is refused.
    if (buffer_.size() + chunk.size() > limit_) {
      return refuse(account_check_ ? kGoogleUnverified
                                   : "Organization sign-in response exceeds limit.");
    }
    buffer_.append(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    return true;
  }

  std::optional<std::string> refusal;
  bool account_check() const { return account_check_; }
  SecretString take_body() { return std::move(buffer_); }
  std::optional<SecretString> take_cookie() { return std::move(cookie_); }
  const SecretString& body() const { return buffer_; }

 private:
  bool refuse(std::string sentence) {
    refusal = std::move(sentence);
    return false;
  }

  // A borrowed view: the caller's operation text must outlive the sink.
  std::string_view operation_;
  NativeSignInFamily family_;
  // Stays zero until a head is accepted, so any body byte before that would be refused.
  std::size_t limit_ = 0;
  bool account_check_ = false;
  SecretString buffer_;  // grows with the data; a zeroing buffer wipes every allocation
  std::optional<SecretString> cookie_;
};

// Text that does not parse gives a discarded value, which is not an object, so malformed JSON
// answers false just as a different error code does.
bool names_missing_google_account(std::string_view body) {
  Json value = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;
  auto error = value.find("error");
  return error != value.end() && error->is_string() &&
         error->get_ref<const std::string&>() == "google_account_missing";
}

Result<NativeSignInReply> post_family(DesktopApiClient& client, std::string_view api_base,
                                      std::string_view operation,
                                      std::optional<std::string_view> body,
                                      NativeSignInFamily family, std::function<bool()> abandon) {
  const bool google = family == NativeSignInFamily::google;
  if (!operation_allowed(operation, body.has_value(), body ? body->size() : 0))
    return fail(google ? "Invalid Google sign-in operation."
                       : "Invalid native organization sign-in operation.");
  // The two families report a bad origin differently: the organization flow passes on the parser's
  // own error, the Google flow uses one fixed sentence.
  auto origin = parse_api_origin(api_base);
  if (!origin) {
    if (google) return fail("Google sign-in API origin invalid.");
    return fail(origin.error());
  }
  std::string address = *origin;
  address += google ? "/api/auth/google/native/" : "/api/auth/oidc/native/";
  address += operation;
  if (!url::parse(address))
    return fail(google ? "Invalid Google API origin."
                       : "Invalid native organization sign-in origin.");
  auto reply =
      exchange_native_sign_in(client, address, operation, body, family, std::move(abandon));
  // The exchange words its transport and format errors for organization sign-in. For Google, only
  // the four sentences below pass unchanged; an unreachable host or an interrupted body, for
  // example, becomes kGoogleUnverified.
  if (google && !reply) {
    const std::string& sentence = reply.error().message;
    if (sentence != kTooMany && sentence != kGoogleUnavailable && sentence != kGoogleUnverified &&
        sentence != kGoogleAccountMissing)
      return fail(kGoogleUnverified);
  }
  return reply;
}

}  // namespace

// Equal sizes plus every name of `a` found in `b` means the same set of names, so {"x":1,"y":2}
// and {"y":2,"x":1} do not differ. Arrays compare by position, so [1,2] and [2,1] do. Values of
// other or mixed kinds use the library's comparison, where the numbers 1 and 1.0 are equal.
bool json_values_differ(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return true;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || json_values_differ(it.value(), *other)) return true;
    }
    return false;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return true;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (json_values_differ(a[i], b[i])) return true;
    }
    return false;
  }
  return a != b;
}

bool is_json_content_type(const std::optional<std::string>& value) {
  return !not_json_content_type(value);
}

// The first piece is the cookie's name and value, lowered like the rest, so the result suits
// attribute checks but not reading the value. Only ASCII letters are folded, independent of the
// locale.
std::vector<std::string> split_cookie_attributes(std::string_view set_cookie) {
  std::vector<std::string> pieces;
  for (std::string_view piece : unicode_text::split(set_cookie, ';')) {
    std::string text(unicode_text::trim_whitespace(piece));
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    pieces.push_back(std::move(text));
  }
  return pieces;
}

Result<Json> parse_org_sign_in_response(std::string_view body) {
  Json value = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  // A literal null is a valid value and passes, so the caller must still check the type it
  // expects; empty text or a second value after the first fails.
  if (value.is_discarded()) return fail("Organization sign-in response invalid.");
  return value;
}

Result<NativeSignInReply> post_native_sign_in(DesktopApiClient& client, std::string_view api_base,
                                              std::string_view operation,
                                              std::optional<std::string_view> body,
                                              std::function<bool()> abandon) {
  return post_family(client, api_base, operation, body, NativeSignInFamily::organization,
                     std::move(abandon));
}

Result<NativeSignInReply> post_native_google_sign_in(DesktopApiClient& client,
                                                     std::string_view api_base,
                                                     std::string_view operation,
                                                     std::optional<std::string_view> body,
                                                     std::function<bool()> abandon) {
  return post_family(client, api_base, operation, body, NativeSignInFamily::google,
                     std::move(abandon));
}

Result<NativeSignInReply> exchange_native_sign_in(DesktopApiClient& client,
                                                  std::string_view address,
                                                  std::string_view operation,
                                                  std::optional<std::string_view> body,
                                                  NativeSignInFamily family,
                                                  std::function<bool()> abandon) {
  // A client of its own per request; only the test CA and connect-to
  // mapping of the shared client carry over, so tests reach their peer.
  http_client::Settings settings;
  settings.connect_timeout = std::chrono::seconds(3);
  settings.use_proxies = false;
  settings.test_ca_file = client.http().settings().test_ca_file;
  settings.test_connect_to = client.http().settings().test_connect_to;
  auto http = http_client::Client::create(std::move(settings));
  if (!http) return fail("Organization sign-in is unavailable.");

  http_client::Request request;
  request.method = body ? "POST" : "GET";
  request.url = std::string(address);
  request.total_timeout = std::chrono::seconds(10);
  request.abandon = std::move(abandon);
  request.headers.push_back({"Accept", "application/json"});
  // Two layers: a failed read ends the request, while a successful read that holds no cookie sends
  // it without a Cookie header.
  auto cookie = client.read_session_cookie();
  if (!cookie) return fail(cookie.error());
  if (*cookie) request.headers.push_back({"Cookie", (*cookie)->view()});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    // The request only borrows the bytes, so the caller's buffer has to stay unchanged until send
    // returns.
    request.body_view = *body;
  }

  ReplySink sink(operation, family);
  http_client::Outcome outcome = (*http)->send(request, sink);

  // Must come before the switch: a 403 to Google's "complete" ends in one of two sentences however
  // the transfer went. The missing-account sentence needs a body that arrived whole, because a
  // truncated one proves nothing.
  if (sink.account_check()) {
    const bool missing = outcome.kind == http_client::Outcome::Kind::complete &&
                         names_missing_google_account(sink.body().view());
    return fail(missing ? kGoogleAccountMissing : kGoogleUnverified);
  }
  switch (outcome.kind) {
    case http_client::Outcome::Kind::unreachable:
      return fail("Organization sign-in is unreachable. Try again or use your password.");
    case http_client::Outcome::Kind::stopped_by_sink:
      return fail(sink.refusal.value_or(kInvalid));
    case http_client::Outcome::Kind::body_read_failed:
      return fail("Organization sign-in response interrupted.");
    case http_client::Outcome::Kind::complete:
      break;
  }
  // Only a complete 200 reply gets this far, as the sink refuses other statuses or they end in the
  // account check above. The UTF-8 check waits for the whole body because a character may be split
  // across two chunks.
  SecretString text = sink.take_body();
  if (!is_valid_utf8(text.view())) return fail(kInvalid);
  return NativeSignInReply{std::move(text), sink.take_cookie()};
}

}  // namespace tessaline::desktop_api
