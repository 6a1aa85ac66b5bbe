#include "src/terminal/screen/screen.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace tessaline::terminal {

namespace {

// Builds the formatted contents straight into the snapshot's byte buffer.
class AnsiWriter {
 public:
  explicit AnsiWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void raw(std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void byte(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }

  void number(unsigned value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    raw(std::string_view(digits, result.ptr));
  }

  // CSI <n> <final>
  void control(unsigned n, char final_byte) {
    raw("\x1b[");
    number(n);
    byte(final_byte);
  }

  // Where the glyph drawn last stands, as the rows note it.
  struct Written {
    CursorPosition at;
    std::uint8_t width = 0;
  };
  void note_glyph(CursorPosition at, std::uint8_t width) { last_glyph_ = Written{at, width}; }
  std::optional<Written> last_glyph() const { return last_glyph_; }

  void glyph(const StoredCell& cell, std::u32string_view marks) {
    if (cell.base < 0x110000) append_utf8(utf8_, cell.base);
    for (const char32_t c : marks) {
      if (c < 0x110000) append_utf8(utf8_, c);
    }
    raw(utf8_);
    utf8_.clear();
  }

  void move_to(unsigned row, unsigned col) {
    raw("\x1b[");
    number(row + 1);
    byte(';');
    number(col + 1);
    byte('H');
  }

  // Resets the attributes and sets `attributes` in one SGR sequence; unless
  // forced, only when they differ from what was last set.
  void pen(const CellAttributes& attributes, bool force = false) {
    if (!force && attributes == current_) return;
    current_ = attributes;
    pen_scratch_.clear();
    append_pen(pen_scratch_, attributes);
    raw(pen_scratch_);
  }

  // The state after "ESC [m": no attributes.
  void forget_pen() { current_ = CellAttributes{}; }

  // Which of G2 (bit 0) and G3 (bit 1) the screen's libvterm holds no
  // designation for, which the copy's must not get either.
  void set_undesignated(std::uint8_t sets) { undesignated_ = sets; }
  std::uint8_t undesignated() const { return undesignated_; }

  // DECSCA, when it differs from what was last set (a fresh terminal
  // protects nothing).
  void protection(bool on) {
    if (on == protected_) return;
    protected_ = on;
    raw(on ? "\x1b[1\"q" : "\x1b[0\"q");
  }

 private:
  std::vector<std::uint8_t>& out_;
  CellAttributes current_;
  bool protected_ = false;
  std::uint8_t undesignated_ = 0;
  std::string utf8_;
  std::string pen_scratch_;
  std::optional<Written> last_glyph_;
};

bool is_glyph(const StoredCell& cell) {
  return !cell.is_erased() && !cell.is_continuation();
}

// A wide glyph whose right half is still beside it.
bool spans_two(std::span<const StoredCell> line, std::size_t col) {
  return line[col].glyph_width == 2 && col + 1 < line.size() && line[col + 1].is_continuation();
}

// Marks a blank cell shows on an xterm-compatible terminal that its erase
// (which keeps only the background colour) would not reproduce.
bool has_visible_marks(const CellAttributes& attributes) {
  return attributes.reverse || attributes.underline != 0 || attributes.strike ||
         attributes.overline;
}

// A blank cell that a cleared terminal already shows: written as nothing.
bool is_plain_blank(const StoredCell& cell) {
  return !is_glyph(cell) && cell.attributes.foreground.kind == CellColor::Kind::standard &&
         cell.attributes.background.kind == CellColor::Kind::standard &&
         !has_visible_marks(cell.attributes);
}

std::string_view line_size_sequence(LineSize size) {
  switch (size) {
    case LineSize::normal:
      return {};
    case LineSize::double_width:
      return "\x1b#6";
    case LineSize::double_height_top:
      return "\x1b#3";
    case LineSize::double_height_bottom:
      return "\x1b#4";
  }
  return {};
}

// Writes one row's cells, the cursor already at its first column. A glyph
// of no width in the last column the row shows (`edge`) was drawn already.
void write_row(AnsiWriter& writer, const RingScreen& screen, std::span<const StoredCell> line,
               std::size_t last, unsigned row, std::optional<std::size_t> edge) {
  std::size_t col = 0;
  std::size_t terminal_col = 0;  // where the terminal's cursor stands
  const auto catch_up = [&] {
    if (terminal_col < col) writer.control(static_cast<unsigned>(col - terminal_col), 'C');
    if (terminal_col > col) writer.move_to(row, static_cast<unsigned>(col));
    terminal_col = col;
  };
  while (col < last) {
    const StoredCell& cell = line[col];
    if (edge == col) {
      ++col;
      continue;
    }
    if (is_glyph(cell)) {
      catch_up();
      writer.pen(cell.attributes);
      writer.protection(cell.protected_cell);
      if (cell.glyph_width == 0) {
        // A glyph of no width (a combining mark with no glyph of its own)
        // would join the glyph the terminal drew right before the cursor:
        // a blank drawn on its cell first, and a move back onto it, leave
        // it nothing to join. It leaves the cursor on its cell.
        writer.byte(' ');
        writer.move_to(row, static_cast<unsigned>(col));
      }
      writer.glyph(cell, screen.combining_marks(cell));
      writer.note_glyph({static_cast<std::uint16_t>(row), static_cast<std::uint16_t>(col)},
                        cell.glyph_width);
      terminal_col = col + cell.glyph_width;
      col += spans_two(line, col) ? 2 : 1;
      continue;
    }
    // A run of blank cells: skipped over when plain, erased in place with
    // their colours, so they stay erased (not spaces) on replay, or written
    // as spaces when their marks would not survive an erase.
    const CellAttributes& attributes = cell.attributes;
    std::size_t run = 1;
    while (col + run < last && !is_glyph(line[col + run]) &&
           line[col + run].attributes == attributes) {
      ++run;
    }
    if (has_visible_marks(attributes)) {
      catch_up();
      writer.pen(attributes);
      for (std::size_t i = 0; i < run; ++i) writer.byte(' ');
      terminal_col = col + run;
    } else if (!is_plain_blank(cell)) {
      catch_up();
      writer.pen(attributes);
      writer.control(static_cast<unsigned>(run), 'X');
    }
    col += run;
    if (col < last) catch_up();
  }
}

// A wide glyph in the last column a row shows, its right half cut off (a
// narrowing resize or a line size set after it keeps it so): a terminal
// would wrap it onto the next row, and every row and the cursor after it
// would stand a row low. A copy shows a blank cell there instead, erased
// in its background (a space drawn there would be a glyph a mark joins).
bool is_cut_glyph(std::span<const StoredCell> line, std::size_t col, std::size_t shown) {
  return is_glyph(line[col]) && line[col].glyph_width == 2 && col + 2 > shown;
}

StoredCell blank_for_cut_glyph(const StoredCell& cut) {
  StoredCell blank;
  blank.attributes.background = cut.attributes.background;
  return blank;
}

// The half of a row that its line size hides, where it holds blanks of more
// than one colour (the size was set while the other screen was active: the
// screens' rows share their line sizes, and a size erases the half it hides
// on the active screen alone): a copy's line size would erase it in one. Its
// blanks are erased in their colours while the row is still of normal size,
// and the size is set where it leaves them.
void write_hidden_half(AnsiWriter& writer, std::span<const StoredCell> line, unsigned row,
                       std::size_t shown) {
  for (std::size_t col = shown; col < line.size();) {
    std::size_t run = 1;
    while (col + run < line.size() && line[col + run].attributes == line[col].attributes) ++run;
    if (!is_plain_blank(line[col])) {
      writer.move_to(row, static_cast<unsigned>(col));
      writer.pen(line[col].attributes);
      writer.control(static_cast<unsigned>(run), 'X');
    }
    col += run;
  }
}

// Writes the rows of a screen onto a cleared terminal, the cursor anywhere;
// each with the line size `size_of` gives it.
template <class RowOf, class SizeOf>
void write_rows(AnsiWriter& writer, const RingScreen& screen, std::uint16_t row_count, RowOf row_of,
                SizeOf size_of) {
  std::vector<StoredCell> uncut;
  for (std::uint16_t row = 0; row < row_count; ++row) {
    std::span<const StoredCell> line = row_of(row);
    const std::size_t cut_edge =
        size_of(row) != LineSize::normal && line.size() > 1 ? line.size() / 2 : line.size();
    if (cut_edge > 0 && is_cut_glyph(line, cut_edge - 1, cut_edge)) {
      uncut.assign(line.begin(), line.end());
      uncut[cut_edge - 1] = blank_for_cut_glyph(line[cut_edge - 1]);
      line = uncut;
    }
    std::size_t last = 0;  // one past the last cell that is not a plain blank
    for (std::size_t col = 0; col < line.size(); ++col) {
      if (!is_plain_blank(line[col])) last = col + 1;
    }
    const std::string_view size = line_size_sequence(size_of(row));
    if (last == 0 && size.empty()) continue;
    writer.move_to(row, 0);
    // The cells a view can reach: under a line size, the half before the
    // one it hides (a move past them stops at its edge).
    const bool sized = !size.empty() && line.size() > 1;
    const std::size_t shown = sized ? line.size() / 2 : line.size();
    if (sized) {
      // The line size erases the half of the row it hides in the pen's
      // background, as the screen erased it.
      CellAttributes erase;
      erase.background = line[shown].attributes.background;
      const std::span<const StoredCell> hidden = line.subspan(shown);
      const bool erased_alike = std::ranges::all_of(hidden, [&](const StoredCell& cell) {
        return cell.is_erased() && cell.attributes == erase;
      });
      if (!erased_alike && !screen.alternate_screen() &&
          std::ranges::all_of(hidden, [](const StoredCell& cell) { return cell.is_erased(); })) {
        write_hidden_half(writer, line, row, shown);
        // Set on the alternate screen, the line size erases that screen's
        // half (which the next switch to it erases anyway) and leaves the
        // primary's, whose rows take the same line sizes.
        writer.raw("\x1b[?1047h");
        writer.move_to(row, 0);
        writer.raw(size);
        writer.raw("\x1b[?1047l");
        writer.move_to(row, 0);
      } else {
        writer.pen(erase);
        writer.raw(size);
      }
      last = std::min(last, shown);
    } else {
      writer.raw(size);
    }
    // A glyph of no width in the row's last column goes first: drawn over a
    // blank there, as others are, the terminal would join it to that blank
    // (a mark after the glyph in the last column joins it, the cursor still
    // on it); no glyph of this row stands before it yet.
    std::optional<std::size_t> edge;
    if (shown > 1 && shown <= last && is_glyph(line[shown - 1]) &&
        line[shown - 1].glyph_width == 0) {
      edge = shown - 1;
      writer.move_to(row, static_cast<unsigned>(*edge));
      writer.pen(line[*edge].attributes);
      writer.protection(line[*edge].protected_cell);
      writer.glyph(line[*edge], screen.combining_marks(line[*edge]));
      writer.note_glyph({row, static_cast<std::uint16_t>(*edge)}, 0);
      writer.move_to(row, 0);
    }
    write_row(writer, screen, line, last, row, edge);
  }
  // What follows the rows (a cursor save among it) protects nothing.
  writer.protection(false);
}

// A cell of the row the cursor stands on written again over itself, under
// autowrap and the default character sets (the cells are kept as the code
// points drawn): in the last column, it leaves a wrap pending there.
void write_cell_again(AnsiWriter& writer, const RingScreen& screen, const StoredCell& cell) {
  writer.pen(cell.attributes, /*force=*/true);
  if (is_glyph(cell)) {
    writer.protection(cell.protected_cell);
    writer.glyph(cell, screen.combining_marks(cell));
  } else {
    // An erased cell: a blank written and erased again in its colours.
    writer.raw(" \x1b[X");
  }
}

// G0-G3 designations and the shift, as a cursor restore is amended.
void write_charsets(AnsiWriter& writer, const Charsets& sets) {
  std::string sequence;
  append_charsets(sequence, sets, writer.undesignated());
  writer.raw(sequence);
}

// DECSLRM for `margins`.
void write_column_margins(AnsiWriter& writer, const ColumnMargins& margins) {
  writer.raw("\x1b[");
  writer.number(margins.left + 1u);
  writer.byte(';');
  writer.number(margins.right);
  writer.byte('s');
}

bool default_tab_stops(std::span<const std::uint8_t> stops) {
  for (std::size_t col = 0; col < stops.size(); ++col) {
    if ((stops[col] != 0) != (col % 8 == 0)) return false;
  }
  return true;
}

// The saved cursor, saved on a cleared screen before its rows take their
// line sizes (a move onto a double-width row would stop at its half), from
// absolute coordinates (no scroll region is set yet, so origin mode counts
// from the top) with its own pen, character sets, origin mode and
// protection; a wrap pending there is made pending by a blank drawn in the
// row's last column (or a wide one across the last two), erased again
// after the save. The rows are then written under the default sets.
void write_saved_cursor(AnsiWriter& writer, const SavedCursor& saved, std::uint16_t cols,
                        bool even_the_defaults = false) {
  if (saved == SavedCursor{} && !even_the_defaults) return;
  if (saved.origin) writer.raw("\x1b[?6h");
  writer.move_to(saved.position.row, saved.position.col);
  writer.pen(saved.pen, /*force=*/true);
  unsigned wrap_width = 0;
  if (saved.pending_wrap && saved.position.col + 1u >= cols) wrap_width = 1;
  if (saved.pending_wrap && saved.position.col + 2u == cols) wrap_width = 2;
  if (wrap_width == 1) writer.byte(' ');
  if (wrap_width == 2) writer.raw("\u3000");  // an ideographic space
  if (saved.charsets != Charsets{}) write_charsets(writer, saved.charsets);
  if (saved.protected_pen) writer.raw("\x1b[1\"q");
  writer.raw(
      "\x1b"
      "7");
  if (saved.protected_pen) writer.raw("\x1b[0\"q");
  if (saved.charsets != Charsets{}) write_charsets(writer, Charsets{});
  // A line size set next erases half its row in the pen: the default one.
  writer.raw("\x1b[m");
  writer.forget_pen();
  if (wrap_width != 0) writer.control(wrap_width, 'X');
  if (saved.origin) writer.raw("\x1b[?6l");
}

// The columns a row shows: under a line size, the half before the one it
// hides.
unsigned shown_cols(const RingScreen& screen, std::uint16_t row) {
  return screen.line_size(row) == LineSize::normal ? screen.cols() : screen.cols() / 2u;
}

// Where a cursor move written now lands on `at`: under origin mode a move
// counts from the region's top and the margins' left, and reaches nothing
// outside them.
std::optional<CursorPosition> move_target(const RingScreen& screen, CursorPosition at) {
  const ScreenModes& modes = screen.screen_modes();
  if (!modes.origin) return at;
  const ScrollRegion region = screen.scroll_region();
  const ColumnMargins margins =
      modes.left_right_margins ? screen.column_margins() : ColumnMargins{0, screen.cols()};
  if (at.row < region.top || at.row >= region.bottom || at.col < margins.left ||
      at.col >= margins.right)
    return std::nullopt;
  return CursorPosition{static_cast<std::uint16_t>(at.row - region.top),
                        static_cast<std::uint16_t>(at.col - margins.left)};
}

// The glyph a REP would repeat, drawn again last where it stands (over
// itself), so that a REP or a combining mark that comes next takes it as it
// takes it on the screen; nothing but text may follow it. Under insert mode
// it is deleted first, so that the row comes back as it was. Past ASCII it
// is read as UTF-8 whatever the character sets; an ASCII glyph goes through
// the set shifted in. Left out where drawing it would change the screen (an
// ASCII glyph another set draws otherwise, a pen changed since, a cursor that no
// longer stands where drawing it leaves it) or a move cannot reach it
// (outside the margins under origin mode).
// A combining mark with no glyph of its own, the cursor on it, is drawn
// again last in the same way (a blank on its cell first, and a move back
// onto it, leave it nothing else to join), so that a mark that comes next
// joins it as it does on the screen. Insert mode is set aside meanwhile,
// so that the blank moves nothing (a mode set moves no cursor, and leaves
// the mark to join). Left out in a row's last column, where a mark would
// join the blank.
void write_lone_mark(AnsiWriter& writer, const RingScreen& screen, CursorPosition at) {
  const ScreenModes& modes = screen.screen_modes();
  const StoredCell& cell = screen.row(at.row)[at.col];
  const unsigned width = shown_cols(screen, at.row);
  if (!is_glyph(cell) || cell.glyph_width != 0 || cell.attributes != screen.pen() ||
      cell.protected_cell != screen.protected_pen() || at.col + 1u >= width ||
      screen.pending_wrap())
    return;
  const std::optional<CursorPosition> move = move_target(screen, at);
  if (!move) return;
  writer.move_to(move->row, move->col);
  if (modes.insert) writer.raw("\x1b[4l");
  writer.byte(' ');
  writer.move_to(move->row, move->col);
  writer.glyph(cell, screen.combining_marks(cell));
  if (modes.insert) writer.raw("\x1b[4h");
}

void write_repeated_glyph(AnsiWriter& writer, const RingScreen& screen) {
  if (const std::optional<CursorPosition> mark = screen.lone_mark()) {
    write_lone_mark(writer, screen, *mark);
    return;
  }
  const std::optional<CursorPosition> at = screen.repeated_glyph();
  if (!at) return;
  const ScreenModes& modes = screen.screen_modes();
  const StoredCell& cell = screen.row(at->row)[at->col];
  if (!is_glyph(cell) || cell.glyph_width == 0 || cell.attributes != screen.pen() ||
      cell.protected_cell != screen.protected_pen())
    return;
  // DEC's line drawing set takes the place of 0x5F to 0x7E alone, the UK
  // set that of 0x23 alone.
  const Charsets& sets = screen.charsets();
  const std::uint8_t shifted_in = sets.designations[sets.shift & 3u];
  // An ASCII glyph the set shifted in draws otherwise (a single shift drew
  // it) is drawn through a single shift into a set that is ASCII, where one is.
  std::string_view single_shift;
  if (cell.base < 0x80 && shifted_in != 'B' &&
      !(shifted_in == '0' && (cell.base < 0x5F || cell.base > 0x7E)) &&
      !(shifted_in == 'A' && cell.base != '#')) {
    if (sets.designations[2] == 'B')
      single_shift = "\x1bN";
    else if (sets.designations[3] == 'B')
      single_shift = "\x1bO";
    else
      return;
  }
  const unsigned width = shown_cols(screen, at->row);
  const bool edge = at->col + cell.glyph_width >= width;
  const CursorPosition after{
      at->row, static_cast<std::uint16_t>(edge ? at->col : at->col + cell.glyph_width)};
  if (screen.cursor() != after || screen.pending_wrap() != (edge && modes.autowrap)) return;
  const std::optional<CursorPosition> move = move_target(screen, *at);
  if (!move) return;
  if (modes.insert && modes.left_right_margins) return;
  writer.move_to(move->row, move->col);
  if (modes.insert) writer.control(cell.glyph_width, 'P');
  writer.raw(single_shift);
  writer.glyph(cell, screen.combining_marks(cell));
}

// The glyph drawn last, where the cursor stands on it at the edge of its
// row with no wrap pending (carriage return and tabs took it back, or
// autowrap is off): a combining mark that comes next joins it there,
// whatever came between, so a copy draws it again last.
std::optional<CursorPosition> edge_glyph_under_cursor(const RingScreen& screen) {
  const std::optional<RingScreen::LastGlyph> last = screen.last_glyph();
  if (!last || last->at != screen.cursor() || screen.pending_wrap()) return std::nullopt;
  const unsigned edge = shown_cols(screen, last->at.row);
  if (last->at.col + last->width != edge) return std::nullopt;
  const StoredCell& cell = screen.row(last->at.row)[last->at.col];
  if (!is_glyph(cell) || cell.glyph_width != last->width) return std::nullopt;
  return last->at;
}

// The glyph drawn last, where its cell still holds it: a combining mark
// that comes next joins it wherever the cursor then stands right after it,
// or on it at the edge of its row, whatever came between (the cursor may
// leave it and come back), so a copy draws it again, wherever the cursor
// stands now, unless the rows drew it last. Left to edge_glyph_under_cursor
// where the cursor stands on it at its row's edge, and to the glyph under
// the cursor drawn again where a wrap is pending.
std::optional<CursorPosition> glyph_drawn_last(const RingScreen& screen) {
  const std::optional<RingScreen::LastGlyph> last = screen.last_glyph();
  if (!last || screen.pending_wrap()) return std::nullopt;
  const StoredCell& cell = screen.row(last->at.row)[last->at.col];
  if (!is_glyph(cell) || cell.glyph_width != last->width || cell.base != last->base ||
      screen.combining_marks(cell) != last->mark_text() ||
      last->at.col + last->width > shown_cols(screen, last->at.row))
    return std::nullopt;
  return last->at;
}

// glyph_drawn_last where a move written after the screen's modes cannot
// reach it (outside the region or the margins under origin mode): drawn
// right after the rows, before any margin or mode of the screen's is set,
// with autowrap off so that it leaves no wrap pending.
void write_glyph_drawn_last_after_the_rows(AnsiWriter& writer, const RingScreen& screen,
                                           CursorPosition at) {
  writer.raw("\x1b[?7l");
  writer.move_to(at.row, at.col);
  write_cell_again(writer, screen, screen.row(at.row)[at.col]);
  writer.note_glyph(at, screen.row(at.row)[at.col].glyph_width);
  writer.raw("\x1b[?7h");
}

// A cell of the active screen drawn again over itself, under the default
// sets with autowrap and insert mode off, so that it moves no cell and
// leaves no wrap pending: it becomes the glyph a copy drew last.
void write_glyph_again(AnsiWriter& writer, const RingScreen& screen, CursorPosition at) {
  const ScreenModes& modes = screen.screen_modes();
  const Charsets& sets = screen.charsets();
  if (sets != Charsets{}) write_charsets(writer, Charsets{});
  if (modes.autowrap) writer.raw("\x1b[?7l");
  if (modes.insert) writer.raw("\x1b[4l");
  write_cell_again(writer, screen, screen.row(at.row)[at.col]);
  writer.note_glyph(at, screen.row(at.row)[at.col].glyph_width);
  if (modes.insert) writer.raw("\x1b[4h");
  if (modes.autowrap) writer.raw("\x1b[?7h");
  if (sets != Charsets{}) write_charsets(writer, sets);
}

// The glyph drawn last, the cursor right after it, where its cell holds no
// glyph any more (a scroll or an erase took it): a combining mark that
// comes next draws it again there with the mark, so a copy draws it last,
// on the alternate screen (which the next switch to it erases) while the
// primary is in use. Written after the rows, before any margin or mode of
// the screen's is set, with autowrap off so that it leaves no wrap pending.
bool write_glyph_of_an_emptied_cell(AnsiWriter& writer, const RingScreen& screen) {
  const std::optional<RingScreen::LastGlyph> last = screen.last_glyph();
  if (!last || screen.alternate_screen() || screen.pending_wrap()) return false;
  const CursorPosition cursor = screen.cursor();
  if (cursor.row != last->at.row || cursor.col != last->at.col + last->width ||
      cursor.col > shown_cols(screen, cursor.row))
    return false;
  if (is_glyph(screen.row(last->at.row)[last->at.col])) return false;
  StoredCell drawn;
  drawn.base = last->base;
  writer.raw("\x1b[?7l\x1b[?1047h");
  writer.move_to(last->at.row, last->at.col);
  writer.glyph(drawn, last->mark_text());
  writer.raw("\x1b[?1047l\x1b[?7h");
  return true;
}

// Where the rows a copy drew leave their last glyph on the cursor at the
// edge of its row, where the screen's glyph drawn last stands elsewhere, a
// mark would join that glyph in the copy alone: the first glyph of the
// screen that stands neither under the cursor nor right before it is drawn
// again, so that the copy's glyph drawn last is one no mark joins there
// (the first, so that copies of the same screen write the same bytes).
void write_glyph_no_mark_joins(AnsiWriter& writer, const RingScreen& screen) {
  const std::optional<AnsiWriter::Written> written = writer.last_glyph();
  const CursorPosition cursor = screen.cursor();
  if (!written || written->at != cursor || written->width == 0) return;
  const unsigned edge = shown_cols(screen, cursor.row);
  if (cursor.col + written->width < edge) return;
  for (std::uint16_t row = 0; row < screen.rows(); ++row) {
    const std::span<const StoredCell> line = screen.row(row);
    const unsigned shown = shown_cols(screen, row);
    for (std::uint16_t col = 0; col < shown; ++col) {
      const StoredCell& cell = line[col];
      if (!is_glyph(cell) || cell.glyph_width == 0 || col + cell.glyph_width > shown) continue;
      if (row == cursor.row && (col == cursor.col || col + cell.glyph_width == cursor.col))
        continue;
      const std::optional<CursorPosition> move = move_target(screen, {row, col});
      if (!move) continue;
      writer.move_to(move->row, move->col);
      write_glyph_again(writer, screen, {row, col});
      return;
    }
  }
}

}  // namespace

ScreenModel::ScreenModel(std::uint16_t rows, std::uint16_t cols) : screen_(rows, cols) {}

std::vector<std::uint8_t> ScreenModel::formatted_contents() const {
  std::vector<std::uint8_t> out;
  const InputModes& modes = input_modes();
  AnsiWriter writer(out);
  const std::uint8_t designated = screen_.designated_single_shift_sets();
  writer.set_undesignated(static_cast<std::uint8_t>(~designated & 3u));
  writer.raw(modes.cursor_visible ? "\x1b[?25h" : "\x1b[?25l");
  writer.raw("\x1b[m\x1b[H\x1b[J");
  if (reverse_screen()) writer.raw("\x1b[?5h");
  writer.forget_pen();

  const std::uint16_t row_count = rows();
  const SavedCursor& saved = saved_cursor();
  const SavedCursor& other_saved = screen_.other_saved_cursor();
  out.reserve(static_cast<std::size_t>(row_count) * cols() * (alternate_screen() ? 2 : 1) + 64);
  // Each screen keeps a cursor save of its own. The alternate screen's,
  // while the primary is in use, is saved there first (DECSET 1047 switches
  // without a save or a move); the primary's save then follows, defaults
  // too, for a terminal that keeps one save for both (tmux).
  const bool alternate_saved = !alternate_screen() && other_saved != SavedCursor{};
  if (alternate_saved) {
    writer.raw("\x1b[?1047h");
    write_saved_cursor(writer, other_saved, cols());
    writer.raw("\x1b[?1047l");
  }
  if (alternate_screen()) {
    // The primary screen first, so that it shows again when the program
    // leaves the alternate screen. Its line sizes are the emulator's for
    // the active screen only, and are left out.
    write_rows(
        writer, screen_, row_count, [&](std::uint16_t row) { return screen_.primary_row(row); },
        [](std::uint16_t) { return LineSize::normal; });
    // The switch saves the cursor as the primary screen's save keeps it
    // (no scroll region is set yet, so origin mode counts from the top),
    // which the program's DECRST 1049 brings back.
    if (other_saved.origin) writer.raw("\x1b[?6h");
    const CursorPosition at = other_saved.position;
    writer.move_to(at.row, at.col);
    // A wrap the save keeps pending is made pending by the glyph there.
    if (other_saved.pending_wrap && at.row < row_count && at.col < cols()) {
      write_cell_again(writer, screen_, screen_.primary_row(at.row)[at.col]);
      writer.protection(false);
    }
    writer.pen(other_saved.pen, /*force=*/true);
    if (other_saved.charsets != Charsets{}) write_charsets(writer, other_saved.charsets);
    if (other_saved.protected_pen) writer.raw("\x1b[1\"q");
    writer.raw("\x1b[?1049h");
    if (other_saved.protected_pen) writer.raw("\x1b[0\"q");
    if (other_saved.charsets != Charsets{}) write_charsets(writer, Charsets{});
    if (other_saved.origin) writer.raw("\x1b[?6l");
    writer.raw("\x1b[m\x1b[H\x1b[J");
    writer.forget_pen();
  }
  // Tab stops too are set before the rows take their line sizes, where a
  // move to any column reaches it.
  const std::span<const std::uint8_t> stops = tab_stops();
  if (!default_tab_stops(stops)) {
    writer.raw("\x1b[3g");
    for (std::size_t col = 0; col < stops.size(); ++col) {
      if (stops[col] == 0) continue;
      writer.control(static_cast<unsigned>(col + 1), 'G');
      writer.raw("\x1bH");
    }
  }
  // Left and right margins kept while DECLRMM is off are set before the
  // rows take their line sizes (DECLRMM ends them), and left without
  // effect; those in effect are set after the rows, which they would wrap.
  const ColumnMargins margins = column_margins();
  const bool column_margins_set = margins.left != 0 || margins.right != cols();
  const bool margins_on = screen_modes().left_right_margins;
  if (column_margins_set && !margins_on) {
    writer.raw("\x1b[?69h");
    write_column_margins(writer, margins);
    writer.raw("\x1b[?69l");
  }
  write_saved_cursor(writer, saved, cols(), alternate_saved);
  write_rows(
      writer, screen_, row_count, [&](std::uint16_t row) { return screen_.row(row); },
      [&](std::uint16_t row) { return screen_.line_size(row); });
  const bool emptied_cell = write_glyph_of_an_emptied_cell(writer, screen_);
  const std::optional<CursorPosition> edge_glyph =
      margins_on ? std::nullopt : edge_glyph_under_cursor(screen_);
  const std::optional<CursorPosition> drawn_last =
      emptied_cell || edge_glyph ? std::nullopt : glyph_drawn_last(screen_);
  const std::optional<AnsiWriter::Written> rows_last = writer.last_glyph();
  const bool draw_last_again = drawn_last && !(rows_last && rows_last->at == *drawn_last);
  const std::optional<CursorPosition> drawn_last_move =
      draw_last_again ? move_target(screen_, *drawn_last) : std::nullopt;
  if (draw_last_again && !drawn_last_move)
    write_glyph_drawn_last_after_the_rows(writer, screen_, *drawn_last);

  // The state a fresh terminal does not have. DECSTBM and DECOM move the
  // cursor, so all of it comes before the cursor's own move.
  const ScrollRegion region = scroll_region();
  if (region.top != 0 || region.bottom != row_count) {
    writer.raw("\x1b[");
    writer.number(region.top + 1u);
    writer.byte(';');
    writer.number(region.bottom);
    writer.byte('r');
  }
  if (margins_on) {
    writer.raw("\x1b[?69h");
    if (column_margins_set) write_column_margins(writer, margins);
  }
  const ScreenModes& screen_modes = this->screen_modes();
  if (screen_modes.origin) writer.raw("\x1b[?6h");
  const Charsets& sets = charsets();
  // A set libvterm holds a designation for reads a single shift otherwise
  // than one it holds none for: the copy's gets it too.
  if (sets != Charsets{} || designated != 0) write_charsets(writer, sets);
  if (screen_modes.insert) writer.raw("\x1b[4h");
  if (!screen_modes.autowrap) writer.raw("\x1b[?7l");
  if (screen_modes.newline) writer.raw("\x1b[20h");

  const CursorPosition position = cursor();
  if (drawn_last_move) {
    writer.move_to(drawn_last_move->row, drawn_last_move->col);
    write_glyph_again(writer, screen_, *drawn_last);
  }
  if (!pending_wrap() && !edge_glyph && !margins_on && !emptied_cell && !drawn_last)
    write_glyph_no_mark_joins(writer, screen_);
  // Under origin mode the move counts from the scroll region's top and,
  // with the left and right margins in effect, from the left one.
  const unsigned move_row =
      screen_modes.origin && position.row >= region.top ? position.row - region.top : position.row;
  const unsigned move_col = screen_modes.origin && margins_on && position.col >= margins.left
                                ? position.col - margins.left
                                : position.col;
  writer.move_to(move_row, move_col);
  if (pending_wrap()) {
    // The cursor stands on the last glyph of its row with the wrap
    // pending: the glyph is written again there, under autowrap and the
    // default character sets (the cells are kept as the code points
    // drawn), so that the next glyph wraps.
    const std::span<const StoredCell> line = screen_.row(position.row);
    const StoredCell cell = is_cut_glyph(line, position.col, shown_cols(screen_, position.row))
                                ? blank_for_cut_glyph(line[position.col])
                                : line[position.col];
    if (sets != Charsets{}) write_charsets(writer, Charsets{});
    if (!screen_modes.autowrap) writer.raw("\x1b[?7h");
    write_cell_again(writer, screen_, cell);
    if (!screen_modes.autowrap) writer.raw("\x1b[?7l");
    if (sets != Charsets{}) write_charsets(writer, sets);
  } else if (edge_glyph) {
    write_glyph_again(writer, screen_, *edge_glyph);
  }
  writer.protection(protected_pen());
  writer.pen(pen(), /*force=*/true);

  writer.raw(modes.application_keypad ? "\x1b=" : "\x1b>");
  writer.raw(modes.application_cursor_keys ? "\x1b[?1h" : "\x1b[?1l");
  writer.raw(modes.bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l");
  switch (modes.mouse) {
    case MouseMode::none:
      break;
    case MouseMode::press:
      writer.raw("\x1b[?9h");
      break;
    case MouseMode::press_release:
      writer.raw("\x1b[?1000h");
      break;
    case MouseMode::button_motion:
      writer.raw("\x1b[?1002h");
      break;
    case MouseMode::any_motion:
      writer.raw("\x1b[?1003h");
      break;
  }
  if (modes.mouse_encoding == MouseEncoding::utf8) writer.raw("\x1b[?1005h");
  if (modes.mouse_encoding == MouseEncoding::sgr) writer.raw("\x1b[?1006h");
  write_repeated_glyph(writer, screen_);
  writer.raw(screen_.pending_single_shift());
  const std::span<const std::uint8_t> held = held_text();
  out.insert(out.end(), held.begin(), held.end());
  const std::span<const std::uint8_t> sequence = unfinished_sequence();
  out.insert(out.end(), sequence.begin(), sequence.end());
  return out;
}

std::string ScreenModel::plain_contents() const {
  std::string out;
  std::size_t kept = 0;  // length of `out` up to the last row with text
  const std::uint16_t row_count = rows();
  for (std::uint16_t row = 0; row < row_count; ++row) {
    if (row > 0) out.push_back('\n');
    const std::span<const StoredCell> line = screen_.row(row);
    const std::size_t row_start = out.size();
    std::size_t row_end = row_start;
    for (std::size_t col = 0; col < line.size(); ++col) {
      const StoredCell& cell = line[col];
      // The right half of a wide character adds nothing; a half whose wide
      // character is gone shows as a blank.
      if (cell.is_continuation() && col > 0 && spans_two(line, col - 1)) continue;
      if (!is_glyph(cell)) {
        out.push_back(' ');
        continue;
      }
      if (cell.base < 0x110000) append_utf8(out, cell.base);
      const std::u32string_view marks = screen_.combining_marks(cell);
      for (const char32_t c : marks) {
        if (c < 0x110000) append_utf8(out, c);
      }
      if (!(cell.base == ' ' && marks.empty())) row_end = out.size();
    }
    out.resize(row_end);
    if (row_end > row_start) kept = out.size();
  }
  out.resize(kept);
  return out;
}

}  // namespace tessaline::terminal
