#include "terminal-policy/src/records/scope.h"

#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy {

namespace {

constexpr std::array kScopeFields = {
    field<&Scope::tenant_id>("tenant_id"),
    field<&Scope::workspace_id>("workspace_id"),
};
constexpr auto kScopeNames = field_names(kScopeFields);

constexpr std::array kEnvelopeFields = {
    field<&Envelope::key_id>("key_id"),
    field<&Envelope::payload>("payload"),
    field<&Envelope::signature>("signature"),
};
constexpr auto kEnvelopeNames = field_names(kEnvelopeFields);

}  // namespace

Result<void> read_value(PayloadReader& in, Scope& out) {
  return read_record(in, out, kScopeFields, kScopeNames, "Scope");
}

Result<void> read_value(PayloadReader& in, Envelope& out) {
  return read_record(in, out, kEnvelopeFields, kEnvelopeNames, "Envelope");
}

Result<std::size_t> match_scope_field(std::string_view name) {
  return match_field(name, kScopeNames, "Scope");
}

Result<std::size_t> match_envelope_field(std::string_view name) {
  return match_field(name, kEnvelopeNames, "Envelope");
}

Json serialize_scope(const Scope& scope) {
  return write_record(scope, kScopeFields);
}

Json serialize_envelope(const Envelope& envelope) {
  return write_record(envelope, kEnvelopeFields);
}

}  // namespace tessaline::policy
