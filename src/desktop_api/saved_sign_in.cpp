#include "src/desktop_api/saved_sign_in.h"

#include <algorithm>
#include <limits>
#include <set>

#include "common/json.h"
#include "common/unicode_text.h"
#include "src/desktop_api/origin_policy.h"

#ifndef TESSALINE_API_ENDPOINT
#define TESSALINE_API_ENDPOINT ""
#endif

namespace tessaline::desktop_api {
namespace {

constexpr std::string_view kLoopbackEndpoint = "http://localhost:8787";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Reads one JSON text, refusing a member name repeated in the top-level
// object (the value model would otherwise keep only the last one).
std::optional<Json> parse_without_repeated_members(std::string_view text) {
  std::set<std::string> names;
  bool repeated = false;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) {
      repeated = repeated || !names.insert(parsed.get<std::string>()).second;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

bool read_unsigned(const Json& value, std::uint64_t max, std::uint64_t& out) {
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
    return false;
  if (!value.is_number_integer()) return false;
  out = value.get<std::uint64_t>();
  return out <= max;
}

// Origins and storable cookies are visible ASCII, so quotes and
// backslashes are the only bytes JSON needs escaped; writing straight into
// the secret buffer leaves no unwiped copy of the cookie behind.
void append_json_ascii_string(SecretString& out, std::string_view text) {
  out.append("\"");
  for (char c : text) {
    if (c == '"' || c == '\\') out.append("\\");
    out.append(std::string_view(&c, 1));
  }
  out.append("\"");
}

}  // namespace

std::string api_base_url() {
  const std::string_view configured = TESSALINE_API_ENDPOINT;
  if (unicode_text::trim_whitespace(configured).empty()) return std::string(kLoopbackEndpoint);
  return std::string(configured);
}

std::string configured_api_base_url() {
  return std::string(TESSALINE_API_ENDPOINT);
}

bool is_storable_session_cookie(std::string_view cookie) {
  if (!cookie.starts_with(kSessionCookiePrefix) || cookie.size() <= kSessionCookiePrefix.size() ||
      cookie.size() > 4'096)
    return false;
  return std::ranges::all_of(cookie, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E && b != ';';
  });
}

Result<Saved> read_saved_record(std::string_view secret) {
  auto invalid = [] { return fail("invalid saved sign-in record"); };
  auto parsed = parse_without_repeated_members(secret);
  if (!parsed) return invalid();
  const Json* version = nullptr;
  const Json* origin = nullptr;
  const Json* cookie = nullptr;
  const Json* expires = nullptr;
  if (parsed->is_object()) {
    if (parsed->size() != 4) return invalid();
    for (auto& [key, value] : parsed->items()) {
      if (key == "version")
        version = &value;
      else if (key == "origin")
        origin = &value;
      else if (key == "cookie")
        cookie = &value;
      else if (key == "expires")
        expires = &value;
      else
        return invalid();
    }
  } else if (parsed->is_array() && parsed->size() == 4) {
    version = &(*parsed)[0];
    origin = &(*parsed)[1];
    cookie = &(*parsed)[2];
    expires = &(*parsed)[3];
  } else {
    return invalid();
  }
  Saved saved;
  std::uint64_t number = 0;
  if (!read_unsigned(*version, 255, number)) return invalid();
  saved.version = static_cast<std::uint8_t>(number);
  if (!origin->is_string() || !cookie->is_string()) return invalid();
  saved.origin = origin->get<std::string>();
  saved.cookie = SecretString(cookie->get_ref<const std::string&>());
  if (!read_unsigned(*expires, std::numeric_limits<std::uint64_t>::max(), saved.expires))
    return invalid();
  return saved;
}

Result<platform::CredentialEntry> SavedSignIn::entry() const {
  std::string origin = TRY(parse_api_origin(api_base_url_));
  return platform::CredentialEntry{std::string(kSavedSignInService), std::move(origin)};
}

Result<std::optional<SecretString>> SavedSignIn::load() const {
  const platform::CredentialEntry entry = TRY(this->entry());
  auto secret = store_.read(entry);
  if (!secret) return fail("Unlock your system credential store to restore sign-in.");
  if (!*secret) return std::optional<SecretString>{};
  // The secret buffer wipes itself when released, on every path below.
  const SecretBytes& bytes = **secret;
  const std::uint64_t now = clock_.now_unix_seconds();
  bool valid = bytes.size() <= kSavedSignInMaxBytes;
  std::optional<Saved> saved;
  if (valid) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto record = read_saved_record(text)) saved = std::move(*record);
    valid = saved && saved->version == 1 && saved->origin == entry.account &&
            is_storable_session_cookie(saved->cookie.view()) && now < saved->expires &&
            saved->expires <= saturating_add(now, kSavedSignInLifetimeSeconds);
  }
  if (valid) return std::optional<SecretString>(std::move(saved->cookie));
  if (!store_.remove(entry)) return fail("Saved sign-in is unavailable.");
  return std::optional<SecretString>{};
}

Result<void> SavedSignIn::store(const std::optional<SecretString>& cookie) const {
  const platform::CredentialEntry entry = TRY(this->entry());
  if (!cookie) {
    if (!store_.remove(entry))
      return fail(
          "Unable to clear saved sign-in. Unlock your system credential store and sign out again.");
    return {};
  }
  if (!is_storable_session_cookie(cookie->view())) return fail("Saved sign-in is invalid.");
  // A clock before the epoch reads as 0, so such a record expires at
  // 604,800 seconds after it.
  const std::uint64_t expires =
      saturating_add(clock_.now_unix_seconds(), kSavedSignInLifetimeSeconds);
  SecretString json("{\"version\":1,\"origin\":");
  append_json_ascii_string(json, entry.account);
  json.append(",\"cookie\":");
  append_json_ascii_string(json, cookie->view());
  json.append(",\"expires\":");
  json.append(std::to_string(expires));
  json.append("}");
  SecretBytes secret(json.view().begin(), json.view().end());
  if (!store_.write(entry, secret))
    return fail("Signed in, but unable to save your session in the system credential store.");
  return {};
}

}  // namespace tessaline::desktop_api
