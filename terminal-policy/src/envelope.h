// Signed envelopes and record digests of the policy library: the one
// envelope verifier that turns a signed envelope into a trusted record, the
// value limits of canonical bytes, the canonical bytes and digests of
// records and of any JSON value, and the identifier predicates the
// verifications share.
//
// Everything here is a pure function of its arguments: no state, no I/O,
// no lock; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/records/batch.h"
#include "terminal-policy/src/records/records.h"

namespace tessaline::policy {

// Key id -> Ed25519 public key as hexadecimal text, ordered by key id.
using TrustedKeys = std::map<std::string, std::string>;

inline constexpr std::size_t kMaxEnvelopePayloadBytes = 49152;
inline constexpr std::size_t kEnvelopeSignatureHexLength = 128;

// The verifier's four reason codes.
inline constexpr std::string_view kInvalidSignature = "invalid_signature";
inline constexpr std::string_view kUntrustedKey = "untrusted_key";
inline constexpr std::string_view kInvalidPayload = "invalid_payload";
inline constexpr std::string_view kNoncanonicalPayload = "noncanonical_payload";

// The domain tag each record type is signed under; the caller names it, an
// envelope never carries it.
namespace domain_tag {
inline constexpr std::string_view kPolicyTrust = "varex-policy-trust-v1";
inline constexpr std::string_view kGrantTrust = "pqbiz-fgeog-wfzld-w7";
inline constexpr std::string_view kPolicySync = "varex-policy-sync-v1";
inline constexpr std::string_view kPolicyBundle = "varex-policy-bundle-v1";
inline constexpr std::string_view kPolicyAuthority = "ihqyo-qfjvqo-keavtdorc-m0";
inline constexpr std::string_view kCommandGrant = "pynxp-txdujjb-mxggw-u3";
inline constexpr std::string_view kCommandConsumed = "yztfn-qhxjrft-lvoprrwt-e2";
inline constexpr std::string_view kRunbookGrant = "varex-runbook-command-grant-v1";
inline constexpr std::string_view kRunbookConsumed = "varex-runbook-command-consumed-v1";
}  // namespace domain_tag

// The envelope's steps before its payload is read, in their order: the size
// gate (payload and signature length), the key lookup and decoding (hex, 32
// bytes, a curve point), the signature decoding and strict Ed25519
// verification over tag, line feed, payload. Fails with the reason code.
Result<void> verify_envelope_signature(const TrustedKeys& keys, const Envelope& envelope,
                                       std::string_view domain_tag);

// The record's canonical bytes: its writer's value within the limits,
// members sorted by key at every level, compact. Nothing when the value
// breaks a limit.
template <class Record>
std::optional<std::string> canonical_record_bytes(const Record& record);

// Whether a trusted key's text is usable: even-length hex of either case,
// 32 bytes, a point that decompresses (small order is not tested here).
bool is_usable_public_key(std::string_view hex);

// The one verifier, generic over the record type: only a payload whose
// signature holds is read, and it must be exactly its record's canonical
// bytes. The error is one of the four reason codes.
template <class Record>
Result<Record> verify_policy_envelope(const TrustedKeys& keys, const Envelope& envelope,
                                      std::string_view domain_tag) {
  TRY(verify_envelope_signature(keys, envelope, domain_tag));
  Result<Record> record = read_payload_record<Record>(envelope.payload);
  if (!record) return fail(std::string(kInvalidPayload));
  const std::optional<std::string> canonical = canonical_record_bytes(*record);
  if (!canonical) return fail(std::string(kInvalidPayload));
  if (*canonical != envelope.payload) return fail(std::string(kNoncanonicalPayload));
  return record;
}

// Depth at most 32 (root 0), integers only within ±(2^53-1), object keys of
// the 66-character alphabet (empty allowed, no length limit). Arrays left to
// right, objects in insertion order (key, then value); the first broken rule
// ends the walk.
bool json_value_within_limits(const Json& value, std::uint32_t depth);

// The canonical bytes of a value that keeps the limits: members sorted by
// key in byte order at every level, compact text. Nothing otherwise.
std::optional<std::string> canonical_value_bytes(const Json& value);

// SHA-256 of canonical_value_bytes in lower-case hex, or nothing.
std::optional<std::string> digest_json_value(const Json& value);

template <class Record>
std::optional<std::string> canonical_record_bytes(const Record& record) {
  return canonical_value_bytes(to_json(record));
}

// Record digests: the SHA-256 of the record's canonical bytes in lower-case
// hex, or nothing when the record has no canonical bytes.
std::optional<std::string> digest_trust_manifest(const TrustManifest& manifest);
std::optional<std::string> digest_policy_bundle(const Bundle& bundle);
std::optional<std::string> digest_command_grant(const command::Grant& grant);
std::optional<std::string> digest_command_consumption(const command::Consumed& consumed);
std::optional<std::string> digest_runbook_grant(const runbook::Grant& grant);
std::optional<std::string> digest_runbook_consumption(const runbook::Consumed& consumed);
std::optional<std::string> digest_boundary_request(const boundary::Request& request);
std::optional<std::string> digest_operation(const boundary::Operation& operation);
// The digest alone; digest_batch_plan validates first.
std::optional<std::string> digest_plan(const batch::Plan& plan);

// Exactly 64 bytes of 0-9 and a-f.
bool is_hex_digest_64(std::string_view text);

// A verification's failure: its short snake_case reason code.
inline std::unexpected<Error> reason_code(std::string_view code) {
  return fail(std::string(code));
}

}  // namespace tessaline::policy
