#include "src/terminal/screen/ring_screen.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "tests/support/text_bytes.h"
#include "tests/terminal/screen/screen_corpus.h"

namespace tessaline::terminal {
namespace {
namespace ring_screen_test {

using testing::load_screen_stream;
using testing::StreamEvent;

using test_support::bytes_of;

// libvterm's own screen layer, set up as the session's screen once was: the
// oracle every cell is checked against.
class LibvtermScreen {
 public:
  LibvtermScreen(int rows, int cols) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(
        vt_, [](const char*, std::size_t, void*) {}, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    state_ = vterm_obtain_state(vt_);
    static const VTermScreenCallbacks callbacks = [] {
      VTermScreenCallbacks c{};
      c.settermprop = [](VTermProp prop, VTermValue* value, void* user) -> int {
        if (prop == VTERM_PROP_ALTSCREEN)
          static_cast<LibvtermScreen*>(user)->alternate_ = value->boolean != 0;
        return 1;
      };
      return c;
    }();
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    save_defaults();
  }
  // libvterm's saved cursor starts zeroed (a black-on-black pen); the ring
  // screen saves its defaults on a fresh or reset terminal, and so does
  // the oracle.
  void save_defaults() {
    feed(
        bytes_of("\x1b"
                 "7"));
  }
  LibvtermScreen(const LibvtermScreen&) = delete;
  LibvtermScreen& operator=(const LibvtermScreen&) = delete;
  ~LibvtermScreen() { vterm_free(vt_); }

  // libvterm 0.1.4 ignores DECSET 47, which the ring screen takes as 1047
  // (as xterm and tmux do): the oracle is given 1047 where the output
  // says 47.
  void feed(std::span<const std::uint8_t> bytes) {
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (const std::string_view mode :
         {std::string_view("\x1b[?47h"), std::string_view("\x1b[?47l")}) {
      for (std::size_t at = text.find(mode); at != std::string::npos; at = text.find(mode, at))
        text.replace(at, mode.size(), std::string("\x1b[?10") + std::string(mode.substr(3)));
    }
    vterm_input_write(vt_, text.data(), text.size());
  }
  void resize(int rows, int cols) { vterm_set_size(vt_, rows, cols); }
  int rows() const {
    int rows = 0;
    int cols = 0;
    vterm_get_size(vt_, &rows, &cols);
    return rows;
  }
  int cols() const {
    int rows = 0;
    int cols = 0;
    vterm_get_size(vt_, &rows, &cols);
    return cols;
  }
  bool alternate() const { return alternate_; }
  int cursor_row() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(state_, &pos);
    return pos.row;
  }
  CursorPosition cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(state_, &pos);
    return {static_cast<std::uint16_t>(pos.row), static_cast<std::uint16_t>(pos.col)};
  }
  VTermScreenCell raw(int row, int col) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
    return cell;
  }
  Cell cell(int row, int col) const {
    const VTermScreenCell raw_cell = raw(row, col);
    Cell out;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && raw_cell.chars[i] != 0; ++i) {
      if (raw_cell.chars[i] == kWideContinuation) break;
      out.text.push_back(static_cast<char32_t>(raw_cell.chars[i]));
    }
    out.width =
        raw_cell.chars[0] == kWideContinuation ? 0 : static_cast<std::uint8_t>(raw_cell.width);
    CellAttributes& a = out.attributes;
    a.bold = raw_cell.attrs.bold;
    a.italic = raw_cell.attrs.italic;
    a.blink = raw_cell.attrs.blink;
    a.reverse = raw_cell.attrs.reverse;
    a.strike = raw_cell.attrs.strike;
    a.underline = static_cast<std::uint8_t>(raw_cell.attrs.underline);
    a.font = static_cast<std::uint8_t>(raw_cell.attrs.font);
    a.foreground = color(raw_cell.fg, true);
    a.background = color(raw_cell.bg, false);
    return out;
  }
  CellAttributes pen() const {
    CellAttributes a;
    VTermValue value{};
    const auto flag = [&](VTermAttr attr) {
      vterm_state_get_penattr(state_, attr, &value);
      return value.boolean != 0;
    };
    a.bold = flag(VTERM_ATTR_BOLD);
    a.italic = flag(VTERM_ATTR_ITALIC);
    a.blink = flag(VTERM_ATTR_BLINK);
    a.reverse = flag(VTERM_ATTR_REVERSE);
    a.strike = flag(VTERM_ATTR_STRIKE);
    vterm_state_get_penattr(state_, VTERM_ATTR_UNDERLINE, &value);
    a.underline = static_cast<std::uint8_t>(value.number & 3);
    vterm_state_get_penattr(state_, VTERM_ATTR_FONT, &value);
    a.font = static_cast<std::uint8_t>(value.number & 15);
    vterm_state_get_penattr(state_, VTERM_ATTR_FOREGROUND, &value);
    a.foreground = color(value.color, true);
    vterm_state_get_penattr(state_, VTERM_ATTR_BACKGROUND, &value);
    a.background = color(value.color, false);
    return a;
  }

 private:
  static CellColor color(const VTermColor& c, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return {};
    if (VTERM_COLOR_IS_INDEXED(&c)) return {CellColor::Kind::indexed, c.indexed.idx, 0, 0, 0};
    return {CellColor::Kind::rgb, 0, c.rgb.red, c.rgb.green, c.rgb.blue};
  }

  VTerm* vt_;
  VTermScreen* screen_ = nullptr;
  VTermState* state_ = nullptr;
  bool alternate_ = false;
};

// What libvterm knows of a pen: everything but the extras it never parses.
CellAttributes without_extras(CellAttributes attributes) {
  attributes.dim = false;
  attributes.hidden = false;
  attributes.overline = false;
  return attributes;
}

// What an erased cell shows: its background.
CellAttributes erased_look(const CellAttributes& attributes) {
  CellAttributes look;
  look.background = attributes.background;
  return look;
}

// Where the ring screen follows xterm and tmux and libvterm's state does
// not, the oracle is given output that reaches the same screen by the
// moves libvterm does make: CUU and CUD against the scroll region become
// the line position they reach (inside the region they stop at its edge),
// and an ICH or DCH on a row outside the region is done with the margins
// lifted for it. `ours` is the screen before the piece, for the margins.
std::string as_xterm_moves(std::string_view piece, const RingScreen& ours,
                           const LibvtermScreen& oracle, bool left_right_margins) {
  const ScrollRegion region = ours.scroll_region();
  const bool margins = region.top != 0 || region.bottom != ours.rows();
  if (!margins || ours.screen_modes().origin || piece.size() < 4 || !piece.starts_with("\x1b[") ||
      piece.find_first_not_of("0123456789", 2) != piece.size() - 1)
    return std::string(piece);
  const char final_byte = piece.back();
  const int count = std::max(std::atoi(std::string(piece.substr(2)).c_str()), 1);
  const CursorPosition at = oracle.cursor();
  const int row = at.row;
  const int top = region.top;
  const int bottom = region.bottom - 1;
  if (final_byte == 'A' || final_byte == 'B') {
    const int target = final_byte == 'A'
                           ? std::max(row - count, row >= top ? top : 0)
                           : std::min(row + count, row <= bottom ? bottom : oracle.rows() - 1);
    return "\x1b[" + std::to_string(target + 1) + "d";
  }
  if ((final_byte == '@' || final_byte == 'P') && !left_right_margins &&
      (row < top || row > bottom)) {
    const std::string cursor =
        "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(at.col + 1) + "H";
    return "\x1b[r" + cursor + std::string(piece) + "\x1b[" + std::to_string(top + 1) + ";" +
           std::to_string(region.bottom) + "r" + cursor;
  }
  return std::string(piece);
}

// libvterm cuts its alternate screen at the bottom when it loses rows; the
// ring screen drops the rows below the cursor and then rows at the top, as
// it does on the primary screen (and as tmux does): the oracle's alternate
// screen is scrolled up by the rows at the top first. The top and bottom
// margins are assumed reset; left and right ones are lifted for the scroll.
void before_shrink(const RingScreen& ours, LibvtermScreen& oracle, int rows,
                   bool left_right_margins = false) {
  if (!ours.alternate_screen() || oracle.cursor_row() < rows) return;
  const std::string scroll = "\x1b[" + std::to_string(oracle.cursor_row() - rows + 1) + "S";
  oracle.feed(bytes_of(left_right_margins ? "\x1b[?69l" + scroll + "\x1b[?69h" : scroll));
}

// On libvterm's side, the cells of a wide character split by a later glyph:
// halves the ring screen erases where libvterm leaves them standing.
std::vector<bool> splits_on_oracle(const LibvtermScreen& oracle, int row) {
  static const bool utf8_widths = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  EXPECT_TRUE(utf8_widths);
  const auto wide = [](std::uint32_t c) {
    return c != 0 && c != kWideContinuation && ::wcwidth(static_cast<wchar_t>(c)) == 2;
  };
  const int cols = oracle.cols();
  std::vector<VTermScreenCell> line(static_cast<std::size_t>(cols));
  for (int col = 0; col < cols; ++col) line[col] = oracle.raw(row, col);
  std::vector<bool> split(static_cast<std::size_t>(cols) + 2);
  for (int col = 0; col < cols; ++col) {
    const VTermScreenCell& here = line[col];
    bool broken;
    if (here.chars[0] == kWideContinuation)
      broken = col == 0 || line[col - 1].width != 2 || !wide(line[col - 1].chars[0]);
    else if (here.width == 2)
      broken = !wide(here.chars[0]);
    else
      broken = wide(here.chars[0]);
    split[static_cast<std::size_t>(col) + 1] = broken;
  }
  return split;
}

// Compares everything libvterm answers; on failure says where. Cells next
// to a split wide character, and the attributes of right halves, are left
// out when `skip_splits`.
::testing::AssertionResult same_screen(const RingScreen& ours, const LibvtermScreen& oracle,
                                       bool skip_splits = false) {
  if (ours.rows() != oracle.rows() || ours.cols() != oracle.cols())
    return ::testing::AssertionFailure() << "size " << ours.rows() << "x" << ours.cols()
                                         << " against " << oracle.rows() << "x" << oracle.cols();
  if (ours.alternate_screen() != oracle.alternate())
    return ::testing::AssertionFailure() << "alternate screen " << ours.alternate_screen();
  if (ours.cursor() != oracle.cursor())
    return ::testing::AssertionFailure()
           << "cursor " << ours.cursor().row << "," << ours.cursor().col << " against "
           << oracle.cursor().row << "," << oracle.cursor().col;
  if (without_extras(ours.pen()) != oracle.pen()) return ::testing::AssertionFailure() << "pen";
  for (int row = 0; row < oracle.rows(); ++row) {
    const std::vector<bool> split =
        skip_splits ? splits_on_oracle(oracle, row) : std::vector<bool>();
    for (int col = 0; col < oracle.cols(); ++col) {
      const std::size_t at = static_cast<std::size_t>(col) + 1;
      if (skip_splits && (split[at - 1] || split[at] || split[at + 1])) continue;
      Cell mine = ours.cell(static_cast<std::uint16_t>(row), static_cast<std::uint16_t>(col));
      mine.attributes = without_extras(mine.attributes);
      Cell theirs = oracle.cell(row, col);
      // An erase keeps the pen's background alone here (as xterm and tmux
      // erase) where libvterm's screen keeps the whole pen.
      if (mine.text.empty() && mine.width != 0) mine.attributes = erased_look(mine.attributes);
      if (theirs.text.empty() && theirs.width != 0)
        theirs.attributes = erased_look(theirs.attributes);
      // A right half's own attributes are never shown (its left half's
      // are); after a split they differ by history alone.
      if (skip_splits && theirs.width == 0) theirs.attributes = mine.attributes;
      const VTermScreenCell raw = oracle.raw(row, col);
      const StoredCell& stored = ours.row(static_cast<std::uint16_t>(row))[col];
      if (mine != theirs || stored.double_width != (raw.attrs.dwl != 0) ||
          stored.double_height != raw.attrs.dhl) {
        std::string text(theirs.text.begin(), theirs.text.end());
        std::string our_text(mine.text.begin(), mine.text.end());
        return ::testing::AssertionFailure()
               << "cell " << row << "," << col << ": ours '" << our_text << "' width "
               << int{mine.width} << ", libvterm's '" << text << "' width " << int{theirs.width}
               << (mine.attributes != theirs.attributes ? " (attributes differ)" : "");
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// libvterm keeps one cursor save for both screens, the ring screen one per
// screen (as xterm): before a restore from a save libvterm does not hold,
// the oracle saves it there, the cursor moved to it with its pen (origin
// mode lifted for the move, so that it reaches any row).
std::string save_into_oracle(const SavedCursor& saved, bool origin) {
  std::string sequence = origin ? "\x1b[?6l" : "";
  sequence += "\x1b[" + std::to_string(saved.position.row + 1) + ";" +
              std::to_string(saved.position.col + 1) + "H";
  append_pen(sequence, saved.pen);
  sequence +=
      "\x1b"
      "7";
  if (origin) sequence += "\x1b[?6h";
  return sequence;
}

// DECSTR, which libvterm ignores, as the sequences that reset in libvterm
// what the ring screen resets (as xterm does): the pen but for double
// underline and crossed-out, the margins and modes, the character sets, the
// protection, the cursor saved home; then the cursor moved back and, where a
// wrap was pending, the glyph under it drawn again with its own pen. `ours`
// is the screen after the reset (which moves neither the cursor nor a wrap).
std::string soft_reset_for_oracle(const RingScreen& ours) {
  const CursorPosition at = ours.cursor();
  std::string sequence =
      ours.pen().underline == 2 ? "\x1b[22;23;25;27;39;49;10m" : "\x1b[22;23;24;25;27;39;49;10m";
  sequence +=
      "\x1b[?6l\x1b[4l\x1b[?7h\x1b[0\"q\x1b[r\x1b[?69h\x1b[s\x1b[?69l\x1b(B\x1b)B\x1b*B\x1b+B\x0f"
      "\x1b[H\x1b"
      "7";
  sequence += "\x1b[" + std::to_string(at.row + 1) + ";" + std::to_string(at.col + 1) + "H";
  const StoredCell& cell = ours.row(at.row)[at.col];
  if (ours.pending_wrap() && !cell.is_erased() && !cell.is_continuation()) {
    append_pen(sequence, cell.attributes);
    append_utf8(sequence, cell.base);
    for (const char32_t mark : ours.combining_marks(cell)) append_utf8(sequence, mark);
    append_pen(sequence, ours.pen());
  }
  return sequence;
}

// The first row's cells as one character each: a right half as '>', an
// erased cell as '_'.
std::u32string first_row(const RingScreen& screen) {
  std::u32string row;
  for (std::uint16_t col = 0; col < screen.cols(); ++col) {
    const Cell cell = screen.cell(0, col);
    row += cell.width == 0 ? U">" : cell.text.empty() ? U"_" : cell.text.substr(0, 1);
  }
  return row;
}

TEST(RingScreen, MatchesLibvtermsScreenOverTheCorpus) {
  for (const std::string& name : testing::strict_streams()) {
    const testing::ScreenStream stream = load_screen_stream(name);
    RingScreen ours(stream.rows, stream.cols);
    LibvtermScreen oracle(stream.rows, stream.cols);
    std::size_t compared = 0;
    for (std::size_t i = 0; i < stream.events.size(); ++i) {
      const StreamEvent& event = stream.events[i];
      if (event.kind == StreamEvent::Kind::output) {
        ours.feed(event.output());
        oracle.feed(event.output());
      } else if (event.kind == StreamEvent::Kind::resize) {
        before_shrink(ours, oracle, event.rows);
        ours.resize(event.rows, event.cols);
        oracle.resize(event.rows, event.cols);
      }
      ASSERT_TRUE(same_screen(ours, oracle)) << name << ", event " << i;
      ++compared;
    }
    EXPECT_GT(compared, 5u) << name;
  }
}

// Random streams of the sequences a screen must follow, with resizes among
// them. Wide characters do get split here; the cells around a split are
// left out (the ring screen erases the other half on purpose). Protected
// cells are not generated: after a split, whether a right half counts as
// protected is an accident of each screen's history.
TEST(RingScreen, MatchesLibvtermsScreenOnGeneratedStreams) {
  const char* const pieces[] = {
      "abc",
      "hello world ",
      "\r\n",
      "\n",
      "\r",
      "\b",
      "\t",
      "\x1bM",
      "\x1b"
      "D",
      "\x1b"
      "E",
      "\x1b[H",
      "\x1b[2J",
      "\x1b[J",
      "\x1b[1J",
      "\x1b[K",
      "\x1b[1K",
      "\x1b[2K",
      "\x1b[3@",
      "\x1b[2P",
      "\x1b[4X",
      "\x1b[2L",
      "\x1b[3M",
      "\x1b[2S",
      "\x1b[2T",
      "\x1b[r",
      "\x1b[3;7r",
      "\x1b[2;5r",
      "\x1b[5;3H",
      "\x1b[1;80H",
      "\x1b[24;1H",
      "\x1b[10G",
      "\x1b[2A",
      "\x1b[3B",
      "\x1b[4C",
      "\x1b[5D",
      "\x1b[1;31m",
      "\x1b[44m",
      "\x1b[0m",
      "\x1b[7m",
      "\x1b[4:3m",
      "\x1b[38;5;200m",
      "\x1b[48;2;1;2;3m",
      "\x1b[2;8;53m",
      "\x1b[22m",
      "\x1b"
      "7",
      "\x1b"
      "8",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[?47h",
      "\x1b[?47l",
      "\x1b[?6h",
      "\x1b[?6l",
      "\x1b[4h",
      "\x1b[4l",
      "\x1b[?7l",
      "\x1b[?7h",
      "\x1b#6",
      "\x1b#3",
      "\x1b#4",
      "\x1b#5",
      "\x1b[?5h",
      "\x1b[?5l",
      "\x1b[0\"q",
      "\x1b[?J",
      "\x1b[?K",
      "\x1b[?69h\x1b[5;20s",
      "\x1b[?69l",
      "\x1b[s",
      "\x1b[u",
      "\x1b"
      "c",
      "\x1b[!p",
      "\x1b(0lqk\x1b(B",
      "\xe6\xbc\xa2",
      "\xe5\xad\x97\xe5\xad\x97",
      "e\xcc\x81",
      "\xcc\x88",
      "\xf0\x9f\x98\x80",
      "\x1b[3g",
      "\x1bH",
      "x\x1b[20b",
      "\x1b[2Z",
      "\x1b[5I",
  };
  std::mt19937 random(20240611);
  int cursor_lost = 0;
  int saved_lost = 0;
  int marks_joined = 0;
  int read_as_xterm = 0;
  // Which screen's save libvterm's one save holds (0 the primary's, 1 the
  // alternate's, 2 both while they are the defaults).
  constexpr int kBothSaves = 2;
  for (int stream = 0; stream < 40; ++stream) {
    int oracle_save = kBothSaves;
    std::uint16_t rows = static_cast<std::uint16_t>(2 + random() % 30);
    std::uint16_t cols = static_cast<std::uint16_t>(2 + random() % 90);
    RingScreen ours(rows, cols);
    bool ascii_designated = false;  // since the last reset
    LibvtermScreen oracle(rows, cols);
    const std::uint16_t first_rows = rows;
    const std::uint16_t first_cols = cols;
    bool left_right_margins = false;  // DECLRMM
    bool compared = true;
    std::string history;
    for (int step = 0; step < 250; ++step) {
      if (random() % 40 == 0) {
        const std::uint16_t old_rows = rows;
        rows = static_cast<std::uint16_t>(1 + random() % 30);
        // One column is left out: libvterm's own screen writes outside its
        // cells when a wide character arrives there.
        cols = static_cast<std::uint16_t>(2 + random() % 89);
        if (rows < old_rows) {
          // Margins a shrink may cross are where libvterm breaks (and the
          // ring screen resets them), and so is a cursor above rows that
          // stay; both are tested on their own.
          // The cursor goes to the bottom, so that the rows that go are above it.
          std::string bottom = "\x1b[r";
          // libvterm's line sizes stay with the row numbers when the ring
          // screen moves the alternate screen's rows up (a fault of its
          // own, as on the primary screen); the rows that move are made
          // single-width first.
          for (int row = 1; ours.alternate_screen() && row <= old_rows; ++row)
            bottom += "\x1b[" + std::to_string(row) + ";1H\x1b#5";
          bottom += "\x1b[999;1H";
          ours.feed(bytes_of(bottom));
          oracle.feed(bytes_of(bottom));
          history += bottom;
          before_shrink(ours, oracle, rows, left_right_margins);
        }
        // The ring screen erases the cells a resize moves past the half of
        // a row with a line size (libvterm's own screen keeps them, hidden
        // until the row is single again): the rows are made single first.
        if (cols != ours.cols()) {
          std::string single;
          for (int row = 0; row < ours.rows(); ++row) {
            if (ours.line_size(static_cast<std::uint16_t>(row)) != LineSize::normal)
              single += "\x1b[" + std::to_string(row + 1) + ";1H\x1b#5";
          }
          // The moves count from the screen's top, outside origin mode.
          if (!single.empty() && ours.screen_modes().origin)
            single = "\x1b[?6l" + single + "\x1b[?6h";
          ours.feed(bytes_of(single));
          oracle.feed(bytes_of(single));
          history += single;
        }
        // libvterm's own screen keeps a saved cursor off the screen a
        // shrink left, and its restore may then write outside its cells:
        // the rest of the stream is not compared (the ring screen's restore
        // is tested on its own), though written as before.
        const SavedCursor& held = oracle_save == kBothSaves ? ours.saved_cursor()
                                  : (oracle_save == 1) == ours.alternate_screen()
                                      ? ours.saved_cursor()
                                      : ours.other_saved_cursor();
        const CursorPosition saved = held.position;
        if (compared && (saved.row >= rows || saved.col >= cols)) {
          ++saved_lost;
          compared = false;
        }
        ours.resize(rows, cols);
        oracle.resize(rows, cols);
        history += "<resize " + std::to_string(rows) + "x" + std::to_string(cols) + ">";
        if (oracle.cursor_row() < 0) {
          // libvterm put its cursor above the screen, where its next write
          // may land outside its cells: the stream ends here. The ring
          // screen's stays on its line, the bottom one a shrink starts from.
          EXPECT_EQ(ours.cursor().row, rows - 1);
          ++cursor_lost;
          break;
        }
      } else {
        const std::string_view piece = pieces[random() % std::size(pieces)];
        // A mark after a glyph in the last column joins it here, where
        // libvterm drops it or draws it alone on the next row: the rest of
        // the stream is not compared.
        // (A mark in the same write as its glyph, which libvterm joins
        // unless G0 was designated ASCII and decodes the glyph apart.)
        const bool in_last_column = ours.cursor().col + 1 == ours.cols();
        const bool on_edge =
            piece.front() == 'e'
                ? ascii_designated && in_last_column && !ours.pending_wrap()
                : ours.pending_wrap() || (in_last_column && !ours.screen_modes().autowrap);
        if (compared && piece.find('\xcc') != std::string_view::npos &&
            (on_edge || ours.line_size(ours.cursor().row) != LineSize::normal)) {
          ++marks_joined;
          compared = false;
        }
        if (piece.find("\x1b(B") != std::string_view::npos) ascii_designated = true;
        if (piece ==
            "\x1b"
            "c")
          ascii_designated = false;
        std::string for_oracle = as_xterm_moves(piece, ours, oracle, left_right_margins);
        if (for_oracle != piece && (piece.back() == '@' || piece.back() == 'P') &&
            ours.pending_wrap()) {
          // The oracle's edit moves the cursor, which would end the wrap
          // pending there: both end it first.
          ours.feed(bytes_of("\r"));
          oracle.feed(bytes_of("\r"));
          history += "\r";
          for_oracle = as_xterm_moves(piece, ours, oracle, left_right_margins);
        }
        // Where the ring screen reads the output as xterm does, libvterm's
        // own screen is given what makes it do the same: ESC 7 and ESC 8
        // for CSI s (while DECLRMM is off) and CSI u, origin mode as it was
        // saved before a restore, an insert of one column before each wide
        // glyph in insert mode (which moves the row by two). A restore that
        // brings back a pending wrap, or stops below the region, and a wide
        // glyph in insert mode at the row's edge or outside the region part
        // the two: the rest of the stream is not compared.
        if (piece == "\x1b[s" && !left_right_margins)
          for_oracle =
              "\x1b"
              "7";
        if (piece == "\x1b[u")
          for_oracle =
              "\x1b"
              "8";
        // REP is the glyph written again as text, as xterm repeats it
        // (libvterm's own stops at the row's edge); inside left and right
        // margins libvterm's REP stands.
        if (piece == "x\x1b[20b" && !left_right_margins) for_oracle = std::string(21, 'x');
        // DECSET 1049 saves on the primary screen and its reset restores
        // there; the other saves and restores are the screen's in use.
        const bool restore_on_alternate = piece != "\x1b[?1049l" && ours.alternate_screen();
        const SavedCursor& saved = restore_on_alternate == ours.alternate_screen()
                                       ? ours.saved_cursor()
                                       : ours.other_saved_cursor();
        const ScrollRegion region = ours.scroll_region();
        const bool before_alternate = ours.alternate_screen();
        if (for_oracle ==
                "\x1b"
                "8" ||
            piece == "\x1b[?1049l") {
          if (saved.origin != ours.screen_modes().origin)
            for_oracle = (saved.origin ? "\x1b[?6h" : "\x1b[?6l") + for_oracle;
          if (oracle_save != kBothSaves && oracle_save != (restore_on_alternate ? 1 : 0)) {
            for_oracle = save_into_oracle(saved, ours.screen_modes().origin) + for_oracle;
            oracle_save = restore_on_alternate ? 1 : 0;
          }
          if (compared &&
              (saved.pending_wrap || (saved.origin && saved.position.row >= region.bottom))) {
            ++read_as_xterm;
            compared = false;
          }
        }
        if (ours.screen_modes().insert && std::ranges::any_of(piece, [](char c) {
              return static_cast<unsigned char>(c) >= 0xE0;
            })) {
          const CursorPosition at = ours.cursor();
          if (compared && (ours.pending_wrap() || left_right_margins || at.row < region.top ||
                           at.row >= region.bottom || at.col + 4 >= ours.cols() ||
                           ours.line_size(at.row) != LineSize::normal)) {
            ++read_as_xterm;
            compared = false;
          }
          std::string inserted;
          for (const char c : piece) {
            if (static_cast<unsigned char>(c) >= 0xE0) inserted += "\x1b[@";
            inserted += c;
          }
          for_oracle = inserted;
        }
        ours.feed(bytes_of(piece));
        if (piece == "\x1b[!p") {
          for_oracle = soft_reset_for_oracle(ours);
          // The soft reset's stand-in writes the glyph a wrap is pending
          // after again, which libvterm cannot join its marks to at the
          // row's edge: as for a mark written there, the rest is not
          // compared.
          const CursorPosition at = ours.cursor();
          if (compared && ours.pending_wrap() &&
              !std::ranges::empty(ours.combining_marks(ours.row(at.row)[at.col]))) {
            ++marks_joined;
            compared = false;
          }
        }
        if (for_oracle ==
                "\x1b"
                "7" ||
            piece == "\x1b[!p")
          oracle_save = ours.alternate_screen() ? 1 : 0;
        if (piece == "\x1b[?1049h") oracle_save = before_alternate ? 1 : 0;
        oracle.feed(bytes_of(for_oracle));
        if (piece.starts_with("\x1b[?69")) left_right_margins = piece[5] == 'h';
        if (piece == "\x1b[!p") left_right_margins = false;
        if (piece ==
            "\x1b"
            "c")
          left_right_margins = false;
        if (piece ==
            "\x1b"
            "c") {
          oracle.save_defaults();
          oracle_save = kBothSaves;
        }
        history += piece;
      }
      if (step % 5 != 4 || !compared) continue;
      ASSERT_TRUE(same_screen(ours, oracle, /*skip_splits=*/true))
          << "stream " << stream << " from " << first_rows << "x" << first_cols << " step " << step
          << ", output so far: "
          << history.substr(history.size() > 3000 ? history.size() - 3000 : 0);
    }
  }
  EXPECT_LT(cursor_lost, 10) << "streams cut short by libvterm's lost cursor";
  EXPECT_LT(saved_lost, 20) << "streams cut short by libvterm's lost saved cursor";
  EXPECT_LT(marks_joined, 30) << "streams cut short by a mark joined at the edge";
  EXPECT_LT(read_as_xterm, 20) << "streams cut short by output read as xterm reads it";
  std::printf("%d of 40 streams cut short by output read as xterm reads it\n", read_as_xterm);
}

// libvterm keeps a top margin that a resize leaves at or below the bottom
// one, and its next scroll corrupts the heap; the ring screen resets such
// margins as xterm does on a resize, and keeps the cursor where it was.
TEST(RingScreen, ResizingAcrossTheMarginsResetsThem) {
  RingScreen screen(10, 8);
  screen.feed(bytes_of("\x1b[6;9r\x1b[4;3Hmid"));
  screen.resize(4, 8);
  EXPECT_EQ(screen.cursor(), (CursorPosition{3, 5}));
  for (int i = 0; i < 6; ++i)
    screen.feed(
        bytes_of("\r\nline\x1bM\x1b[S\x1b[T\x1b[L\x1b[M\x1b"
                 "D"));
  EXPECT_EQ(screen.cursor().row, 3);
  // Margins a resize leaves valid stay as they are.
  RingScreen kept(10, 8);
  kept.feed(bytes_of("\x1b[2;3r\x1b[1;1Htop\x1b[3;1H"));
  kept.resize(6, 8);
  kept.feed(bytes_of("\n\n\n"));
  EXPECT_EQ(kept.cell(0, 0).text, U"t");
}

TEST(RingScreen, AWideCharacterOnOneColumnStaysInside) {
  RingScreen screen(3, 1);
  screen.feed(
      bytes_of("\xe5\xad\x97\xe5\xad\x97"
               "a"));
  EXPECT_EQ(screen.cell(2, 0).text, U"a");
  EXPECT_EQ(screen.cell(1, 0).text, U"\u5b57");
}

TEST(RingScreen, ShrinkingKeepsTheCursorOnTheScreen) {
  RingScreen screen(10, 8);
  screen.feed(bytes_of("\x1b[9;1Hrow 8\x1b[7;1Hrow 6\x1b[2;1Hat"));
  screen.resize(3, 8);
  // The rows below the cursor go first, written or not (as xterm and tmux
  // drop them); the cursor stays on its line.
  EXPECT_EQ(screen.cell(1, 0).text, U"a");
  EXPECT_TRUE(screen.cell(2, 0).text.empty());
  EXPECT_EQ(screen.cursor(), (CursorPosition{1, 2}));
  screen.feed(bytes_of("\x1b[Kok"));
  EXPECT_EQ(screen.cell(1, 2).text, U"o");
}

// A shrink takes the rows below the cursor, then rows at the top, the
// cursor moving with its line, as tmux 3.3a shows for the same output.
TEST(RingScreen, AShrinkKeepsTheCursorOnItsLine) {
  struct Case {
    std::string_view label;
    std::string_view output;
    std::uint16_t rows;
    std::u32string_view first_column;  // each row's first cell, '_' when erased
    CursorPosition cursor;
  };
  const Case cases[] = {
      {"rows below the cursor go",
       "r0\r\nr1\r\nr2 at\x1b[9;1Hrow8\x1b[7;1Hrow6\x1b[3;3H",
       3,
       U"rrr",
       {2, 2}},
      {"rows below and above go",
       "\x1b[2;1Hb\x1b[5;1Hc\x1b[6;1Hd\x1b[8;1He\x1b[6;2H",
       3,
       U"_cd",
       {2, 1}},
      {"the cursor at the bottom", "\x1b[1;1Ha\x1b[9;1Hy\x1b[10;1Hz", 4, U"__yz", {3, 1}},
  };
  for (const Case& c : cases) {
    RingScreen screen(10, 8);
    screen.feed(bytes_of(c.output));
    screen.resize(c.rows, 8);
    std::u32string column;
    for (std::uint16_t row = 0; row < c.rows; ++row) {
      const Cell cell = screen.cell(row, 0);
      column += cell.text.empty() ? U"_" : cell.text.substr(0, 1);
    }
    EXPECT_EQ(column, c.first_column) << c.label;
    EXPECT_EQ(screen.cursor(), c.cursor) << c.label;
  }
}

TEST(RingScreen, AGlyphOverHalfAWideCharacterErasesTheOtherHalf) {
  struct Case {
    std::string_view label;
    std::string_view output;
    std::u32string_view row;  // the cells' text, a right half as '>' and an erased cell as '_'
  };
  const Case cases[] = {
      {"narrow over the right half", "\xe6\xbc\xa2\xe5\xad\x97\x1b[1;2Hx", U"_x\u5b57>______"},
      {"narrow over the left half", "\xe6\xbc\xa2\xe5\xad\x97\x1b[1;3Hy", U"\u6f22>y_______"},
      {"wide over two halves", "\xe6\xbc\xa2\xe5\xad\x97\x1b[1;2H\xe5\xad\x97", U"_\u5b57>_______"},
      {"wide over its own kind", "\xe6\xbc\xa2\x1b[1;1H\xe5\xad\x97", U"\u5b57>________"},
      {"combining mark stays with its base", "\xe6\xbc\xa2\xcc\x81z", U"\u6f22>z_______"},
  };
  for (const Case& c : cases) {
    RingScreen screen(2, 10);
    screen.feed(bytes_of(c.output));
    EXPECT_EQ(first_row(screen), c.row) << c.label;
  }
  // The erased half takes the pen's colours only, as an erase of it would.
  RingScreen screen(2, 10);
  screen.feed(bytes_of("\xe6\xbc\xa2\x1b[1;2H\x1b[1;4;43mx"));
  const Cell erased = screen.cell(0, 0);
  EXPECT_TRUE(erased.text.empty());
  EXPECT_EQ(erased.width, 1);
  EXPECT_FALSE(erased.attributes.bold);
  EXPECT_EQ(erased.attributes.underline, 0);
  EXPECT_EQ(erased.attributes.background, (CellColor{CellColor::Kind::indexed, 3, 0, 0, 0}));
}

// Combining marks live beside the cells and are dropped once no cell names
// them: on a small screen, thousands of marked glyphs (on both screens,
// scrolled, overwritten and erased) leave every cell's marks as libvterm's
// own screen keeps them, the primary screen's kept across the alternate's.
TEST(RingScreen, CombiningMarksOutliveTheirTablesCompaction) {
  RingScreen ours(3, 6);
  LibvtermScreen oracle(3, 6);
  const auto feed = [&](std::string_view bytes) {
    ours.feed(bytes_of(bytes));
    oracle.feed(bytes_of(bytes));
  };
  feed("p\xcc\x81q\xcc\x88\xcc\x81");
  const char* const pieces[] = {"a\xcc\x81", "b\xcc\x88\xcc\x81",    "c",      "\r\n", "\x1b[K",
                                "\x1b[2;2H", "\xe6\xbc\xa2\xcc\x81", "\x1b[1P"};
  for (int round = 0; round < 3; ++round) {
    feed("\x1b[?1049h");
    for (int i = 0; i < 1500; ++i) feed(pieces[(i * 7 + i / 5 + round) % std::size(pieces)]);
    ASSERT_TRUE(same_screen(ours, oracle, /*skip_splits=*/true)) << "alternate, round " << round;
    feed("\x1b[?1049l");
    ASSERT_TRUE(same_screen(ours, oracle, /*skip_splits=*/true)) << "primary, round " << round;
    EXPECT_EQ(ours.cell(0, 1).text, U"q\u0308\u0301") << round;
  }
}

// ICH, DCH, ECH and EL that cut through a wide character erase it whole,
// as xterm does, so that no half is left behind.
TEST(RingScreen, EditsThatCutAWideCharacterEraseItWhole) {
  struct Case {
    std::string_view label;
    std::string_view output;
    std::u32string_view row;  // the cells' text, a right half as '>' and an erased cell as '_'
  };
  const Case cases[] = {
      {"DCH at a right half", "\xe6\xbc\xa2\xe5\xad\x97x\x1b[1;2H\x1b[P", U"_\u5b57>x______"},
      {"DCH at a left half", "a\xe6\xbc\xa2x\x1b[1;2H\x1b[P", U"a_x_______"},
      {"DCH of a whole wide character", "a\xe6\xbc\xa2x\x1b[1;2H\x1b[2P", U"ax________"},
      {"ICH at a right half", "\xe6\xbc\xa2x\x1b[1;2H\x1b[@", U"___x______"},
      {"ICH pushing a half past the edge", "abcdefgh\xe6\xbc\xa2\x1b[1;1H\x1b[@", U"_abcdefgh_"},
      {"ICH pushing a half past the right margin",
       "abcd\xe6\xbc\xa2xy\x1b[?69h\x1b[1;6s\x1b[1;1H\x1b[@", U"_abcd_xy__"},
      {"ECH ending at a left half", "\xe6\xbc\xa2x\x1b[1;1H\x1b[X", U"__x_______"},
      {"EL from a right half", "\xe6\xbc\xa2x\x1b[1;2H\x1b[K", U"__________"},
      {"EL to a left half", "x\xe6\xbc\xa2y\x1b[1;2H\x1b[1K", U"___y______"},
      {"edits beside a wide character keep it", "\xe6\xbc\xa2xy\x1b[1;3H\x1b[P\x1b[K",
       U"\u6f22>________"},
  };
  for (const Case& c : cases) {
    RingScreen screen(2, 10);
    screen.feed(bytes_of(c.output));
    EXPECT_EQ(first_row(screen), c.row) << c.label;
  }
  // The cut half is erased in the pen's colours, as the erase beside it.
  RingScreen screen(2, 10);
  screen.feed(bytes_of("\x1b[1;41m\xe6\xbc\xa2\x1b[m\x1b[1;2H\x1b[44m\x1b[K"));
  const Cell cut = screen.cell(0, 0);
  EXPECT_TRUE(cut.text.empty());
  EXPECT_FALSE(cut.attributes.bold);
  EXPECT_EQ(cut.attributes.background, (CellColor{CellColor::Kind::indexed, 4, 0, 0, 0}));
}

// DECRC (and leaving 1048 or 1049) brings back the G0-G3 designations and
// the shift DECSC saved; with nothing saved, the defaults.
TEST(RingScreen, ACursorRestoreBringsBackTheCharacterSets) {
  struct Case {
    std::string_view label;
    std::string_view output;
    std::u32string_view first;  // the first cell's text
  };
  const Case cases[] = {
      {"G0 designation",
       "\x1b(0\x1b"
       "7\x1b(Bq\x1b"
       "8q",
       U"\u2500"},
      {"G0 back to ASCII",
       "\x1b"
       "7\x1b(0q\x1b"
       "8q",
       U"q"},
      {"shift out",
       "\x1b)0\x0e\x1b"
       "7\x0fq\x1b"
       "8q",
       U"\u2500"},
      {"shift in",
       "\x1b)0\x1b"
       "7\x0eq\x1b"
       "8q",
       U"q"},
      {"shift inside a sequence",
       "\x1b)0\x1b[\x0e"
       "1m\x1b"
       "7\x0fq\x1b"
       "8q",
       U"\u2500"},
      {"G1 designation",
       "\x1b)0\x0e\x1b"
       "7\x1b)Bq\x1b"
       "8q",
       U"\u2500"},
      {"nothing saved",
       "\x1b(0\x1b"
       "8q",
       U"q"},
      {"nothing saved since a reset",
       "\x1b(0\x1b"
       "7\x1b"
       "c\x1b(0\x1b"
       "8q",
       U"q"},
      {"with the alternate screen", "\x1b(0\x1b[?1049h\x1b(B\x1b[?1049lq", U"\u2500"},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {c.output.size(), std::size_t{1}}) {
      RingScreen screen(3, 10);
      for (std::size_t at = 0; at < c.output.size(); at += step)
        screen.feed(bytes_of(c.output.substr(at, step)));
      EXPECT_EQ(screen.cell(0, 0).text, c.first) << c.label << ", step " << step;
    }
  }
}

// A restore with nothing saved brings back the default rendition and the
// home position (libvterm alone restores a black-on-black pen).
TEST(RingScreen, ACursorRestoreWithNothingSavedBringsBackTheDefaults) {
  for (const std::string_view output : {std::string_view("\x1b[1;31;44m\x1b[2;3H\x1b"
                                                         "8x"),
                                        std::string_view("\x1b[2;3H\x1b[32m\x1b"
                                                         "7\x1b"
                                                         "c\x1b[4;4H\x1b[35m\x1b"
                                                         "8x")}) {
    RingScreen screen(5, 10);
    screen.feed(bytes_of(output));
    EXPECT_EQ(screen.cell(0, 0).text, U"x");
    EXPECT_EQ(screen.cell(0, 0).attributes, CellAttributes{});
    EXPECT_EQ(screen.pen(), CellAttributes{});
    EXPECT_EQ(screen.cursor(), (CursorPosition{0, 1}));
  }
}

// The T.416 form of a direct colour has a colour-space field before the
// components (38:2:<space>:r:g:b), empty or not; the form without it reads
// as before.
TEST(RingScreen, DirectColoursReadTheColourSpaceForm) {
  const CellColor rgb{CellColor::Kind::rgb, 0, 10, 20, 30};
  struct Case {
    std::string_view label;
    std::string_view output;
    CellColor foreground;
    CellColor background;
    bool bold;
  };
  const Case cases[] = {
      {"empty colour space", "\x1b[38:2::10:20:30m", rgb, {}, false},
      {"background", "\x1b[48:2::10:20:30m", {}, rgb, false},
      {"colour space given", "\x1b[38:2:0:10:20:30m", rgb, {}, false},
      {"among other attributes",
       "\x1b[1;48:2::10:20:30;38:5:3m",
       {CellColor::Kind::indexed, 3, 0, 0, 0},
       rgb,
       true},
      {"without a colour space", "\x1b[38:2:10:20:30m", rgb, {}, false},
      {"semicolons", "\x1b[38;2;10;20;30;1m", rgb, {}, true},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {c.output.size(), std::size_t{1}}) {
      RingScreen screen(2, 10);
      const std::string output = std::string(c.output) + "x";
      for (std::size_t at = 0; at < output.size(); at += step)
        screen.feed(bytes_of(std::string_view(output).substr(at, step)));
      const CellAttributes& a = screen.cell(0, 0).attributes;
      EXPECT_EQ(a.foreground, c.foreground) << c.label << ", step " << step;
      EXPECT_EQ(a.background, c.background) << c.label << ", step " << step;
      EXPECT_EQ(a.bold, c.bold) << c.label;
      EXPECT_EQ(screen.pen(), a) << c.label;
    }
  }
}

// DECSET 47 switches screens as 1047 does, without saving the cursor.
TEST(RingScreen, DecSet47SwitchesToTheAlternateScreen) {
  RingScreen screen(3, 10);
  screen.feed(bytes_of("primary\x1b[?47h"));
  EXPECT_TRUE(screen.alternate_screen());
  EXPECT_TRUE(screen.cell(0, 0).text.empty());
  EXPECT_EQ(screen.cursor(), (CursorPosition{0, 7}));
  screen.feed(bytes_of("\x1b[Halt\x1b[?47l"));
  EXPECT_FALSE(screen.alternate_screen());
  EXPECT_EQ(screen.cell(0, 0).text, U"p");
  EXPECT_EQ(screen.cursor(), (CursorPosition{0, 3}));
  screen.feed(bytes_of("\x1b[?1;47h"));
  EXPECT_TRUE(screen.alternate_screen());
  EXPECT_TRUE(screen.input_modes().application_cursor_keys);
}

TEST(RingScreen, FullScreenScrollMovesTheRingNotTheCells) {
  RingScreen screen(4, 8);
  screen.feed(bytes_of("one\r\ntwo\r\nthree\r\nfour"));
  const StoredCell* second_row = screen.row(1).data();
  screen.feed(bytes_of("\r\nfive"));
  EXPECT_EQ(screen.row(0).data(), second_row);
  EXPECT_EQ(screen.cell(0, 0).text, U"t");
  EXPECT_EQ(screen.cell(3, 0).text, U"f");
  // Inside a region the rows move round as well.
  screen.feed(bytes_of("\x1b[2;3r\x1b[3;1H"));
  const StoredCell* third_row = screen.row(2).data();
  screen.feed(bytes_of("\n"));
  EXPECT_EQ(screen.row(1).data(), third_row);
  EXPECT_TRUE(screen.cell(2, 0).text.empty());
}

TEST(RingScreen, PenExtrasFollowTheStream) {
  struct Case {
    std::string_view label;
    std::string_view output;
    PenExtras expected;
  };
  const Case cases[] = {
      {"set", "\x1b[2;8;53m", {true, true, true}},
      {"22 ends dim only", "\x1b[1;2;8m\x1b[22m", {false, true, false}},
      {"28 and 55", "\x1b[2;8;53m\x1b[28;55m", {true, false, false}},
      {"reset", "\x1b[2;8;53m\x1b[m", {}},
      {"empty parameter resets", "\x1b[2;8;53m\x1b[1;;4m", {}},
      {"colour arguments are not attributes", "\x1b[38;5;2m\x1b[48;2;8;53;2m", {}},
      {"attribute after a colour", "\x1b[38;5;1;2m", {true, false, false}},
      {"sub-parameters are not attributes", "\x1b[4:2m\x1b[38:2:0:8:53m", {}},
      {"saved and restored with the cursor",
       "\x1b[2m\x1b"
       "7\x1b[m\x1b"
       "8",
       {true, false, false}},
      {"saved with the alternate screen",
       "\x1b[53m\x1b[?1049h\x1b[m\x1b[?1049l",
       {false, false, true}},
      {"a restore without a save clears",
       "\x1b[2;8m\x1b"
       "8",
       {}},
      {"a soft reset keeps the pen", "\x1b[2m\x1b[!p", {true, false, false}},
      {"a full reset clears",
       "\x1b[2;8;53m\x1b"
       "c",
       {}},
      {"private and intermediate forms are not SGR", "\x1b[>2m\x1b[2$m\x1b[?8m", {}},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {c.output.size(), std::size_t{1}}) {
      RingScreen screen(3, 10);
      for (std::size_t at = 0; at < c.output.size(); at += step)
        screen.feed(bytes_of(c.output.substr(at, step)));
      const CellAttributes& pen = screen.pen();
      EXPECT_EQ((PenExtras{pen.dim, pen.hidden, pen.overline}), c.expected)
          << c.label << ", step " << step;
    }
  }
  // Glyphs take the pen in force where they stand, erased cells its
  // background alone.
  RingScreen screen(3, 10);
  screen.feed(
      bytes_of("a\x1b[2mb\x1b[22;53mc\x1b[K\x1b[m\x1b"
               "c"));
  EXPECT_FALSE(screen.cell(0, 0).attributes.dim);
  EXPECT_TRUE(screen.cell(0, 0).text.empty());  // the full reset erased the screen
  screen.feed(bytes_of("a\x1b[2mb\x1b[22;53mc\x1b[K"));
  EXPECT_FALSE(screen.cell(0, 0).attributes.dim);
  EXPECT_TRUE(screen.cell(0, 1).attributes.dim);
  EXPECT_FALSE(screen.cell(0, 2).attributes.dim);
  EXPECT_TRUE(screen.cell(0, 2).attributes.overline);
  EXPECT_FALSE(screen.cell(0, 5).attributes.overline);
  screen.feed(bytes_of("\x1b[4;7;31;44m\x1b[2K"));
  CellAttributes blue;
  blue.background = {CellColor::Kind::indexed, 4, 0, 0, 0};
  EXPECT_EQ(screen.cell(0, 5).attributes, blue);
}

// libvterm 0.1.4 repeats (REP) the last glyph by its width and never ends
// when there is none yet or it was a lone combining mark: such a repeat is
// cancelled; any other repeats as usual.
TEST(RingScreen, ARepeatWithoutAGlyphIsCancelled) {
  struct Case {
    std::string_view label;
    std::string_view output;
    std::u32string_view row;
  };
  const Case cases[] = {
      {"before any glyph", "\x1b[5bz", U"z_____"},
      {"after a lone combining mark", "\xcc\x88\x1b[3b", U"\u0308_____"},
      {"after a glyph", "ab\x1b[3b", U"abbbb_"},
      {"after a wide glyph", "\xe6\xbc\xa2\x1b[1b", U"\u6f22>\u6f22>__"},
      // libvterm would repeat the mark (width 0) for ever.
      {"after an alignment test, whose glyphs are no text",
       "\x1b[2;2H\xcc\x88\xcd\x91\x1b#8\x1b[3b", U"EEEEEE"},
      {"after a reset, which comes between the glyph and the repeat",
       "q\x1b"
       "c\x1b[2b",
       U"______"},
  };
  for (const Case& c : cases) {
    RingScreen screen(2, 6);
    screen.feed(bytes_of(c.output));
    EXPECT_EQ(first_row(screen), c.row) << c.label;
  }
}

// libvterm 0.1.4 writes a control sequence's seventeenth parameter past the
// end of its array (it crashed the process in trials); such a sequence is
// dropped whole and the output after it is drawn as usual.
// Bytes that are not UTF-8 (a Latin-1 file, a lead byte without the rest)
// are drawn as libvterm's own screen draws them, as U+FFFD, wherever a plain
// run follows them.
TEST(RingScreen, BytesThatAreNotUtf8AreDrawnAsLibvtermsScreenDrawsThem) {
  const std::string_view cases[] = {
      "caf\xe9 au lait\r\nnext",
      "\xe6"
      "abcdefgh",
      "\xe6\xbc"
      "abcdefghij and more",
      "\xff plain text after it\r\n",
      "\xa9 a lone continuation byte",
      "text \xc3\xc3\xa9 two leads and a run of plain text",
      "\x1b[3;70Hend of row\xe9 plain text on the next row",
  };
  for (const std::string_view output : cases) {
    RingScreen ours(4, 80);
    LibvtermScreen oracle(4, 80);
    ours.feed(bytes_of(output));
    oracle.feed(bytes_of(output));
    EXPECT_TRUE(same_screen(ours, oracle)) << output;
  }
}

TEST(RingScreen, ControlSequencesPastSixteenParametersAreDropped) {
  std::string many = "\x1b[";
  for (int i = 0; i < 60; ++i) many += "1;";
  many += "4m";
  std::string sub_parameters = "\x1b[38";
  for (int i = 0; i < 40; ++i) sub_parameters += ":2";
  sub_parameters += "m";
  const std::string stream = "\x1b[1mA" + many + "B\x1b[?1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;2004h" +
                             sub_parameters + "C\x1b[4mD";
  for (std::size_t step : {stream.size(), std::size_t{1}, std::size_t{7}}) {
    for (int round = 0; round < 20; ++round) {
      RingScreen screen(4, 20);
      for (std::size_t at = 0; at < stream.size(); at += step)
        screen.feed(bytes_of(std::string_view(stream).substr(at, step)));
      EXPECT_EQ(screen.cell(0, 1).text, U"B") << "step " << step;
      EXPECT_TRUE(screen.cell(0, 1).attributes.bold);
      EXPECT_EQ(screen.cell(0, 1).attributes.underline, 0);
      EXPECT_EQ(screen.cell(0, 2).text, U"C");
      EXPECT_EQ(screen.cell(0, 3).attributes.underline, 1);
      EXPECT_FALSE(screen.input_modes().bracketed_paste);
    }
  }
  // Sixteen parameters are still read.
  RingScreen screen(4, 20);
  screen.feed(bytes_of("\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;1mX"));
  EXPECT_TRUE(screen.cell(0, 0).attributes.bold);
}

// The tab stops, the saved cursor, the scroll region and the origin,
// insert and autowrap modes, which libvterm keeps without a getter, are
// followed from the stream, split anywhere.
TEST(RingScreen, FollowsTheStateLibvtermKeepsWithoutAGetter) {
  const std::string_view output =
      "\x1b[3g\x1b[1;4H\x1bH\x1b[1;7H\x1bH\x1b[1;9H\x1bH\x1b[1;7H\x1b[0g"
      "\x1b[2;3H\x1b[1m\x1b[53m\x1b(0\x1b)0\x0e\x1b"
      "7\x1b[m\x1b(B\x1b)B\x0f"
      "\x1b[2;4r\x1b[?6h\x1b[4h\x1b[?7l\x1b[20h";
  for (std::size_t step : {output.size(), std::size_t{1}}) {
    RingScreen screen(5, 10);
    for (std::size_t at = 0; at < output.size(); at += step)
      screen.feed(bytes_of(output.substr(at, step)));
    const std::vector<std::uint8_t> stops(screen.tab_stops().begin(), screen.tab_stops().end());
    EXPECT_EQ(stops, (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 1, 0})) << step;
    SavedCursor saved;
    saved.position = {1, 2};
    saved.pen.bold = true;
    saved.pen.overline = true;
    saved.charsets.designations = {'0', '0', 'B', 'B'};
    saved.charsets.shift = 1;
    EXPECT_EQ(screen.saved_cursor(), saved) << step;
    EXPECT_EQ(screen.charsets(), Charsets{}) << step;
    EXPECT_EQ(screen.scroll_region(), (ScrollRegion{1, 4})) << step;
    EXPECT_EQ(screen.screen_modes(), (ScreenModes{true, true, false, true})) << step;

    // The tab stops are where libvterm's tabs stop.
    screen.feed(bytes_of("\x1b[?6l\x1b[1;1H\t"));
    EXPECT_EQ(screen.cursor(), (CursorPosition{0, 3})) << step;
    screen.feed(bytes_of("\t"));
    EXPECT_EQ(screen.cursor(), (CursorPosition{0, 8})) << step;
    // New columns get a stop every 8; a reset brings back every default.
    screen.resize(5, 20);
    EXPECT_EQ(screen.tab_stops()[16], 1) << step;
    EXPECT_EQ(screen.tab_stops()[8], 1) << step;
    EXPECT_EQ(screen.tab_stops()[0], 0) << step;
    screen.feed(
        bytes_of("\x1b"
                 "c"));
    EXPECT_EQ(screen.tab_stops()[0], 1) << step;
    EXPECT_EQ(screen.tab_stops()[3], 0) << step;
    EXPECT_EQ(screen.saved_cursor(), SavedCursor{}) << step;
    EXPECT_EQ(screen.screen_modes(), ScreenModes{}) << step;
    EXPECT_EQ(screen.scroll_region(), (ScrollRegion{0, 5})) << step;
  }
}

// A switch to the alternate screen saves the cursor too.
TEST(RingScreen, TheAlternateScreenSavesTheCursor) {
  RingScreen screen(5, 10);
  screen.feed(bytes_of("prompt\x1b[32m\x1b[?1049h\x1b[m\x1b[3;3Hfile"));
  SavedCursor saved;
  saved.position = {0, 6};
  saved.pen.foreground = {CellColor::Kind::indexed, 2, 0, 0, 0};
  // The primary screen's save; the alternate screen has its own.
  EXPECT_EQ(screen.other_saved_cursor(), saved);
  EXPECT_EQ(screen.saved_cursor(), SavedCursor{});
  EXPECT_EQ(screen.primary_row(0)[0].base, U'p');
  EXPECT_EQ(screen.row(2)[2].base, U'f');
}

// pending_wrap() says where libvterm puts the next glyph: at the start of
// the next row while a wrap is pending, else where the cursor is.
TEST(RingScreen, APendingWrapIsWhereLibvtermWrapsTheNextGlyph) {
  struct Case {
    std::string_view label;
    std::string_view output;
    bool pending;
  };
  const Case cases[] = {
      {"text to the edge", "0123456789", true},
      {"text short of the edge", "012345678", false},
      {"a wide glyph to the edge", "01234567\xe6\xbc\xa2", true},
      {"a move to the same cell", "0123456789\x1b[2;10H", false},
      {"a move forward at the edge", "0123456789\x1b[C", false},
      {"a move, then text to the edge", "0123456789\x1b[2;10H\x1b[2;1H0123456789", true},
      {"a rendition", "0123456789\x1b[1m\x1b[m", true},
      {"an erase", "0123456789\x1b[K", true},
      {"the alignment test", "0123456789\x1b#8", true},
      {"autowrap off before", "\x1b[?7l0123456789", false},
      {"autowrap off after", "0123456789\x1b[?7l", true},
      {"a carriage return", "0123456789\r", false},
      {"a backspace", "0123456789\x08", false},
      {"a save and restore in place",
       "0123456789\x1b"
       "7\x1b"
       "8",
       true},
      {"a reset",
       "0123456789\x1b"
       "c\x1b[2;1H",
       false},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {c.output.size(), std::size_t{1}}) {
      RingScreen screen(4, 10);
      screen.feed(bytes_of("\x1b[2;1H"));
      for (std::size_t at = 0; at < c.output.size(); at += step)
        screen.feed(bytes_of(c.output.substr(at, step)));
      EXPECT_EQ(screen.pending_wrap(), c.pending) << c.label << ", step " << step;
      screen.feed(bytes_of("\x1b[?7hZ"));
      EXPECT_EQ(screen.cell(2, 0).text == U"Z", c.pending) << c.label << ", step " << step;
    }
  }
}

}  // namespace ring_screen_test
}  // namespace
}  // namespace tessaline::terminal
