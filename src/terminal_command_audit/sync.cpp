/*
 * Checks the identifiers and then fails in either case; the check only selects which sentence is
 * returned.
 */
#include "src/terminal_command_audit/sync.h"

#include "common/uuid.h"

namespace tessaline::terminal_command_audit {

Result<Json> sync_command_audit(std::string_view device_id,
                                const std::optional<std::string>& after_grant_id) {
  // An absent grant id is valid, but a present empty one is not.
  const bool valid = uuid::is_canonical_uuid(device_id) &&
                     (!after_grant_id || uuid::is_canonical_uuid(*after_grant_id));
  return fail(std::string(valid ? kCommandAuditDeliveryUnavailable : kInvalidDeviceAuditDelivery));
}

}  // namespace tessaline::terminal_command_audit
