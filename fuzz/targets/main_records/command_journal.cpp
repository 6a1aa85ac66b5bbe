// The command journal: its binding, events with their data and consumption,
// the whole journal state, and the observation written from it.
#include "fuzz/targets/main_records/families.h"
#include "src/governed/journal/records.h"

namespace tessaline::fuzz::main_records {

void read_command_journal(const Parsed& input) {
  using namespace terminal_command_journal;
  check_record<Binding>(input);
  check_record<Consumption>(input);
  check_record<EventData>(input);
  check_record<Event>(input);
  check_record<State>(input);
  check_record<Observation>(input);
  check_record<RunbookContext>(input);
  if (auto state = records::read_json_text<State>(input.text)) {
    auto again = records::read_json_value<State>(to_json(*state));
    require(again && *again == *state, "written journal reads back");
    (void)build_device_runbook_command_observations(*state);
    for (const Event& event : state->events) (void)event_data_hash(event.data);
  }
}

}  // namespace tessaline::fuzz::main_records
