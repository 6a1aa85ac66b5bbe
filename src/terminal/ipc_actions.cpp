/*
 * Turns front end arguments into typed request records through the shared record reader, which
 * does the parsing and supplies the error, so these functions add no checks of their own. A caller
 * that needs more than the record's shape must test the contents itself.
 */
#include "src/terminal/ipc_actions.h"

namespace tessaline::terminal::ipc {

Result<ContextRequest> read_context_request_value(const records::Content& value) {
  return records::read_buffered<ContextRequest>(value);
}

Result<PreparationRequest> read_preparation_request_value(const records::Content& value) {
  return records::read_buffered<PreparationRequest>(value);
}

Result<ReviewRequest> read_review_request_value(const records::Content& value) {
  return records::read_buffered<ReviewRequest>(value);
}

Result<ReviewTicket> read_review_ticket_value(const records::Content& value) {
  return records::read_buffered<ReviewTicket>(value);
}

Result<HumanSelection> read_human_selection_value(const records::Content& value) {
  return records::read_buffered<HumanSelection>(value);
}

Result<ContextAction> read_context_action_tag(const Json& value) {
  return records::read_json_value<ContextAction>(value);
}

}  // namespace tessaline::terminal::ipc
