/*
 * Turns a frozen batch entry into a controller binding, provided that it matches what the caller
 * expects and carries a valid device signature. The checks run from plain to costly: plan
 * validation, decoding of key and signature, field comparisons, recomputed digests and sizes, and
 * finally the Ed25519 verification. The first failing step decides the error. Mismatches found by
 * comparison share one sentence, while input that cannot be decoded or encoded gets its own.
 * Nothing is kept between calls, and the current time is passed in.
 */
#include "src/terminal_batch_broker/frozen_batch.h"

#include <optional>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/uuid.h"
#include "src/records/canonical_bytes.h"
#include "src/terminal_batch/frozen_plan.h"
#include "terminal-policy/src/batch_plan.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_batch_broker {
namespace {

using terminal_batch::FrozenEntry;
using terminal_batch::FrozenRecord;

// Exclusive bound for the times below. Integers up to 2^53 are exact in a double, so accepted
// times survive JSON readers that use doubles. Bounding now also keeps the later addition of the
// skew far from 64-bit overflow.
constexpr std::uint64_t kTimeLimit = 9'007'199'254'740'992;  // 2^53

std::unexpected<Error> changed() {
  return fail(std::string(kFrozenBatchChanged));
}

// Subtracts the smaller from the larger because the values are unsigned: 100 and 103 give 3 in
// either order, whereas 100 - 103 would wrap to a huge number. A difference equal to the limit is
// accepted.
bool within_skew(std::uint64_t a, std::uint64_t b) {
  return (a > b ? a - b : b - a) <= kFrozenBatchSkewSeconds;
}

// Who signed what, when and for whom: everything that can be compared
// before any digest is taken.
bool names_the_expected_batch(const FrozenEntry& entry, const FrozenBatchExpectation& expected,
                              std::uint64_t now) {
  const FrozenRecord& record = entry.record;
  const terminal_batch::BatchRequest& request = record.request;
  const policy::batch::Plan& plan = request.plan;
  const policy::Scope& scope = expected.scope;
  // Evaluation stops at the first false condition, so now is known to be bounded before the skew
  // is added to it. created_at may lie ahead of now by at most the skew; nothing here limits how
  // old it may be. An entry already open for approval or dispatch is refused.
  return record.schema_version == 1 && record.kind == terminal_batch::kFrozenRecordKind &&
         request.schema_version == 1 && request.kind == terminal_batch::kBatchRequestKind &&
         uuid::is_canonical_uuid(request.request_id) && now < kTimeLimit &&
         request.issued_at < kTimeLimit && record.created_at < kTimeLimit &&
         within_skew(record.created_at, request.issued_at) &&
         record.created_at <= now + kFrozenBatchSkewSeconds &&
         record.tenant_id == scope.tenant_id && record.workspace_id == scope.workspace_id &&
         plan.tenant_id == scope.tenant_id && plan.workspace_id == scope.workspace_id &&
         plan.requester_id == expected.requester_id && plan.device_id == expected.device_id &&
         plan.batch_id == expected.batch_id && entry.status == "frozen" &&
         !entry.approval_available && !entry.dispatch_authorized &&
         entry.digest == expected.review_digest && policy::is_hex_digest_64(entry.digest);
}

// Every target is its own asset, all under the first target's accepted
// source revision.
bool targets_share_one_source(const policy::batch::Plan& plan) {
  // front() is evaluated only inside the loop, so an empty target list does not touch it and gives
  // true.
  for (const policy::batch::Target& target : plan.targets) {
    if (target.target_id != target.asset_id ||
        target.accepted_revision_id != plan.targets.front().accepted_revision_id)
      return false;
  }
  return true;
}

// The stored digests and sizes against what they cover, in the order their
// encoding failures are reported.
Result<void> check_frozen_encodings(const FrozenEntry& entry) {
  const FrozenRecord& record = entry.record;
  // names_the_expected_batch has already matched entry.digest with the expected review digest.
  // Agreement here therefore ties the record's content to the digest the caller asked for.
  const auto record_digest = terminal_batch::canonical_digest_frozen_record(record);
  if (!record_digest) return fail("Frozen review encoding invalid.");
  if (*record_digest != entry.digest) return changed();
  const auto request_digest = terminal_batch::canonical_digest_batch_request(record.request);
  if (!request_digest) return fail("Frozen request encoding invalid.");
  if (*request_digest != record.request_digest) return changed();
  const auto plan_digest = policy::digest_batch_plan(record.request.plan);
  if (!plan_digest) return fail("Frozen plan encoding invalid.");
  if (*plan_digest != record.plan_digest) return changed();
  const auto request_bytes = terminal_batch::canonical_bytes_batch_request(record.request);
  if (!request_bytes) return fail("Frozen request encoding invalid.");
  // The limits apply to the canonical bytes, not to the text as received, and a size equal to the
  // limit passes.
  if (request_bytes->size() > terminal_batch::kMaxBatchRequestBytes) return changed();
  const auto record_bytes = terminal_batch::canonical_bytes_frozen_record(record);
  if (!record_bytes) return fail("Frozen review encoding invalid.");
  if (record_bytes->size() > terminal_batch::kMaxFrozenRecordBytes) return changed();
  if (!targets_share_one_source(record.request.plan)) return changed();
  return {};
}

}  // namespace

// Expects `expected` and `now` to come from the caller's own knowledge, not from the entry, since
// the entry is what they are compared with.
Result<terminal_batch_controller::Binding> verify_frozen_batch(
    const FrozenEntry& entry, const FrozenBatchExpectation& expected, std::string_view public_key,
    std::uint64_t now) {
  const FrozenRecord& record = entry.record;
  // Placed first so that the later steps work on a plan that passed validation.
  if (!policy::validate_batch_plan(record.request.plan)) return fail("Frozen batch plan invalid.");
  const auto key = base64url_decode(public_key);
  if (!key) return fail("Original enrolled batch key unavailable.");
  const auto signature = base64url_decode(record.signature);
  if (!signature) return fail("Frozen batch signature invalid.");
  // The decoder takes only the one spelling of its bytes, so the texts are
  // exactly the encodings of the key and the signature.
  if (key->size() != 32 || signature->size() != 64) return changed();
  // Has to precede the binding at the end: the digests alone show that the entry is consistent in
  // itself, not that it is the batch the caller selected.
  if (!names_the_expected_batch(entry, expected, now)) return changed();
  TRY(check_frozen_encodings(entry));
  // The signed text is built from the request alone. The rest of the record is held by its digest,
  // compared above.
  const std::string signed_text = TRY(terminal_batch::frozen_batch_signing_text(record.request));
  // The fixed-length spans depend on the 32 and 64 byte size check above; with a shorter buffer
  // they would read past its end.
  if (!crypto::ed25519_verify_strict(
          std::span<const std::uint8_t, 32>(key->data(), 32),
          std::span<const std::uint8_t, 64>(signature->data(), 64),
          std::span(reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size())))
    return fail("The original enrolled device did not sign this frozen batch.");
  // Computed over the key's text, not its 32 decoded bytes. As the decoder accepts a single
  // spelling, one key cannot produce two digests.
  auto key_digest = records::canonical_digest_text(public_key);
  if (!key_digest) return fail("Original device key invalid.");
  return terminal_batch_controller::Binding{record, entry.digest, std::move(*key_digest)};
}

}  // namespace tessaline::terminal_batch_broker
