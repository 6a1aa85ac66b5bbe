// The saved desktop sign-in: the session cookie kept in the credential
// store (service "com.varexworks.desktop.session.v1", user name the API
// origin) for at most seven days, so a restart stays signed in.
//
// Thread-safety: SavedSignIn is immutable; its calls block on the
// credential store and may run on any thread. It takes no lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/credential_store.h"

namespace tessaline::desktop_api {

inline constexpr std::string_view kSavedSignInService = "com.varexworks.desktop.session.v1";
inline constexpr std::uint64_t kSavedSignInLifetimeSeconds = 604'800;
inline constexpr std::size_t kSavedSignInMaxBytes = 8'192;

// The hosted API endpoint fixed when the program is built, or the loopback
// development endpoint when that value is blank.
std::string api_base_url();
// The endpoint exactly as fixed when the program is built: no trimming and
// no loopback fallback (the Google sign-in uses it so).
std::string configured_api_base_url();

// The stored record. The origin is kept in a wiping buffer too: a record
// with its texts swapped would otherwise leave the cookie there.
struct Saved {
  std::uint8_t version = 1;
  SecretString origin;
  SecretString cookie;
  std::uint64_t expires = 0;
};

// One JSON value: an object with exactly the four members, each once, or an
// array of the four values in order. Any other shape fails (the failure only
// makes the record invalid; its text is never shown).
Result<Saved> read_saved_record(std::string_view secret);

// "quarrymint_session=" and at least one more byte, at most 4,096 bytes,
// every byte visible ASCII other than ";".
bool is_storable_session_cookie(std::string_view cookie);

class SavedSignIn {
 public:
  SavedSignIn(platform::CredentialStore& store, std::string api_base_url, const Clock& clock)
      : store_(store), api_base_url_(std::move(api_base_url)), clock_(clock) {}

  // The stored cookie, nothing (no entry, or an invalid one now deleted), or
  // a failure sentence.
  Result<std::optional<SecretString>> load() const;
  // Writes the cookie, or deletes the entry when given nothing.
  Result<void> store(const std::optional<SecretString>& cookie) const;

  const std::string& base_url() const { return api_base_url_; }

 private:
  Result<platform::CredentialEntry> entry() const;

  platform::CredentialStore& store_;
  const std::string api_base_url_;
  const Clock& clock_;
};

}  // namespace tessaline::desktop_api
