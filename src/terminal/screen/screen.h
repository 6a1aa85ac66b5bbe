// The screen model of a terminal session: an xterm-compatible screen
// (RingScreen: libvterm's state layer drawing on rows of our own) with
// primary and alternate screens, no scrollback, the cursor and character
// attributes, and the input modes.
//
// It yields the two contents a snapshot carries: the formatted contents
// ("ansi": bytes that reproduce the screen and its modes on a blank
// terminal of the same size) and the plain contents (text without
// attributes).
//
// Thread-safety: none. A session's model lives in its state under the
// session's state lock; a model may move between threads with its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/terminal/screen/ring_screen.h"

namespace tessaline::terminal {

class ScreenModel {
 public:
  // rows x cols cells, no scrollback. A size of 0 is taken as 1.
  ScreenModel(std::uint16_t rows, std::uint16_t cols);

  void feed(std::span<const std::uint8_t> bytes) { screen_.feed(bytes); }
  void resize(std::uint16_t rows, std::uint16_t cols) { screen_.resize(rows, cols); }
  // RingScreen's plain-text path (on by default).
  void set_plain_text_path(bool on) { screen_.set_plain_text_path(on); }

  std::uint16_t rows() const { return screen_.rows(); }
  std::uint16_t cols() const { return screen_.cols(); }
  CursorPosition cursor() const { return screen_.cursor(); }
  bool alternate_screen() const { return screen_.alternate_screen(); }
  bool reverse_screen() const { return screen_.reverse_screen(); }
  const InputModes& input_modes() const { return screen_.input_modes(); }
  // The attributes new text is written with.
  CellAttributes pen() const { return screen_.pen(); }
  // DECSCA: new text is protected from selective erases.
  bool protected_pen() const { return screen_.protected_pen(); }
  // A cell of the active screen, as RingScreen::cell reports it; `row` and
  // `col` must lie on it.
  Cell cell(std::uint16_t row, std::uint16_t col) const { return screen_.cell(row, col); }
  // What the screen keeps beside its cells and modes (RingScreen's).
  ScrollRegion scroll_region() const { return screen_.scroll_region(); }
  ColumnMargins column_margins() const { return screen_.column_margins(); }
  const ScreenModes& screen_modes() const { return screen_.screen_modes(); }
  const Charsets& charsets() const { return screen_.charsets(); }
  std::span<const std::uint8_t> tab_stops() const { return screen_.tab_stops(); }
  const SavedCursor& saved_cursor() const { return screen_.saved_cursor(); }
  const SavedCursor& other_saved_cursor() const { return screen_.other_saved_cursor(); }
  bool pending_wrap() const { return screen_.pending_wrap(); }
  bool wrap_uncertain() const { return screen_.wrap_uncertain(); }
  std::optional<CursorPosition> repeated_glyph() const { return screen_.repeated_glyph(); }
  LineSize line_size(std::uint16_t row) const { return screen_.line_size(row); }
  std::span<const std::uint8_t> held_text() const { return screen_.held_text(); }
  std::span<const std::uint8_t> unfinished_sequence() const {
    return screen_.unfinished_sequence();
  }

  // The formatted contents of the active screen, in this order: cursor
  // visibility; attribute reset, home and clear, the reverse-screen mode when
  // on; while the primary screen is active, the alternate screen's cursor save
  // (when not the defaults) made there by way of DECSET 1047; the rows (each
  // with its line size when not normal) and their cells (each glyph with its
  // protection from selective erases), where the alternate screen is active
  // first those of the primary screen and then the switch (DECSET 1049, which
  // makes the primary screen's cursor save) and the alternate screen's, the tab
  // stops, the left and right margins kept while DECLRMM is off and the active
  // screen's saved cursor (when not the defaults, or when the other's was
  // written) right before the active screen's rows; then what differs from a
  // fresh terminal of the screen's state: the scroll region, DECLRMM and the
  // margins it lets take effect, origin mode, character sets, insert mode,
  // autowrap off and newline mode; the cursor position (with a pending wrap,
  // the last glyph written again there); the protection of new text and the
  // current attributes; keypad, cursor-key, bracketed-paste, mouse-reporting
  // and (when not the default) mouse-encoding modes; last, the first bytes of a
  // character the output ends inside, or those of an escape, control or string
  // sequence it ends inside (up to RingScreen's bound), whose rest comes in the
  // frames that follow. Written to a fresh terminal of the same size, they
  // leave it in the state to go on as this screen goes on.
  std::vector<std::uint8_t> formatted_contents() const;
  // The plain contents of the active screen: one line per row without
  // trailing blanks, rows joined by "\n", blank rows at the bottom dropped.
  std::string plain_contents() const;

 private:
  RingScreen screen_;
};

}  // namespace tessaline::terminal
