/*
 * Checks journals against the grant they were opened for and reports on them, in two separate
 * paths. One loads a retained journal from disk, compares its binding and context with the grant,
 * and summarizes it as a local observation. The other takes a list of audit observations, rebuilds
 * a State from them and passes it to the ordinary journal validation. In both paths the source
 * facts are settled before the result is handed out, and the first failure ends the call with its
 * own sentence.
 */
#include "src/governed/journal/runbook_audit.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/json_equality.h"
#include "src/governed/journal/dispatch_journal.h"
#include "src/governed/journal/storage.h"
#include "src/governed/journal/validation.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_command_journal {
namespace {

constexpr std::array<std::string_view, 6> kObservationMembers = {
    "schema_version", "kind", "binding", "runbook", "data", "hash"};

// Gives a reference in every case: into the object when the member exists, otherwise to one shared
// null that lives until the program ends. A found member is valid only as long as the object
// passed in.
const Json& member_or_null(const Json& object, std::string_view name) {
  static const Json null;
  if (!object.is_object()) return null;
  const auto found = object.find(name);
  return found == object.end() ? null : *found;
}

// Compares the context members that were copied from the grant when the journal was opened. The
// grant's request_id and request_digest stand under the original_request names in the context, so
// those two pairs differ in name only.
bool context_names_grant(const RunbookContext& context, const policy::runbook::Grant& grant) {
  return context.proposal_id == grant.proposal_id && context.session_id == grant.session_id &&
         context.source == grant.source &&
         context.source_state_digest == grant.source_state_digest &&
         context.conditions_digest == grant.conditions_digest &&
         context.authority_digest == grant.authority_digest &&
         context.original_request_id == grant.request_id &&
         context.original_request_digest == grant.request_digest;
}

// The first event that carries a consumption names it; null when none does.
Json first_consumption_id(const State& journal) {
  for (const Event& event : journal.events) {
    if (event.data.consumption) return event.data.consumption->consumption_id;
  }
  return nullptr;
}

// Needs a journal with a runbook part and at least one event, since both are used without a test.
// The caller establishes the runbook part through check_retained_runbook_metadata. Identity fields
// are taken from the grant and step fields from the context, which that check has found to agree.
Json local_observation(const State& journal, const policy::runbook::Grant& grant,
                       std::string_view grant_digest) {
  const RunbookContext& context = *journal.runbook;
  const Event& last = journal.events.back();
  bool process_started = false;
  // All events are scanned because the last one may have moved on to a later phase; one started
  // event anywhere is enough.
  for (const Event& event : journal.events) process_started |= event.data.phase == Phase::started;
  const auto optional_value = [](const auto& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  Json out = Json::object();
  out["schema_version"] = 1;
  out["kind"] = kLocalObservationKind;
  out["tenant_id"] = grant.tenant_id;
  out["workspace_id"] = grant.workspace_id;
  out["requester_id"] = grant.requester_id;
  out["device_id"] = grant.device_id;
  out["grant_id"] = grant.grant_id;
  out["grant_digest"] = grant_digest;
  out["source"] = records::write_json(context.source);
  out["proposal_id"] = context.proposal_id;
  out["review_digest"] = grant.review_digest;
  out["session_id"] = context.session_id;
  out["authority_digest"] = context.authority_digest;
  out["phase"] = records::enum_text(last.data.phase);
  // A last event without an outcome reads as unknown, whereas a missing exit code or output digest
  // is written as null.
  out["recorded_outcome"] = records::enum_text(last.data.outcome.value_or(Outcome::unknown));
  out["last_recorded_at"] = last.data.at;
  out["event_count"] = journal.events.size();
  out["event_head_digest"] = last.hash;
  out["process_started"] = process_started;
  out["consumption_id"] = first_consumption_id(journal);
  out["recorded_exit_code"] = optional_value(last.data.exit_code);
  out["recorded_output_digest"] = optional_value(last.data.output_digest);
  out["observation_basis"] = "retained_local_journal";
  out["operation_correlation"] = "grant_only";
  // These three are constants, whatever the journal holds: the observation reports what was
  // recorded and grants nothing.
  out["retry_authorized"] = false;
  out["dispatch_authorized"] = false;
  out["server_outcome_attested"] = false;
  return out;
}

// The type test comes first because get would also convert other numbers; 1.0 is a floating-point
// value and is refused.
bool is_integer_one(const Json& value) {
  return (value.is_number_unsigned() || value.is_number_integer()) &&
         value.get<std::int64_t>() == 1;
}

// Exactly the six members, version 1, the observation kind, and the first
// observation's binding and runbook part.
bool source_metadata_sound(const Json& observation, const Json& first) {
  // Equal size together with every name present rules out extra members. Seven members fail on the
  // size, and six with one name replaced fail on the lookup below.
  if (!observation.is_object() || observation.size() != kObservationMembers.size()) return false;
  for (const std::string_view name : kObservationMembers) {
    if (!observation.contains(name)) return false;
  }
  const Json& kind = observation.at("kind");
  // The lookups in first rely on the caller checking the first observation before the others. In
  // that round it is compared with itself, so by the next round it is known to hold all six
  // members.
  return is_integer_one(observation.at("schema_version")) && kind.is_string() &&
         kind.get_ref<const std::string&>() == kRunbookCommandObservationKind &&
         json_equal(observation.at("binding"), first.at("binding")) &&
         json_equal(observation.at("runbook"), first.at("runbook"));
}

Result<Event> audit_event(const Json& observation) {
  // Reading and comparing use the same reduced value, so the four source members, already checked,
  // play no part in the comparison below.
  const Json value = observation_event_value(observation);
  auto event = records::read_json_value<Event>(value);
  if (!event) return fail("Runbook audit event invalid.");
  // Written back, the event must be what was observed: every member of the
  // data named, absent values as null, in object form.
  if (!json_equal(to_json(*event), value)) return fail("Runbook audit event metadata incomplete.");
  return std::move(*event);
}

}  // namespace

Result<void> check_retained_runbook_metadata(const State& journal,
                                             const policy::runbook::Grant& grant,
                                             std::string_view grant_digest,
                                             const policy::Envelope& envelope) {
  // Has to come first, because the context is dereferenced in the next test.
  if (!journal.runbook) return fail("Source-bound journal unavailable.");
  // The expected binding is built by the same function that made it for the opening, so a change
  // in that mapping reaches both sides. Every member must be equal, including the signature and
  // the times.
  if (journal.binding != runbook_journal_binding(grant, grant_digest, envelope) ||
      !context_names_grant(*journal.runbook, grant))
    return fail("Retained runbook metadata does not match the original authorization.");
  return {};
}

Result<Json> observe_source_bound_journal(const std::filesystem::path& directory,
                                          const policy::runbook::Grant& grant,
                                          std::string_view grant_digest,
                                          const policy::Envelope& envelope,
                                          const platform::file_io::FileIo& files) {
  // The metadata check must stand between loading and summarizing: it keeps a journal of another
  // grant from being reported under this one.
  const State journal = TRY(load_command_journal(directory, files));
  TRY(check_retained_runbook_metadata(journal, grant, grant_digest, envelope));
  return local_observation(journal, grant, grant_digest);
}

// Reduces an observation to the two members of an Event. A missing member, or an observation that
// is no object, gives null in its place, so the result always has the same shape.
Json observation_event_value(const Json& observation) {
  Json value = Json::object();
  value["data"] = member_or_null(observation, "data");
  value["hash"] = member_or_null(observation, "hash");
  return value;
}

Result<State> validate_runbook_audit_journal(std::span<const Json> observations) {
  // An empty list is refused before front is called, which needs an element.
  if (observations.empty()) return fail("Runbook audit journal is empty.");
  const Json& first = observations.front();
  auto binding = records::read_json_value<Binding>(member_or_null(first, "binding"));
  if (!binding) return fail("Runbook audit binding invalid.");
  auto context = records::read_json_value<RunbookContext>(member_or_null(first, "runbook"));
  if (!context) return fail("Runbook audit context invalid.");
  // The binding and context come from the first observation alone; the loop then holds every
  // observation to those same values, so one State can stand for the whole list.
  State journal{1, std::move(*binding), std::move(*context), {}};
  for (const Json& observation : observations) {
    if (!source_metadata_sound(observation, first))
      return fail("Runbook audit source metadata invalid.");
    // Events are added in the order given, without sorting, so the list must already run from
    // oldest to newest as State expects.
    journal.events.push_back(TRY(audit_event(observation)));
  }
  // Runs only once all events are in place, because it judges the journal as a whole; until here
  // each observation was checked just for its form and its agreement with the first.
  TRY(validate_command_journal(journal));
  return journal;
}

}  // namespace tessaline::terminal_command_journal
