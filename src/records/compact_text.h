// The compact text of a record as the IPC replies carry it: no blanks,
// members in declaration order, strings escaped (a byte that is not UTF-8
// becomes U+FFFD instead of failing the reply).
//
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "common/json.h"
#include "src/records/record_reader.h"

namespace tessaline::records {

inline std::string compact_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <Readable T>
std::string write_json_text(const T& value) {
  return compact_json_text(Codec<T>::write(value));
}

}  // namespace tessaline::records
