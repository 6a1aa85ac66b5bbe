// The text of a call's answer as both shells send it: {"ok":true,"value":V}
// or {"ok":false,"error":V}, and in the line runner the same with the
// request's id first, {"id":I,"ok":...}. Composed here only, from the texts
// of its parts, so that an answer the direct handler gives as text needs no
// JSON tree and every answer reads the same whichever way it was made: the
// text the JSON writer gives for that object (invalid UTF-8 in a value is
// replaced, as the writer's replacing mode does).
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tessaline::shell {

// The compact text of `value`, invalid UTF-8 replaced.
std::string json_text(const Json& value);

// Writes the answer into `out` (emptied first): `id` and `value` are JSON
// texts; without an id the answer names no request (the window's form).
void write_answer_text(std::string& out, std::optional<std::string_view> id, bool ok,
                       std::string_view value);

// The same from JSON values (`id` null: no id).
void write_answer_value(std::string& out, const Json* id, bool ok, const Json& value);

// write_answer_value's text as a string of its own.
std::string answer_text(const Json* id, bool ok, const Json& value);

}  // namespace tessaline::shell
