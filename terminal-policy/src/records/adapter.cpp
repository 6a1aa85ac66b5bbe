/*
 * Binds the two record types to one field table each, which drives their reading, name matching
 * and writing through the shared record frame.
 */
#include "terminal-policy/src/records/adapter.h"

#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy {

namespace {

// The order is part of the format. Swapping two text entries would still compile, but array-form
// elements would then land in the wrong members without an error. `credential_handle` may be
// absent from an object, yet an array of eight elements fails; the ninth must be there, as null if
// none.
constexpr std::array kAdapterFields = {
    field<&Adapter::id>("id"),
    field<&Adapter::executable>("executable"),
    field<&Adapter::executable_digest>("executable_digest"),
    field<&Adapter::cwd>("cwd"),
    field<&Adapter::environment>("environment"),
    field<&Adapter::config_path>("config_path"),
    field<&Adapter::config_digest>("config_digest"),
    field<&Adapter::config_mode>("config_mode"),
    field<&Adapter::credential_handle>("credential_handle", Presence::optional),
};
constexpr auto kAdapterNames = field_names(kAdapterFields);

// Every member is required, so an empty list must be written out as an empty array.
constexpr std::array kProviderRuleFields = {
    field<&ProviderRule::provider_id>("provider_id"),
    field<&ProviderRule::model_id>("model_id"),
    field<&ProviderRule::endpoint>("endpoint"),
    field<&ProviderRule::upstream>("upstream"),
    field<&ProviderRule::redirects>("redirects"),
    field<&ProviderRule::classifications>("classifications"),
};
constexpr auto kProviderRuleNames = field_names(kProviderRuleFields);

}  // namespace

Result<void> read_value(PayloadReader& in, Adapter& out) {
  return read_record(in, out, kAdapterFields, kAdapterNames, "Adapter");
}

Result<void> read_value(PayloadReader& in, ProviderRule& out) {
  return read_record(in, out, kProviderRuleFields, kProviderRuleNames, "ProviderRule");
}

// The result is the position in the table, counted from zero: "cwd" gives 3.
Result<std::size_t> match_adapter_field(std::string_view name) {
  return match_field(name, kAdapterNames, "Adapter");
}

Result<std::size_t> match_provider_rule_field(std::string_view name) {
  return match_field(name, kProviderRuleNames, "ProviderRule");
}

Json serialize_adapter(const Adapter& adapter) {
  return write_record(adapter, kAdapterFields);
}

Json serialize_provider_rule(const ProviderRule& rule) {
  return write_record(rule, kProviderRuleFields);
}

}  // namespace tessaline::policy
