// The signed-in identity as the hosted API reports it ("/api/auth/me") and
// the device signing key of that account, workspace and API origin. Nothing
// is cached: every call asks the hosted API and the credential store again.
//
// Blocking: each call waits for the hosted API and then for the credential
// store, so callers run it on the blocking pool; the key load alone runs on
// the keyring pool, which carries nothing else (shell::run_keyring_read), so the
// hosted API's waits never hold a read. No state of its own; any number may
// run at once (the key load serialises itself).
#pragma once

#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/credential_entry.h"
#include "src/desktop_api.h"
#include "src/terminal_identity/device_key.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_identity {

inline constexpr std::size_t kIdentityCanonicalBound = 65'536;
// The sentence of enrolment and session registration when the wall clock
// reads before the epoch.
inline constexpr std::string_view kInvalidSystemTime = "Invalid system time.";

// What the device-identity flows need from the program; the defaults are the
// process's own, tests replace them.
struct IdentityServices {
  desktop_api::DesktopApiClient& client;
  std::string application_identifier;
  platform::CredentialStoreCell& credentials = platform::default_credential_store_cell();
  DeviceKeyLock& key_lock = device_key_lock();
  RandomSource& random = system_random();
  const Clock& clock = system_clock();

  DeviceKeyStore key_store() const { return {credentials, key_lock, random}; }
};

struct AppIdentity {
  std::string owner_id;  // the signed-in user's id, exactly as the API gave it
  DeviceKey device_key;
};

struct DeviceIdentity {
  std::string owner_id;
  std::string public_key;  // 43 characters of base64url
};

// A member of a hosted API reply; a missing member, or a reply that is not
// an object, is null.
const Json& reply_member(const Json& reply, const char* name);

// The origin text an identity is keyed by: the WHATWG serialization of the
// origin, so that every spelling of one origin ("HTTP://LocalHost:8787",
// "http://localhost:8787/") names the same key and device. A canonical
// spelling without its trailing slashes is that serialization, so the keys
// stored under it stay in use. A text that is not an http(s) URL keeps its
// old form (every trailing "/" removed); the hosted API refuses it anyway.
std::string identity_origin(std::string_view origin);

// The credential-store account of the device key: SHA-256 (lower-case hex)
// of the canonical [identity_origin,"owner",{scope}].
Result<std::string> device_key_account(std::string_view origin, std::string_view owner_id,
                                       const policy::Scope& scope);

// The signed-in user's id from "/api/auth/me" (its "user" member's "id"),
// which must be an identifier (common/identifier.h), else "Invalid app
// identity.". Asks the hosted API only; no device key is touched.
Result<std::string> fetch_signed_in_user_id(desktop_api::DesktopApiClient& client,
                                            std::string_view origin);

Result<AppIdentity> fetch_app_identity(const IdentityServices& services, std::string_view origin,
                                       const policy::Scope& scope, bool create_if_missing);
Result<DeviceIdentity> load_device_identity(const IdentityServices& services,
                                            std::string_view origin, const policy::Scope& scope,
                                            bool create_if_missing);

std::string device_identity_unavailable_error();

}  // namespace tessaline::terminal_identity
