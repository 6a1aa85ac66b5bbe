#include "src/terminal_audit.h"

namespace tessaline::terminal_audit {

void close_audit_archive_requests(AuditHost& host) {
  host.closing.exchange(true);
  auto requests = host.requests.lock_through_poison();
  for (auto& [id, request] : *requests) request.cancelled->store(true);
}

}  // namespace tessaline::terminal_audit
