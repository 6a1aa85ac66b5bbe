#include "src/desktop_api/saved_sign_in.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include "common/unicode_text.h"
#include "src/desktop_api/origin_policy.h"
#include "src/records/json_reader.h"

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

// Read with the record tokenizer's own steps rather than a record table:
// its strings are decoded into a buffer that wipes what it releases and
// copied only into wiping buffers, and no failure here quotes the value it
// met (a record reader's "invalid type: string ..." would copy the cookie
// into its sentence). Every failure is the one invalid-record failure.
Result<Saved> read_saved_record(std::string_view secret) {
  auto invalid = [] { return fail("invalid saved sign-in record"); };
  records::JsonTextReader reader(secret);
  Saved saved;
  // The value of field `index`: 0 version, 1 origin, 2 cookie, 3 expires.
  const auto read_field = [&](int index) {
    const std::optional<char> next = reader.peek_after_blanks();
    if (!next) return false;
    if (index == 1 || index == 2) {
      if (*next != '"') return false;
      reader.consume();
      const auto text = reader.read_string();
      if (!text) return false;
      (index == 1 ? saved.origin : saved.cookie) = SecretString(*text);
      return true;
    }
    if (*next != '-' && (*next < '0' || *next > '9')) return false;
    const auto number = reader.read_number();
    if (!number || number->kind != records::ParsedNumber::Kind::unsigned_integer) return false;
    if (index == 0) {
      if (number->unsigned_value > 255) return false;
      saved.version = static_cast<std::uint8_t>(number->unsigned_value);
    } else {
      saved.expires = number->unsigned_value;
    }
    return true;
  };
  const std::optional<char> first = reader.peek_after_blanks();
  if (first == '{') {
    constexpr std::array<std::string_view, 4> kNames = {"version", "origin", "cookie", "expires"};
    std::array<bool, 4> seen{};
    if (!reader.enter()) return invalid();
    bool first_member = true;
    for (;;) {
      const auto key = reader.next_key(first_member);
      if (!key) return invalid();
      if (!*key) break;
      const auto named = std::ranges::find(kNames, **key);
      if (named == kNames.end()) return invalid();
      const auto index = static_cast<std::size_t>(named - kNames.begin());
      if (seen[index] || !reader.read_colon() || !read_field(static_cast<int>(index)))
        return invalid();
      seen[index] = true;
    }
    if (!reader.end_object() || !std::ranges::all_of(seen, std::identity{})) return invalid();
    reader.leave();
  } else if (first == '[') {
    if (!reader.enter()) return invalid();
    bool first_element = true;
    for (int index = 0; index < 4; ++index) {
      const auto more = reader.next_element(first_element);
      if (!more || !*more || !read_field(index)) return invalid();
    }
    const auto more = reader.next_element(first_element);
    if (!more || *more || !reader.end_array()) return invalid();
    reader.leave();
  } else {
    return invalid();
  }
  if (!reader.end_document()) return invalid();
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
    valid = saved && saved->version == 1 && saved->origin.view() == entry.account &&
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
