/*
 * Signs a runbook grant request with the device key and later proves that a stored signed request
 * is the one the device would build again. Signing and verifying share runbook_grant_signing_text,
 * so both work on the same bytes. Verification takes only the issue time from the stored request,
 * puts it into the expected one and then demands equality before it checks the signature.
 */
#include "src/governed/proofs/grant_request_signing.h"

#include <optional>
#include <span>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "common/json_equality.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_json.h"

namespace tessaline::terminal_runbook_authorization {
namespace {

std::unexpected<Error> refuse() {
  return fail(std::string(terminal_runbook::kRefreshRunbookAuthority));
}

}  // namespace

Result<std::string> runbook_grant_signing_text(const terminal_runbook::GrantRequest& request) {
  // The limit applies to the JSON alone; with the 31-character tag and the line feed the text can
  // reach 32,800 bytes.
  const std::string canonical = TRY(terminal_identity::canonical_json_bounded(
      terminal_runbook::write_grant_request(request), 32'768));
  std::string text(kNativeRunbookRequestTag);
  text += '\n';
  text += canonical;
  return text;
}

Result<Json> sign_native_runbook_request(const terminal_runbook::GrantRequest& request,
                                         const terminal_identity::DeviceKey& key) {
  const std::string text = TRY(runbook_grant_signing_text(request));
  std::string signature = TRY(key.sign_text(text));
  Json signed_request = Json::object();
  signed_request["request"] = terminal_runbook::write_grant_request(request);
  signed_request["signature"] = std::move(signature);
  return signed_request;
}

Result<VerifiedGrantRequest> verify_runbook_grant_request(const Json& signed_request,
                                                          terminal_runbook::GrantRequest expected,
                                                          std::string_view device_public_key,
                                                          std::uint64_t not_before,
                                                          std::uint64_t not_after) {
  if (!terminal_runbook::all_keys_present(signed_request, {"request", "signature"}))
    return refuse();
  // A request without an issue time yields null here and is refused by the integer test below.
  const Json& issued = terminal_runbook::member_or_null(signed_request["request"], "issued_at");
  if (!terminal_runbook::is_safe_integer(issued)) return refuse();
  const auto issued_at = issued.get<std::uint64_t>();
  // With not_before 1000 and not_after 1300, the expected request must itself carry 1300, and a
  // stored time of 1100 passes. If not_before is the larger of the two, no time passes.
  if (not_before > terminal_runbook::kMaxSafeInteger ||
      not_after > terminal_runbook::kMaxSafeInteger || issued_at < not_before ||
      issued_at > not_after || not_after != expected.issued_at)
    return refuse();
  // Must come before the request is written, since the comparison, the signing text and the digest
  // all depend on the original time.
  expected.issued_at = issued_at;
  const Json request = terminal_runbook::write_grant_request(expected);
  if (!json_equal(request, signed_request["request"])) return refuse();

  const Json& signature_text = signed_request["signature"];
  if (!signature_text.is_string()) return refuse();
  const std::optional<std::vector<std::uint8_t>> key = base64url_decode(device_public_key);
  const std::optional<std::vector<std::uint8_t>> signature =
      base64url_decode(signature_text.get_ref<const std::string&>());
  // The spans below have fixed lengths of 32 and 64 bytes and would read past a shorter buffer.
  if (!key || key->size() != 32 || !signature || signature->size() != 64) return refuse();

  const std::string text = TRY(runbook_grant_signing_text(expected));
  if (!crypto::ed25519_verify_strict(
          std::span<const std::uint8_t, 32>(key->data(), 32),
          std::span<const std::uint8_t, 64>(signature->data(), 64),
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
    return refuse();
  std::string digest = TRY(terminal_runbook::canonical_sha256_128k(request));
  return VerifiedGrantRequest{std::move(expected), std::move(digest), hex_lower(*key)};
}

}  // namespace tessaline::terminal_runbook_authorization
