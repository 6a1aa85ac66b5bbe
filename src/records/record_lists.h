// Record lists: a JSON array of records (or of enum values), read from each
// input shape with the element record's own reader, in array order. A list
// is read completely or not at all: the first failing element's sentence
// ends the read and nothing of the list survives.
//
// Lists are ordinary field types (std::vector<T> in a record table), so a
// record that carries a list needs nothing from this header; it is for the
// places that read a list on its own (a stored value that is itself a list,
// such as the saved remote connection profiles) and for readers positioned
// inside an array.
//
// Memory: reading from JSON text reserves nothing up front; reading from a
// parsed value or buffered content reserves room for at most 1 MiB of
// elements, whatever length the input announces, and grows from there.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "src/records/record_reader.h"

namespace tessaline::records {

// From JSON text, the reader positioned after the opening bracket (which the
// caller consumed with reader.enter(), and leaves with reader.leave()): the
// elements up to the closing bracket, which is then consumed. Failures carry
// the reader's position.
template <Readable T>
Result<std::vector<T>> read_list_after_bracket(JsonTextReader& reader) {
  return detail::finish_container(reader, Codec<std::vector<T>>::read_text_elements(reader), true);
}

// A whole JSON text that is one list ("[]" is an empty list).
template <Readable T>
Result<std::vector<T>> read_list_text(std::string_view text) {
  return read_json_text<std::vector<T>>(text);
}

// A parsed value that must be an array ("invalid type: <found>, expected a
// sequence" otherwise).
template <Readable T>
Result<std::vector<T>> read_list_value(const Json& value) {
  return read_json_value<std::vector<T>>(value);
}

// Buffered content that must be a sequence.
template <Readable T>
Result<std::vector<T>> read_list_buffered(const Content& value) {
  return read_buffered<std::vector<T>>(value);
}

}  // namespace tessaline::records
