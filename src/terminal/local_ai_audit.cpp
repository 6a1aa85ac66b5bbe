/*
 * Converts audit records to and from JSON text through the shared record description, so both
 * directions use the same member list.
 */
#include "src/terminal/local_ai_audit.h"

namespace tessaline::terminal::local_ai_audit {

Result<Record> read_local_ai_audit_record(std::string_view text) {
  return records::read_json_text<Record>(text);
}

std::string write_local_ai_audit_record(const Record& record) {
  return records::write_json(record).dump();
}

}  // namespace tessaline::terminal::local_ai_audit
