// The record-field codec of string-keyed maps (an adapter's environment, a
// trust document's keys, the recording index's entries): a JSON object whose
// member values are read as V; written in ascending byte order of the keys,
// which std::map keeps. By default a key given twice in text keeps its last
// value, as the parsed-value paths do, and the map has no bound of its own.
// A map type that needs more (the recording index refuses a repeated
// recording id and a crafted index with more entries than it may hold)
// specialises Codec<its map> as a MapCodec with its own rules:
//
//   struct IndexRules : records::LastKeyWins {
//     static constexpr std::string_view duplicate_key = "duplicate recording id";
//     static constexpr std::size_t max_entries = 1'025;
//     static constexpr std::string_view too_many = "too many entries";
//   };
//   template <> struct records::Codec<Index> : records::MapCodec<Entry, IndexRules> {};
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "src/records/record_reader.h"

namespace tessaline::records {

// The default rules: a repeated key keeps its last value, no entry bound.
struct LastKeyWins {
  // Empty: a repeated key replaces the earlier value; otherwise the failure
  // sentence of a key given twice (only JSON text can repeat one).
  static constexpr std::string_view duplicate_key{};
  // More entries than this fail with `too_many`, checked as each entry is
  // added so that a crafted map never grows past it.
  static constexpr std::size_t max_entries = std::numeric_limits<std::size_t>::max();
  static constexpr std::string_view too_many{};
};

template <Readable V, class Rules = LastKeyWins>
struct MapCodec {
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
      // Maps are written in ascending key order, so a key usually follows
      // the last one read: then it is no repeat and belongs at the end,
      // and neither needs a search (an index read on every recorded event
      // holds a thousand of them).
      const bool after_last = out.empty() || std::prev(out.end())->first < name;
      if constexpr (!Rules::duplicate_key.empty()) {
        if (!after_last && out.contains(name))
          return fail(reader.unpositioned(std::string(Rules::duplicate_key)));
      }
      TRY(reader.read_colon());
      auto value = Codec<V>::read_text(reader);
      if (!value) return fail(std::move(value.error()));
      if (after_last) {
        out.emplace_hint(out.end(), std::move(name), std::move(*value));
      } else {
        out.insert_or_assign(std::move(name), std::move(*value));
      }
      if (out.size() > Rules::max_entries)
        return fail(reader.unpositioned(std::string(Rules::too_many)));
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
      if (out.size() > Rules::max_entries) return fail(std::string(Rules::too_many));
    }
    return out;
  }

  static Json write(const Map& value) {
    Json out = Json::object();
    for (const auto& [key, element] : value) out[key] = Codec<V>::write(element);
    return out;
  }
};

template <Readable V>
struct Codec<std::map<std::string, V>> : MapCodec<V> {};

}  // namespace tessaline::records
