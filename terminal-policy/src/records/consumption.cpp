#include "terminal-policy/src/records/consumption.h"

#include "terminal-policy/src/records/object_writer.h"

namespace tessaline::policy {

namespace {

#define TESSALINE_COMMAND_FIELD(type, name) field<&command::Consumed::name>(#name),
#define TESSALINE_RUNBOOK_FIELD(type, name) field<&runbook::Consumed::name>(#name),

constexpr std::array kCommandFields = {
    TESSALINE_CONSUMPTION_SHARED_FIELDS(TESSALINE_COMMAND_FIELD)
        field<&command::Consumed::batch>("batch", Presence::defaulted),
};
constexpr auto kCommandNames = field_names(kCommandFields);

constexpr std::array kRunbookFields = {
    TESSALINE_CONSUMPTION_SHARED_FIELDS(TESSALINE_RUNBOOK_FIELD)
        field<&runbook::Consumed::proposal_id>("proposal_id"),
    field<&runbook::Consumed::review_digest>("review_digest"),
    field<&runbook::Consumed::source>("source"),
    field<&runbook::Consumed::source_state_digest>("source_state_digest"),
    field<&runbook::Consumed::conditions_digest>("conditions_digest"),
};
constexpr auto kRunbookNames = field_names(kRunbookFields);

#undef TESSALINE_COMMAND_FIELD
#undef TESSALINE_RUNBOOK_FIELD

template <class Consumed>
ObjectWriter write_shared_fields(const Consumed& consumed, std::size_t members) {
  ObjectWriter object(members);
#define TESSALINE_WRITE_FIELD(type, name) object.add(#name, member_json(consumed.name));
  TESSALINE_CONSUMPTION_SHARED_FIELDS(TESSALINE_WRITE_FIELD)
#undef TESSALINE_WRITE_FIELD
  return object;
}

}  // namespace

namespace command {
Result<void> read_value(PayloadReader& in, Consumed& out) {
  return read_record(in, out, kCommandFields, kCommandNames, "Consumed");
}
}  // namespace command

namespace runbook {
Result<void> read_value(PayloadReader& in, Consumed& out) {
  return read_record(in, out, kRunbookFields, kRunbookNames, "Consumed");
}
}  // namespace runbook

Result<std::size_t> match_command_consumption_field(std::string_view name) {
  return match_field(name, kCommandNames, "Consumed");
}

Result<std::size_t> match_runbook_consumption_field(std::string_view name) {
  return match_field(name, kRunbookNames, "Consumed");
}

Json serialize_command_consumption(const command::Consumed& consumed) {
  ObjectWriter object = write_shared_fields(consumed, 19);
  if (consumed.batch) object.add("batch", serialize_batch_context(*consumed.batch));
  return object.take();
}

Json serialize_runbook_consumption(const runbook::Consumed& consumed) {
  return write_shared_fields(consumed, 23)
      .add("proposal_id", consumed.proposal_id)
      .add("review_digest", consumed.review_digest)
      .add("source", serialize_runbook_source(consumed.source))
      .add("source_state_digest", consumed.source_state_digest)
      .add("conditions_digest", consumed.conditions_digest)
      .take();
}

}  // namespace tessaline::policy
