// The screen model of a terminal session: an xterm-compatible emulator
// (libvterm, wrapped here and nowhere else) with primary and alternate
// screens, no scrollback, the cursor and character attributes, plus a small
// tracker of the input modes the emulator does not report (keypad, cursor
// keys, bracketed paste, mouse reporting and encoding, cursor visibility).
//
// It yields the two contents a snapshot carries: the formatted contents
// ("ansi": bytes that reproduce the screen and its modes on a blank
// terminal of the same size) and the plain contents (text without
// attributes).
//
// Thread-safety: none. A session's model lives in its state under the
// session's state lock; a model may move between threads with its owner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tessaline::terminal {

enum class MouseMode : std::uint8_t { none, press, press_release, button_motion, any_motion };
enum class MouseEncoding : std::uint8_t { standard, utf8, sgr };

struct InputModes {
  bool cursor_visible = true;
  bool application_keypad = false;
  bool application_cursor_keys = false;
  bool bracketed_paste = false;
  MouseMode mouse = MouseMode::none;
  MouseEncoding mouse_encoding = MouseEncoding::standard;

  friend bool operator==(const InputModes&, const InputModes&) = default;
};

// Follows the escape sequences of an output stream, across chunk
// boundaries, and keeps the input modes they set. Text between sequences is
// skipped with memchr, so the cost is per sequence rather than per byte.
class ModeTracker {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  const InputModes& modes() const { return modes_; }

 private:
  enum class State : std::uint8_t { ground, escape, escape_intermediate, control_sequence, string };
  static constexpr std::size_t kMaxParameters = 16;

  void dispatch_escape(std::uint8_t final_byte);
  void dispatch_control_sequence(std::uint8_t final_byte);
  void set_private_mode(std::uint32_t mode, bool on);

  InputModes modes_;
  State state_ = State::ground;
  // The control sequence being read: its private marker ('?' or 0), last
  // intermediate byte (or 0), and parameters so far. Parameters past the
  // sixteenth are dropped; no mode this tracker follows needs them.
  std::uint8_t marker_ = 0;
  std::uint8_t intermediate_ = 0;
  bool marker_allowed_ = true;
  std::array<std::uint32_t, kMaxParameters> parameters_{};
  std::size_t parameter_count_ = 0;
  std::uint32_t current_parameter_ = 0;
};

// A colour as the emulator keeps it per cell.
struct CellColor {
  enum class Kind : std::uint8_t { standard, indexed, rgb };
  Kind kind = Kind::standard;
  std::uint8_t index = 0;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  friend bool operator==(const CellColor&, const CellColor&) = default;
};

struct CellAttributes {
  bool bold = false;
  bool italic = false;
  bool blink = false;
  bool reverse = false;
  bool strike = false;
  std::uint8_t underline = 0;  // 0 off, 1 single, 2 double, 3 curly
  std::uint8_t font = 0;       // 0 primary, 1-9 alternates
  CellColor foreground;
  CellColor background;

  friend bool operator==(const CellAttributes&, const CellAttributes&) = default;
};

// One cell: its code points (empty for an erased cell; a base character and
// combining marks otherwise), width (2 for the left half of a wide
// character, 0 for its right half) and attributes.
struct Cell {
  std::u32string text;
  std::uint8_t width = 1;
  CellAttributes attributes;

  friend bool operator==(const Cell&, const Cell&) = default;
};

struct CursorPosition {
  std::uint16_t row = 0;
  std::uint16_t col = 0;

  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

class ScreenModel {
 public:
  // rows x cols cells, no scrollback. A size of 0 is taken as 1.
  ScreenModel(std::uint16_t rows, std::uint16_t cols);
  ScreenModel(ScreenModel&&) noexcept;
  ScreenModel& operator=(ScreenModel&&) noexcept;
  ~ScreenModel();

  void feed(std::span<const std::uint8_t> bytes);
  void resize(std::uint16_t rows, std::uint16_t cols);

  std::uint16_t rows() const;
  std::uint16_t cols() const;
  CursorPosition cursor() const;
  bool alternate_screen() const;
  const InputModes& input_modes() const { return tracker_.modes(); }
  // The attributes new text is written with.
  CellAttributes pen() const;
  // A cell of the active screen; `row` and `col` must lie on it.
  Cell cell(std::uint16_t row, std::uint16_t col) const;

  // The formatted contents of the active screen, in this order: cursor
  // visibility; attribute reset, home and clear, the cells, the cursor
  // position; the current attributes; keypad, cursor-key, bracketed-paste,
  // mouse-reporting and (when not the default) mouse-encoding modes.
  std::vector<std::uint8_t> formatted_contents() const;
  // The plain contents of the active screen: one line per row without
  // trailing blanks, rows joined by "\n", blank rows at the bottom dropped.
  std::string plain_contents() const;

 private:
  struct Emulator;
  std::unique_ptr<Emulator> emulator_;
  ModeTracker tracker_;
};

}  // namespace tessaline::terminal
