/*
 * Keeps an in-memory copy of a terminal screen and can write it out again as escape sequences or
 * as plain text. Every chunk of output goes both to libvterm, which holds the cells, cursor and
 * pen, and to a small parser that records the input modes. The formatted snapshot joins the two:
 * it draws the cells, then restores cursor, pen and modes, in that order. Both parsers carry state
 * from one chunk to the next, so chunks must arrive complete and in order.
 */
#include "src/terminal/screen.h"

#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "common/utf8.h"

namespace tessaline::terminal {

// ---------------------------------------------------------------- modes

namespace {

constexpr std::uint8_t kEscape = 0x1B;
constexpr std::uint8_t kBell = 0x07;
constexpr std::uint8_t kCancel = 0x18;
constexpr std::uint8_t kSubstitute = 0x1A;
// Bounds the accumulation of digits: at most 100000 * 10 + 9 is computed before clamping, which
// fits 32 bits, so a long run of digits cannot wrap round to a real mode number.
constexpr std::uint32_t kParameterCeiling = 100000;

}  // namespace

// A byte-at-a-time state machine whose state lives in members, so a sequence may be split
// anywhere: "ESC [ ? 10" in one call and "00h" in the next still sets mode 1000.
void ModeTracker::feed(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* const end = at + bytes.size();
  while (at < end) {
    if (state_ == State::ground) {
      // Ordinary text cannot change a mode, so in the ground state the search jumps straight to
      // the next ESC.
      const void* found = std::memchr(at, kEscape, static_cast<std::size_t>(end - at));
      if (found == nullptr) return;
      at = static_cast<const std::uint8_t*>(found) + 1;
      state_ = State::escape;
      continue;
    }
    const std::uint8_t byte = *at++;
    // CAN and SUB abandon a sequence from any state without dispatching it, so this test comes
    // before the switch.
    if (byte == kCancel || byte == kSubstitute) {
      state_ = State::ground;
      continue;
    }
    if (byte == kEscape) {
      // ESC aborts any sequence; inside a string it may begin its terminator.
      state_ = State::escape;
      continue;
    }
    switch (state_) {
      case State::escape:
        if (byte < 0x20) break;  // controls inside a sequence are executed, not collected
        // Every collected field is cleared here, since an earlier sequence may have been abandoned
        // halfway.
        if (byte == '[') {
          state_ = State::control_sequence;
          marker_ = 0;
          intermediate_ = 0;
          marker_allowed_ = true;
          parameter_count_ = 0;
          current_parameter_ = 0;
        } else if (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
          // String bodies are skipped up to BEL, ESC, CAN or SUB, so text such as "[?25l" in a
          // window title changes no mode. With the terminator "ESC \", the backslash reaches
          // `dispatch_escape`, which ignores it.
          state_ = State::string;
        } else if (byte >= 0x20 && byte <= 0x2F) {
          state_ = State::escape_intermediate;
        } else {
          state_ = State::ground;
          dispatch_escape(byte);
        }
        break;
      case State::escape_intermediate:
        // The final byte is swallowed, not dispatched: in "ESC ( =" the '=' belongs to the
        // intermediate and must not switch the keypad.
        if (byte >= 0x30 && byte <= 0x7E) state_ = State::ground;
        break;
      case State::string:
        if (byte == kBell) state_ = State::ground;
        break;
      case State::control_sequence:
        if (byte >= '0' && byte <= '9') {
          current_parameter_ = std::min(current_parameter_ * 10 + (byte - '0'), kParameterCeiling);
          marker_allowed_ = false;
        } else if (byte == ';' || byte == ':') {
          // An empty parameter is stored as 0, and those beyond the array are dropped while
          // parsing goes on to the final byte. "?1;2004h" gives 1 here and 2004 at the final byte.
          if (parameter_count_ < kMaxParameters)
            parameters_[parameter_count_++] = current_parameter_;
          current_parameter_ = 0;
          marker_allowed_ = false;
        } else if (byte >= 0x3C && byte <= 0x3F) {
          // A private marker counts only as the first byte of the sequence.
          if (marker_allowed_)
            marker_ = byte;
          else
            marker_ = 0xFF;
          // The value 0xFF is neither 0 nor '?', so a sequence with a misplaced marker matches no
          // branch of `dispatch_control_sequence`.
          marker_allowed_ = false;
        } else if (byte >= 0x20 && byte <= 0x2F) {
          intermediate_ = byte;
          marker_allowed_ = false;
        } else if (byte >= 0x40 && byte <= 0x7E) {
          // The last parameter has no separator after it, so the final byte has to store it before
          // the dispatch.
          if (parameter_count_ < kMaxParameters)
            parameters_[parameter_count_++] = current_parameter_;
          state_ = State::ground;
          dispatch_control_sequence(byte);
        }
        break;
      case State::ground:
        break;
    }
  }
}

void ModeTracker::dispatch_escape(std::uint8_t final_byte) {
  switch (final_byte) {
    case '=':
      modes_.application_keypad = true;
      break;
    case '>':
      modes_.application_keypad = false;
      break;
    case 'c':  // full reset
      modes_ = InputModes{};
      break;
    default:
      break;
  }
}

void ModeTracker::dispatch_control_sequence(std::uint8_t final_byte) {
  // Without the '?' the same numbers name other modes, and an intermediate makes it a different
  // command, so both are checked. One sequence may set several modes, applied from left to right.
  if (marker_ == '?' && intermediate_ == 0 && (final_byte == 'h' || final_byte == 'l')) {
    for (std::size_t i = 0; i < parameter_count_; ++i) {
      set_private_mode(parameters_[i], final_byte == 'h');
    }
  } else if (marker_ == 0 && intermediate_ == '!' && final_byte == 'p') {
    // Soft reset: the cursor shows again, keypad and cursor keys go normal.
    modes_.cursor_visible = true;
    modes_.application_keypad = false;
    modes_.application_cursor_keys = false;
  }
}

// Applies one private mode number; unknown numbers are ignored. Mouse reporting and its encoding
// each hold a single value: setting replaces it, and resetting clears it only if that mode is the
// current one. After 1000h, 1002h and 1000l, button motion stays on.
void ModeTracker::set_private_mode(std::uint32_t mode, bool on) {
  const auto set_mouse = [&](MouseMode which) {
    if (on)
      modes_.mouse = which;
    else if (modes_.mouse == which)
      modes_.mouse = MouseMode::none;
  };
  const auto set_encoding = [&](MouseEncoding which) {
    if (on)
      modes_.mouse_encoding = which;
    else if (modes_.mouse_encoding == which)
      modes_.mouse_encoding = MouseEncoding::standard;
  };
  switch (mode) {
    case 1:
      modes_.application_cursor_keys = on;
      break;
    case 25:
      modes_.cursor_visible = on;
      break;
    case 2004:
      modes_.bracketed_paste = on;
      break;
    case 9:
      set_mouse(MouseMode::press);
      break;
    case 1000:
      set_mouse(MouseMode::press_release);
      break;
    case 1002:
      set_mouse(MouseMode::button_motion);
      break;
    case 1003:
      set_mouse(MouseMode::any_motion);
      break;
    case 1005:
      set_encoding(MouseEncoding::utf8);
      break;
    case 1006:
      set_encoding(MouseEncoding::sgr);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- emulator

struct ScreenModel::Emulator {
  // libvterm reports the alternate screen only through this callback; the
  // flag lives beside the terminal so the callback's user pointer stays valid
  // when the model moves.
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  bool alternate = false;

  // Sets libvterm up before the first input. The callbacks receive `this`, so an Emulator must
  // stay at one address; it cannot be copied, and the model owns it through a pointer.
  Emulator(int rows, int cols) {
    vt = vterm_new(rows, cols);
    if (vt == nullptr) throw std::bad_alloc();
    vterm_set_utf8(vt, 1);
    // Answers to queries (device attributes, cursor reports) go nowhere: the
    // model is a copy of the screen, and the real terminal answers.
    vterm_output_set_callback(
        vt, [](const char*, std::size_t, void*) {}, nullptr);
    screen = vterm_obtain_screen(vt);
    state = vterm_obtain_state(vt);
    // libvterm keeps the pointer to this table instead of copying it, so the table has to outlive
    // every terminal, hence static.
    static const VTermScreenCallbacks callbacks = [] {
      VTermScreenCallbacks c{};
      c.settermprop = [](VTermProp prop, VTermValue* value, void* user) -> int {
        if (prop == VTERM_PROP_ALTSCREEN) static_cast<Emulator*>(user)->alternate = value->boolean;
        // Returning 1 accepts the property change; 0 would make libvterm refuse it.
        return 1;
      };
      return c;
    }();
    vterm_screen_set_callbacks(screen, &callbacks, this);
    // Without an alternate buffer libvterm turns down the switch and the callback never hears of
    // it.
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;
  // Also frees the screen and state, which belong to the terminal.
  ~Emulator() { vterm_free(vt); }
};

namespace {

// A size of 0 becomes 1, so the grid has at least one row and one column.
int clamp_size(std::uint16_t value) {
  return value == 0 ? 1 : value;
}

CellColor color_of(const VTermColor& color, bool foreground) {
  CellColor out;
  // Tested first because a default colour also carries a concrete indexed or RGB value; going by
  // that would fix the colour instead of leaving it to the receiving terminal's theme.
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&color) : VTERM_COLOR_IS_DEFAULT_BG(&color)) {
    return out;
  }
  if (VTERM_COLOR_IS_INDEXED(&color)) {
    out.kind = CellColor::Kind::indexed;
    out.index = color.indexed.idx;
  } else {
    out.kind = CellColor::Kind::rgb;
    out.red = color.rgb.red;
    out.green = color.rgb.green;
    out.blue = color.rgb.blue;
  }
  return out;
}

CellAttributes attributes_of(const VTermScreenCell& cell) {
  CellAttributes out;
  out.bold = cell.attrs.bold;
  out.italic = cell.attrs.italic;
  out.blink = cell.attrs.blink;
  out.reverse = cell.attrs.reverse;
  out.strike = cell.attrs.strike;
  out.underline = static_cast<std::uint8_t>(cell.attrs.underline);
  out.font = static_cast<std::uint8_t>(cell.attrs.font);
  out.foreground = color_of(cell.fg, true);
  out.background = color_of(cell.bg, false);
  return out;
}

// The right half of a wide character holds this marker as its first code point.
constexpr std::uint32_t kWideContinuation = 0xFFFFFFFF;

VTermScreenCell raw_cell(VTermScreen* screen, int row, int col) {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
  return cell;
}

void append_utf8(std::u32string_view code_points, std::string& out) {
  // Values past the last Unicode code point, the wide-character marker among them, are dropped.
  // The qualified call picks the encoder from the outer namespace over this overload.
  for (const char32_t c : code_points)
    if (c < 0x110000) tessaline::append_utf8(out, c);
}

std::u32string text_of(const VTermScreenCell& cell) {
  std::u32string text;
  // A cell holds a base character and its combining marks. The list ends at a 0 only when it is
  // not full, so the bound is checked first.
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
    if (cell.chars[i] == kWideContinuation) break;
    text.push_back(static_cast<char32_t>(cell.chars[i]));
  }
  return text;
}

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

  void move_to(unsigned row, unsigned col) {
    raw("\x1b[");
    // Positions are zero-based here and one-based in the sequence: (0, 0) is written as "1;1".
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
    // The leading 0 clears the previous pen, so only attributes that are on need a code. Bold with
    // foreground index 9 becomes "ESC [0;1;91m".
    raw("\x1b[0");
    if (attributes.bold) raw(";1");
    if (attributes.italic) raw(";3");
    if (attributes.underline == 1) raw(";4");
    if (attributes.underline == 2) raw(";21");
    if (attributes.underline == 3) raw(";4:3");
    if (attributes.blink) raw(";5");
    if (attributes.reverse) raw(";7");
    if (attributes.strike) raw(";9");
    if (attributes.font != 0) {
      byte(';');
      number(10u + attributes.font);
    }
    color(attributes.foreground, 30, 90, 38);
    color(attributes.background, 40, 100, 48);
    byte('m');
  }

  // The state after "ESC [m": no attributes.
  void forget_pen() { current_ = CellAttributes{}; }

 private:
  // Appends the colour codes inside the open SGR sequence. A standard colour needs none after the
  // leading 0. As foregrounds, index 3 gives 33, index 12 gives 94 and index 200 gives "38;5;200".
  void color(const CellColor& color, unsigned base, unsigned bright_base, unsigned extended) {
    switch (color.kind) {
      case CellColor::Kind::standard:
        return;
      case CellColor::Kind::indexed:
        byte(';');
        if (color.index < 8) {
          number(base + color.index);
        } else if (color.index < 16) {
          number(bright_base + color.index - 8);
        } else {
          number(extended);
          raw(";5;");
          number(color.index);
        }
        return;
      case CellColor::Kind::rgb:
        byte(';');
        number(extended);
        raw(";2;");
        number(color.red);
        byte(';');
        number(color.green);
        byte(';');
        number(color.blue);
        return;
    }
  }

  std::vector<std::uint8_t>& out_;
  CellAttributes current_;
};

bool is_plain_blank(const VTermScreenCell& cell) {
  return (cell.chars[0] == 0 || cell.chars[0] == kWideContinuation) &&
         VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
}

}  // namespace

ScreenModel::ScreenModel(std::uint16_t rows, std::uint16_t cols)
    : emulator_(std::make_unique<Emulator>(clamp_size(rows), clamp_size(cols))) {}
// Defaulted here, where Emulator is a complete type, as the owning pointer needs to destroy it. A
// moved-from model has no emulator and may only be assigned to or destroyed.
ScreenModel::ScreenModel(ScreenModel&&) noexcept = default;
ScreenModel& ScreenModel::operator=(ScreenModel&&) noexcept = default;
ScreenModel::~ScreenModel() = default;

void ScreenModel::feed(std::span<const std::uint8_t> bytes) {
  // Both parsers must see the same bytes, or the recorded modes drift away from the screen.
  tracker_.feed(bytes);
  vterm_input_write(emulator_->vt, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void ScreenModel::resize(std::uint16_t rows, std::uint16_t cols) {
  vterm_set_size(emulator_->vt, clamp_size(rows), clamp_size(cols));
}

std::uint16_t ScreenModel::rows() const {
  int rows = 0;
  int cols = 0;
  vterm_get_size(emulator_->vt, &rows, &cols);
  return static_cast<std::uint16_t>(rows);
}

std::uint16_t ScreenModel::cols() const {
  int rows = 0;
  int cols = 0;
  vterm_get_size(emulator_->vt, &rows, &cols);
  return static_cast<std::uint16_t>(cols);
}

CursorPosition ScreenModel::cursor() const {
  VTermPos position{};
  vterm_state_get_cursorpos(emulator_->state, &position);
  return {static_cast<std::uint16_t>(std::max(position.row, 0)),
          static_cast<std::uint16_t>(std::max(position.col, 0))};
}

bool ScreenModel::alternate_screen() const {
  return emulator_->alternate;
}

// Reads the attributes the next character would get, which may differ from those of any cell. They
// are gathered in a cell so that `attributes_of` converts them exactly as it does drawn cells.
CellAttributes ScreenModel::pen() const {
  VTermScreenCell cell{};
  VTermValue value{};
  const auto flag = [&](VTermAttr attr) {
    vterm_state_get_penattr(emulator_->state, attr, &value);
    return value.boolean != 0;
  };
  cell.attrs.bold = flag(VTERM_ATTR_BOLD);
  cell.attrs.italic = flag(VTERM_ATTR_ITALIC);
  cell.attrs.blink = flag(VTERM_ATTR_BLINK);
  cell.attrs.reverse = flag(VTERM_ATTR_REVERSE);
  cell.attrs.strike = flag(VTERM_ATTR_STRIKE);
  vterm_state_get_penattr(emulator_->state, VTERM_ATTR_UNDERLINE, &value);
  cell.attrs.underline = static_cast<unsigned>(value.number) & 3u;
  vterm_state_get_penattr(emulator_->state, VTERM_ATTR_FONT, &value);
  cell.attrs.font = static_cast<unsigned>(value.number) & 15u;
  vterm_state_get_penattr(emulator_->state, VTERM_ATTR_FOREGROUND, &value);
  cell.fg = value.color;
  vterm_state_get_penattr(emulator_->state, VTERM_ATTR_BACKGROUND, &value);
  cell.bg = value.color;
  return attributes_of(cell);
}

Cell ScreenModel::cell(std::uint16_t row, std::uint16_t col) const {
  const VTermScreenCell raw = raw_cell(emulator_->screen, row, col);
  Cell out;
  out.text = text_of(raw);
  // The right half of a wide character reports width 0 and empty text, so adding up the widths
  // along a row does not count it twice.
  out.width = raw.chars[0] == kWideContinuation ? 0 : static_cast<std::uint8_t>(raw.width);
  out.attributes = attributes_of(raw);
  return out;
}

std::vector<std::uint8_t> ScreenModel::formatted_contents() const {
  std::vector<std::uint8_t> out;
  const InputModes& modes = input_modes();
  AnsiWriter writer(out);
  writer.raw(modes.cursor_visible ? "\x1b[?25h" : "\x1b[?25l");
  // The attributes are reset before the erase, since terminals may fill erased cells with the
  // current background.
  writer.raw("\x1b[m\x1b[H\x1b[J");
  writer.forget_pen();

  const int row_count = rows();
  const int col_count = cols();
  std::vector<VTermScreenCell> line(static_cast<std::size_t>(col_count));
  std::string glyph;
  out.reserve(static_cast<std::size_t>(row_count) * static_cast<std::size_t>(col_count) + 64);
  for (int row = 0; row < row_count; ++row) {
    // The whole row is read before anything is written, because the loop below must know where to
    // stop. Plain blanks after `last` are already right from the initial erase.
    int last = 0;  // one past the last cell that is not a plain blank
    for (int col = 0; col < col_count; ++col) {
      line[col] = raw_cell(emulator_->screen, row, col);
      if (!is_plain_blank(line[col])) last = col + 1;
    }
    if (last == 0) continue;
    // Each row starts at an absolute position, so nothing depends on line feeds or on wrapping
    // after a full row.
    writer.move_to(static_cast<unsigned>(row), 0);
    int col = 0;
    while (col < last) {
      const VTermScreenCell& cell = line[col];
      if (cell.chars[0] != 0 && cell.chars[0] != kWideContinuation) {
        writer.pen(attributes_of(cell));
        glyph.clear();
        append_utf8(text_of(cell), glyph);
        writer.raw(glyph);
        // A wide character steps over its right half; the minimum of 1 keeps the loop moving.
        col += std::max<int>(cell.width, 1);
        continue;
      }
      // A run of erased cells: skipped over when plain, erased in place with
      // their colours otherwise, so they stay erased (not spaces) on replay.
      const CellAttributes attributes = attributes_of(cell);
      int run = 1;
      // Only cells with equal attributes join a run, since a single erase paints them all with one
      // pen.
      while (col + run < last && line[col + run].chars[0] == 0 &&
             attributes_of(line[col + run]) == attributes) {
        ++run;
      }
      if (!is_plain_blank(cell)) {
        writer.pen(attributes);
        writer.control(static_cast<unsigned>(run), 'X');
      }
      // Erasing does not move the cursor, so it is stepped over the run, unless nothing follows in
      // the row. Three plain blanks before an "a" give only "ESC [3C"; coloured ones give the pen,
      // "ESC [3X" and then "ESC [3C".
      if (col + run < last) writer.control(static_cast<unsigned>(run), 'C');
      col += run;
    }
  }
  // Drawing moves the cursor and changes the pen, so both are restored after the last row.
  const CursorPosition position = cursor();
  writer.move_to(position.row, position.col);
  writer.pen(pen(), /*force=*/true);

  writer.raw(modes.application_keypad ? "\x1b=" : "\x1b>");
  writer.raw(modes.application_cursor_keys ? "\x1b[?1h" : "\x1b[?1l");
  writer.raw(modes.bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l");
  // No mouse mode and the standard encoding write nothing, so the replay matches only on a
  // terminal where mouse reporting is still off.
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
  return out;
}

// Returns the text without styles, with trailing blanks cut from each row and empty rows cut from
// the end. Rows "ab  ", "", "c " and "" give "ab", an empty line and "c", with no final line feed.
std::string ScreenModel::plain_contents() const {
  std::string out;
  std::size_t kept = 0;  // length of `out` up to the last row with text
  const int row_count = rows();
  const int col_count = cols();
  for (int row = 0; row < row_count; ++row) {
    if (row > 0) out.push_back('\n');
    const std::size_t row_start = out.size();
    std::size_t row_end = row_start;
    for (int col = 0; col < col_count; ++col) {
      const VTermScreenCell cell = raw_cell(emulator_->screen, row, col);
      if (cell.chars[0] == kWideContinuation) continue;
      if (cell.chars[0] == 0) {
        // An erased cell becomes a space to keep the columns of later text; if no text follows,
        // the resize below removes it.
        out.push_back(' ');
        continue;
      }
      append_utf8(text_of(cell), out);
      // Only a lone space counts as blank; a space carrying a combining mark is text and is kept.
      if (!(cell.chars[0] == ' ' && cell.chars[1] == 0)) row_end = out.size();
    }
    out.resize(row_end);
    // Empty rows leave `kept` alone, so those between rows of text survive while those at the end
    // are cut off.
    if (row_end > row_start) kept = out.size();
  }
  out.resize(kept);
  return out;
}

}  // namespace tessaline::terminal
