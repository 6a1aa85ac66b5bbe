#include "src/records/tagged_enum.h"

namespace tessaline::records::detail {
namespace {

Result<TaggedParts> split_object_text(JsonTextReader& reader, std::string_view tag,
                                      std::span<const std::string_view> variants) {
  std::optional<std::size_t> variant;
  Content::Map body;
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    if (**key == tag) {
      if (variant) return fail(reader.unpositioned(duplicate_field_text(tag)));
      TRY(reader.read_colon());
      // The tag is matched as soon as it is reached.
      variant = TRY(read_variant_identifier_text(reader, variants));
      continue;
    }
    std::string name(**key);
    TRY(reader.read_colon());
    body.emplace_back(std::move(name), TRY(reader.read_content()));
  }
  if (!variant) return fail(reader.unpositioned(missing_field_text(tag)));
  return TaggedParts{*variant, Content(std::move(body))};
}

Result<TaggedParts> split_array_text(JsonTextReader& reader, std::string_view tag,
                                     std::span<const std::string_view> variants) {
  bool first = true;
  if (!TRY(reader.next_element(first))) return fail(reader.unpositioned(missing_field_text(tag)));
  const std::size_t variant = TRY(read_variant_identifier_text(reader, variants));
  Content::Sequence body;
  for (;;) {
    if (!TRY(reader.next_element(first))) break;
    body.push_back(TRY(reader.read_content()));
  }
  return TaggedParts{variant, Content(std::move(body))};
}

}  // namespace

Result<TaggedParts> split_tagged_text(JsonTextReader& reader, std::string_view tag,
                                      std::span<const std::string_view> variants,
                                      std::string_view expecting) {
  auto peek = reader.peek_after_blanks();
  if (!peek) return fail(reader.at_peek("EOF while parsing a value"));
  if (*peek == '{' || *peek == '[') {
    const bool array = *peek == '[';
    TRY(reader.enter());
    auto parts =
        array ? split_array_text(reader, tag, variants) : split_object_text(reader, tag, variants);
    reader.leave();
    return finish_container(reader, std::move(parts), array);
  }
  return fail(reader.fix_position(reader.invalid_type(expecting)));
}

Result<TaggedParts> split_tagged_tree(TreeRef value, std::string_view tag,
                                      std::span<const std::string_view> variants,
                                      std::string_view expecting) {
  if (value.kind() == TreeRef::Kind::object) {
    std::optional<std::size_t> variant;
    Content::Map body;
    reserve_bounded(body, value.size());
    for (std::size_t m = 0; m < value.size(); ++m) {
      if (value.key(m) == tag) {
        if (variant) return fail(duplicate_field_text(tag));
        variant = TRY(read_variant_identifier_tree(value.member_value(m), variants));
        continue;
      }
      body.emplace_back(std::string(value.key(m)), value.member_value(m).to_content());
    }
    if (!variant) return fail(missing_field_text(tag));
    return TaggedParts{*variant, Content(std::move(body))};
  }
  if (value.kind() == TreeRef::Kind::array) {
    if (value.size() == 0) return fail(missing_field_text(tag));
    const std::size_t variant = TRY(read_variant_identifier_tree(value.element(0), variants));
    Content::Sequence body;
    reserve_bounded(body, value.size() - 1);
    for (std::size_t i = 1; i < value.size(); ++i) body.push_back(value.element(i).to_content());
    return TaggedParts{variant, Content(std::move(body))};
  }
  return fail(invalid_type_text(value.describe(), expecting));
}

}  // namespace tessaline::records::detail
