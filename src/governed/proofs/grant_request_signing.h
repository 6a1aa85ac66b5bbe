// The signed native runbook request: the device's Ed25519 signature over
// "varex-native-runbook-request-v1", a line feed and the canonical JSON of
// a `GrantRequest`, and the verification of a stored original request
// against the request the device rebuilds from fresh data. Signatures and
// the device key travel as unpadded base64url and are accepted only in the
// one text that encodes their bytes.
//
// Pure functions (signing reads the key it is given); safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/runbook/records.h"
#include "src/terminal_identity/device_key.h"

namespace tessaline::terminal_runbook_authorization {

inline constexpr std::string_view kNativeRunbookRequestTag = "varex-native-runbook-request-v1";

// A grant request prepared again and bound to the original device-signed
// request: the request with the original issued_at, the digest of its
// JSON and the signing key as 64 lower-case hexadecimal characters.
struct VerifiedGrantRequest {
  terminal_runbook::GrantRequest request;
  std::string request_digest;
  std::string device_public_hex;
};

// The tag, a line feed and the request's canonical JSON within 32,768
// bytes; the canonical writer's sentence otherwise.
Result<std::string> runbook_grant_signing_text(const terminal_runbook::GrantRequest& request);

// {request, signature}: the request's JSON and the device's signature over
// its signing text.
Result<Json> sign_native_runbook_request(const terminal_runbook::GrantRequest& request,
                                         const terminal_identity::DeviceKey& key);

// The signed value {request, signature} against the expected request: its
// issued_at within [not_before, not_after] (not_after being the expected
// request's own issued_at), the same request member for member once the
// expected one takes that issued_at, a canonical key and signature text,
// and a signature that verifies. The refresh sentence for any mismatch;
// the canonical writer's sentence when a text cannot be formed.
Result<VerifiedGrantRequest> verify_runbook_grant_request(const Json& signed_request,
                                                          terminal_runbook::GrantRequest expected,
                                                          std::string_view device_public_key,
                                                          std::uint64_t not_before,
                                                          std::uint64_t not_after);

}  // namespace tessaline::terminal_runbook_authorization
