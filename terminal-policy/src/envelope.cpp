/*
 * Turns records and JSON values into one agreed byte form, hashes it, and checks Ed25519
 * signatures over envelope payloads. A digest takes three steps: the record's writer builds a JSON
 * value, canonical_value_bytes checks it and writes it sorted and compact, and digest_json_value
 * hashes the bytes. A refusal at any step comes back as an empty optional, which callers must
 * test. The signature check treats the payload as raw text and parses nothing in it.
 */
#include "terminal-policy/src/envelope.h"

#include <array>
#include <vector>

#include "common/canonical_text.h"
#include "common/crypto.h"
#include "common/hex.h"

namespace tessaline::policy {

namespace {

constexpr std::uint32_t kMaxDepth = 32;

}  // namespace

// Walks the value depth first. The depth test comes before the switch, so it also bounds the
// recursion: 32 nested arrays around a number put the number at depth 32, which passes, while a
// 33rd array makes it fail. Null, booleans and strings reach the default case and pass.
bool json_value_within_limits(const Json& value, std::uint32_t depth) {
  if (depth > kMaxDepth) return false;
  switch (value.type()) {
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return canonical_text::is_safe_integer(value);
    // A float is refused even when its value is whole: 1.0 fails where 1 passes.
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::array:
      for (const Json& element : value.get_ref<const Json::array_t&>())
        if (!json_value_within_limits(element, depth + 1)) return false;
      return true;
    case Json::value_t::object:
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!canonical_text::is_key_alphabet(key)) return false;
        if (!json_value_within_limits(member, depth + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

std::optional<std::string> canonical_value_bytes(const Json& value) {
  if (!json_value_within_limits(value, 0)) return std::nullopt;
  std::string bytes;
  bytes.reserve(128);
  // The writer can still refuse a value that kept the limits; the buffer is then dropped.
  if (!canonical_text::write_sorted_compact(value, bytes)) return std::nullopt;
  return bytes;
}

// Member order does not change the digest: {"b":1,"a":2} is hashed as {"a":2,"b":1}.
std::optional<std::string> digest_json_value(const Json& value) {
  std::optional<std::string> bytes = canonical_value_bytes(value);
  if (!bytes) return std::nullopt;
  return crypto::sha256_hex(*bytes);
}

std::optional<std::string> digest_trust_manifest(const TrustManifest& manifest) {
  return digest_json_value(serialize_trust_manifest_value(manifest));
}

std::optional<std::string> digest_policy_bundle(const Bundle& bundle) {
  return digest_json_value(serialize_policy_bundle_value(bundle));
}

std::optional<std::string> digest_command_grant(const command::Grant& grant) {
  return digest_json_value(serialize_command_grant(grant));
}

std::optional<std::string> digest_command_consumption(const command::Consumed& consumed) {
  return digest_json_value(serialize_command_consumption(consumed));
}

std::optional<std::string> digest_runbook_grant(const runbook::Grant& grant) {
  return digest_json_value(serialize_runbook_grant(grant));
}

std::optional<std::string> digest_runbook_consumption(const runbook::Consumed& consumed) {
  return digest_json_value(serialize_runbook_consumption(consumed));
}

std::optional<std::string> digest_boundary_request(const boundary::Request& request) {
  return digest_json_value(boundary::serialize_boundary_request(request));
}

std::optional<std::string> digest_operation(const boundary::Operation& operation) {
  return digest_json_value(boundary::serialize_operation(operation));
}

bool is_usable_public_key(std::string_view hex) {
  const std::optional<std::vector<std::uint8_t>> bytes = hex_decode(hex);
  // The size test must stay before the span, which assumes 32 readable bytes.
  return bytes && bytes->size() == 32 &&
         crypto::ed25519_point_decodes(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

std::optional<std::string> digest_plan(const batch::Plan& plan) {
  return digest_json_value(batch::to_json(plan));
}

Result<void> verify_envelope_signature(const TrustedKeys& keys, const Envelope& envelope,
                                       std::string_view domain_tag) {
  // Two comparisons before anything is decoded or looked up.
  if (envelope.payload.size() > kMaxEnvelopePayloadBytes ||
      envelope.signature.size() != kEnvelopeSignatureHexLength)
    return fail(std::string(kInvalidSignature));

  const auto key = keys.find(envelope.key_id);
  if (key == keys.end() || !is_usable_public_key(key->second))
    return fail(std::string(kUntrustedKey));
  // Dereferenced below without a test, because is_usable_public_key has just decoded the same text
  // to 32 bytes.
  const std::optional<std::vector<std::uint8_t>> key_bytes = hex_decode(key->second);
  const std::span<const std::uint8_t, 32> public_key(key_bytes->data(), 32);

  const std::optional<std::vector<std::uint8_t>> signature = hex_decode(envelope.signature);
  if (!signature || signature->size() != 64) return fail(std::string(kInvalidSignature));

  // The tag is part of the signed message, so a signature made over "varex-policy-sync-v1", a line
  // feed and the payload does not verify for the same payload under "varex-policy-bundle-v1".
  std::string signed_text;
  signed_text.reserve(domain_tag.size() + 1 + envelope.payload.size());
  signed_text.append(domain_tag).push_back('\n');
  signed_text.append(envelope.payload);
  const std::span<const std::uint8_t> message(
      reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size());
  if (!crypto::ed25519_verify_strict(
          public_key, std::span<const std::uint8_t, 64>(signature->data(), 64), message))
    return fail(std::string(kInvalidSignature));
  return {};
}

bool is_hex_digest_64(std::string_view text) {
  return is_lower_hex_text(text, 64);
}

}  // namespace tessaline::policy
