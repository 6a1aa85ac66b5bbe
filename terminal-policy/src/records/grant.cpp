#include "terminal-policy/src/records/grant.h"

#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy {

namespace {

#define TESSALINE_COMMAND_FIELD(type, name) field<&command::Grant::name>(#name),
#define TESSALINE_RUNBOOK_FIELD(type, name) field<&runbook::Grant::name>(#name),

constexpr std::array kCommandFields = {
    TESSALINE_GRANT_SHARED_FIELDS(TESSALINE_COMMAND_FIELD)
        field<&command::Grant::batch>("batch", Presence::defaulted),
};
constexpr auto kCommandNames = field_names(kCommandFields);

constexpr std::array kRunbookFields = {
    TESSALINE_GRANT_SHARED_FIELDS(TESSALINE_RUNBOOK_FIELD) field<&runbook::Grant::source>("source"),
    field<&runbook::Grant::source_state_digest>("source_state_digest"),
    field<&runbook::Grant::conditions_digest>("conditions_digest"),
};
constexpr auto kRunbookNames = field_names(kRunbookFields);

#undef TESSALINE_COMMAND_FIELD
#undef TESSALINE_RUNBOOK_FIELD

}  // namespace

namespace command {
Result<void> read_value(PayloadReader& in, Grant& out) {
  return read_record(in, out, kCommandFields, kCommandNames, "Grant");
}
}  // namespace command

namespace runbook {
Result<void> read_value(PayloadReader& in, Grant& out) {
  return read_record(in, out, kRunbookFields, kRunbookNames, "Grant");
}
}  // namespace runbook

Result<std::size_t> match_command_grant_field(std::string_view name) {
  return match_field(name, kCommandNames, "Grant");
}

Result<std::size_t> match_runbook_grant_field(std::string_view name) {
  return match_field(name, kRunbookNames, "Grant");
}

Json serialize_command_grant(const command::Grant& grant) {
  return write_record(grant, kCommandFields);
}

Json serialize_runbook_grant(const runbook::Grant& grant) {
  return write_record(grant, kRunbookFields);
}

}  // namespace tessaline::policy
