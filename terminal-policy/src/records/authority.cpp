#include "terminal-policy/src/records/authority.h"

#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy {

namespace {

constexpr std::array kAuthorityFields = {
    field<&Authority::schema>("schema"),
    field<&Authority::evaluator>("evaluator"),
    field<&Authority::normalization_version>("normalization_version"),
    field<&Authority::scope>("scope"),
    field<&Authority::actor_id>("actor_id"),
    field<&Authority::device_id>("device_id"),
    field<&Authority::membership_expires_at>("membership_expires_at"),
    field<&Authority::device_status>("device_status"),
    field<&Authority::issued_at>("issued_at"),
    field<&Authority::expires_at>("expires_at"),
    field<&Authority::policy_revision>("policy_revision"),
    field<&Authority::policy_source>("policy_source"),
    field<&Authority::target>("target"),
    field<&Authority::adapter>("adapter", Presence::optional),
    field<&Authority::providers>("providers"),
    field<&Authority::consent>("consent", Presence::optional),
};
constexpr auto kAuthorityNames = field_names(kAuthorityFields);

}  // namespace

Result<void> read_value(PayloadReader& in, Authority& out) {
  return read_record(in, out, kAuthorityFields, kAuthorityNames, "Authority");
}

Result<std::size_t> match_authority_field(std::string_view name) {
  return match_field(name, kAuthorityNames, "Authority");
}

Json serialize_authority(const Authority& authority) {
  return write_record(authority, kAuthorityFields);
}

}  // namespace tessaline::policy
