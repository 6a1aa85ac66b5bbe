#include "src/records/record_reader.h"

namespace tessaline::records {
namespace detail {

std::optional<std::size_t> match_name(std::span<const std::string_view> names,
                                      std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

namespace {

// The number against the target's range; the sentence on a miss.
Result<ParsedNumber> check_integer(const ParsedNumber& n, const IntegerRange& range) {
  ParsedNumber out;
  switch (n.kind) {
    case ParsedNumber::Kind::unsigned_integer:
      if (n.unsigned_value > range.max)
        return fail(invalid_value_text(found_unsigned(n.unsigned_value), range.expecting));
      out.unsigned_value = n.unsigned_value;
      out.signed_value = static_cast<std::int64_t>(n.unsigned_value);
      return out;
    case ParsedNumber::Kind::signed_integer:
      if (!range.is_signed || n.signed_value < range.min)
        return fail(invalid_value_text(found_signed(n.signed_value), range.expecting));
      out.signed_value = n.signed_value;
      return out;
    case ParsedNumber::Kind::floating:
      break;
  }
  return fail(invalid_type_text(found_float(n.float_value), range.expecting));
}

}  // namespace

Result<ParsedNumber> read_integer_text(JsonTextReader& reader, const IntegerRange& range) {
  auto peek = reader.peek_after_blanks();
  if (!peek) return fail(reader.at_peek("EOF while parsing a value"));
  if (*peek != '-' && (*peek < '0' || *peek > '9'))
    return fail(reader.fix_position(reader.invalid_type(range.expecting)));
  const ParsedNumber n = TRY(reader.read_number());
  auto checked = check_integer(n, range);
  if (!checked)
    return fail(reader.fix_position(reader.unpositioned(std::move(checked.error().message))));
  return checked;
}

Result<ParsedNumber> read_integer_tree(TreeRef value, const IntegerRange& range) {
  ParsedNumber n;
  switch (value.kind()) {
    case TreeRef::Kind::unsigned_integer:
      n.kind = ParsedNumber::Kind::unsigned_integer;
      n.unsigned_value = value.as_unsigned();
      break;
    case TreeRef::Kind::signed_integer:
      n.kind = ParsedNumber::Kind::signed_integer;
      n.signed_value = value.as_signed();
      break;
    case TreeRef::Kind::floating:
      n.kind = ParsedNumber::Kind::floating;
      n.float_value = value.as_float();
      break;
    default:
      return fail(invalid_type_text(value.describe(), range.expecting));
  }
  return check_integer(n, range);
}

}  // namespace detail

Result<bool> Codec<bool>::read_text(JsonTextReader& reader) {
  auto peek = reader.peek_after_blanks();
  if (!peek) return fail(reader.at_peek("EOF while parsing a value"));
  if (*peek == 't') {
    reader.consume();
    TRY(reader.read_literal_rest("rue"));
    return true;
  }
  if (*peek == 'f') {
    reader.consume();
    TRY(reader.read_literal_rest("alse"));
    return false;
  }
  return fail(reader.fix_position(reader.invalid_type(expecting())));
}

Result<bool> Codec<bool>::read_tree(TreeRef value) {
  if (value.kind() == TreeRef::Kind::boolean) return value.as_bool();
  return fail(invalid_type_text(value.describe(), expecting()));
}

Result<std::string> Codec<std::string>::read_text(JsonTextReader& reader) {
  auto peek = reader.peek_after_blanks();
  if (!peek) return fail(reader.at_peek("EOF while parsing a value"));
  if (*peek == '"') {
    reader.consume();
    return std::string(TRY(reader.read_string()));
  }
  return fail(reader.fix_position(reader.invalid_type(expecting())));
}

Result<std::string> Codec<std::string>::read_tree(TreeRef value) {
  if (value.kind() == TreeRef::Kind::string) return std::string(value.as_string());
  return fail(invalid_type_text(value.describe(), expecting()));
}

Result<double> Codec<double>::read_text(JsonTextReader& reader) {
  auto peek = reader.peek_after_blanks();
  if (!peek) return fail(reader.at_peek("EOF while parsing a value"));
  if (*peek != '-' && (*peek < '0' || *peek > '9'))
    return fail(reader.fix_position(reader.invalid_type(expecting())));
  const ParsedNumber n = TRY(reader.read_number());
  switch (n.kind) {
    case ParsedNumber::Kind::unsigned_integer:
      return static_cast<double>(n.unsigned_value);
    case ParsedNumber::Kind::signed_integer:
      return static_cast<double>(n.signed_value);
    case ParsedNumber::Kind::floating:
      break;
  }
  return n.float_value;
}

Result<double> Codec<double>::read_tree(TreeRef value) {
  switch (value.kind()) {
    case TreeRef::Kind::unsigned_integer:
      return static_cast<double>(value.as_unsigned());
    case TreeRef::Kind::signed_integer:
      return static_cast<double>(value.as_signed());
    case TreeRef::Kind::floating:
      return value.as_float();
    default:
      return fail(invalid_type_text(value.describe(), expecting()));
  }
}

Result<Json> Codec<Json>::read_text(JsonTextReader& reader) {
  auto value = reader.read_json();
  if (!value) return fail(reader.fix_position(std::move(value.error())));
  return value;
}

}  // namespace tessaline::records
