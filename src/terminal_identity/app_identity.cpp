/*
 * Finds out who is signed in and loads the device key that belongs to that user, workspace and
 * origin. fetch_app_identity validates the scope, asks the API for the user id, derives the key's
 * account name from it and then opens the key store; load_device_identity keeps just the owner id
 * and the public key text.
 */
#include "src/terminal_identity/app_identity.h"

#include "common/crypto.h"
#include "common/identifier.h"
#include "common/url.h"
#include "common/uuid.h"
#include "src/desktop_api/metadata.h"
#include "src/records/canonical_json.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_identity {

Result<std::string> fetch_signed_in_user_id(desktop_api::DesktopApiClient& client,
                                            std::string_view origin) {
  const Json answer = TRY(desktop_api::terminal_metadata_request(client, origin, "/api/auth/me",
                                                                 std::nullopt, std::nullopt));
  // reply_member gives null for anything missing, so the two lookups chain without checks and a
  // reply lacking "user" fails the string test below.
  const Json& id = reply_member(reply_member(answer, "user"), "id");
  if (!id.is_string()) return fail("Invalid app identity.");
  const auto& text = id.get_ref<const std::string&>();
  if (!is_terminal_identifier(text)) return fail("Invalid app identity.");
  return text;
}

const Json& reply_member(const Json& reply, const char* name) {
  // Static, because the function returns a reference and needs a null that outlives the call. A
  // member that is found refers into reply, so the caller must keep the reply alive.
  static const Json kNull;
  if (!reply.is_object()) return kNull;
  const auto found = reply.find(name);
  return found == reply.end() ? kNull : *found;
}

std::string identity_origin(std::string_view origin) {
  if (auto parsed = url::parse(origin); parsed && parsed->host) {
    std::string serialized = parsed->origin();
    // "null" is how an opaque origin serialises. Using it would give all such origins one shared
    // key, so they take the textual form below.
    if (serialized != "null") return serialized;
  }
  while (origin.ends_with('/')) origin.remove_suffix(1);
  // Reached when no usable origin was parsed; "example//" becomes "example".
  return std::string(origin);
}

Result<std::string> device_key_account(std::string_view origin, std::string_view owner_id,
                                       const policy::Scope& scope) {
  // The text is hashed into the account name, so a change to the order or form of these parts
  // would make existing device keys unfindable.
  const Json account =
      Json::array({identity_origin(origin), std::string(owner_id), policy::serialize_scope(scope)});
  return crypto::sha256_hex(TRY(canonical_json_bounded(account, kIdentityCanonicalBound)));
}

Result<AppIdentity> fetch_app_identity(const IdentityServices& services, std::string_view origin,
                                       const policy::Scope& scope, bool create_if_missing) {
  // Comes first so that an invalid scope causes neither a request nor a key.
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  std::string owner_id = TRY(fetch_signed_in_user_id(services.client, origin));
  const std::string account = TRY(device_key_account(origin, owner_id, scope));
  const std::string service =
      services.application_identifier + std::string(kDeviceKeyServiceSuffix);
  // With create_if_missing set, this call may write a new key to the store, so it runs after every
  // other step that can fail.
  DeviceKey key = TRY(load_device_key(services.key_store(), service, account, create_if_missing));
  return AppIdentity{std::move(owner_id), std::move(key)};
}

Result<DeviceIdentity> load_device_identity(const IdentityServices& services,
                                            std::string_view origin, const policy::Scope& scope,
                                            bool create_if_missing) {
  AppIdentity identity = TRY(fetch_app_identity(services, origin, scope, create_if_missing));
  // The DeviceKey itself is destroyed on return; callers of this form cannot sign.
  return DeviceIdentity{std::move(identity.owner_id), identity.device_key.public_key_text()};
}

std::string device_identity_unavailable_error() {
  return "Device identity unavailable.";
}

}  // namespace tessaline::terminal_identity
