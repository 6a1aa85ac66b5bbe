// Batch journal records: the journal file `State`, its `Binding` to the
// verified frozen batch and the signing device, the chained `Event`s with
// their hashed `EventData`, and the `Action` each event applies to the
// batch state, internally tagged by "kind" with thirteen variants (the
// variant bodies are in namespace `action`). The target report of
// "finish" is the policy library's `batch::TargetReport`; its table and the
// `batch::Outcome` vocabulary are here.
//
// The journal file is the `State` written canonically and each event's hash
// is the digest of its data, so what is written is the format: every member
// in declaration order, `previous_hash` null on the first event (never left
// out), a variant without fields as the object with "kind" alone, and the
// nested grant, consumption and report records in the policy library's own
// written form (the null `batch` of a binding, null exit code and output
// digest of a report). The tables read the written form back as well.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "src/governed/batch/frozen_records.h"
#include "src/governed/batch/grant_records.h"
#include "src/records/enum_vocab.h"
#include "src/records/policy_records.h"
#include "src/records/record_reader.h"
#include "src/records/tagged_enum.h"
#include "terminal-policy/src/records/batch.h"

namespace tessaline::policy::batch {

constexpr auto describe_enum(records::EnumTag<Outcome>) {
  return records::vocabulary<Outcome>(
      "Outcome", {"succeeded", "failed", "timed_out", "cancelled", "spawn_failed", "unknown"});
}

constexpr auto describe_record(records::RecordTag<TargetReport>) {
  using records::field;
  using R = TargetReport;
  return records::record<R>("TargetReport", field("target_id", &R::target_id),
                            field("grant_id", &R::grant_id), field("outcome", &R::outcome),
                            field("exit_code", &R::exit_code),
                            field("output_digest", &R::output_digest));
}

}  // namespace tessaline::policy::batch

namespace tessaline::terminal_batch_controller {

struct Binding {
  terminal_batch::FrozenRecord record;
  std::string review_digest;  // the frozen entry's digest of `record`
  // Digest of the enrolled device's public key text as a JSON string.
  std::string original_public_digest;

  friend bool operator==(const Binding&, const Binding&) = default;
};

constexpr auto describe_record(records::RecordTag<Binding>) {
  using records::field;
  return records::record<Binding>(
      "Binding", field("record", &Binding::record), field("review_digest", &Binding::review_digest),
      field("original_public_digest", &Binding::original_public_digest));
}

// `index` is a target's position in the plan's `targets`, from 0.
namespace action {

struct Created {
  friend bool operator==(const Created&, const Created&) = default;
};
struct Observe {
  friend bool operator==(const Observe&, const Observe&) = default;
};
struct BeginGrant {
  std::uint64_t index = 0;
  std::string request_id;
  std::string request_digest;

  friend bool operator==(const BeginGrant&, const BeginGrant&) = default;
};
// Repeats the request of the target's begin_grant.
struct Claim {
  std::uint64_t index = 0;
  std::string request_id;
  std::string request_digest;
  policy::GrantBinding binding;

  friend bool operator==(const Claim&, const Claim&) = default;
};
struct Consumed {
  std::uint64_t index = 0;
  policy::ConsumptionBinding binding;

  friend bool operator==(const Consumed&, const Consumed&) = default;
};
struct Boundary {
  std::uint64_t index = 0;
  std::string grant_id;

  friend bool operator==(const Boundary&, const Boundary&) = default;
};
struct Started {
  std::uint64_t index = 0;
  std::string grant_id;
  std::uint32_t process_id = 0;

  friend bool operator==(const Started&, const Started&) = default;
};
// The report names its target by `target_id`; there is no index.
struct Finish {
  policy::batch::TargetReport report;

  friend bool operator==(const Finish&, const Finish&) = default;
};
struct AuthorityDenied {
  std::uint64_t index = 0;

  friend bool operator==(const AuthorityDenied&, const AuthorityDenied&) = default;
};
struct Uncertain {
  std::uint64_t index = 0;

  friend bool operator==(const Uncertain&, const Uncertain&) = default;
};
struct Pause {
  friend bool operator==(const Pause&, const Pause&) = default;
};
struct Resume {
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct Cancel {
  friend bool operator==(const Cancel&, const Cancel&) = default;
};

// A variant without fields takes no notice of members beside its tag.
template <class R>
constexpr auto no_fields(std::string_view name) {
  return records::record<R>(name, records::UnknownKeys::ignore);
}

constexpr auto describe_record(records::RecordTag<Created>) {
  return no_fields<Created>("Action::Created");
}
constexpr auto describe_record(records::RecordTag<Observe>) {
  return no_fields<Observe>("Action::Observe");
}
constexpr auto describe_record(records::RecordTag<Pause>) {
  return no_fields<Pause>("Action::Pause");
}
constexpr auto describe_record(records::RecordTag<Resume>) {
  return no_fields<Resume>("Action::Resume");
}
constexpr auto describe_record(records::RecordTag<Cancel>) {
  return no_fields<Cancel>("Action::Cancel");
}

constexpr auto describe_record(records::RecordTag<BeginGrant>) {
  using records::field;
  return records::variant_body<BeginGrant>("Action::BeginGrant", field("index", &BeginGrant::index),
                                           field("request_id", &BeginGrant::request_id),
                                           field("request_digest", &BeginGrant::request_digest));
}

constexpr auto describe_record(records::RecordTag<Claim>) {
  using records::field;
  return records::variant_body<Claim>(
      "Action::Claim", field("index", &Claim::index), field("request_id", &Claim::request_id),
      field("request_digest", &Claim::request_digest),
      records::field_with<records::WrittenByPolicy<policy::GrantBinding>>("binding",
                                                                          &Claim::binding));
}

constexpr auto describe_record(records::RecordTag<Consumed>) {
  using records::field;
  return records::variant_body<Consumed>(
      "Action::Consumed", field("index", &Consumed::index),
      records::field_with<records::WrittenByPolicy<policy::ConsumptionBinding>>(
          "binding", &Consumed::binding));
}

constexpr auto describe_record(records::RecordTag<Boundary>) {
  using records::field;
  return records::variant_body<Boundary>("Action::Boundary", field("index", &Boundary::index),
                                         field("grant_id", &Boundary::grant_id));
}

constexpr auto describe_record(records::RecordTag<Started>) {
  using records::field;
  return records::variant_body<Started>("Action::Started", field("index", &Started::index),
                                        field("grant_id", &Started::grant_id),
                                        field("process_id", &Started::process_id));
}

constexpr auto describe_record(records::RecordTag<Finish>) {
  return records::variant_body<Finish>(
      "Action::Finish", records::field_with<records::WrittenByPolicy<policy::batch::TargetReport>>(
                            "report", &Finish::report));
}

constexpr auto describe_record(records::RecordTag<AuthorityDenied>) {
  return records::variant_body<AuthorityDenied>("Action::AuthorityDenied",
                                                records::field("index", &AuthorityDenied::index));
}

constexpr auto describe_record(records::RecordTag<Uncertain>) {
  return records::variant_body<Uncertain>("Action::Uncertain",
                                          records::field("index", &Uncertain::index));
}

}  // namespace action

// The alternatives in the order of the variant names below.
using Action = std::variant<action::Created, action::Observe, action::BeginGrant, action::Claim,
                            action::Consumed, action::Boundary, action::Started, action::Finish,
                            action::AuthorityDenied, action::Uncertain, action::Pause,
                            action::Resume, action::Cancel>;

namespace action {

constexpr auto describe_tagged(records::TaggedTag<Action>) {
  return records::tagged_enum<Action>(
      "Action", "kind",
      {"created", "observe", "begin_grant", "claim", "consumed", "boundary", "started", "finish",
       "authority_denied", "uncertain", "pause", "resume", "cancel"});
}

}  // namespace action

struct EventData {
  std::uint64_t sequence = 0;                // 1 for the first event
  std::optional<std::string> previous_hash;  // none on the first event only
  std::uint64_t at = 0;                      // the batch clock
  Action action;
  std::string snapshot_digest;  // of the batch snapshot after the action

  friend bool operator==(const EventData&, const EventData&) = default;
};

constexpr auto describe_record(records::RecordTag<EventData>) {
  using records::field;
  using D = EventData;
  return records::record<D>("EventData", field("sequence", &D::sequence),
                            field("previous_hash", &D::previous_hash), field("at", &D::at),
                            field("action", &D::action),
                            field("snapshot_digest", &D::snapshot_digest));
}

struct Event {
  EventData data;
  std::string hash;  // canonical_digest_batch_event(data)

  friend bool operator==(const Event&, const Event&) = default;
};

constexpr auto describe_record(records::RecordTag<Event>) {
  using records::field;
  return records::record<Event>("Event", field("data", &Event::data), field("hash", &Event::hash));
}

struct State {
  std::uint32_t schema_version = 0;  // 1
  Binding binding;
  std::vector<Event> events;  // journal order

  friend bool operator==(const State&, const State&) = default;
};

constexpr auto describe_record(records::RecordTag<State>) {
  using records::field;
  return records::record<State>("State", field("schema_version", &State::schema_version),
                                field("binding", &State::binding), field("events", &State::events));
}

// Each writes its record as a JSON object; none fails.
Json serialize_batch_journal_binding(const Binding& binding);
Json serialize_batch_journal_action(const Action& action);
Json serialize_batch_journal_event_data(const EventData& data);
Json serialize_batch_journal_event(const Event& event);
Json serialize_batch_journal_state(const State& state);

inline Json to_json(const Binding& binding) {
  return serialize_batch_journal_binding(binding);
}
inline Json to_json(const EventData& data) {
  return serialize_batch_journal_event_data(data);
}
inline Json to_json(const Event& event) {
  return serialize_batch_journal_event(event);
}
inline Json to_json(const State& state) {
  return serialize_batch_journal_state(state);
}

// An event's hash and the journal file's bytes; nothing when the record
// holds an integer beyond the safe integers, which the journal then refuses.
std::optional<std::string> canonical_digest_batch_event(const EventData& data);
std::optional<std::string> canonical_bytes_batch_journal_state(const State& state);

}  // namespace tessaline::terminal_batch_controller
