// Command journal records: the journal file `State`, its grant `Binding`,
// the chained `Event`s with their hashed `EventData`, the consumption
// receipt `Consumption`, the history view `Observation` (written only), and
// the audit observations of a journal's events.
// `Phase` and `Outcome` are the shared vocabularies of
// src/records/enum_vocab.h.
//
// The stored journal is these values written canonically; the journal logic
// refuses a file whose canonical rewrite differs, so which members are
// written (and null versus absent) is part of the format: every optional is
// written as null, except `State::runbook`, which is left out when there is
// no runbook context. Readers check JSON types and member names only.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/runbook/records.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_command_journal {

using terminal_runbook::RunbookContext;

struct Binding {
  std::string tenant_id;
  std::string workspace_id;
  std::string requester_id;
  std::string device_id;
  std::string grant_id;
  std::string nonce;
  std::string grant_digest;
  std::string review_digest;
  std::string command_digest;
  std::string issuer_key_id;
  std::string grant_signature;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;

  friend bool operator==(const Binding&, const Binding&) = default;
};

constexpr auto describe_record(records::RecordTag<Binding>) {
  using records::field;
  using B = Binding;
  return records::record<B>(
      "Binding", field("tenant_id", &B::tenant_id), field("workspace_id", &B::workspace_id),
      field("requester_id", &B::requester_id), field("device_id", &B::device_id),
      field("grant_id", &B::grant_id), field("nonce", &B::nonce),
      field("grant_digest", &B::grant_digest), field("review_digest", &B::review_digest),
      field("command_digest", &B::command_digest), field("issuer_key_id", &B::issuer_key_id),
      field("grant_signature", &B::grant_signature), field("issued_at", &B::issued_at),
      field("expires_at", &B::expires_at));
}

// The receipt of a consumed grant, as one event records it.
struct Consumption {
  std::string request_id;
  std::string request_digest;
  std::string consumption_id;
  std::string receipt_digest;
  std::uint64_t dispatch_deadline = 0;

  friend bool operator==(const Consumption&, const Consumption&) = default;
};

constexpr auto describe_record(records::RecordTag<Consumption>) {
  using records::field;
  using C = Consumption;
  return records::record<C>("Consumption", field("request_id", &C::request_id),
                            field("request_digest", &C::request_digest),
                            field("consumption_id", &C::consumption_id),
                            field("receipt_digest", &C::receipt_digest),
                            field("dispatch_deadline", &C::dispatch_deadline));
}

struct EventData {
  std::uint64_t sequence = 0;  // 1 for the first event
  std::optional<std::string> previous_hash;
  Phase phase = Phase::received;
  std::uint64_t at = 0;
  std::optional<std::string> request_id;
  std::optional<std::string> request_digest;
  std::optional<Consumption> consumption;
  std::optional<std::uint32_t> process_id;
  std::optional<Outcome> outcome;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output_digest;

  friend bool operator==(const EventData&, const EventData&) = default;
};

constexpr auto describe_record(records::RecordTag<EventData>) {
  using records::field;
  using D = EventData;
  return records::record<D>(
      "EventData", field("sequence", &D::sequence), field("previous_hash", &D::previous_hash),
      field("phase", &D::phase), field("at", &D::at), field("request_id", &D::request_id),
      field("request_digest", &D::request_digest), field("consumption", &D::consumption),
      field("process_id", &D::process_id), field("outcome", &D::outcome),
      field("exit_code", &D::exit_code), field("output_digest", &D::output_digest));
}

struct Event {
  EventData data;
  std::string hash;  // event_data_hash(data)

  friend bool operator==(const Event&, const Event&) = default;
};

constexpr auto describe_record(records::RecordTag<Event>) {
  using records::field;
  return records::record<Event>("Event", field("data", &Event::data), field("hash", &Event::hash));
}

struct State {
  std::uint32_t schema_version = 0;
  Binding binding;
  std::optional<RunbookContext> runbook;  // left out of the written value when none
  std::vector<Event> events;              // oldest first

  friend bool operator==(const State&, const State&) = default;
};

constexpr auto describe_record(records::RecordTag<State>) {
  using records::field;
  return records::record<State>("State", field("schema_version", &State::schema_version),
                                field("binding", &State::binding),
                                field("runbook", &State::runbook), field("events", &State::events));
}

// What the command history reports for one journal; written, never read.
struct Observation {
  Binding binding;
  Phase phase = Phase::received;
  Outcome outcome = Outcome::unknown;
  std::uint64_t last_observed_at = 0;
  bool process_started = false;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output_digest;
  bool retry_authorized = false;

  friend bool operator==(const Observation&, const Observation&) = default;
};

constexpr auto describe_record(records::RecordTag<Observation>) {
  using records::field;
  using O = Observation;
  return records::record<O>(
      "Observation", field("binding", &O::binding), field("phase", &O::phase),
      field("outcome", &O::outcome), field("last_observed_at", &O::last_observed_at),
      field("process_started", &O::process_started), field("exit_code", &O::exit_code),
      field("output_digest", &O::output_digest), field("retry_authorized", &O::retry_authorized));
}

inline Json to_json(const Binding& binding) {
  return records::write_json(binding);
}
inline Json to_json(const Consumption& consumption) {
  return records::write_json(consumption);
}
// All eleven members, absent values as null: the hash covers the nulls.
inline Json to_json(const EventData& data) {
  return records::write_json(data);
}
inline Json to_json(const Event& event) {
  return records::write_json(event);
}
// Three members without a runbook context, four with one.
Json to_json(const State& state);
inline Json to_json(const Observation& observation) {
  return records::write_json(observation);
}

// The event hash: SHA-256, lower-case hex, of the canonical text of the
// data's value within 65,536 bytes; the canonical writer's sentence when the
// value has no such text.
Result<std::string> event_data_hash(const EventData& data);

inline constexpr std::size_t kEventCanonicalBound = 65'536;

inline constexpr std::string_view kRunbookCommandObservationKind =
    "device_runbook_command_observation";

// The audit observations of a journal, one per event in event order:
// {schema_version 1, kind, binding, runbook (null without a runbook
// context), data (all eleven members), hash}. The binding and the runbook
// context are the same in every observation; the audit check compares them
// across the list, so they are written once and copied.
Json build_device_runbook_command_observations(const State& journal);

// Walks the events (journal events as JSON) and the expected phase names
// together up to the end of the shorter list: true when each event's
// data.phase is a string equal to the name at its position. The caller
// checks the number of events.
bool event_phases_match(std::span<const Json> events, std::span<const std::string_view> expected);

}  // namespace tessaline::terminal_command_journal
