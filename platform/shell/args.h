// Reading one command argument out of a call's payload, with the shell's
// own failure texts:
//   "command {command} missing required key {key}"
//   "command {command} expected a value for key {key} but the IPC call used a bytes payload"
//   "invalid args `{key}` for command `{command}`: {reason}"
// The reason is the reader's own text ("invalid type: integer `5`, expected
// a string"); the value itself is never echoed beyond what that names.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/shell.h"

namespace tessaline::shell {

// The IPC byte array holds at most this many bytes; longer arrays are
// refused while reading, before they are stored.
inline constexpr std::size_t kMaxIpcBytes = 16'777'216;

std::string missing_key(std::string_view command, std::string_view key);
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// The member's value text, or nothing when absent (only for optional
// arguments; required ones turn absence into missing_key).
Result<std::optional<std::string_view>> find_arg(const InvokePayload& payload,
                                                 std::string_view command, std::string_view key);
Result<std::string_view> take_arg(const InvokePayload& payload, std::string_view command,
                                  std::string_view key);

Result<std::string> read_text_arg(const InvokePayload& payload, std::string_view command,
                                  std::string_view key);
// Absent or null: nothing.
Result<std::optional<std::string>> read_optional_text_arg(const InvokePayload& payload,
                                                          std::string_view command,
                                                          std::string_view key);
Result<std::optional<bool>> read_optional_bool_arg(const InvokePayload& payload,
                                                   std::string_view command, std::string_view key);
// A JSON array of integers 0 to 255, read in one pass without a value tree.
Result<std::vector<std::uint8_t>> read_bytes_arg(const InvokePayload& payload,
                                                 std::string_view command, std::string_view key);
// A required member as a JSON value, for the records whose readers live with
// their owners.
Result<Json> read_json_arg(const InvokePayload& payload, std::string_view command,
                           std::string_view key);
// An optional member (absent: nothing; null stays null for the owner to judge).
Result<std::optional<Json>> read_optional_json_arg(const InvokePayload& payload,
                                                   std::string_view command, std::string_view key);

// The byte array reader on its own: the value text of one JSON array. The
// failure is the bare reason (without the invalid-args wrapping).
Result<std::vector<std::uint8_t>> read_u8_sequence(std::string_view value_text,
                                                   std::size_t max_length = kMaxIpcBytes);

}  // namespace tessaline::shell
