/*
 * Binds the journal's record types to the shared records writer, as JSON values, canonical text or
 * a digest.
 */
#include "src/governed/batch_controller/records.h"

#include "src/records/canonical_bytes.h"

namespace tessaline::terminal_batch_controller {

Json serialize_batch_journal_binding(const Binding& binding) {
  return records::write_json(binding);
}

Json serialize_batch_journal_action(const Action& action) {
  return records::write_json(action);
}

Json serialize_batch_journal_event_data(const EventData& data) {
  return records::write_json(data);
}

Json serialize_batch_journal_event(const Event& event) {
  return records::write_json(event);
}

Json serialize_batch_journal_state(const State& state) {
  return records::write_json(state);
}

// chained_event stores this digest as the event's hash; the data includes previous_hash, so it
// also covers the link backwards.
std::optional<std::string> canonical_digest_batch_event(const EventData& data) {
  return records::canonical_digest_of(data);
}

// read_batch_journal requires stored text to equal this exactly, so changed encoding makes older
// journals unreadable.
std::optional<std::string> canonical_bytes_batch_journal_state(const State& state) {
  return records::canonical_bytes_of(state);
}

}  // namespace tessaline::terminal_batch_controller
