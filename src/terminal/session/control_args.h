// The `control` argument of terminal_control (a tagged `Control` action:
// write, resize, ack, detach, close, inspect) and the terminal size record
// `Dimensions` (the `size` of a resize and of terminal_start).
//
// Readers only read: input length, window size and acknowledgement order
// are judged by the session that receives the action. Each action accepts
// the object form ({"kind": ..., fields}) and the array form
// (["ack", 5, 100]); variants without fields refuse any member besides the
// tag.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/json_scan.h"
#include "src/records/record_reader.h"
#include "src/records/tagged_enum.h"

namespace tessaline::terminal {

// Columns first, then rows: the order of the front end's size arrays.
struct Dimensions {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

constexpr auto describe_record(records::RecordTag<Dimensions>) {
  using records::field;
  return records::record<Dimensions>("Dimensions", field("cols", &Dimensions::cols),
                                     field("rows", &Dimensions::rows));
}

struct ControlWrite {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ControlWrite&, const ControlWrite&) = default;
};
struct ControlResize {
  Dimensions size;
  friend bool operator==(const ControlResize&, const ControlResize&) = default;
};
struct ControlAck {
  std::uint64_t sequence = 0;
  std::uint64_t end_offset = 0;
  friend bool operator==(const ControlAck&, const ControlAck&) = default;
};
struct ControlDetach {
  friend bool operator==(const ControlDetach&, const ControlDetach&) = default;
};
struct ControlClose {
  friend bool operator==(const ControlClose&, const ControlClose&) = default;
};
struct ControlInspect {
  friend bool operator==(const ControlInspect&, const ControlInspect&) = default;
};

constexpr auto describe_record(records::RecordTag<ControlWrite>) {
  return records::variant_body<ControlWrite>("Control::Write",
                                             records::field("bytes", &ControlWrite::bytes));
}
constexpr auto describe_record(records::RecordTag<ControlResize>) {
  return records::variant_body<ControlResize>("Control::Resize",
                                              records::field("size", &ControlResize::size));
}
constexpr auto describe_record(records::RecordTag<ControlAck>) {
  return records::variant_body<ControlAck>("Control::Ack",
                                           records::field("sequence", &ControlAck::sequence),
                                           records::field("end_offset", &ControlAck::end_offset));
}
constexpr auto describe_record(records::RecordTag<ControlDetach>) {
  return records::variant_body<ControlDetach>("Control::Detach");
}
constexpr auto describe_record(records::RecordTag<ControlClose>) {
  return records::variant_body<ControlClose>("Control::Close");
}
constexpr auto describe_record(records::RecordTag<ControlInspect>) {
  return records::variant_body<ControlInspect>("Control::Inspect");
}

using Control = std::variant<ControlWrite, ControlResize, ControlAck, ControlDetach, ControlClose,
                             ControlInspect>;

constexpr auto describe_tagged(records::TaggedTag<Control>) {
  return records::tagged_enum<Control>("Control", "kind",
                                       {"write", "resize", "ack", "detach", "close", "inspect"});
}

// An acknowledgement in the form a call read in place takes: the object
// with exactly "kind" "ack", "sequence" and "end_offset" written as digits,
// in any order. Nothing for any other form or action, which the record
// reader reads.
inline std::optional<ControlAck> read_plain_ack(std::string_view text) {
  namespace json_scan = shell::json_scan;
  static constexpr std::array<std::string_view, 3> kKeys = {"kind", "sequence", "end_offset"};
  std::array<std::string_view, 3> values;
  if (!json_scan::exact_members(text, kKeys, values) || values[0] != R"("ack")")
    return std::nullopt;
  const auto sequence = json_scan::plain_unsigned(values[1]);
  const auto end_offset = json_scan::plain_unsigned(values[2]);
  if (!sequence || !end_offset) return std::nullopt;
  return ControlAck{*sequence, *end_offset};
}

}  // namespace tessaline::terminal
