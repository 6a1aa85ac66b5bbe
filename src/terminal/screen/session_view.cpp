/*
 * Takes snapshots of a screen model, turns them and session diagnostics into JSON, and reads
 * snapshots back with precise errors. A snapshot can arrive as a parsed JSON value or as text.
 * Both routes accept an object or an eight-element array and share the value readers, but the text
 * route walks the characters itself so that a shape error can name its line and column. The order
 * of the field name table ties the routes together: a field's index selects its reader, its
 * expected-type wording and its place in the array form. Diagnostics are only written, either as a
 * JSON value or appended directly to a string.
 */
#include "src/terminal/screen/session_view.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/canonical_text.h"

namespace tessaline::terminal::session {
namespace {

// The order is part of the format: the array form is read by position, and read_member, kExpected
// and the `seen` flags use the same indexes. Moving a name means moving its case in read_member
// and its entry in kExpected, and the indexes 4 and 6 that read_member_text tests for.
constexpr std::array<std::string_view, 8> kSnapshotFields = {
    "sequence", "accepted_bytes", "cols", "rows", "cursor", "alternate_screen", "ansi", "text"};

// The parts are views, often of std::to_string temporaries. Those live until the end of the
// calling expression, and the result is an owned copy, so nothing dangles afterwards.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out.append(part);
  return out;
}

// A number as the shortest digits that read back, written out without an
// exponent: 1.0 is "1", 2^64 is "18446744073709552000", 1e-7 is "0.0000001".
std::string positional(double number) {
  // The shortest scientific form of a double has at most 17 significant digits, a sign and a
  // three-digit exponent, so 64 bytes always suffice and the conversion's error code needs no
  // check.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr);
  std::string out;
  if (text.starts_with('-')) {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // Splits the text at the exponent and drops the point, leaving bare digits: 12.5 arrives as
  // "1.25e+01" and becomes digits "125" with exponent 1.
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // std::from_chars accepts a minus sign but not a plus, so a leading '+' is stepped over;
  // otherwise "+01" would leave the exponent at 0.
  const std::string_view exponent_text = text.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.starts_with('+') ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  // Scientific form has one digit before its point, hence the one added. For 12.5 the point falls
  // after 2 of the digits "125", giving "12.5"; for 1e-7 it is -6, giving "0.", six zeros and "1";
  // for 1e3 it is 4, so three zeros follow the "1".
  const long point = exponent + 1L;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out.append(digits).append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// How a JSON value is named in a reading error ("integer `5`", "map").
std::string describe(const Json& value) {
  // Scalars are quoted with their value, containers just named, so an error never carries a whole
  // array or object. The parser stores non-negative integers as unsigned and negative ones as
  // signed, which is why integers have two cases.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return concat({"integer `", std::to_string(value.get<std::uint64_t>()), "`"});
    case Json::value_t::number_integer:
      return concat({"integer `", std::to_string(value.get<std::int64_t>()), "`"});
    case Json::value_t::number_float:
      return concat({"floating point `", positional(value.get<double>()), "`"});
    case Json::value_t::string: {
      std::string text = "string \"";
      for (const char c : value.get_ref<const std::string&>()) {
        // Quotes and backslashes are escaped so that the end of the quoted text stays
        // recognizable; other characters, control characters included, are copied as they are.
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

// For example, a string "a" where a u64 belongs gives: invalid type: string "a", expected u64.
std::unexpected<Error> invalid_type(const Json& value, std::string_view expected) {
  return fail(concat({"invalid type: ", describe(value), ", expected ", expected}));
}

// Separates two kinds of refusal: a value that is no integer is an invalid type, while a negative
// integer or an unsigned one above `max` is an invalid value. With a `max` of 0xFF, 300 gives
// "invalid value: integer `300`, expected u8", and 1.5 gives "invalid type: floating point `1.5`,
// expected u8".
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= max) return number;
  } else if (!value.is_number_integer()) {
    return invalid_type(value, name);
  } else if (value.get<std::int64_t>() >= 0) {
    // "-0" reads as a signed zero.
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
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

// Row first, then column. A short array is refused before its elements are read, a long one
// afterwards, so ["x", 1, 2] reports the string while [1, 2, 3] reports the length 3.
Result<std::array<std::uint16_t, 2>> read_cursor(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a tuple of size 2");
  if (value.size() < 2) return invalid_length(value.size(), "a tuple of size 2");
  std::array<std::uint16_t, 2> cursor{TRY(read_u16(value[0])), TRY(read_u16(value[1]))};
  if (value.size() > 2) return invalid_length(value.size(), "fewer elements in array");
  return cursor;
}

// Bytes travel as an array of numbers, one per byte; the first element that does not fit ends the
// reading. An empty array gives empty bytes.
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
  // The index must come from kSnapshotFields, since the last branch takes any other number as the
  // text field. On an error the fields read earlier stay set in `snapshot`; the callers return the
  // error and drop it.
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

// An absent text becomes JSON null, so its key is still present in the object.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

// The text form, read directly so that every error carries the place it
// was found, as " at line L column C": the column of the last character
// consumed, or of the next one where a sequence holds more than it should.
// The text is known to be valid JSON before this runs, so only the record's
// shape is checked here; scalar values go through the value readers above.
class SnapshotTextReader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader.
  explicit SnapshotTextReader(std::string_view text) : text_(text) {}

  Result<Snapshot> read() {
    Snapshot snapshot;
    // Leading whitespace is skipped here; what follows the closing bracket is not looked at,
    // because the JSON check made beforehand has already refused anything but whitespace there.
    skip_whitespace();
    if (peek() == '{') {
      TRY(read_object(snapshot));
    } else if (peek() == '[') {
      TRY(read_sequence(snapshot));
    } else {
      // The scalar is consumed before it is reported, so the message quotes its value and the
      // column points at its last character.
      const Json token = scalar();
      return located(invalid_type(token, "struct Snapshot").error(), index_);
    }
    return snapshot;
  }

 private:
  // Parallel to kSnapshotFields. These words are used when a member has the wrong container or
  // sequence shape; a wrong scalar gets its wording from read_member, so the two must agree.
  static constexpr std::array<std::string_view, 8> kExpected = {
      "u64", "u64", "u16", "u16", "a tuple of size 2", "a boolean", "a sequence", "a string"};

  // Past the end this gives a NUL, which matches none of the characters the callers test for, so
  // they need no bounds check of their own.
  char peek() const { return index_ < text_.size() ? text_[index_] : '\0'; }

  void skip_whitespace() {
    while (index_ < text_.size() && (text_[index_] == ' ' || text_[index_] == '\t' ||
                                     text_[index_] == '\n' || text_[index_] == '\r')) {
      ++index_;
    }
  }

  // `error` followed by the line and column of the first `consumed` bytes' end.
  std::unexpected<Error> located(Error error, std::size_t consumed) const {
    // The clamp matters because a caller may pass one byte beyond its position, to count a
    // character it has not consumed.
    consumed = std::min(consumed, text_.size());
    const std::string_view before = text_.substr(0, consumed);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t newline = before.rfind('\n');
    const std::size_t column =
        newline == std::string_view::npos ? consumed : consumed - newline - 1;
    error.message +=
        concat({" at line ", std::to_string(line), " column ", std::to_string(column)});
    return fail(std::move(error));
  }

  // Consumes one string, number or literal and returns its value.
  Json scalar() {
    const std::size_t start = index_;
    // A backslash is skipped together with the character after it, so an escaped quote does not
    // end the string. Decoding the escapes is left to Json::parse, which gets the whole token with
    // its quotes.
    if (peek() == '"') {
      ++index_;
      while (index_ < text_.size() && text_[index_] != '"') index_ += text_[index_] == '\\' ? 2 : 1;
      ++index_;
    } else {
      // A colon is not among the delimiters: it follows only object keys, and those are strings,
      // handled above.
      while (index_ < text_.size() &&
             std::string_view(",]} \t\n\r").find(text_[index_]) == std::string_view::npos) {
        ++index_;
      }
    }
    const std::string_view token = text_.substr(start, index_ - start);
    // JSON's "-0" is the floating-point negative zero, not an integer.
    if (token == "-0") return Json(-0.0);
    return Json::parse(token);
  }

  // Whether another element follows in a sequence; consumes the separator,
  // or the closing bracket when there is none.
  bool next_element(bool first) {
    skip_whitespace();
    if (peek() == ']') {
      ++index_;
      return false;
    }
    // In valid JSON whatever stands here after an element, other than the bracket, is a comma, so
    // it is stepped over unchecked. Before the first element there is no comma to skip.
    if (!first) {
      ++index_;  // ','
      skip_whitespace();
    }
    return true;
  }

  // After the last element a sequence must close.
  Result<void> close_sequence() {
    skip_whitespace();
    if (peek() == ']') {
      ++index_;
      return {};
    }
    // Steps to the extra element and counts its first character as consumed: for the text
    // `[1,2,3]` read as a pair, the error lands on column 6, at the "3".
    ++index_;  // ','
    skip_whitespace();
    return located(Error{"trailing characters"}, index_ + 1);
  }

  // A container where the member wants a scalar is refused before it is entered.
  Result<Json> scalar_for(std::string_view expected) {
    skip_whitespace();
    // The empty array or object only serves to have describe name the kind, "sequence" or "map".
    // The bracket is not consumed, so the column is that of the character before it.
    if (peek() == '[' || peek() == '{') {
      return located(invalid_type(peek() == '[' ? Json::array() : Json::object(), expected).error(),
                     index_);
    }
    return scalar();
  }

  // A scalar where the member wants a sequence is refused once it is read.
  Result<void> open_sequence(std::string_view expected) {
    skip_whitespace();
    // Consumes the opening bracket, after which next_element(true) must be the next call.
    if (peek() == '[') {
      ++index_;
      return {};
    }
    if (peek() == '{') return located(invalid_type(Json::object(), expected).error(), index_);
    const Json token = scalar();
    return located(invalid_type(token, expected).error(), index_);
  }

  template <class T>
  Result<T> locate(Result<T> result) const {
    // To be called right after the value was consumed, while index_ still marks its end. An error
    // that already has a position must not pass through here, or it would get a second one.
    if (!result) return located(std::move(result).error(), index_);
    return result;
  }

  // The cursor and the bytes are walked element by element, so an error points at the offending
  // element and not at the end of the array. The other members are single tokens and go through
  // read_member.
  Result<void> read_member_text(std::size_t index, Snapshot& snapshot) {
    if (index == 4) {
      TRY(open_sequence(kExpected[4]));
      for (std::size_t i = 0; i < 2; ++i) {
        if (!next_element(i == 0)) {
          return located(invalid_length(i, "a tuple of size 2").error(), index_);
        }
        // The inner TRY leaves with scalar_for's error, which is already located; locate sees only
        // the outcome of read_u16.
        snapshot.cursor[i] = TRY(locate(read_u16(TRY(scalar_for("u16")))));
      }
      return close_sequence();
    }
    if (index == 6) {
      TRY(open_sequence(kExpected[6]));
      snapshot.ansi.clear();
      for (bool first = true; next_element(first); first = false) {
        const Json element = TRY(scalar_for("u8"));
        snapshot.ansi.push_back(
            static_cast<std::uint8_t>(TRY(locate(read_unsigned(element, 0xFF, "u8")))));
      }
      // No close_sequence here: next_element consumed the closing bracket when it ended the loop.
      return {};
    }
    const Json token = TRY(scalar_for(kExpected[index]));
    return locate(read_member(index, token, snapshot));
  }

  Result<void> read_object(Snapshot& snapshot) {
    ++index_;  // '{'
    // Members may come in any order, so the flags serve twice: to refuse a second occurrence and,
    // after the closing brace, to find what never came.
    std::array<bool, kSnapshotFields.size()> seen{};
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (peek() == '}') {
        ++index_;
        break;
      }
      if (!first) {
        ++index_;  // ','
        skip_whitespace();
      }
      const std::string name = scalar().get<std::string>();
      // An unknown or repeated name is refused right after the key, before its value is read.
      const std::size_t member = TRY(locate(match_snapshot_field(name)));
      if (seen[member]) return located(Error{concat({"duplicate field `", name, "`"})}, index_);
      seen[member] = true;
      skip_whitespace();
      ++index_;  // ':'
      TRY(read_member_text(member, snapshot));
    }
    for (std::size_t i = 0; i < kSnapshotFields.size(); ++i) {
      if (!seen[i]) {
        return located(Error{concat({"missing field `", kSnapshotFields[i], "`"})}, index_);
      }
    }
    return {};
  }

  Result<void> read_sequence(Snapshot& snapshot) {
    ++index_;  // '['
    for (std::size_t i = 0; i < kSnapshotFields.size(); ++i) {
      if (!next_element(i == 0)) {
        return located(invalid_length(i, "struct Snapshot with 8 elements").error(), index_);
      }
      TRY(read_member_text(i, snapshot));
    }
    return close_sequence();
  }

  std::string_view text_;
  std::size_t index_ = 0;  // bytes consumed so far
};

}  // namespace

// The model is read by several calls, so it must not change between them; ScreenWorker::snapshot
// ensures this by calling under its lock once the queue is drawn. The sequence and byte count are
// the caller's, since the model knows no stream position.
Snapshot take_snapshot(const ScreenModel& screen, std::uint64_t sequence,
                       std::uint64_t accepted_bytes) {
  const CursorPosition cursor = screen.cursor();
  // Initialized by position: columns come before rows, but the cursor is row first.
  return Snapshot{sequence,
                  accepted_bytes,
                  screen.cols(),
                  screen.rows(),
                  {cursor.row, cursor.col},
                  screen.alternate_screen(),
                  screen.formatted_contents(),
                  screen.plain_contents()};
}

// The keys must stay those of kSnapshotFields, or the readers below refuse what is written here.
Json serialize_snapshot_to_value(const Snapshot& snapshot) {
  Json value = Json::object();
  value["sequence"] = snapshot.sequence;
  value["accepted_bytes"] = snapshot.accepted_bytes;
  value["cols"] = snapshot.cols;
  value["rows"] = snapshot.rows;
  value["cursor"] = Json::array({snapshot.cursor[0], snapshot.cursor[1]});
  value["alternate_screen"] = snapshot.alternate_screen;
  // A byte vector becomes an array of numbers, the form read_bytes expects: the bytes of "ESC [ H"
  // are written as [27,91,72].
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

// append_diagnostics_json spells out the same keys by hand, so a field added or renamed here has
// to change there too.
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

namespace {

// The JSON writer's text of a string: the canonical form, which is the
// writer's for UTF-8; a text that is not UTF-8 is left to the writer, which
// replaces what does not decode.
void append_text_json(std::string& out, std::string_view text) {
  // The length is kept so that anything a refused append_string has written can be cut off before
  // the writer's text is appended; otherwise the output could hold a broken fragment.
  const std::size_t at = out.size();
  if (canonical_text::append_string(out, text)) return;
  out.resize(at);
  out.append(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

void append_optional_text_json(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_text_json(out, *text);
  } else {
    out.append("null");
  }
}

}  // namespace

// Appends the object after whatever `out` already holds, without building a Json value first. The
// key pieces carry their own braces, commas and colons, so the order of the calls is what makes
// the result valid: the first piece opens the object and the last one closes it.
void append_diagnostics_json(std::string& out, const Diagnostics& diagnostics) {
  const auto number = [&out](std::string_view key, std::uint64_t value) {
    out.append(key);
    canonical_text::append_unsigned(out, value);
  };
  out.append(R"({"state":)");
  append_text_json(out, diagnostics.state);
  number(R"(,"sequence":)", diagnostics.sequence);
  number(R"(,"accepted_bytes":)", diagnostics.accepted_bytes);
  number(R"(,"queued_bytes":)", diagnostics.queued_bytes);
  number(R"(,"in_flight_bytes":)", diagnostics.in_flight_bytes);
  number(R"(,"high_watermark":)", diagnostics.high_watermark);
  number(R"(,"ack_threshold":)", diagnostics.ack_threshold);
  number(R"(,"queue_limit":)", diagnostics.queue_limit);
  number(R"(,"input_queue_limit":)", diagnostics.input_queue_limit);
  number(R"(,"read_chunk":)", diagnostics.read_chunk);
  number(R"(,"frame_limit":)", diagnostics.frame_limit);
  out.append(R"(,"recording":)");
  append_text_json(out, diagnostics.recording);
  out.append(R"(,"error":)");
  append_optional_text_json(out, diagnostics.error);
  out.append(R"(,"exit_code":)");
  if (diagnostics.exit_code) {
    canonical_text::append_unsigned(out, *diagnostics.exit_code);
  } else {
    out.append("null");
  }
  out.append(R"(,"exit_signal":)");
  append_optional_text_json(out, diagnostics.exit_signal);
  out.append(diagnostics.reader_done ? R"(,"reader_done":true})" : R"(,"reader_done":false})");
}

// Exact, case-sensitive comparison. The index returned is the one read_member and the `seen` flags
// work with.
Result<std::size_t> match_snapshot_field(std::string_view name) {
  for (std::size_t i = 0; i < kSnapshotFields.size(); ++i) {
    if (kSnapshotFields[i] == name) return i;
  }
  std::string message = concat({"unknown field `", name, "`, expected one of "});
  // Lists the accepted names in table order, each in backquotes, with a comma before all but the
  // first.
  for (std::size_t i = 0; i < kSnapshotFields.size(); ++i) {
    message.append(i > 0 ? ", `" : "`").append(kSnapshotFields[i]).push_back('`');
  }
  return fail(std::move(message));
}

Result<Snapshot> read_terminal_screen_snapshot(const Json& value) {
  Snapshot snapshot;
  if (value.is_array()) {
    for (std::size_t i = 0; i < kSnapshotFields.size(); ++i) {
      // Checked inside the loop, so a bad element ahead of the gap is reported first; an array of
      // three good elements gives "invalid length 3".
      if (i == value.size()) return invalid_length(i, "struct Snapshot with 8 elements");
      TRY(read_member(i, value[i], snapshot));
    }
    // Surplus elements are refused after the first eight have been read. The text reader reports
    // the same case as "trailing characters".
    if (value.size() > kSnapshotFields.size()) {
      return invalid_length(value.size(), "fewer elements in array");
    }
    return snapshot;
  }
  if (!value.is_object()) return invalid_type(value, "struct Snapshot");
  // Same rules as the text reader's read_object, but the errors carry no position, as a parsed
  // value no longer knows where it stood.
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
  // The reader steps over commas and colons unchecked and parses single tokens, relying on this
  // check of the whole text. Json::accept reports bad input by its result instead of throwing, and
  // it also refuses text after the value, as in `{} x`.
  if (!Json::accept(json_text)) return fail("invalid JSON text");
  return SnapshotTextReader(json_text).read();
}

}  // namespace tessaline::terminal::session
