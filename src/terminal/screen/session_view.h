// The records through which a terminal session is shown: `session::Snapshot`
// (an image of the screen and the exact output position it reflects) and
// `session::Diagnostics` (lifecycle, flow counters and limits, recording
// state, error and exit), with their JSON writers and the snapshot reader.
//
// Both records are plain values; the functions are pure and safe from any
// thread. Taking a snapshot or diagnostics copy consistently is the
// caller's business (under the session's state lock).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/screen/screen.h"

namespace tessaline::terminal::session {

struct Snapshot {
  std::uint64_t sequence = 0;
  std::uint64_t accepted_bytes = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::array<std::uint16_t, 2> cursor{};  // [row, col]
  bool alternate_screen = false;
  std::vector<std::uint8_t> ansi;
  std::string text;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The session's flow limits; the values a fresh session reports.
inline constexpr std::uint64_t kHighWatermark = 100000;
inline constexpr std::uint64_t kAckThreshold = 5000;
inline constexpr std::uint64_t kQueueLimit = 100000;
inline constexpr std::uint64_t kInputQueueLimit = 65536;
inline constexpr std::uint64_t kReadChunk = 4096;
inline constexpr std::uint64_t kFrameLimit = 512;

struct Diagnostics {
  std::string state = "running";
  std::uint64_t sequence = 0;
  std::uint64_t accepted_bytes = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t in_flight_bytes = 0;
  std::uint64_t high_watermark = kHighWatermark;
  std::uint64_t ack_threshold = kAckThreshold;
  std::uint64_t queue_limit = kQueueLimit;
  std::uint64_t input_queue_limit = kInputQueueLimit;
  std::uint64_t read_chunk = kReadChunk;
  std::uint64_t frame_limit = kFrameLimit;
  std::string recording = "off";
  std::optional<std::string> error;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> exit_signal;
  bool reader_done = false;

  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// The snapshot of `screen` at output position (sequence, accepted_bytes):
// size, cursor, alternate-screen flag and both contents of the active screen.
Snapshot take_snapshot(const ScreenModel& screen, std::uint64_t sequence,
                       std::uint64_t accepted_bytes);

// Members in declaration order; "error", "exit_code" and "exit_signal" are
// null when absent. Writing cannot fail.
Json serialize_snapshot_to_value(const Snapshot& snapshot);
std::string serialize_snapshot_json(const Snapshot& snapshot);
Json serialize_diagnostics_to_value(const Diagnostics& diagnostics);
// The text serialize_diagnostics_to_value's value dumps to, appended to
// `out` without building the value: a running session's diagnostics are
// written with no allocation beyond room in `out`.
void append_diagnostics_json(std::string& out, const Diagnostics& diagnostics);

// The position of a snapshot member (sequence 0 ... text 7), or the
// "unknown field" error that lists the eight names.
Result<std::size_t> match_snapshot_field(std::string_view name);

// Reads a snapshot from its object form (each member exactly once, in any
// order) or its array form (exactly eight values in member order). Errors
// are worded as the record readers word them ("missing field `cols`",
// "invalid length 7, expected struct Snapshot with 8 elements").
Result<Snapshot> read_terminal_screen_snapshot(const Json& value);
// The same from JSON text, where a repeated member is also detected.
Result<Snapshot> read_terminal_screen_snapshot(std::string_view json_text);

}  // namespace tessaline::terminal::session
