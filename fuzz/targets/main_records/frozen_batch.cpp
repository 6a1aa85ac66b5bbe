// The frozen batch records as batch execution reads them from the batch
// route (request, frozen record, entry, reply) and the batch journal that
// binds one (state, events, actions), written back and canonically encoded.
#include "fuzz/targets/main_records/families.h"
#include "src/governed/batch/frozen_records.h"
#include "src/governed/batch_controller/records.h"

namespace tessaline::fuzz::main_records {

void read_frozen_batch(const Parsed& input) {
  using namespace terminal_batch;
  check_record<BatchRequest>(input);
  check_record<FrozenRecord>(input);
  check_record<FrozenEntry>(input);
  check_record<Response>(input);
  check_reader<Response>(input, read_batch_response);
  check_reader<FrozenEntry>(input, read_frozen_entry_value);
  if (auto record = records::read_json_text<FrozenRecord>(input.text)) {
    (void)canonical_digest_frozen_record(*record);
    (void)canonical_bytes_batch_request(record->request);
  }

  namespace journal = terminal_batch_controller;
  check_record<journal::Action>(input);
  check_record<journal::EventData>(input);
  check_record<journal::State>(input);
  if (auto state = records::read_json_text<journal::State>(input.text)) {
    auto again = records::read_json_value<journal::State>(journal::to_json(*state));
    require(again && *again == *state, "written batch journal reads back");
    (void)journal::canonical_bytes_batch_journal_state(*state);
    for (const journal::Event& event : state->events)
      (void)journal::canonical_digest_batch_event(event.data);
  }
}

}  // namespace tessaline::fuzz::main_records
