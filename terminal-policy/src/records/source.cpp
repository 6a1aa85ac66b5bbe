#include "terminal-policy/src/records/source.h"

#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy {

namespace {

constexpr std::array kSourceFields = {
    field<&Source::runbook_id>("runbook_id"),
    field<&Source::runbook_revision>("runbook_revision"),
    field<&Source::manifest_digest>("manifest_digest"),
    field<&Source::plan_id>("plan_id"),
    field<&Source::plan_digest>("plan_digest"),
    field<&Source::step_id>("step_id"),
    field<&Source::step_digest>("step_digest"),
    field<&Source::command_index>("command_index"),
    field<&Source::source_command_digest>("source_command_digest"),
};
constexpr auto kSourceNames = field_names(kSourceFields);

}  // namespace

Result<void> read_value(PayloadReader& in, Source& out) {
  return read_record(in, out, kSourceFields, kSourceNames, "Source");
}

Result<std::size_t> match_runbook_source_field(std::string_view name) {
  return match_field(name, kSourceNames, "Source");
}

Json serialize_runbook_source(const Source& source) {
  return write_record(source, kSourceFields);
}

}  // namespace tessaline::policy
