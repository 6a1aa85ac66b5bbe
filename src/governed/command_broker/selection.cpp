#include "src/governed/command_broker/selection.h"

#include "common/uuid.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_command_broker {

Result<void> validate_exact_command_selection(const Selection& selection) {
  const bool exact = uuid::is_canonical_uuid(selection.operation_id) &&
                     uuid::is_canonical_uuid(selection.device_id) &&
                     uuid::is_canonical_uuid(selection.proposal_id) && selection.revision >= 1 &&
                     selection.revision <= 128 && policy::is_hex_digest_64(selection.review_digest);
  if (!exact) return fail("Invalid exact command selection.");
  return {};
}

}  // namespace tessaline::terminal_command_broker
