/*
 * Turns the JSON forms of an enum value into an index in its vocabulary, from raw text or from a
 * parsed or buffered tree. The read_enum functions take a bare name or a one-member object holding
 * null, while the identifier functions take the name alone. Names go through match_variant, so
 * both sources word an unknown name alike. The text functions also move the reader and add the
 * position to the message.
 */
#include "src/records/enum_vocab.h"

namespace tessaline::records {

Result<std::size_t> match_variant(std::span<const std::string_view> names, std::string_view name) {
  if (auto index = detail::match_name(names, name)) return *index;
  return fail(unknown_variant_text(name, names));
}

Result<std::size_t> read_variant_identifier_text(JsonTextReader& reader,
                                                 std::span<const std::string_view> names) {
  auto peek = reader.peek_after_blanks();
  if (!peek) return fail(reader.at_peek("EOF while parsing a value"));
  // invalid_type reads past a scalar to describe it, so the position added afterwards lies behind
  // that scalar.
  if (*peek != '"') return fail(reader.fix_position(reader.invalid_type("variant identifier")));
  reader.consume();
  const std::string_view name = TRY(reader.read_string());
  auto index = match_variant(names, name);
  // match_variant knows nothing of positions. unpositioned clears the mark an earlier error may
  // have left, and fix_position then adds the place just after the closing quote.
  if (!index)
    return fail(reader.fix_position(reader.unpositioned(std::move(index.error().message))));
  return index;
}

Result<std::size_t> read_variant_identifier_tree(TreeRef value,
                                                 std::span<const std::string_view> names) {
  switch (value.kind()) {
    case TreeRef::Kind::string:
      return match_variant(names, value.as_string());
    case TreeRef::Kind::unsigned_integer:
      // Buffered content names a variant by its index as well.
      if (value.buffered()) {
        // With the names "file" and "runbook", a buffered 1 means "runbook" and a 2 is refused as
        // outside 0 <= i < 2.
        const std::uint64_t index = value.as_unsigned();
        if (index < names.size()) return static_cast<std::size_t>(index);
        return fail(invalid_value_text(found_unsigned(index),
                                       "variant index 0 <= i < " + std::to_string(names.size())));
      }
      break;
    default:
      break;
  }
  return fail(invalid_type_text(value.describe(), "variant identifier"));
}

namespace detail {

Result<std::size_t> read_enum_text(JsonTextReader& reader,
                                   std::span<const std::string_view> names) {
  auto peek = reader.peek_after_blanks();
  if (!peek) return fail(reader.at_peek("EOF while parsing a value"));
  if (*peek == '"') return read_variant_identifier_text(reader, names);
  if (*peek != '{') return fail(reader.at_peek("expected value"));
  TRY(reader.enter());
  // The body is a lambda so that a TRY inside it returns here and not from the function: leave()
  // then undoes enter() on failure as well.
  auto variant = [&]() -> Result<std::size_t> {
    const std::size_t index = TRY(read_variant_identifier_text(reader, names));
    TRY(reader.read_colon());
    // A variant without data carries null.
    auto unit = reader.peek_after_blanks();
    if (unit && *unit == 'n') {
      reader.consume();
      TRY(reader.read_literal_rest("ull"));
      return index;
    }
    if (!unit) return fail(reader.at_peek("EOF while parsing a value"));
    return fail(reader.fix_position(reader.invalid_type("unit")));
  }();
  reader.leave();
  if (!variant) return variant;
  auto end = reader.peek_after_blanks();
  if (!end) return fail(reader.at_consumed("EOF while parsing an object"));
  // A second member is refused here, since the closing brace has to follow the null.
  if (*end != '}') return fail(reader.at_consumed("expected value"));
  reader.consume();
  return variant;
}

Result<std::size_t> read_enum_tree(TreeRef value, std::span<const std::string_view> names) {
  switch (value.kind()) {
    case TreeRef::Kind::string:
      return match_variant(names, value.as_string());
    case TreeRef::Kind::object: {
      // The count is checked first, so key(0) and member_value(0) exist below.
      if (value.size() != 1) return fail(invalid_value_text(kFoundMap, "map with a single key"));
      const std::size_t index = TRY(match_variant(names, value.key(0)));
      const TreeRef data = value.member_value(0);
      const bool unit =
          data.kind() == TreeRef::Kind::null ||
          // Buffered content takes an empty map for "no data" as well.
          (data.buffered() && data.kind() == TreeRef::Kind::object && data.size() == 0);
      if (!unit) return fail(invalid_type_text(data.describe(), "unit"));
      return index;
    }
    default:
      return fail(invalid_type_text(value.describe(), "string or map"));
  }
}

}  // namespace detail
}  // namespace tessaline::records
