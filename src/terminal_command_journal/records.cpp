/*
 * Writes journal state as JSON and hashes event data over its canonical text.
 */
#include "src/terminal_command_journal/records.h"

#include "common/crypto.h"
#include "src/terminal_identity/canonical_json.h"

namespace tessaline::terminal_command_journal {

Json to_json(const State& state) {
  Json value = records::write_json(state);
  // An empty runbook leaves no member at all, rather than a null.
  if (!state.runbook) value.erase("runbook");
  return value;
}

Result<std::string> event_data_hash(const EventData& data) {
  // The bound applies before hashing, so oversized data gives an error, not a digest.
  auto text = terminal_identity::canonical_json_bounded(to_json(data), kEventCanonicalBound);
  if (!text) return fail(std::move(text.error()));
  return crypto::sha256_hex(*text);
}

}  // namespace tessaline::terminal_command_journal
