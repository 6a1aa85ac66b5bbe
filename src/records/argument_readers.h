// Reading a record-typed command argument. The application core hands each
// record argument on as the JSON value the front end sent; the record's
// owner reads it with its table (records/record_reader.h) through this one
// entry, so a failure carries the shell's invalid-argument wrapper with the
// command and argument names:
//   "invalid args `control` for command `terminal_control`: missing field `kind`"
//
// Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/args.h"
#include "platform/shell/json_scan.h"
#include "src/records/record_reader.h"

namespace tessaline::records {

template <Readable T>
Result<T> read_argument(const Json& value, std::string_view command, std::string_view key) {
  auto out = read_json_value<T>(value);
  if (!out) return fail(shell::invalid_args(command, key, out.error().message));
  return out;
}

// The argument `key` of a call's payload read as T. Every failure, the
// lookup's ("command X missing required key K", the bytes-payload text)
// included, is inside the invalid-argument wrapper.
template <Readable T>
Result<T> read_argument(const shell::InvokePayload& payload, std::string_view command,
                        std::string_view key) {
  auto found = shell::find_arg(payload, command, key);
  if (!found) return fail(shell::invalid_args(command, key, found.error().message));
  if (!*found) return fail(shell::invalid_args(command, key, shell::missing_key(command, key)));
  auto value = shell::json_scan::parse_value(**found);
  if (!value) return fail(shell::invalid_args(command, key, value.error().message));
  return read_argument<T>(*value, command, key);
}

}  // namespace tessaline::records
