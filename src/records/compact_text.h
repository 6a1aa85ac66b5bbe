// Compact JSON text of a record: members in the writer's order, no
// whitespace, integers in decimal, strings with the JSON escapes only
// (\" \\ \b \f \n \r \t, other control bytes as \u00xx) and their UTF-8
// bytes unchanged. Reply bodies and stored states are written this way.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "common/json.h"
#include "src/records/record_reader.h"

namespace tessaline::records {

inline std::string compact_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <Readable T>
std::string write_compact_text(const T& value) {
  return compact_text(write_json(value));
}

}  // namespace tessaline::records
