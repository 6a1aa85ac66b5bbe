#include "terminal-policy/src/records/targets.h"

#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy {

namespace {

constexpr std::array kTargetFields = {
    field<&boundary::Target::scope>("scope"),
    field<&boundary::Target::revision_id>("revision_id"),
    field<&boundary::Target::asset_id>("asset_id"),
    field<&boundary::Target::endpoint>("endpoint"),
    field<&boundary::Target::accepted>("accepted"),
    field<&boundary::Target::classification>("classification"),
};
constexpr auto kTargetNames = field_names(kTargetFields);

constexpr std::array kLocalTargetFields = {
    field<&LocalTarget::schema_version>("schema_version"),
    field<&LocalTarget::kind>("kind"),
    field<&LocalTarget::scope>("scope"),
    field<&LocalTarget::binding_id>("binding_id"),
    field<&LocalTarget::generation>("generation"),
    field<&LocalTarget::actor_id>("actor_id"),
    field<&LocalTarget::device_id>("device_id"),
    field<&LocalTarget::session_id>("session_id"),
    field<&LocalTarget::classification>("classification"),
};
constexpr auto kLocalTargetNames = field_names(kLocalTargetFields);

constexpr std::array<std::string_view, 2> kScopeNames = {"tenant_id", "workspace_id"};

// The type rules over a buffered value, with the integer ranges of the
// direct reader.
Result<void> from_buffered(const BufferedValue& value, std::string& out) {
  if (value.kind != BufferedValue::Kind::text) return fail("text expected");
  out = std::string(value.text());
  return {};
}

Result<void> from_buffered(const BufferedValue& value, bool& out) {
  if (value.kind != BufferedValue::Kind::boolean) return fail("boolean expected");
  out = value.bool_value;
  return {};
}

Result<void> from_buffered(const BufferedValue& value, std::uint64_t& out) {
  if (value.kind == BufferedValue::Kind::unsigned_integer) {
    out = value.unsigned_value;
    return {};
  }
  if (value.kind == BufferedValue::Kind::signed_integer) return fail("negative integer");
  return fail("unsigned integer expected");
}

Result<void> from_buffered(const BufferedValue& value, std::uint32_t& out) {
  std::uint64_t wide = 0;
  TRY(from_buffered(value, wide));
  if (wide > UINT32_MAX) return fail("integer out of range");
  out = static_cast<std::uint32_t>(wide);
  return {};
}

Result<void> from_buffered(const BufferedValue& value, Scope& out) {
  out = TRY(deserialize_scope_content(value));
  return {};
}

template <class Record>
using BufferedFieldReader = Result<void> (*)(const BufferedValue&, Record&);

template <auto Member, class Record>
Result<void> buffered_member(const BufferedValue& value, Record& record) {
  return from_buffered(value, record.*Member);
}

template <class Record, std::size_t N>
Result<Record> read_buffered_record(const BufferedValue& value,
                                    const std::array<BufferedFieldReader<Record>, N>& readers,
                                    const std::array<std::string_view, N>& names,
                                    std::string_view record_name) {
  Record record{};
  if (value.kind == BufferedValue::Kind::sequence) {
    if (value.elements.size() != N) return fail(std::string("wrong length for ") += record_name);
    for (std::size_t i = 0; i < N; ++i) TRY(readers[i](value.elements[i], record));
    return record;
  }
  if (value.kind != BufferedValue::Kind::map)
    return fail(std::string("wrong kind for ") += record_name);
  std::uint64_t seen = 0;
  for (const BufferedMember& member : value.members) {
    const std::size_t position = TRY(match_field(member.key.text(), names, record_name));
    const std::uint64_t bit = std::uint64_t{1} << position;
    if (seen & bit) return fail(std::string("repeated member ") += names[position]);
    seen |= bit;
    TRY(readers[position](member.value, record));
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!(seen & (std::uint64_t{1} << i))) return fail(std::string("missing member ") += names[i]);
  return record;
}

constexpr std::array<BufferedFieldReader<boundary::Target>, 6> kBufferedTargetReaders = {
    &buffered_member<&boundary::Target::scope, boundary::Target>,
    &buffered_member<&boundary::Target::revision_id, boundary::Target>,
    &buffered_member<&boundary::Target::asset_id, boundary::Target>,
    &buffered_member<&boundary::Target::endpoint, boundary::Target>,
    &buffered_member<&boundary::Target::accepted, boundary::Target>,
    &buffered_member<&boundary::Target::classification, boundary::Target>,
};

constexpr std::array<BufferedFieldReader<LocalTarget>, 9> kBufferedLocalTargetReaders = {
    &buffered_member<&LocalTarget::schema_version, LocalTarget>,
    &buffered_member<&LocalTarget::kind, LocalTarget>,
    &buffered_member<&LocalTarget::scope, LocalTarget>,
    &buffered_member<&LocalTarget::binding_id, LocalTarget>,
    &buffered_member<&LocalTarget::generation, LocalTarget>,
    &buffered_member<&LocalTarget::actor_id, LocalTarget>,
    &buffered_member<&LocalTarget::device_id, LocalTarget>,
    &buffered_member<&LocalTarget::session_id, LocalTarget>,
    &buffered_member<&LocalTarget::classification, LocalTarget>,
};

constexpr std::array<BufferedFieldReader<Scope>, 2> kBufferedScopeReaders = {
    &buffered_member<&Scope::tenant_id, Scope>,
    &buffered_member<&Scope::workspace_id, Scope>,
};

}  // namespace

Result<Scope> deserialize_scope_content(const BufferedValue& value) {
  return read_buffered_record(value, kBufferedScopeReaders, kScopeNames, "Scope");
}

Result<boundary::Target> read_target_fields(const BufferedValue& value) {
  return read_buffered_record(value, kBufferedTargetReaders, kTargetNames, "Target");
}

Result<LocalTarget> read_local_target_fields(const BufferedValue& value) {
  return read_buffered_record(value, kBufferedLocalTargetReaders, kLocalTargetNames, "LocalTarget");
}

Result<AuthorityTarget> read_authority_target(PayloadReader& in) {
  const BufferedValue value = TRY(read_buffered_value(in));
  if (Result<boundary::Target> target = read_target_fields(value))
    return AuthorityTarget(*std::move(target));
  if (Result<LocalTarget> local = read_local_target_fields(value))
    return AuthorityTarget(*std::move(local));
  return fail(std::string(kAuthorityTargetMismatch));
}

namespace boundary {
Result<void> read_value(PayloadReader& in, Target& out) {
  return read_record(in, out, kTargetFields, kTargetNames, "Target");
}
}  // namespace boundary

Result<void> read_value(PayloadReader& in, LocalTarget& out) {
  return read_record(in, out, kLocalTargetFields, kLocalTargetNames, "LocalTarget");
}

Result<std::size_t> match_target_field(std::string_view name) {
  return match_field(name, kTargetNames, "Target");
}

Result<std::size_t> match_local_target_field(std::string_view name) {
  return match_field(name, kLocalTargetNames, "LocalTarget");
}

Json serialize_boundary_target(const boundary::Target& target) {
  return write_record(target, kTargetFields);
}

Json serialize_local_target(const LocalTarget& target) {
  return write_record(target, kLocalTargetFields);
}

Json serialize_authority_target(const AuthorityTarget& target) {
  if (const auto* asset = std::get_if<boundary::Target>(&target))
    return serialize_boundary_target(*asset);
  return serialize_local_target(std::get<LocalTarget>(target));
}

}  // namespace tessaline::policy
