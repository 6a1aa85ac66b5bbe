/*
 * Keeps a locked map of archive cancellations and answers two audit commands that end in a
 * refusal. A cancel checks the id, takes the registry lock, sweeps stale entries and only then
 * looks up or inserts, so an unused request that has aged out is registered afresh. Closing raises
 * its own flag before it takes the lock, then the flag of each entry. Verify and recover share no
 * state with these and only choose which failure to return.
 */
#include "src/terminal_audit.h"

#include "common/hex.h"
#include "common/uuid.h"

namespace tessaline::terminal_audit {
namespace {

constexpr std::size_t kMaxImportedExport = 8'388'608;
constexpr std::size_t kMaxArchiveImportedExport = 67'108'864;
constexpr std::size_t kReviewTokenLength = 64;

// Whole seconds, so 599.9 is still 599; a reading before the registration
// is age zero.
bool aged_out(std::chrono::steady_clock::time_point registered_at,
              std::chrono::steady_clock::time_point now) {
  if (now < registered_at) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - registered_at) >=
         kStaleArchiveRequestAge;
}

}  // namespace

void extract_stale_archive_requests(ArchiveRegistry& registry, const Clock& clock) {
  for (auto entry = registry.begin(); entry != registry.end();) {
    // The clock is read once for each entry that is not in use.
    if (!entry->second.active && aged_out(entry->second.registered_at, clock.steady_now())) {
      // Erasing invalidates this iterator, so the loop continues from the one returned and
      // advances by hand only in the other branch.
      entry = registry.erase(entry);
    } else {
      ++entry;
    }
  }
}

Result<void> cancel_archive_request(AuditHost& host, std::string_view request_id) {
  if (!uuid::is_canonical_uuid(request_id)) return fail("Invalid archive request identity.");
  auto requests = host.requests.lock();
  if (!requests) return fail("Archive request state unavailable.");
  ArchiveRegistry& registry = **requests;
  extract_stale_archive_requests(registry, *host.clock);
  if (const auto found = registry.find(std::string(request_id)); found != registry.end()) {
    // The registration time is not renewed, so repeated cancels do not keep an unused entry from
    // being swept.
    found->second.cancelled->exchange(true);
    return {};
  }
  // Applies to new ids only: with 64 entries held, cancelling one of them again still succeeds.
  if (registry.size() >= kMaxArchiveRequests) return fail("Archive request capacity unavailable.");
  ArchiveRequest entry;
  entry.cancelled->store(true);
  entry.registered_at = host.clock->steady_now();
  registry.emplace(std::string(request_id), std::move(entry));
  return {};
}

void close_audit_archive_requests(AuditHost& host) {
  host.closing.exchange(true);
  // A registry whose holder failed is left exactly as that holder left it.
  auto requests = host.requests.lock();
  if (!requests) return;
  for (auto& [id, request] : **requests) request.cancelled->exchange(true);
}

Result<Json> verify_native_audit(const VerifyRequest& request) {
  const bool archive = request.archive_mode.value_or(false);
  const std::size_t bound = archive ? kMaxArchiveImportedExport : kMaxImportedExport;
  const bool import_fits = !request.imported_export || request.imported_export->size() <= bound;
  // An id without archive mode fails just as archive mode without an id does.
  if (!import_fits || request.request_id.has_value() != archive)
    return fail(std::string(kVerifyRequestInvalid));
  return fail("Protected native audit witnesses are unavailable on this platform.");
}

Result<Json> recover_protected_witnesses(const std::optional<std::string>& review_token) {
  if (review_token && !is_lower_hex_text(*review_token, kReviewTokenLength))
    return fail(std::string(kRecoverRequestInvalid));
  return fail("Protected witness recovery is unavailable on this platform.");
}

}  // namespace tessaline::terminal_audit
