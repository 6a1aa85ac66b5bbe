#include "terminal-policy/src/records/consumption.h"

#include "terminal-policy/src/record_writer.h"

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
  return write_record(consumed, kCommandFields);
}

Json serialize_runbook_consumption(const runbook::Consumed& consumed) {
  return write_record(consumed, kRunbookFields);
}

}  // namespace tessaline::policy
