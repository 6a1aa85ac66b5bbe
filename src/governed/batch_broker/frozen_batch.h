// Frozen batch verification: before a batch command touches a batch, the
// frozen entry the hosted API returns is shown, from scratch, to be exactly
// the batch this user's enrolled device signed, in this scope, with the
// review digest the front end holds; only then is the journal binding of
// the run formed from it.
//
// verify_frozen_batch is pure. fetch_batch_identity and fetch_frozen_batch
// are blocking requests to the hosted API through the client (they hold no
// lock; whether the account changed meanwhile is the caller's check). All
// are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "src/desktop_api.h"
#include "src/governed/batch/frozen_records.h"
#include "src/governed/batch_broker/selection.h"
#include "src/governed/batch_controller/records.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_batch_broker {

inline constexpr std::string_view kOriginalBatchKeyUnavailable = "Original batch key unavailable.";
inline constexpr std::string_view kFrozenBatchChanged =
    "The original frozen batch, device, scope or references changed. Review a new batch.";
// The most a frozen batch's creation may lie from its request's issue time,
// either way, and after the device's current time.
inline constexpr std::uint64_t kFrozenBatchSkewSeconds = 120;

// Whom and what the frozen batch must name.
struct FrozenBatchExpectation {
  policy::Scope scope;
  std::string requester_id;   // the signed-in user id
  std::string device_id;      // the selection's device id
  std::string batch_id;       // the selection's batch id
  std::string review_digest;  // the selection's review digest
};

// The binding {copy of the record, the entry's digest, the canonical digest
// of the public key text as a JSON string}, once the plan is valid, the key
// (32 bytes) and the signature (64 bytes) are unpadded base64url, the
// record, request and plan carry the expected scope, requester, device and
// batch, kinds and schema versions, times within 120 s of each other and of
// `now`, the entry is "frozen" with neither flag set and its digest is the
// expected one, every stored digest is the digest of what it covers, the
// request fits 64,512 bytes and the record 65,536, every target is its own
// asset under one accepted revision, and the device's Ed25519 signature
// over the request's signing text verifies.
Result<terminal_batch_controller::Binding> verify_frozen_batch(
    const terminal_batch::FrozenEntry& entry, const FrozenBatchExpectation& expected,
    std::string_view public_key, std::uint64_t now);

// The signed-in user id: the text member "id" of "user" of "/api/auth/me"
// (reply at most 32,768 bytes); "Signed-in batch identity unavailable.".
Result<std::string> fetch_batch_identity(desktop_api::DesktopApiClient& client,
                                         std::string_view origin);

// The one active device of this user, device id and scope in the
// workspace's device list, its public key text (which must equal
// `expected_public_key` when one is given), then the frozen entry of
// "/batches/{batch_id}", verified at the clock's current time against the
// selection. A failed request's own sentence passes through.
Result<terminal_batch_controller::Binding> fetch_frozen_batch(
    desktop_api::DesktopApiClient& client, std::string_view origin, const policy::Scope& scope,
    std::string_view user_id, const Selection& selection,
    std::optional<std::string_view> expected_public_key, const Clock& clock = system_clock());

}  // namespace tessaline::terminal_batch_broker
