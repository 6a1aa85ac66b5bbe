#include "src/terminal/session_view.h"

#include <charconv>
#include <limits>
#include <set>

namespace tessaline::terminal::session {
namespace {

constexpr std::array<std::string_view, 8> kSnapshotFields = {
    "sequence", "accepted_bytes", "cols", "rows", "cursor", "alternate_screen", "ansi", "text"};

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out.append(part);
  return out;
}

// How a JSON value is named in a reading error ("integer `5`", "map").
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return concat({"integer `", std::to_string(value.get<std::uint64_t>()), "`"});
    case Json::value_t::number_integer:
      return concat({"integer `", std::to_string(value.get<std::int64_t>()), "`"});
    case Json::value_t::number_float: {
      // Positional notation, shortest digits that read back, no exponent:
      // 1.0 is "1", 1e300 is written out in full.
      char digits[1100];
      const auto result = std::to_chars(digits, digits + sizeof digits, value.get<double>(),
                                        std::chars_format::fixed);
      return concat({"floating point `", std::string_view(digits, result.ptr), "`"});
    }
    case Json::value_t::string: {
      std::string text = "string \"";
      for (const char c : value.get_ref<const std::string&>()) {
        if (c == '"' || c == '\\') text.push_back('\\');
        text.push_back(c);
      }
      text.push_back('"');
      return text;
    }
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::unexpected<Error> invalid_type(const Json& value, std::string_view expected) {
  return fail(concat({"invalid type: ", describe(value), ", expected ", expected}));
}

Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= max) return number;
  } else if (!value.is_number_integer()) {
    return invalid_type(value, name);
  }
  return fail(concat({"invalid value: ", describe(value), ", expected ", name}));
}

Result<std::uint16_t> read_u16(const Json& value) {
  return static_cast<std::uint16_t>(TRY(read_unsigned(value, 0xFFFF, "u16")));
}

Result<std::uint64_t> read_u64(const Json& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::unexpected<Error> invalid_length(std::size_t length, std::string_view expected) {
  return fail(concat({"invalid length ", std::to_string(length), ", expected ", expected}));
}

Result<std::array<std::uint16_t, 2>> read_cursor(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a tuple of size 2");
  if (value.size() < 2) return invalid_length(value.size(), "a tuple of size 2");
  std::array<std::uint16_t, 2> cursor{TRY(read_u16(value[0])), TRY(read_u16(value[1]))};
  if (value.size() > 2) return invalid_length(value.size(), "fewer elements in array");
  return cursor;
}

Result<std::vector<std::uint8_t>> read_bytes(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const Json& element : value) {
    bytes.push_back(static_cast<std::uint8_t>(TRY(read_unsigned(element, 0xFF, "u8"))));
  }
  return bytes;
}

// Reads member `index` of the snapshot from `value` into `snapshot`.
Result<void> read_member(std::size_t index, const Json& value, Snapshot& snapshot) {
  switch (index) {
    case 0:
      snapshot.sequence = TRY(read_u64(value));
      return {};
    case 1:
      snapshot.accepted_bytes = TRY(read_u64(value));
      return {};
    case 2:
      snapshot.cols = TRY(read_u16(value));
      return {};
    case 3:
      snapshot.rows = TRY(read_u16(value));
      return {};
    case 4:
      snapshot.cursor = TRY(read_cursor(value));
      return {};
    case 5:
      if (!value.is_boolean()) return invalid_type(value, "a boolean");
      snapshot.alternate_screen = value.get<bool>();
      return {};
    case 6:
      snapshot.ansi = TRY(read_bytes(value));
      return {};
    default:
      if (!value.is_string()) return invalid_type(value, "a string");
      snapshot.text = value.get<std::string>();
      return {};
  }
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

}  // namespace

Snapshot take_snapshot(const ScreenModel& screen, std::uint64_t sequence,
                       std::uint64_t accepted_bytes) {
  const CursorPosition cursor = screen.cursor();
  return Snapshot{sequence,
                  accepted_bytes,
                  screen.cols(),
                  screen.rows(),
                  {cursor.row, cursor.col},
                  screen.alternate_screen(),
                  screen.formatted_contents(),
                  screen.plain_contents()};
}

Json serialize_snapshot_to_value(const Snapshot& snapshot) {
  Json value = Json::object();
  value["sequence"] = snapshot.sequence;
  value["accepted_bytes"] = snapshot.accepted_bytes;
  value["cols"] = snapshot.cols;
  value["rows"] = snapshot.rows;
  value["cursor"] = Json::array({snapshot.cursor[0], snapshot.cursor[1]});
  value["alternate_screen"] = snapshot.alternate_screen;
  value["ansi"] = snapshot.ansi;
  value["text"] = snapshot.text;
  return value;
}

std::string serialize_snapshot_json(const Snapshot& snapshot) {
  // Text that is not UTF-8 cannot come from the screen model; should a
  // caller build one, it is written with replacement characters rather than
  // failing a writer that its callers rely on.
  return serialize_snapshot_to_value(snapshot).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json serialize_diagnostics_to_value(const Diagnostics& diagnostics) {
  Json value = Json::object();
  value["state"] = diagnostics.state;
  value["sequence"] = diagnostics.sequence;
  value["accepted_bytes"] = diagnostics.accepted_bytes;
  value["queued_bytes"] = diagnostics.queued_bytes;
  value["in_flight_bytes"] = diagnostics.in_flight_bytes;
  value["high_watermark"] = diagnostics.high_watermark;
  value["ack_threshold"] = diagnostics.ack_threshold;
  value["queue_limit"] = diagnostics.queue_limit;
  value["input_queue_limit"] = diagnostics.input_queue_limit;
  value["read_chunk"] = diagnostics.read_chunk;
  value["frame_limit"] = diagnostics.frame_limit;
  value["recording"] = diagnostics.recording;
  value["error"] = optional_text(diagnostics.error);
  value["exit_code"] = diagnostics.exit_code ? Json(*diagnostics.exit_code) : Json();
  value["exit_signal"] = optional_text(diagnostics.exit_signal);
  value["reader_done"] = diagnostics.reader_done;
  return value;
}

Result<std::size_t> match_snapshot_field(std::string_view name) {
  for (std::size_t i = 0; i < kSnapshotFields.size(); ++i) {
    if (kSnapshotFields[i] == name) return i;
  }
  std::string message = concat({"unknown field `", name, "`, expected one of "});
  for (std::size_t i = 0; i < kSnapshotFields.size(); ++i) {
    message.append(i > 0 ? ", `" : "`").append(kSnapshotFields[i]).push_back('`');
  }
  return fail(std::move(message));
}

Result<Snapshot> read_terminal_screen_snapshot(const Json& value) {
  Snapshot snapshot;
  if (value.is_array()) {
    for (std::size_t i = 0; i < kSnapshotFields.size(); ++i) {
      if (i == value.size()) return invalid_length(i, "struct Snapshot with 8 elements");
      TRY(read_member(i, value[i], snapshot));
    }
    if (value.size() > kSnapshotFields.size()) {
      return invalid_length(value.size(), "fewer elements in array");
    }
    return snapshot;
  }
  if (!value.is_object()) return invalid_type(value, "struct Snapshot");
  std::array<bool, kSnapshotFields.size()> seen{};
  for (const auto& [name, member] : value.items()) {
    const std::size_t index = TRY(match_snapshot_field(name));
    if (seen[index]) return fail(concat({"duplicate field `", name, "`"}));
    seen[index] = true;
    TRY(read_member(index, member, snapshot));
  }
  for (std::size_t i = 0; i < kSnapshotFields.size(); ++i) {
    if (!seen[i]) return fail(concat({"missing field `", kSnapshotFields[i], "`"}));
  }
  return snapshot;
}

Result<Snapshot> read_terminal_screen_snapshot(std::string_view json_text) {
  // The value model keeps one member per name, so a repeated member of the
  // record is caught while the text is parsed.
  std::set<std::string> names;
  std::optional<std::string> repeated;
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !repeated &&
        !names.insert(parsed.get<std::string>()).second) {
      repeated = parsed.get<std::string>();
    }
    return true;
  };
  const Json value = Json::parse(json_text, watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("invalid JSON text");
  if (repeated && value.is_object()) return fail(concat({"duplicate field `", *repeated, "`"}));
  return read_terminal_screen_snapshot(value);
}

}  // namespace tessaline::terminal::session
