/*
 * Writes journal values as JSON, hashes event data, and builds or compares the event lists used
 * for audit. The hash and the audit entries both go through the same to_json of the event data, so
 * a change to its written members changes both.
 */
#include "src/governed/journal/records.h"

#include <algorithm>

#include "common/crypto.h"
#include "src/records/canonical_json.h"

namespace tessaline::terminal_command_journal {

Json to_json(const State& state) {
  Json value = records::write_json(state);
  // The record writer puts out an absent optional as null, so the member has to be removed
  // afterwards to keep it out of the text.
  if (!state.runbook) value.erase("runbook");
  return value;
}

Result<std::string> event_data_hash(const EventData& data) {
  auto text = terminal_identity::canonical_json_bounded(to_json(data), kEventCanonicalBound);
  if (!text) return fail(std::move(text.error()));
  return crypto::sha256_hex(*text);
}

Json build_device_runbook_command_observations(const State& journal) {
  const Json binding = to_json(journal.binding);
  const Json runbook = journal.runbook ? to_json(*journal.runbook) : Json(nullptr);
  Json observations = Json::array();
  for (const Event& event : journal.events) {
    Json observation = Json::object();
    observation["schema_version"] = 1;
    observation["kind"] = kRunbookCommandObservationKind;
    observation["binding"] = binding;
    observation["runbook"] = runbook;
    observation["data"] = to_json(event.data);
    // The stored hash is copied, not computed again, so a wrong one stays visible to whoever
    // checks the observation.
    observation["hash"] = event.hash;
    observations.push_back(std::move(observation));
  }
  return observations;
}

bool event_phases_match(std::span<const Json> events, std::span<const std::string_view> expected) {
  // With three events and two expected names only two pairs are compared; if either list is empty
  // the answer is true.
  const std::size_t common = std::min(events.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    const Json& event = events[i];
    const auto data = event.is_object() ? event.find("data") : event.end();
    if (data == event.end() || !data->is_object()) return false;
    const auto phase = data->find("phase");
    // The type test has to come before get_ref, which requires the value to be a string.
    if (phase == data->end() || !phase->is_string() ||
        phase->get_ref<const std::string&>() != expected[i])
      return false;
  }
  return true;
}

}  // namespace tessaline::terminal_command_journal
