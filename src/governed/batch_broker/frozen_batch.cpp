/*
 * Proves, from replies of the hosted API, that a stored batch is the one an enrolled device
 * signed, and turns it into the run's binding. Control runs from the device list to a public key,
 * from the batch reply to an entry, and then through one chain of checks: plan, key and signature
 * shape, names and times, digests and sizes, signature. The cheap comparisons come before the
 * digests, and the first failure ends the chain with its sentence. No state is kept between calls,
 * so every call fetches and checks everything again.
 */
#include "src/governed/batch_broker/frozen_batch.h"

#include <optional>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/uuid.h"
#include "src/desktop_api/metadata.h"
#include "src/governed/batch/frozen_plan.h"
#include "src/records/canonical_bytes.h"
#include "src/records/workspace_scope.h"
#include "terminal-policy/src/batch_plan.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_batch_broker {
namespace {

using terminal_batch::FrozenEntry;
using terminal_batch::FrozenRecord;

// Exclusive bound on every time compared below. It also keeps `now + kFrozenBatchSkewSeconds` from
// wrapping around.
constexpr std::uint64_t kTimeLimit = 9'007'199'254'740'992;  // 2^53

// One sentence stands for every mismatch, so a caller learns that something differs but not which
// field. Values that cannot be encoded or decoded get sentences of their own.
std::unexpected<Error> changed() {
  return fail(std::string(kFrozenBatchChanged));
}

// Subtracts the smaller from the larger, since an unsigned difference taken the wrong way would
// wrap to a huge number. The bound is inclusive: 880 and 1000 differ by 120 and pass, 879 and 1000
// do not.
bool within_skew(std::uint64_t a, std::uint64_t b) {
  return (a > b ? a - b : b - a) <= kFrozenBatchSkewSeconds;
}

// Who signed what, when and for whom: everything that can be compared
// before any digest is taken.
bool names_the_expected_batch(const FrozenEntry& entry, const FrozenBatchExpectation& expected,
                              std::uint64_t now) {
  // The order of the tests matters for the times: `now < kTimeLimit` is evaluated before `now +
  // kFrozenBatchSkewSeconds`. With now at 1000, a record created at 1120 passes and one created at
  // 1121 fails. The record's scope and the plan's scope are compared separately, because both are
  // stored and could disagree with each other.
  const FrozenRecord& record = entry.record;
  const terminal_batch::BatchRequest& request = record.request;
  const policy::batch::Plan& plan = request.plan;
  const policy::Scope& scope = expected.scope;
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
  // `front()` is read only inside the loop, so an empty target list never reaches it and gives
  // true. The first target is compared with itself, which leaves only its asset test to decide.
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
  // names_the_expected_batch has already matched `entry.digest` to the selection's review digest,
  // so equality here ties the record's actual content to that selection. Without this step the
  // entry could carry the right digest beside a different record.
  const auto record_digest = terminal_batch::canonical_digest_frozen_record(record);
  if (!record_digest) return fail("Frozen review encoding invalid.");
  if (*record_digest != entry.digest) return changed();
  // The record stores digests of its request and plan beside the request itself. Recomputing both
  // keeps a record from being accepted when its stored digests describe another request or plan.
  const auto request_digest = terminal_batch::canonical_digest_batch_request(record.request);
  if (!request_digest) return fail("Frozen request encoding invalid.");
  if (*request_digest != record.request_digest) return changed();
  const auto plan_digest = policy::digest_batch_plan(record.request.plan);
  if (!plan_digest) return fail("Frozen plan encoding invalid.");
  if (*plan_digest != record.plan_digest) return changed();
  // Sizes are measured on the canonical bytes, not on the reply as it arrived, so spacing in the
  // reply does not count. A request of exactly the maximum size is accepted.
  const auto request_bytes = terminal_batch::canonical_bytes_batch_request(record.request);
  if (!request_bytes) return fail("Frozen request encoding invalid.");
  if (request_bytes->size() > terminal_batch::kMaxBatchRequestBytes) return changed();
  const auto record_bytes = terminal_batch::canonical_bytes_frozen_record(record);
  if (!record_bytes) return fail("Frozen review encoding invalid.");
  if (record_bytes->size() > terminal_batch::kMaxFrozenRecordBytes) return changed();
  if (!targets_share_one_source(record.request.plan)) return changed();
  return {};
}

constexpr std::size_t kIdentityReplyLimit = 32'768;
constexpr std::size_t kDeviceListReplyLimit = 2'097'152;
constexpr std::size_t kFrozenBatchReplyLimit = 131'072;

// A missing member or one that is not text counts as a mismatch, so an odd device entry is passed
// over instead of raising an error.
bool member_is(const Json& object, const char* name, std::string_view text) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == text;
}

// The public key text of the one active device that matches, or the
// device list's sentence.
Result<std::string> enrolled_device_key(const Json& list, const policy::Scope& scope,
                                        std::string_view user_id, std::string_view device_id) {
  // A reply that is not an object takes the `end()` branch and so ends in the same sentence as a
  // missing or non-array "devices".
  const auto devices = list.is_object() ? list.find("devices") : list.end();
  if (devices == list.end() || !devices->is_array())
    return fail("Enrolled batch device unavailable.");
  const Json* match = nullptr;
  std::size_t matches = 0;
  // The loop does not stop at the first match, because the count is what reveals a duplicate.
  // Entries that are not objects are skipped.
  for (const Json& device : *devices) {
    if (!device.is_object()) continue;
    if (member_is(device, "owner_id", user_id) && member_is(device, "device_id", device_id) &&
        member_is(device, "tenant_id", scope.tenant_id) &&
        member_is(device, "workspace_id", scope.workspace_id) &&
        member_is(device, "status", "active")) {
      match = &device;
      ++matches;
    }
  }
  // Zero matches and two matches are refused alike: with two, there would be no telling whose key
  // should verify the signature. Past this line `match` is known to be non-null.
  if (matches != 1) return fail("Original enrolled batch device unavailable.");
  const auto key = match->find("public_key");
  if (key == match->end() || !key->is_string())
    return fail(std::string(kOriginalBatchKeyUnavailable));
  return key->get<std::string>();
}

}  // namespace

Result<std::string> fetch_batch_identity(desktop_api::DesktopApiClient& client,
                                         std::string_view origin) {
  const Json me = TRY(desktop_api::terminal_metadata_request_limited(client, origin, "/api/auth/me",
                                                                     kIdentityReplyLimit));
  // A non-object reply, a missing "user" and an "id" that is not text all fall through to the
  // single failure at the end.
  const auto user = me.is_object() ? me.find("user") : me.end();
  if (user != me.end() && user->is_object()) {
    const auto id = user->find("id");
    if (id != user->end() && id->is_string()) return id->get<std::string>();
  }
  return fail("Signed-in batch identity unavailable.");
}

Result<terminal_batch_controller::Binding> fetch_frozen_batch(
    desktop_api::DesktopApiClient& client, std::string_view origin, const policy::Scope& scope,
    std::string_view user_id, const Selection& selection,
    std::optional<std::string_view> expected_public_key, const Clock& clock) {
  // The scope is validated before it yields the path prefix used by both requests below, so a
  // malformed scope ends the call before anything is sent.
  const std::string base =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  const Json devices = TRY(desktop_api::terminal_metadata_request_limited(
      client, origin, base + "/devices", kDeviceListReplyLimit));
  const std::string public_key =
      TRY(enrolled_device_key(devices, scope, user_id, selection.device_id));
  // Compared as text, before the batch itself is requested, so a different device costs no second
  // request. When no key is given the comparison is skipped and the listed key goes on to
  // verification.
  if (expected_public_key && *expected_public_key != public_key)
    return fail("Original batch device does not match this app.");
  const Json reply = TRY(desktop_api::terminal_metadata_request_limited(
      client, origin, base + "/batches/" + selection.batch_id, kFrozenBatchReplyLimit));
  auto response = terminal_batch::read_batch_response(reply);
  if (!reply.is_object() || !response) return fail("Frozen batch response invalid.");
  // The clock is read after the replies are in, so time spent waiting for them does not make a
  // recent record look as if it came from the future.
  const std::uint64_t now = TRY(current_unix_time(clock));
  const FrozenBatchExpectation expected{scope, std::string(user_id), selection.device_id,
                                        selection.batch_id, selection.review_digest};
  return verify_frozen_batch(response->entry, expected, public_key, now);
}

Result<terminal_batch_controller::Binding> verify_frozen_batch(
    const FrozenEntry& entry, const FrozenBatchExpectation& expected, std::string_view public_key,
    std::uint64_t now) {
  const FrozenRecord& record = entry.record;
  // The plan is validated first, so the later comparisons and digests work on a plan that has
  // passed its own rules.
  if (!policy::validate_batch_plan(record.request.plan)) return fail("Frozen batch plan invalid.");
  const auto key = base64url_decode(public_key);
  if (!key) return fail("Original enrolled batch key unavailable.");
  const auto signature = base64url_decode(record.signature);
  if (!signature) return fail("Frozen batch signature invalid.");
  // The decoder takes only the one spelling of its bytes, so the texts are
  // exactly the encodings of the key and the signature.
  if (key->size() != 32 || signature->size() != 64) return changed();
  // The key and signature lengths have been settled above; the fixed-size spans further down
  // depend on that, as a span of 32 or 64 bytes over a shorter buffer would be undefined
  // behaviour.
  if (!names_the_expected_batch(entry, expected, now)) return changed();
  TRY(check_frozen_encodings(entry));
  // The signing text is rebuilt from the request in the record, so the signature has to cover the
  // same request whose scope, digests and sizes were just checked.
  const std::string signed_text = TRY(terminal_batch::frozen_batch_signing_text(record.request));
  if (!crypto::ed25519_verify_strict(
          std::span<const std::uint8_t, 32>(key->data(), 32),
          std::span<const std::uint8_t, 64>(signature->data(), 64),
          std::span(reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size())))
    return fail("The original enrolled device did not sign this frozen batch.");
  // The digest is taken over the key's text, not its 32 decoded bytes, so a comparison with it
  // must start from the same text form.
  auto key_digest = records::canonical_digest_text(public_key);
  if (!key_digest) return fail("Original device key invalid.");
  return terminal_batch_controller::Binding{record, entry.digest, std::move(*key_digest)};
}

}  // namespace tessaline::terminal_batch_broker
