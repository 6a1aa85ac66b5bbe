#include "terminal-policy/src/records/source.h"

#include "terminal-policy/src/records/object_writer.h"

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
  return ObjectWriter(9)
      .add("runbook_id", source.runbook_id)
      .add("runbook_revision", source.runbook_revision)
      .add("manifest_digest", source.manifest_digest)
      .add("plan_id", source.plan_id)
      .add("plan_digest", source.plan_digest)
      .add("step_id", source.step_id)
      .add("step_digest", source.step_digest)
      .add("command_index", source.command_index)
      .add("source_command_digest", source.source_command_digest)
      .take();
}

}  // namespace tessaline::policy
