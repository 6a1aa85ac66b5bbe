// Fixed-length arrays as record fields: a JSON array of exactly N elements
// (nonces, salts). A shorter array is an invalid length against "an array
// of length N"; a longer one fails at the element after the N-th as the
// array's end.
//
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "src/records/record_reader.h"

namespace tessaline::records {

template <Readable T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expecting() { return "an array of length " + std::to_string(N); }

  static Result<std::array<T, N>> read_text(JsonTextReader& reader) {
    auto peek = reader.peek_after_blanks();
    if (!peek) return fail(reader.at_peek("EOF while parsing a value"));
    if (*peek != '[') return fail(reader.fix_position(reader.invalid_type(expecting())));
    TRY(reader.enter());
    auto visited = read_text_elements(reader);
    reader.leave();
    return detail::finish_container(reader, std::move(visited), true);
  }

  static Result<std::array<T, N>> read_text_elements(JsonTextReader& reader) {
    std::array<T, N> out{};
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      auto more = reader.next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return fail(reader.unpositioned(invalid_length_text(i, expecting())));
      auto element = Codec<T>::read_text(reader);
      if (!element) return fail(std::move(element.error()));
      out[i] = std::move(*element);
    }
    return out;
  }

  static Result<std::array<T, N>> read_tree(TreeRef value) {
    if (value.kind() != TreeRef::Kind::array)
      return fail(invalid_type_text(value.describe(), expecting()));
    if (value.size() != N) return fail(invalid_length_text(value.size(), expecting()));
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      auto element = Codec<T>::read_tree(value.element(i));
      if (!element) return fail(std::move(element.error()));
      out[i] = std::move(*element);
    }
    return out;
  }

  static Json write(const std::array<T, N>& value) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(Codec<T>::write(element));
    return out;
  }
};

}  // namespace tessaline::records
