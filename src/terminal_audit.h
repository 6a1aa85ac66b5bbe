// AuditHost: the managed state of the audit commands, a registry of at most
// 64 archive requests keyed by canonical UUID request id, each with a shared
// cancelled flag, plus the closing flag set by the shutdown paths.
//
// Thread-safe: the registry is behind its poisonable lock (a leaf lock); a
// poisoned registry answers "Archive request state unavailable." and is
// never repaired. `closing` is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/poisonable_mutex.h"

namespace tessaline::terminal_audit {

inline constexpr std::size_t kMaxArchiveRequests = 64;

struct ArchiveRequest {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point registered_at{};
  bool active = false;
};

struct AuditHost {
  PoisonableMutex<std::unordered_map<std::string, ArchiveRequest>> requests;
  std::atomic<bool> closing{false};
};

// The registry is closing from then on; every registered request is flagged
// cancelled (even through a poisoned lock: flags only ever go to cancelled,
// so stale contents cannot make this wrong). Safe to call again.
void close_audit_archive_requests(AuditHost& host);

}  // namespace tessaline::terminal_audit
