// The record-field codec of string-keyed maps (an adapter's environment, a
// trust document's keys): a JSON object whose member values are read as V;
// written in ascending byte order of the keys, which std::map keeps. A key
// given twice in text keeps its last value, as the parsed-value paths do.
//
// Stateless; safe from any thread.
#pragma once

#include <map>
#include <string>

#include "src/records/record_reader.h"

namespace tessaline::records {

template <Readable V>
struct Codec<std::map<std::string, V>> {
  using Map = std::map<std::string, V>;
  static std::string expecting() { return "a map"; }

  static Result<Map> read_text(JsonTextReader& reader) {
    auto peek = reader.peek_after_blanks();
    if (!peek) return fail(reader.at_peek("EOF while parsing a value"));
    if (*peek != '{') return fail(reader.fix_position(reader.invalid_type(expecting())));
    TRY(reader.enter());
    auto visited = read_text_members(reader);
    reader.leave();
    return detail::finish_container(reader, std::move(visited), false);
  }

  static Result<Map> read_text_members(JsonTextReader& reader) {
    Map out;
    bool first = true;
    for (;;) {
      auto key = reader.next_key(first);
      if (!key) return fail(std::move(key.error()));
      if (!*key) return out;
      std::string name(**key);
      TRY(reader.read_colon());
      auto value = Codec<V>::read_text(reader);
      if (!value) return fail(std::move(value.error()));
      out.insert_or_assign(std::move(name), std::move(*value));
    }
  }

  static Result<Map> read_tree(TreeRef value) {
    if (value.kind() != TreeRef::Kind::object)
      return fail(invalid_type_text(value.describe(), expecting()));
    Map out;
    const std::size_t members = value.size();
    for (std::size_t m = 0; m < members; ++m) {
      auto element = Codec<V>::read_tree(value.member_value(m));
      if (!element) return fail(std::move(element.error()));
      out.insert_or_assign(std::string(value.key(m)), std::move(*element));
    }
    return out;
  }

  static Json write(const Map& value) {
    Json out = Json::object();
    for (const auto& [key, element] : value) out[key] = Codec<V>::write(element);
    return out;
  }
};

}  // namespace tessaline::records
