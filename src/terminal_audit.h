// AuditHost: the managed state of the audit commands, a registry of at most
// 64 archive requests keyed by canonical UUID request id, each with a shared
// cancelled flag, plus the closing flag set by the shutdown paths. The
// module also holds the three audit command bodies: this platform has no
// protected witness service, so verify and recover check their request and
// then refuse with a fixed sentence, reading and writing nothing; cancel
// records the cancellation in the registry, sweeping out unused entries ten
// minutes old or older first.
//
// Thread-safe: the registry is behind its poisonable lock (a leaf lock, held
// only for in-memory work); a poisoned registry answers "Archive request
// state unavailable." and is never changed again, not even by the close.
// `closing` and each `cancelled` are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"

namespace tessaline::terminal_audit {

inline constexpr std::size_t kMaxArchiveRequests = 64;
// An unused entry this old or older is swept.
inline constexpr std::chrono::seconds kStaleArchiveRequestAge{600};

struct ArchiveRequest {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point registered_at{};
  bool active = false;  // in use: never swept
};

// Ordered by request id: the sweep and the close walk it in key order.
using ArchiveRegistry = std::map<std::string, ArchiveRequest>;

struct AuditHost {
  AuditHost() = default;
  explicit AuditHost(const Clock& steady) : clock(&steady) {}

  PoisonableMutex<ArchiveRegistry> requests;
  std::atomic<bool> closing{false};
  const Clock* clock = &system_clock();  // not owned; the registration and sweep times
};

// Removes every entry that is not in use and at least 600 whole seconds
// old on `clock`'s steady time (a reading before its registration counts as
// age zero); the caller holds the registry's lock. Only the registry's share
// of each flag goes.
void extract_stale_archive_requests(ArchiveRegistry& registry, const Clock& clock);

// Marks the request cancelled, registering it (already cancelled) when it
// is new: "Invalid archive request identity." for an id that is not a
// canonical UUID, "Archive request state unavailable." for a poisoned
// registry, "Archive request capacity unavailable." for a new id when 64
// entries remain after the sweep.
[[nodiscard]] Result<void> cancel_archive_request(AuditHost& host, std::string_view request_id);

// The registry is closing from then on; every registered request is flagged
// cancelled, unless the registry is poisoned, which is left as it is. Safe
// to call again.
void close_audit_archive_requests(AuditHost& host);

// What the audit commands answer a window other than "main"; the table
// checks it before the bodies run, so each body only checks its request.
inline constexpr std::string_view kVerifyRequestInvalid =
    "Invalid native audit verification request.";
inline constexpr std::string_view kCancelWindowInvalid = "Invalid archive cancellation window.";
inline constexpr std::string_view kRecoverRequestInvalid = "Invalid witness recovery request.";

// The arguments of terminal_audit_verify that take part in its check.
struct VerifyRequest {
  std::optional<std::string> imported_export;
  std::optional<bool> archive_mode;  // absent or null: off
  std::optional<std::string> request_id;
};

// terminal_audit_verify: an import of at most 8 MiB (64 MiB in archive
// mode) and a request id exactly in archive mode reach "Protected native
// audit witnesses are unavailable on this platform."; anything else is an
// invalid request. The registry is neither read nor written.
[[nodiscard]] Result<Json> verify_native_audit(const VerifyRequest& request);
// terminal_audit_recover: no review token or 64 lower-case hexadecimal
// characters reach "Protected witness recovery is unavailable on this
// platform."; anything else is an invalid request.
[[nodiscard]] Result<Json> recover_protected_witnesses(
    const std::optional<std::string>& review_token);

}  // namespace tessaline::terminal_audit
