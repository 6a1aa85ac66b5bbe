#include "src/terminal/screen/ring_screen.h"

#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "src/terminal/screen/plain_text.h"

namespace tessaline::terminal {

// ---------------------------------------------------------------- modes

namespace {

constexpr std::uint8_t kEscape = 0x1B;
constexpr std::uint8_t kBell = 0x07;
constexpr std::uint8_t kCancel = 0x18;
constexpr std::uint8_t kSubstitute = 0x1A;
constexpr std::uint8_t kShiftOut = 0x0E;
constexpr std::uint8_t kShiftIn = 0x0F;
// A parameter reads up to 2^31 - 1, as xterm.js (which draws the window)
// clamps it: a REP's count past it then leaves the screen the window shows.
// Every count read here is bounded by the screen where it drives work.
constexpr std::uint32_t kParameterCeiling = 0x7FFFFFFF;

// Every set designated ASCII: asked at each stretch of text, so one
// compare of the four bytes rather than a call of memcmp.
bool all_ascii(const Charsets& sets) {
  std::uint32_t designations = 0;
  std::memcpy(&designations, sets.designations.data(), sizeof designations);
  static_assert(sizeof designations == sizeof sets.designations);
  return designations == 0x42424242u;  // 'B' four times
}

}  // namespace

void append_charsets(std::string& out, const Charsets& sets, std::uint8_t undesignated) {
  for (std::size_t set = 0; set < sets.designations.size(); ++set) {
    if (set >= 2 && (undesignated >> (set - 2) & 1u) != 0 && sets.designations[set] == 'B')
      continue;
    out.push_back('\x1b');
    out.push_back(static_cast<char>('(' + set));
    out.push_back(static_cast<char>(sets.designations[set]));
  }
  static constexpr std::string_view kShifts[] = {"\x0f", "\x0e", "\x1bn", "\x1bo"};
  out.append(kShifts[sets.shift & 3u]);
}

namespace {

void append_number(std::string& out, unsigned value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void append_color(std::string& out, const CellColor& color, unsigned base, unsigned bright_base,
                  unsigned extended) {
  switch (color.kind) {
    case CellColor::Kind::standard:
      return;
    case CellColor::Kind::indexed:
      out.push_back(';');
      if (color.index < 8) {
        append_number(out, base + color.index);
      } else if (color.index < 16) {
        append_number(out, bright_base + color.index - 8);
      } else {
        append_number(out, extended);
        out.append(";5;");
        append_number(out, color.index);
      }
      return;
    case CellColor::Kind::rgb:
      out.push_back(';');
      append_number(out, extended);
      out.append(";2;");
      append_number(out, color.red);
      out.push_back(';');
      append_number(out, color.green);
      out.push_back(';');
      append_number(out, color.blue);
      return;
  }
}

}  // namespace

void append_pen(std::string& out, const CellAttributes& attributes) {
  out.append("\x1b[0");
  if (attributes.bold) out.append(";1");
  if (attributes.dim) out.append(";2");
  if (attributes.italic) out.append(";3");
  if (attributes.underline == 1) out.append(";4");
  if (attributes.underline == 2) out.append(";21");
  if (attributes.underline == 3) out.append(";4:3");
  if (attributes.blink) out.append(";5");
  if (attributes.reverse) out.append(";7");
  if (attributes.hidden) out.append(";8");
  if (attributes.strike) out.append(";9");
  if (attributes.font != 0) {
    out.push_back(';');
    append_number(out, 10u + attributes.font);
  }
  if (attributes.overline) out.append(";53");
  append_color(out, attributes.foreground, 30, 90, 38);
  append_color(out, attributes.background, 40, 100, 48);
  out.push_back('m');
}

void ModeTracker::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) bytes = bytes.subspan(feed_step(bytes).length);
}

ModeTracker::Step ModeTracker::feed_step(std::span<const std::uint8_t> bytes,
                                         std::size_t plain_run) {
  const std::uint8_t* const begin = bytes.data();
  const std::uint8_t* at = begin;
  const std::uint8_t* const end = at + bytes.size();
  const auto read = [&](Stop stop) { return Step{static_cast<std::size_t>(at - begin), stop}; };
  if (state_ == State::dropped_sequence) {
    // The rest of a sequence the emulator must not see, through its final
    // byte; an ESC, CAN or SUB ends it as it ends any sequence.
    while (at < end) {
      const std::uint8_t byte = *at;
      if (byte == kEscape || byte == kCancel || byte == kSubstitute) {
        state_ = State::ground;
        return read(Stop::dropped);
      }
      ++at;
      if (byte >= 0x40 && byte <= 0x7E) {
        state_ = State::ground;
        return read(Stop::dropped);
      }
    }
    return read(Stop::dropped);
  }
  if (state_ == State::application_string) {
    // The payload of an APC, PM or SOS: up to an ESC (which may begin its
    // terminator and is read as any ESC is), or through a CAN or SUB.
    while (at < end) {
      const std::uint8_t byte = *at;
      if (byte == kEscape) {
        state_ = State::ground;
        return read(Stop::dropped);
      }
      ++at;
      if (byte == kCancel || byte == kSubstitute) {
        state_ = State::ground;
        return read(Stop::dropped);
      }
    }
    return read(Stop::dropped);
  }
  stop_ = Stop::end;
  tab_change_ = TabChange::none;
  wrap_cancelled_ = false;
  while (at < end) {
    if (state_ == State::ground) {
      // Looking for plain runs, the text is read a window at a time, so
      // that each step reads only as far as it stops (a stop every line,
      // and the next escape far away, would otherwise read the rest of
      // the bytes for each line). The windows split no pair of bytes
      // that charset_split looks at, since plain runs are looked for only
      // while every set is ASCII.
      const bool look_for_plain = plain_run > 0 && all_ascii(charsets_);
      const std::uint8_t* const window_end =
          look_for_plain ? at + std::min<std::ptrdiff_t>(end - at, 256) : end;
      const void* found = std::memchr(at, kEscape, static_cast<std::size_t>(window_end - at));
      const std::uint8_t* text_end =
          found == nullptr ? window_end : static_cast<const std::uint8_t*>(found);
      Stop text_stop = Stop::end;
      if (look_for_plain) {
        if (const std::uint8_t* plain =
                plain_run_start(at == begin ? at + 1 : at, text_end, end, plain_run)) {
          text_end = plain;
          text_stop = Stop::plain_text;
        }
      }
      if (found == nullptr && text_stop == Stop::end && window_end != end) {
        follow_ground_text(at, window_end);
        at = window_end;
        continue;
      }
      if (const std::uint8_t* split = charset_split(at, text_end)) {
        text_end = split;
        text_stop = Stop::charset_text;
      }
      follow_ground_text(at, text_end);
      if (text_stop != Stop::end) {
        at = text_end;
        return read(text_stop);
      }
      if (found == nullptr) {
        at = end;
        break;
      }
      at = text_end + 1;
      state_ = State::escape;
      repeat_before_ = repeat_ready_;
      repeat_ready_ = false;
      continue;
    }
    const std::uint8_t byte = *at++;
    // Anything but text between a glyph and a REP leaves it nothing to
    // repeat, another REP included.
    if (byte != 0x7F) repeat_ready_ = false;
    if (byte < 0x20) repeat_before_ = false;
    // Controls inside an escape or control sequence are executed.
    if ((byte == kShiftOut || byte == kShiftIn) && state_ != State::string)
      charsets_.shift = byte == kShiftOut ? 1 : 0;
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
        if (byte == '[') {
          state_ = State::control_sequence;
          marker_ = 0;
          intermediate_ = 0;
          marker_allowed_ = true;
          parameter_count_ = 0;
          parameter_more_ = 0;
          parameter_present_ = 0;
          current_parameter_ = 0;
          digits_seen_ = false;
        } else if (byte == ']' || byte == 'P') {
          state_ = State::string;
        } else if (byte == 'X' || byte == '^' || byte == '_') {
          // The introducer's final byte goes with the payload, never to
          // libvterm, which would draw what follows it as text.
          --at;
          state_ = State::application_string;
          return read(Stop::application_string);
        } else if (byte >= 0x20 && byte <= 0x2F) {
          state_ = State::escape_intermediate;
          escape_intermediate_ = byte;
          escape_intermediates_ = 1;
        } else {
          state_ = State::ground;
          dispatch_escape(byte);
        }
        break;
      case State::escape_intermediate:
        if (byte >= 0x20 && byte <= 0x2F && escape_intermediates_ < 0xFF) ++escape_intermediates_;
        if (byte >= 0x30 && byte <= 0x7E) {
          state_ = State::ground;
          if (escape_intermediates_ == 1 && escape_intermediate_ == '#' && byte == '8')
            stop_ = Stop::alignment;
          // A designation (SCS) of one of the sets libvterm knows.
          if (escape_intermediates_ == 1 && escape_intermediate_ >= '(' &&
              escape_intermediate_ <= '+' && (byte == '0' || byte == 'A' || byte == 'B')) {
            charsets_.designations[escape_intermediate_ - '('] = byte;
            if (escape_intermediate_ >= '*') designated_ |= 1u << (escape_intermediate_ - '*');
          }
        }
        break;
      case State::string:
        if (byte == kBell) state_ = State::ground;
        break;
      case State::control_sequence:
        if (byte >= '0' && byte <= '9') {
          current_parameter_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(
              std::uint64_t{current_parameter_} * 10 + (byte - '0'), kParameterCeiling));
          digits_seen_ = true;
          marker_allowed_ = false;
        } else if (byte == ';' || byte == ':') {
          if (parameter_count_ + 1 == kMaxParameters) {
            // libvterm would store this parameter past the end of its
            // array; the sequence goes nowhere, this byte included.
            --at;
            state_ = State::dropped_sequence;
            return read(Stop::overlong);
          }
          push_parameter(byte == ':');
          marker_allowed_ = false;
        } else if (byte >= 0x3C && byte <= 0x3F) {
          // A private marker counts only as the first byte of the sequence.
          if (marker_allowed_)
            marker_ = byte;
          else
            marker_ = 0xFF;
          marker_allowed_ = false;
        } else if (byte >= 0x20 && byte <= 0x2F) {
          intermediate_ = byte;
          marker_allowed_ = false;
        } else if (byte >= 0x40 && byte <= 0x7E) {
          push_parameter(false);
          state_ = State::ground;
          dispatch_control_sequence(byte);
          if (stop_ == Stop::repeat) repeat_allowed_ = repeat_before_;
        }
        break;
      case State::ground:
      case State::dropped_sequence:
      case State::application_string:
        break;
    }
    if (stop_ != Stop::end) return read(stop_);
  }
  return read(Stop::end);
}

ModeTracker::Reading ModeTracker::reading() const {
  switch (state_) {
    case State::ground:
      return Reading::ground;
    case State::escape:
      return Reading::escape;
    case State::escape_intermediate:
      return Reading::intermediate;
    case State::control_sequence:
    case State::dropped_sequence:
      return Reading::control;
    case State::string:
    case State::application_string:
      return Reading::string;
  }
  return Reading::ground;
}

// The last shift (SO or SI) in a stretch of text decides the shift after
// it; memrchr keeps this a vectorised pass rather than a loop per byte.
void ModeTracker::follow_shifts(const std::uint8_t* from, const std::uint8_t* to) {
  const std::size_t length = static_cast<std::size_t>(to - from);
  if (length == 0) return;
  const auto* out = static_cast<const std::uint8_t*>(::memrchr(from, kShiftOut, length));
  const auto* in = static_cast<const std::uint8_t*>(::memrchr(from, kShiftIn, length));
  if (out == nullptr && in == nullptr) return;
  charsets_.shift = in == nullptr || (out != nullptr && out > in) ? 1 : 0;
}

void ModeTracker::follow_ground_text(const std::uint8_t* from, const std::uint8_t* to) {
  follow_shifts(from, to);
  follow_text(from, to);
  follow_plain_run(from, to);
  // libvterm ends a single shift with the next character it decodes: where
  // it holds a designation for the set, a byte past ASCII is read as the
  // one 0x80 below it, and is none where that is a control.
  if (single_shift_) {
    const std::uint8_t mask =
        (designated_ & (single_shift_final_ == 'O' ? 2u : 1u)) != 0 ? 0x7F : 0xFF;
    if (std::any_of(from, to, [mask](std::uint8_t b) {
          const std::uint8_t read = b & mask;
          return read >= 0x20 && read != 0x7F;
        }))
      single_shift_ = false;
  }
}

// Where the first run of at least `plain_run` bytes of plain text that
// starts in [from, to) starts, or nothing; a run is measured up to `end`.
// The runs that are shorter are text like any other.
const std::uint8_t* ModeTracker::plain_run_start(const std::uint8_t* from, const std::uint8_t* to,
                                                 const std::uint8_t* end, std::size_t plain_run) {
  while (from < to) {
    const std::uint8_t* run = from + first_plain(from, static_cast<std::size_t>(to - from));
    if (run >= to || end - run < static_cast<std::ptrdiff_t>(plain_run)) return nullptr;
    // A run may go on past `to` (the end of a window), never past an ESC.
    const std::size_t length = plain_prefix(run, static_cast<std::size_t>(end - run));
    if (length >= plain_run) {
      plain_run_length_ = length;
      return run;
    }
    from = run + length;
  }
  return nullptr;
}

// Where a run of text in a character set other than ASCII must be split:
// at an ASCII byte right after a non-ASCII one. libvterm picks the decoder
// of a run by its first byte, and UTF-8's takes ASCII too, so without the
// split the DEC special graphics (or the UK set) would end at the first
// non-ASCII character of a run. Nothing when no such byte follows, and
// nothing while every set is ASCII (the common case costs one compare).
const std::uint8_t* ModeTracker::charset_split(const std::uint8_t* from, const std::uint8_t* to) {
  if (all_ascii(charsets_) || to - from < 2) return nullptr;
  std::uint8_t shift = charsets_.shift;
  for (const std::uint8_t* at = from + 1; at < to; ++at) {
    const std::uint8_t before = at[-1];
    if (before == kShiftOut) shift = 1;
    if (before == kShiftIn) shift = 0;
    if (before >= 0x80 && *at >= 0x20 && *at < 0x7F && charsets_.designations[shift & 3u] != 'B')
      return at;
  }
  return nullptr;
}

// A REP repeats the glyph just drawn only where nothing but text (and DEL,
// which does nothing) came between them, as tmux repeats: a control, or any
// escape or control sequence (another REP too), leaves it nothing.
void ModeTracker::follow_plain_run(const std::uint8_t* from, const std::uint8_t* to) {
  while (to > from && to[-1] == 0x7F) --to;
  if (to > from) repeat_ready_ = to[-1] >= 0x20;
}

// Text after a cursor move decides the pending wrap itself; only the
// printable bytes count (a control moves the cursor, or not, on its own).
void ModeTracker::follow_text(const std::uint8_t* from, const std::uint8_t* to) {
  if (!wrap_cancelled_) return;
  for (const std::uint8_t* at = from; at < to; ++at) {
    if (*at >= 0x20 && *at != 0x7F) {
      wrap_cancelled_ = false;
      return;
    }
  }
}

void ModeTracker::set_tab_change(TabChange change) {
  tab_change_ = change;
  if (change != TabChange::none) stop_ = Stop::tab_stop;
}

void ModeTracker::save_cursor() {
  saves_[alternate_] = {pen_, charsets_, screen_modes_.origin, protected_pen_};
  saved_on_ = alternate_;
  saved_by_control_ = false;
}

// libvterm restores the position and the pen but not the character sets,
// origin mode or the protection of new text, which xterm's DECSC keeps;
// each from the save of the screen in use.
void ModeTracker::restore_cursor() {
  const CursorSave& saved = saves_[alternate_];
  pen_ = saved.pen;
  charsets_ = saved.charsets;
  amends_.charsets = true;
  designated_ = 3;  // the amendment designates all four
  amends_.origin_changed = screen_modes_.origin != saved.origin;
  amends_.protection_changed = protected_pen_ != saved.protected_pen;
  screen_modes_.origin = saved.origin;
  protected_pen_ = saved.protected_pen;
  stop_ = Stop::amend;
}

// DECSTR as xterm 379 reads it: the cursor shows, keypad and cursor keys go
// normal, origin, insert and left-right margin modes end, autowrap comes
// back, the character sets and the protection of new text are the
// defaults, the pen loses all but dim (as xterm's keeps faint, crossed-out
// and double underline), and the cursor is saved home with that state on
// the screen in use. A single shift waiting in libvterm stays, as nothing
// can end it there.
void ModeTracker::soft_reset() {
  modes_.cursor_visible = true;
  modes_.application_keypad = false;
  modes_.application_cursor_keys = false;
  screen_modes_.origin = false;
  screen_modes_.insert = false;
  screen_modes_.autowrap = true;
  screen_modes_.left_right_margins = false;
  charsets_ = Charsets{};
  designated_ = 3;  // designated all four again in libvterm's stead
  protected_pen_ = false;
  pen_.hidden = false;
  pen_.overline = false;
  save_cursor();
  stop_ = Stop::soft_reset;
}

void ModeTracker::push_parameter(bool more) {
  if (more) parameter_more_ |= 1u << parameter_count_;
  if (digits_seen_) parameter_present_ |= 1u << parameter_count_;
  parameters_[parameter_count_++] = current_parameter_;
  current_parameter_ = 0;
  digits_seen_ = false;
}

void ModeTracker::dispatch_escape(std::uint8_t final_byte) {
  switch (final_byte) {
    case '=':
      modes_.application_keypad = true;
      break;
    case '>':
      modes_.application_keypad = false;
      break;
    case '7':  // DECSC keeps the pen and the character sets with the cursor
      save_cursor();
      stop_ = Stop::cursor_saved;
      break;
    case 'H':  // HTS
      set_tab_change(TabChange::set_here);
      break;
    case '8':  // DECRC
      amends_ = Amends{};
      restore_cursor();
      amends_.restore_written = true;
      break;
    case 'N':  // SS2
    case 'O':  // SS3
      single_shift_ = true;
      single_shift_final_ = final_byte;
      break;
    case 'n':  // LS2
      charsets_.shift = 2;
      break;
    case 'o':  // LS3
      charsets_.shift = 3;
      break;
    case 'c':  // full reset: nothing is saved any more, on either screen
      modes_ = InputModes{};
      pen_ = PenExtras{};
      charsets_ = Charsets{};
      screen_modes_ = ScreenModes{};
      protected_pen_ = false;
      saves_ = {};
      single_shift_ = false;
      designated_ = 0;
      stop_ = Stop::reset;
      break;
    default:
      break;
  }
}

void ModeTracker::dispatch_control_sequence(std::uint8_t final_byte) {
  if (marker_ == '?' && intermediate_ == 0 && (final_byte == 'h' || final_byte == 'l')) {
    amends_ = Amends{};
    for (std::size_t i = 0; i < parameter_count_; ++i) {
      set_private_mode(parameters_[i], final_byte == 'h');
    }
  } else if (marker_ == 0 && intermediate_ == 0 && (final_byte == 'h' || final_byte == 'l')) {
    for (std::size_t i = 0; i < parameter_count_; ++i) {
      set_mode(parameters_[i], final_byte == 'h');
    }
  } else if (marker_ == 0 && intermediate_ == 0 && final_byte == 'g') {
    // TBC as libvterm reads it: 0 clears the stop at the cursor, 3 and 5
    // clear them all, the line tab stops (1, 2, 4) mean nothing here.
    const std::uint32_t which = parameter(0).value_or(0);
    if (which == 0) set_tab_change(TabChange::clear_here);
    if (which == 3 || which == 5) set_tab_change(TabChange::clear_all);
  } else if (marker_ == 0 && intermediate_ == 0 &&
             std::string_view("ABCDEFGH`adefjk").find(static_cast<char>(final_byte)) !=
                 std::string_view::npos) {
    // The cursor moves of libvterm that end a pending wrap outright.
    wrap_cancelled_ = true;
    if (final_byte == 'A' || final_byte == 'B' || final_byte == 'E' || final_byte == 'F')
      stop_ = Stop::vertical_move;
  } else if (marker_ == 0 && intermediate_ == 0 && (final_byte == '@' || final_byte == 'P')) {
    stop_ = Stop::character_edit;
  } else if (marker_ == 0 && intermediate_ == 0 && final_byte == 'm') {
    select_graphic_rendition();
  } else if (marker_ == 0 && intermediate_ == 0 && final_byte == 'b') {
    stop_ = Stop::repeat;
  } else if (marker_ == 0 && intermediate_ == 0 && final_byte == 's' &&
             !screen_modes_.left_right_margins) {
    // SCOSC: while DECLRMM is off, CSI s saves the cursor as DECSC does.
    save_cursor();
    saved_by_control_ = true;
    stop_ = Stop::cursor_saved;
  } else if (marker_ == 0 && intermediate_ == 0 && final_byte == 'u') {
    // SCORC restores it as DECRC does, whether DECLRMM is on or off.
    amends_ = Amends{};
    restore_cursor();
    amends_.restore_written = true;
  } else if (marker_ == 0 && intermediate_ == 0 && (final_byte == 'r' || final_byte == 's')) {
    stop_ = Stop::margins;
  } else if (marker_ == 0 && intermediate_ == '"' && final_byte == 'q') {
    // DECSCA as libvterm reads it: 1 protects, 0 and 2 end it.
    const std::uint32_t which = parameter(0).value_or(0);
    if (which == 1) protected_pen_ = true;
    if (which == 0 || which == 2) protected_pen_ = false;
  } else if (marker_ == 0 && intermediate_ == '!' && final_byte == 'p') {
    soft_reset();
  }
}

// Walks the parameters the way libvterm's own SGR reader does, so that a
// colour's arguments ("38;5;2") and sub-parameters ("4:2") are never taken
// for attributes of their own.
void ModeTracker::select_graphic_rendition() {
  stop_ = Stop::pen_change;
  for (std::size_t k = 0; k < parameter_count_; ++k) {
    if (is_colour_space_field(k)) stop_ = Stop::colour_space;
  }
  std::size_t i = 0;
  while (i < parameter_count_) {
    switch (parameters_[i]) {
      case 0:
        pen_ = PenExtras{};
        break;
      case 2:
        pen_.dim = true;
        break;
      case 22:
        pen_.dim = false;
        break;
      case 8:
        pen_.hidden = true;
        break;
      case 28:
        pen_.hidden = false;
        break;
      case 53:
        pen_.overline = true;
        break;
      case 55:
        pen_.overline = false;
        break;
      case 38:
      case 48: {
        if (i + 1 >= parameter_count_) return;
        const std::size_t rest = parameter_count_ - i - 2;
        std::size_t used = 0;
        if (parameters_[i + 1] == 2) used = std::min<std::size_t>(rest, 3);
        if (parameters_[i + 1] == 5) used = rest > 0 ? 1 : 0;
        i += 1 + used;
        break;
      }
      default:
        break;
    }
    while (i < parameter_count_ && (parameter_more_ >> i++ & 1u) != 0) {
    }
  }
}

// The colour-space field of "38:2:<space>:r:g:b" (or 48): the third element
// of a colon group of six or more whose first two are 38 or 48, then 2.
bool ModeTracker::is_colour_space_field(std::size_t index) const {
  if (index < 2 || index + 3 >= parameter_count_) return false;
  const std::size_t start = index - 2;
  const auto more = [&](std::size_t at) { return (parameter_more_ >> at & 1u) != 0; };
  if (!more(start) || !more(start + 1) || !more(index) || !more(index + 1) || !more(index + 2))
    return false;
  if (start > 0 && more(start - 1)) return false;  // not the start of its group
  if (parameters_[start] != 38 && parameters_[start] != 48) return false;
  return parameters_[start + 1] == 2 && (parameter_present_ >> (start + 1) & 1u) != 0;
}

void ModeTracker::sgr_without_colour_spaces(std::string& out) const {
  out.assign("\x1b[");
  char digits[16];
  for (std::size_t i = 0; i < parameter_count_; ++i) {
    if (is_colour_space_field(i)) continue;
    if ((parameter_present_ >> i & 1u) != 0) {
      // libvterm reads 2^31 - 1 as a parameter left out.
      const int length = std::snprintf(digits, sizeof digits, "%u",
                                       std::min(parameters_[i], kParameterCeiling - 1));
      out.append(digits, static_cast<std::size_t>(length));
    }
    if (i + 1 < parameter_count_) out.push_back((parameter_more_ >> i & 1u) != 0 ? ':' : ';');
  }
  out.push_back('m');
}

// The ANSI modes libvterm keeps: IRM and LNM.
void ModeTracker::set_mode(std::uint32_t mode, bool on) {
  if (mode == 4) {
    screen_modes_.insert = on;
    if (stop_ == Stop::end) stop_ = Stop::insert_mode;
  }
  if (mode == 20) screen_modes_.newline = on;
}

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
    case 6:
      screen_modes_.origin = on;
      break;
    case 69:
      screen_modes_.left_right_margins = on;
      if (stop_ == Stop::end) stop_ = Stop::margin_mode;
      break;
    case 7:
      screen_modes_.autowrap = on;
      if (stop_ == Stop::end) stop_ = Stop::autowrap;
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
    case 47:
      // As 1047 (which libvterm 0.1.4 knows, where it ignores 47): the
      // alternate screen without a cursor save.
      amends_.alternate = on;
      alternate_ = on;
      stop_ = Stop::amend;
      break;
    case 1047:
      alternate_ = on;
      break;
    case 1048:
    case 1049:
      // Cursor save and restore, the pen and the character sets with it:
      // 1049 saves on the screen it leaves and restores on the primary.
      if (on) {
        save_cursor();
        if (stop_ == Stop::end || stop_ == Stop::autowrap || stop_ == Stop::margin_mode)
          stop_ = Stop::cursor_saved;
      } else {
        if (mode == 1049) alternate_ = false;
        restore_cursor();
      }
      if (mode == 1049 && on) alternate_ = true;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- screen

namespace {

int clamp_size(std::uint16_t value) {
  return value == 0 ? 1 : value;
}

CellColor color_of(const VTermColor& color, bool foreground) {
  CellColor out;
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

// One screen's cells: `rows` slots of `cols` cells, and the ring that says
// which slot shows which row. Visible row r lives in slot
// ring[(top + r) % rows].
//
// An erase to the end of a row is kept lazily: the slot notes the column
// from which its cells are all one blank cell, and those cells are written
// only when something reads or changes them. Text on a fresh line (a line
// feed at the bottom erases the uncovered row) then costs its own cells
// and not the whole row's besides. The owed cells may begin with a run of
// one other cell (a row drawn whole with one narrow glyph up to the half a
// line size shows, the rest erased), or of one wide glyph and its right
// half in turn, so that such a row costs nothing either until it is read.
struct Buffer {
  int cols = 0;
  // mutable: reading a row writes out the blank cells it still owes, which
  // changes no cell's value.
  mutable std::vector<StoredCell> cells;
  std::vector<std::uint32_t> ring;
  std::uint32_t top = 0;
  // Per slot: its cells from this column on are `blank[slot]` (cols: none),
  // but for those before `head_end[slot]`, which are `head[slot]` (where
  // `head_wide[slot]`, only those of even columns; the odd ones are
  // `head_right[slot]`).
  mutable std::vector<std::uint16_t> blank_from;
  std::vector<StoredCell> blank;
  std::vector<std::uint16_t> head_end;
  std::vector<StoredCell> head;
  std::vector<std::uint8_t> head_wide;
  std::vector<StoredCell> head_right;

  Buffer() = default;
  Buffer(int row_count, int col_count, const StoredCell& fill)
      : cols(col_count),
        cells(static_cast<std::size_t>(row_count) * static_cast<std::size_t>(col_count), fill),
        ring(static_cast<std::size_t>(row_count)),
        blank_from(static_cast<std::size_t>(row_count), static_cast<std::uint16_t>(col_count)),
        blank(static_cast<std::size_t>(row_count), fill),
        head_end(static_cast<std::size_t>(row_count), 0),
        head(static_cast<std::size_t>(row_count), fill),
        head_wide(static_cast<std::size_t>(row_count), 0),
        head_right(static_cast<std::size_t>(row_count), fill) {
    for (std::size_t i = 0; i < ring.size(); ++i) ring[i] = static_cast<std::uint32_t>(i);
  }

  std::size_t ring_index(int row) const {
    const std::size_t index = top + static_cast<std::size_t>(row);
    return index >= ring.size() ? index - ring.size() : index;
  }
  std::size_t slot(int row) const { return ring[ring_index(row)]; }
  // The row's cells with those before `end_col` written out; the cells
  // from `end_col` on may still be owed (read them through cell_at).
  StoredCell* row_through(int row, int end_col) const {
    const std::size_t at = slot(row);
    StoredCell* line = cells.data() + at * static_cast<std::size_t>(cols);
    const int from = blank_from[at];
    if (from < end_col) {
      // Every line of output comes here: the owed run, rarely there, is
      // written apart, so that this stays small enough to inline.
      const int blank_at = head_end[at] > from ? write_head(at, line, from, end_col) : from;
      std::fill(line + blank_at, line + end_col, blank[at]);
      blank_from[at] = static_cast<std::uint16_t>(end_col);
    }
    return line;
  }
  // Writes out the owed run's cells from `from` to `end_col` at most, and
  // gives where the owed blank cells begin.
  [[gnu::noinline]] int write_head(std::size_t at, StoredCell* line, int from, int end_col) const {
    const int split = std::min<int>(head_end[at], end_col);
    if (head_wide[at] == 0) {
      std::fill(line + from, line + split, head[at]);
    } else {
      for (int col = from; col < split; ++col) line[col] = col % 2 == 0 ? head[at] : head_right[at];
    }
    return split;
  }
  StoredCell* row(int row) { return row_through(row, cols); }
  const StoredCell* row(int row) const { return row_through(row, cols); }
  // A cell of a row that row_through may have left owed.
  const StoredCell& cell_at(int row, const StoredCell* line, int col) const {
    const std::size_t at = slot(row);
    if (col < blank_from[at]) return line[col];
    if (col >= head_end[at]) return blank[at];
    return head_wide[at] != 0 && col % 2 != 0 ? head_right[at] : head[at];
  }
  // Cells [from_col, end_col) of the row were all just written.
  void written(int row, int from_col, int end_col) {
    const std::size_t at = slot(row);
    if (blank_from[at] >= from_col && blank_from[at] < end_col)
      blank_from[at] = static_cast<std::uint16_t>(end_col);
  }
  // Cells [from_col, cols) of the row become `cell`, owed.
  void erase_to_end(int row, int from_col, const StoredCell& cell) {
    const std::size_t at = slot(row);
    // A row erased whole (a line feed's new row) owes every cell already.
    if (blank_from[at] < from_col) row_through(row, from_col);
    blank_from[at] = static_cast<std::uint16_t>(from_col);
    blank[at] = cell;
    head_end[at] = 0;
  }
  // Rows [first_row, end_row) become `cell` whole, owed.
  void erase_rows(int first_row, int end_row, const StoredCell& cell) {
    for_slots(first_row, end_row, [&](std::size_t at) {
      blank_from[at] = 0;
      blank[at] = cell;
      head_end[at] = 0;
    });
  }
  // Rows [first_row, end_row) become `erased` whole, then as fill_wide_head
  // leaves them with wide glyphs `cell` to `end_col`, owed.
  void fill_wide_rows(int first_row, int end_row, const StoredCell& erased, const StoredCell& cell,
                      int end_col) {
    StoredCell right = erased;
    right.base = kWideContinuation;
    right.marks = 0;
    for_slots(first_row, end_row, [&](std::size_t at) {
      blank_from[at] = 0;
      blank[at] = erased;
      head_end[at] = static_cast<std::uint16_t>(end_col);
      head[at] = cell;
      head_wide[at] = 1;
      head_right[at] = right;
    });
  }
  // `change` of the slot of each row [first_row, end_row): where they are
  // all the rows, every slot in turn, whatever order the ring holds them in.
  template <class Change>
  void for_slots(int first_row, int end_row, Change&& change) {
    if (first_row == 0 && end_row == static_cast<int>(ring.size())) {
      for (std::size_t at = 0; at < ring.size(); ++at) change(at);
      return;
    }
    for (int row = first_row; row < end_row; ++row) change(slot(row));
  }
  // Whether all the row's cells are still owed, as an erase of the whole
  // row leaves them.
  bool wholly_owed(int row) const { return blank_from[slot(row)] == 0; }
  // Whether the row's cells are all still owed: `count` of `cell`, then
  // `rest` to its end.
  bool owes_only(int row, int count, const StoredCell& cell, const StoredCell& rest) const {
    const std::size_t at = slot(row);
    return blank_from[at] == 0 && head_end[at] == count && head_wide[at] == 0 &&
           same_cell(head[at], cell) && same_cell(blank[at], rest);
  }
  // Cells alike byte for byte, which for a StoredCell (no padding, every
  // member a whole number) is their being equal, at the cost of a few wide
  // compares rather than one a member (a REP checks every row so).
  static bool same_cell(const StoredCell& a, const StoredCell& b) {
    static_assert(std::has_unique_object_representations_v<StoredCell>);
    return std::memcmp(&a, &b, sizeof(StoredCell)) == 0;
  }
  // Cells [0, end_col) of a row wholly owed become `cell`, owed too.
  void fill_head(int row, int end_col, const StoredCell& cell) {
    const std::size_t at = slot(row);
    head_end[at] = static_cast<std::uint16_t>(end_col);
    head[at] = cell;
    head_wide[at] = 0;
  }
  // Whether the row is erased whole and still owed, no run before its blank.
  bool erased_whole(int row) const {
    const std::size_t at = slot(row);
    return blank_from[at] == 0 && head_end[at] == 0;
  }
  // Cells [0, end_col) of a row erased whole become wide glyphs `cell`, each
  // with its right half the blank cell the erase left, marked so; owed too.
  void fill_wide_head(int row, int end_col, const StoredCell& cell) {
    const std::size_t at = slot(row);
    head_end[at] = static_cast<std::uint16_t>(end_col);
    head[at] = cell;
    head_wide[at] = 1;
    head_right[at] = blank[at];
    head_right[at].base = kWideContinuation;
    head_right[at].marks = 0;
  }
};

}  // namespace

// Half of the 64 bytes a cell took with its marks inline.
static_assert(sizeof(StoredCell) == 32);

struct RingScreen::Impl {
  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  int rows = 0;
  int cols = 0;
  Buffer primary;
  Buffer alternate;
  bool alternate_active = false;
  bool reverse_screen = false;
  CellAttributes pen;
  ModeTracker tracker;
  // The combining marks of the cells of both screens, as StoredCell::marks
  // names them; an entry ends at its first 0. Entries are added and not
  // freed: when the table outgrows what the cells could hold, the entries
  // still named are kept and the rest dropped (compact_marks).
  using Marks = std::array<char32_t, kMaxCellChars - 1>;
  std::vector<Marks> marks;
  // The glyph a REP repeats, held since a resize came after it: its cell as
  // it was drawn and its marks, since the resize may have moved or cut it,
  // and where it stands now ({-1, -1}: cut off). Any glyph drawn lets it go.
  bool repeat_held = false;
  StoredCell repeat_cell;
  Marks repeat_marks{};
  VTermPos repeat_at{-1, -1};
  std::vector<std::uint32_t> ring_scratch;  // a region's slots while they rotate
  std::string sequence_scratch;             // a sequence written in libvterm's stead
  int last_glyph_width = 0;                 // of the last glyph drawn, which REP repeats
  // The code points of the last glyph drawn, which libvterm draws again with
  // a combining mark that comes next, whatever its cell holds by then.
  char32_t last_base = 0;
  Marks last_marks{};
  // The top and bottom margins as libvterm keeps them (bottom -1: the last
  // row), followed here because libvterm does not mend them on a resize.
  int margin_top = 0;
  int margin_bottom = -1;
  // The left and right margins as libvterm keeps them (right -1: the last
  // column), whether DECLRMM lets them take effect or not.
  int margin_left = 0;
  int margin_right = -1;
  // One flag per column, as libvterm keeps them and does not report them.
  std::vector<std::uint8_t> tab_stops;
  // The cursor saves of the primary and the alternate screen, as xterm
  // keeps one per screen. libvterm keeps one save for both: which screen's
  // it holds (kBothSaves while both are the defaults, kNeitherSave when it
  // holds a save moved onto a screen too small for it), so that a restore
  // from another saves that one into it first.
  std::array<SavedCursor, 2> saves{};
  static constexpr std::uint8_t kBothSaves = 2;
  static constexpr std::uint8_t kNeitherSave = 3;
  std::uint8_t libvterm_save = kBothSaves;
  // libvterm's pending wrap, followed from its callbacks: set by a glyph
  // that reaches the edge of its row under autowrap, ended by any move of
  // the cursor away from that glyph and by the moves the tracker reports.
  bool pending_wrap = false;
  // With left and right margins on (DECLRMM), libvterm may leave a wrap
  // pending at the right margin, or one a REP left, where pending_wrap
  // cannot tell: after them the next glyph libvterm draws (with the
  // margins off) or a move of the cursor settles it.
  bool wrap_uncertain = false;
  VTermPos wrap_at{-1, -1};
  bool autowrap = true;     // in force for the stretch being written
  bool inserting = false;   // the same for insert mode
  bool margins_on = false;  // and for left and right margin mode (DECLRMM)
  // Plain text is drawn without libvterm where it may be; off, every byte
  // goes through it (the two must give the same screen).
  bool plain_text_path = true;
  // A run this long is worth a stop of the tracker and the cursor
  // placement that follows it.
  static constexpr std::size_t kPlainRun = 8;
  std::size_t plain_run_ahead = 0;  // the length of the run a stretch stopped before
  // A row may have a line size of its own: set whenever libvterm may have
  // changed one (or switched to rows it has not shown), cleared by a look
  // at every row that finds none.
  bool line_sizes_seen = false;
  // The glyph libvterm is drawing only brings its state in step with text
  // drawn here: its cell holds what it should already.
  bool quiet_glyph = false;
  // The first bytes of a character whose rest has not come yet (see feed).
  std::array<std::uint8_t, 6> held{};
  std::uint8_t held_size = 0;
  std::vector<std::uint8_t> held_scratch;    // the held bytes and those that follow
  std::vector<std::uint8_t> mended_scratch;  // bytes with cut characters as U+FFFD
  // The sequence the output ends inside (see unfinished_sequence).
  std::vector<std::uint8_t> unfinished;
  // The bytes being fed have some past ASCII (a combining mark may be
  // among them).
  bool text_past_ascii = false;
  // A terminal of libvterm's own that tells a combining character from
  // others (libvterm exports no such test): made when first asked.
  VTerm* probe = nullptr;

  Impl(int row_count, int col_count);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    vterm_free(vt);
    if (probe != nullptr) vterm_free(probe);
  }

  Buffer& active() { return alternate_active ? alternate : primary; }
  const Buffer& active() const { return alternate_active ? alternate : primary; }
  void write(std::span<const std::uint8_t> bytes) {
    vterm_input_write(vt, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  void write(std::string_view bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); }
  // CAN: libvterm's parser drops the sequence or string it stands inside
  // and is at ground again.
  void write_cancel() {
    static constexpr std::uint8_t kCancelByte[] = {kCancel};
    write(kCancelByte);
  }
  void feed(std::span<const std::uint8_t> bytes);
  void feed_stretches(std::span<const std::uint8_t> bytes);
  void follow_unfinished(std::span<const std::uint8_t> bytes);
  void write_text(std::span<const std::uint8_t> stretch, ModeTracker::Reading from);
  bool on_edge_glyph() const;
  bool combines(std::span<const std::uint8_t> character);
  void join_mark(char32_t mark);
  void amend();
  void set_margins(std::uint8_t final_byte);
  bool plain_text_allowed() const;
  bool single_size_rows();
  void draw_plain(std::span<const std::uint8_t> text);
  void put_plain(int row, int first, const std::uint8_t* glyphs, int count);
  void place_cursor(VTermPos at, std::string_view then = {});
  void vertical_move(std::span<const std::uint8_t> stretch, ModeTracker::Reading reading);
  void character_edit(std::uint8_t final_byte);
  // libvterm's saved cursor starts zeroed: a restore before any save would
  // bring back a black-on-black pen. A fresh or reset terminal saves its
  // defaults instead, as xterm and tmux restore them when nothing was saved.
  void save_defaults() {
    static constexpr std::uint8_t kSaveCursor[] = {kEscape, '7'};
    write(kSaveCursor);
    saves = {};
    libvterm_save = kBothSaves;
  }
  void default_tab_stops() {
    tab_stops.assign(static_cast<std::size_t>(cols), 0);
    for (std::size_t col = 0; col < tab_stops.size(); col += 8) tab_stops[col] = 1;
  }
  void save_cursor_as_libvterm_does(std::span<const std::uint8_t> stretch,
                                    ModeTracker::Reading reading);
  void note_saved_cursor(VTermPos position, bool wrap, bool on_alternate);
  bool restore_needs_save() const {
    return libvterm_save != kBothSaves && libvterm_save != (tracker.alternate() ? 1 : 0);
  }
  void save_for_restore();
  void write_private_modes(std::uint8_t final_byte);
  void soft_reset();
  void redraw_for_wrap(VTermPos cursor);
  void write_restore();
  void restore_position();
  void restore_modes();
  void restore_wrap();
  void note_tab_change();
  void note_repeat_wrap();
  void repeat_glyph();
  void write_repeat(std::string_view glyph, long width, long count, bool with_marks);
  long insert_repeat(std::string_view glyph, long width, bool with_marks, long count);
  bool scrolls_region_away(VTermPos cursor, long width, long count) const;
  void insert_on_row(std::string_view glyph, long width, long count, bool with_marks);
  void overwrite_repeat(std::string_view glyph, long width, long count, bool with_marks);
  long last_row_glyphs(int from_row, long width, long count, bool& fresh_row);
  void edit_outside_region(std::uint8_t final_byte, long count);
  long scroll_sized_rows(std::string_view glyph, long width, long count);
  bool region_holds_rows(int bottom, const VTermLineInfo& size, long per_row,
                         const StoredCell& cell);
  void write_repeats(std::string_view glyphs, bool with_marks);
  long draw_repeat(std::string_view glyph, int width, long count);
  void put_repeat(int row, int first, long count, const StoredCell& cell);
  void draw_last_repeat(VTermPos at, std::string_view glyph, int width);
  // The bytes of a glyph's base, before its marks.
  static std::size_t glyph_base_length(std::string_view glyph) {
    return std::max<std::size_t>(utf8_sequence_length(glyph, 0), 1);
  }
  // The columns of a row as libvterm counts them: half on a double-width row.
  int row_width(int row) const {
    return vterm_state_get_lineinfo(state, row)->doublewidth != 0 ? cols / 2 : cols;
  }
  void resize_terminal(int new_rows, int new_cols);

  // What an erase leaves: no text, the pen's background and nothing else
  // of it (as xterm and tmux erase: no underline, reverse or colour of the
  // text), the row's line size as the emulator has it at that moment.
  StoredCell erased_cell(int row) const {
    StoredCell cell;
    cell.attributes.background = pen.background;
    const VTermLineInfo* info = vterm_state_get_lineinfo(state, row);
    cell.double_width = info->doublewidth != 0;
    cell.double_height = static_cast<std::uint8_t>(info->doubleheight);
    return cell;
  }
  void erase(VTermRect rect, bool selective);
  void erase_cells(VTermRect rect, bool selective);
  void cut_wide(int row, int col);
  void cut_wide_ends(int row, StoredCell* line, int first, int last);
  void put_glyph(const VTermGlyphInfo& info, VTermPos pos);
  void note_last_chars(const std::uint32_t* chars);
  std::uint32_t add_marks(const Marks& entry);
  void compact_marks();
  void clear_half(StoredCell* line, int row, int col);
  void scroll(VTermRect rect, int downward, int rightward);
  void scroll_rows(int start_row, int end_row, int downward);
  void move_cells(VTermRect dest, VTermRect src);
  void resize(int new_rows, int new_cols, VTermPos* delta);
  void set_line_info(int row, const VTermLineInfo& now, const VTermLineInfo& before);
  void set_pen_attribute(VTermAttr attribute, const VTermValue& value);
  static Impl* of(void* user) { return static_cast<Impl*>(user); }
  static const VTermStateCallbacks& callbacks();
};

const VTermStateCallbacks& RingScreen::Impl::callbacks() {
  static const VTermStateCallbacks kCallbacks = [] {
    VTermStateCallbacks c{};
    c.putglyph = [](VTermGlyphInfo* info, VTermPos pos, void* user) -> int {
      of(user)->put_glyph(*info, pos);
      return 1;
    };
    c.scrollrect = [](VTermRect rect, int downward, int rightward, void* user) -> int {
      of(user)->scroll(rect, downward, rightward);
      return 1;
    };
    c.moverect = [](VTermRect dest, VTermRect src, void* user) -> int {
      of(user)->move_cells(dest, src);
      return 1;
    };
    c.erase = [](VTermRect rect, int selective, void* user) -> int {
      of(user)->erase(rect, selective != 0);
      return 1;
    };
    c.setpenattr = [](VTermAttr attribute, VTermValue* value, void* user) -> int {
      of(user)->set_pen_attribute(attribute, *value);
      return 1;
    };
    c.settermprop = [](VTermProp prop, VTermValue* value, void* user) -> int {
      Impl* impl = of(user);
      if (prop == VTERM_PROP_ALTSCREEN) {
        impl->alternate_active = value->boolean != 0;
        impl->line_sizes_seen = true;
      }
      if (prop == VTERM_PROP_REVERSE) impl->reverse_screen = value->boolean != 0;
      return 1;
    };
    c.movecursor = [](VTermPos pos, VTermPos, int, void* user) -> int {
      Impl* impl = of(user);
      // Text that ends on the edge leaves the cursor on its last glyph;
      // every other move ends the wrap.
      if (pos.row != impl->wrap_at.row || pos.col != impl->wrap_at.col) impl->pending_wrap = false;
      return 1;
    };
    c.resize = [](int rows, int cols, VTermPos* delta, void* user) -> int {
      of(user)->line_sizes_seen = true;
      of(user)->resize(rows, cols, delta);
      return 1;
    };
    c.setlineinfo = [](int row, const VTermLineInfo* now, const VTermLineInfo* before,
                       void* user) -> int {
      of(user)->line_sizes_seen = true;
      of(user)->set_line_info(row, *now, *before);
      return 1;
    };
    return c;
  }();
  return kCallbacks;
}

RingScreen::Impl::Impl(int row_count, int col_count) : rows(row_count), cols(col_count) {
  vt = vterm_new(rows, cols);
  if (vt == nullptr) throw std::bad_alloc();
  vterm_set_utf8(vt, 1);
  // Answers to queries (device attributes, cursor reports) go nowhere: the
  // screen is a copy, and the real terminal answers.
  vterm_output_set_callback(
      vt, [](const char*, std::size_t, void*) {}, nullptr);
  state = vterm_obtain_state(vt);
  primary = Buffer(rows, cols, StoredCell{});
  alternate = Buffer(rows, cols, StoredCell{});
  vterm_state_set_callbacks(state, &callbacks(), this);
  vterm_state_reset(state, 1);
  save_defaults();
  default_tab_stops();
}

// Writes a stretch that ends in a cursor save. Under origin mode libvterm
// ends every control sequence by moving the cursor into the margins, after
// the save a DECSET 1048 or 1049 made: it saved the place the cursor stood
// before the sequence (where LF in newline mode or text left it, past the
// left margin), which is where its restore brings it back. ESC 7 moves
// nothing.
void RingScreen::Impl::save_cursor_as_libvterm_does(std::span<const std::uint8_t> stretch,
                                                    ModeTracker::Reading reading) {
  const void* escape = ::memrchr(stretch.data(), kEscape, stretch.size());
  std::size_t sequence_at = 0;
  bool control = false;
  if (escape != nullptr) {
    sequence_at =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(escape) - stretch.data());
    control = sequence_at + 1 < stretch.size() && stretch[sequence_at + 1] == '[';
  } else {
    // The sequence began in an earlier read.
    control = reading == ModeTracker::Reading::control ||
              (reading == ModeTracker::Reading::escape && !stretch.empty() && stretch[0] == '[');
  }
  VTermPos position{};
  bool wrap = false;
  // The screen the save is made on: DECSET 1049 then leaves it.
  bool on_alternate = false;
  if (control) {
    write_text(stretch.first(sequence_at), reading);
    vterm_state_get_cursorpos(state, &position);
    wrap = pending_wrap && !tracker.wrap_cancelled();
    on_alternate = alternate_active;
    write(stretch.subspan(sequence_at));
  } else {
    write_text(stretch, reading);
    vterm_state_get_cursorpos(state, &position);
    wrap = pending_wrap && !tracker.wrap_cancelled();
    on_alternate = alternate_active;
  }
  note_saved_cursor(position, wrap, on_alternate);
}

// Called once a cursor save went through: what libvterm saved (position and
// pen), what the tracker saved (the character sets, the pen extras, origin
// mode, the protection of new text) and whether a wrap was pending (`wrap`),
// which xterm's save keeps too.
void RingScreen::Impl::note_saved_cursor(VTermPos position, bool wrap, bool on_alternate) {
  SavedCursor& saved = saves[on_alternate ? 1 : 0];
  libvterm_save = on_alternate ? 1 : 0;
  saved.position = {static_cast<std::uint16_t>(std::max(position.row, 0)),
                    static_cast<std::uint16_t>(std::max(position.col, 0))};
  saved.pen = pen;
  const PenExtras& extras = tracker.pen_extras();
  saved.pen.dim = extras.dim;
  saved.pen.hidden = extras.hidden;
  saved.pen.overline = extras.overline;
  saved.charsets = tracker.saved_charsets();
  saved.origin = tracker.saved_origin();
  saved.protected_pen = tracker.saved_protection();
  // A wrap is kept where it stands at the edge of a row without a line size
  // (a copy of the screen saves its cursor before its rows take their
  // sizes): not one a line size left short of the edge when it ended.
  saved.pending_wrap = wrap && !wrap_uncertain && position.row >= 0 && position.row < rows &&
                       row_width(position.row) == cols &&
                       position.col + std::max(last_glyph_width, 1) >= cols;
}

// ESC 8 or SCORC, whose final byte is not written yet (the ESC before it may
// wait in libvterm's parser): cancelled, and written as ESC 8 after origin
// mode as the save kept it, which libvterm neither keeps nor brings back.
// The mode goes first, since setting it moves the cursor home: the restore
// then brings back the saved position as it was saved, outside the scroll
// region too, as xterm's does.
void RingScreen::Impl::write_restore() {
  write_cancel();
  if (restore_needs_save()) save_for_restore();
  sequence_scratch.clear();
  if (tracker.amends().origin_changed)
    sequence_scratch.append(tracker.screen_modes().origin ? "\x1b[?6h" : "\x1b[?6l");
  sequence_scratch.append(
      "\x1b"
      "8");
  write(sequence_scratch);
}

// libvterm's one save holds the other screen's: the save of the screen the
// restore is on goes into it first, where libvterm's parser stands at
// ground (after a CAN). The cursor and the pen it moves are the restore's
// to set; origin mode is left as it was, since the restore sees to it.
void RingScreen::Impl::save_for_restore() {
  const bool on_alternate = tracker.alternate();
  const SavedCursor& saved = saves[on_alternate ? 1 : 0];
  const bool origin_before = tracker.screen_modes().origin != tracker.amends().origin_changed;
  sequence_scratch.clear();
  if (origin_before) sequence_scratch.append("\x1b[?6l");
  char move[24];
  const int length = std::snprintf(move, sizeof move, "\x1b[%d;%dH", saved.position.row + 1,
                                   saved.position.col + 1);
  sequence_scratch.append(move, static_cast<std::size_t>(length));
  append_pen(sequence_scratch, saved.pen);
  sequence_scratch.append(
      "\x1b"
      "7");
  if (origin_before) sequence_scratch.append("\x1b[?6h");
  write(sequence_scratch);
  // A save the screen cannot hold now (a shrink came after it, or its row
  // is double-width now) is kept where it was saved: what libvterm holds is
  // only the move's end.
  const bool fits = saved.position.row < rows && saved.position.col < row_width(saved.position.row);
  libvterm_save = !fits ? kNeitherSave : on_alternate ? 1 : 0;
}

// The DECSET or DECRST sequence that ended the last stretch, written anew
// (its parameters as the tracker read them) after it was cancelled.
void RingScreen::Impl::write_private_modes(std::uint8_t final_byte) {
  sequence_scratch.assign("\x1b[?");
  for (std::size_t i = 0; i < tracker.parameter_count(); ++i) {
    if (i > 0) sequence_scratch.push_back(';');
    if (const auto value = tracker.parameter(i)) append_number(sequence_scratch, *value);
  }
  sequence_scratch.push_back(static_cast<char>(final_byte));
  write(sequence_scratch);
}

// A soft reset (DECSTR), whose final byte libvterm ignores, written as the
// sequences that reset what xterm's resets in libvterm's state: the pen
// (bold, italic, underline but double, blink, reverse, colours and font),
// the margins, origin, insert, autowrap and left-right margin modes, the
// character sets and the protection of new text, then the cursor saved
// home on the screen in use and moved back where it stood (none of it
// moves the cursor in xterm), a wrap pending there kept.
void RingScreen::Impl::soft_reset() {
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  const bool wrap = pending_wrap;
  sequence_scratch.assign(pen.underline == 2 ? "\x1b[22;23;25;27;39;49;10m"
                                             : "\x1b[22;23;24;25;27;39;49;10m");
  sequence_scratch.append("\x1b[?6l\x1b[4l\x1b[?7h\x1b[0\"q\x1b[r\x1b[?69h\x1b[s\x1b[?69l");
  append_charsets(sequence_scratch, Charsets{});
  sequence_scratch.append(
      "\x1b[H\x1b"
      "7");
  write(sequence_scratch);
  margin_top = 0;
  margin_bottom = -1;
  margin_left = 0;
  margin_right = -1;
  autowrap = true;
  inserting = false;
  margins_on = false;
  pen.dim = tracker.pen_extras().dim;
  pen.hidden = false;
  pen.overline = false;
  note_saved_cursor(VTermPos{0, 0}, false, alternate_active);
  place_cursor(cursor);
  if (wrap) redraw_for_wrap(cursor);
}

// libvterm ends a REP with a wrap pending wherever one more repeat would
// reach the edge of the row, although it drew none in the last column (its
// glyphs' callbacks left the wrap ended when the cursor moved on).
void RingScreen::Impl::note_repeat_wrap() {
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  if (!autowrap || cursor.row < 0 || cursor.row >= rows) return;
  if (cursor.col + last_glyph_width < row_width(cursor.row)) return;
  pending_wrap = true;
  wrap_at = cursor;
}

// REP as xterm reads it: the glyph drawn last, written again as text as
// many times as asked, so that it keeps its width, wraps and scrolls under
// autowrap and moves the row in insert mode as that text would. (libvterm's
// own REP counts columns rather than glyphs, stops at the row's edge and
// overwrites in insert mode.) The glyph is the one drawn, whatever resize
// came since. Under autowrap outside insert mode the glyphs are drawn here
// at the cost of the rows they leave (draw_repeat), in insert mode as
// insert_repeat writes them; elsewhere a count past
// what can still change the screen is cut to one that leaves the same
// screen: without autowrap the glyphs past the edge all land on its last
// cell; with it, once every row the glyphs reach has been written whole (at
// most twice the rows, and the row begun), each further row of glyphs
// leaves the screen as the last did.
void RingScreen::Impl::repeat_glyph() {
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  if (cursor.row < 0 || cursor.row >= rows) return;
  const StoredCell* cell = &repeat_cell;
  const Marks* cell_marks = &repeat_marks;
  if (!repeat_held) {
    if (wrap_at.row < 0 || wrap_at.row >= rows || wrap_at.col < 0 || wrap_at.col >= cols) return;
    cell = &active().row_through(wrap_at.row, wrap_at.col + 1)[wrap_at.col];
    cell_marks =
        cell->marks != 0 && cell->marks <= marks.size() ? &marks[cell->marks - 1] : nullptr;
  }
  if (cell->is_erased() || cell->is_continuation()) return;
  std::string glyph;
  append_utf8(glyph, cell->base);
  if (cell_marks != nullptr) {
    for (const char32_t mark : *cell_marks) {
      if (mark == 0) break;
      append_utf8(glyph, mark);
    }
  }
  const bool with_marks = cell_marks != nullptr && (*cell_marks)[0] != 0;
  const long width = std::max(last_glyph_width, 1);
  long count = std::max<long>(tracker.parameter(0).value_or(1), 1);
  if (inserting) {
    count = insert_repeat(glyph, width, with_marks, count);
    if (count == 0) return;
  }
  write_repeat(glyph, width, count, with_marks);
}

// `count` glyphs of a REP from the cursor, drawn at the cost of the rows they
// leave where they may be (see repeat_glyph).
void RingScreen::Impl::write_repeat(std::string_view glyph, long width, long count,
                                    bool with_marks) {
  const bool sized_rows = autowrap && !inserting && !single_size_rows();
  if (count < 2 && !sized_rows) {
    // One glyph: what every cut below leaves of it.
    write_repeats(glyph, with_marks);
    return;
  }
  if (autowrap && !inserting && plain_text_path) {
    count = draw_repeat(glyph, static_cast<int>(width), count);
    if (count == 0) return;
  }
  if (sized_rows) {
    count = scroll_sized_rows(glyph, width, count);
    if (count == 0) return;
  }
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  const int left = row_width(cursor.row) - cursor.col;  // the columns from the cursor
  if (!autowrap && left > 0 && left % width == 0) {
    // The glyphs from the cursor to the row's last place, then a few more
    // there, which leave it as every one after them would. (A glyph that
    // does not fit in what is left of the row goes on the next one even
    // without autowrap, as libvterm and xterm.js draw it: the cut below.)
    count = std::min(count, left / width + 3);
  } else {
    const int bottom = margin_bottom == -1 ? rows : margin_bottom;
    // The row the glyphs end on: the region's bottom (scrolled, single
    // width), or the last row from below the region.
    const long row_glyphs =
        std::max((cursor.row < bottom ? cols : row_width(rows - 1)) / width, 1L);
    const long settled = (2L * rows + 3) * cols;
    if (count > settled + row_glyphs) count = settled + (count - settled) % row_glyphs;
  }
  sequence_scratch.clear();
  sequence_scratch.reserve(glyph.size() * static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) sequence_scratch.append(glyph);
  write_repeats(sequence_scratch, with_marks);
}

// In insert mode each glyph moves the rest of its row right and what
// passes the row's edge is gone. Glyphs that stay on one row are so one ICH
// of their columns and the glyphs written over the room it made. Glyphs
// that fill a row from its first column leave what overwriting it leaves
// (the row's width a multiple of theirs), and so does each row they fill
// after it: only the row the last of them begin on keeps what stood there,
// moved right by them. So a REP that leaves the cursor's row is written as
// without insert mode (at the cost of the rows it leaves) up to that row,
// where its first glyph is inserted and the rest go on it as on the
// cursor's row. Without autowrap the glyphs that reach the row's last place
// each take it in turn, and a few of them leave it as all of them do.
// Returns the glyphs left to insert one by one: all of them where the rows
// may not fill so (a wide glyph on rows of an odd width, but where it
// scrolls them all away, left and right margins, a wrap not known).
long RingScreen::Impl::insert_repeat(std::string_view glyph, long width, bool with_marks,
                                     long count) {
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  if (count < 2 || width > 2 || cols < 4 * width || cursor.row < 0 || cursor.row >= rows ||
      cursor.col < 0 || cursor.col >= cols || wrap_uncertain || tracker.left_right_margin_mode())
    return count;
  if (width == 2 && cols % 4 != 0) {
    if (!autowrap || !single_size_rows() || !scrolls_region_away(cursor, width, count))
      return count;
    // Wide glyphs leave the last column of a row of an odd width, where the
    // inserts push what stood at its start: only on a row scrolled in (an
    // erased cell, as the room an insert makes is) does that leave what
    // overwriting leaves. Every row of the region is one here, the rows
    // before scrolled off it.
    overwrite_repeat(glyph, width, count, with_marks);
    return 0;
  }
  const int left = pending_wrap ? 0 : std::max(0, row_width(cursor.row) - cursor.col);
  const long room = left / width;  // the glyphs that still fit on the cursor's row
  if (count <= room) {
    insert_on_row(glyph, width, count, with_marks);
    return 0;
  }
  if (!autowrap) {
    if (room > 0) insert_on_row(glyph, width, room, with_marks);
    count -= room;
    if (left > 0 && left % width == 0) return std::min(count, 3L);
    // A glyph that does not fit in what is left of the row goes on the
    // next one even without autowrap; the rest go on from there.
    write_repeats(glyph, with_marks);
    return --count == 0 ? 0 : insert_repeat(glyph, width, with_marks, count);
  }
  // The glyphs fill the cursor's row as overwriting it would, unless a wide
  // glyph leaves its last column, where the inserts push a cell.
  long first = room;
  if (left % width != 0) {
    if (room > 0) insert_on_row(glyph, width, room, with_marks);
    count -= room;
    first = 0;
  }
  bool fresh_row = false;
  const long tail = last_row_glyphs(cursor.row, width, count - first, fresh_row);
  if (fresh_row) {
    // Inserting into a row scrolled in, or one these glyphs filled whole,
    // pushes along only what overwriting leaves there.
    overwrite_repeat(glyph, width, count, with_marks);
    return 0;
  }
  if (count > tail) overwrite_repeat(glyph, width, count - tail, with_marks);
  write_repeats(glyph, with_marks);
  if (tail > 1) insert_on_row(glyph, width, tail - 1, with_marks);
  return 0;
}

// Whether `count` glyphs of `width` from the cursor, inside the scroll
// region, scroll it by all its height (single-size rows under autowrap),
// so that each of its rows is one they scrolled in.
bool RingScreen::Impl::scrolls_region_away(VTermPos cursor, long width, long count) const {
  const int bottom = margin_bottom == -1 ? rows : margin_bottom;
  if (cursor.row < margin_top || cursor.row >= bottom) return false;
  const long per_row = cols / width;
  const long rest = count - (pending_wrap ? 0 : (cols - cursor.col) / width);
  if (rest <= 0) return false;
  const long later_rows = (rest + per_row - 1) / per_row;  // the rows begun after the cursor's
  return later_rows - (bottom - 1 - cursor.row) >= bottom - margin_top;
}

// `count` glyphs inserted at the cursor that all fit on its row: the room
// for them made at once, then the glyphs written over it.
void RingScreen::Impl::insert_on_row(std::string_view glyph, long width, long count,
                                     bool with_marks) {
  std::string room = "\x1b[";
  append_number(room, static_cast<unsigned>(count * width));
  room.push_back('@');
  write(room);
  edit_outside_region('@', count * width);
  overwrite_repeat(glyph, width, count, with_marks);
}

// `count` glyphs of a REP in insert mode written as without it.
void RingScreen::Impl::overwrite_repeat(std::string_view glyph, long width, long count,
                                        bool with_marks) {
  write("\x1b[4l");
  inserting = false;
  write_repeat(glyph, width, count, with_marks);
  write("\x1b[4h");
  inserting = true;
}

// How many of `count` glyphs, each row of them begun with a wrap after the
// row `from_row`, stand on the row the last of them ends on: the rows down
// to the region's bottom (or, from below it, to the screen's) each take
// what their width holds, and each row after them what the lowest one
// holds (a row scrolled in takes the bottom row's line size). `fresh_row`:
// whether that row is one scrolled in or one the glyphs before filled.
long RingScreen::Impl::last_row_glyphs(int from_row, long width, long count, bool& fresh_row) {
  const int bottom = margin_bottom == -1 ? rows : margin_bottom;
  const int lowest = from_row < bottom ? bottom - 1 : rows - 1;
  fresh_row = false;
  for (int row = from_row + 1; row <= lowest; ++row) {
    const long fits = row_width(row) / width;
    if (count <= fits) return count;
    count -= fits;
  }
  const long per_row = std::max(row_width(lowest) / width, 1L);
  // Below the region the lowest row takes each row of glyphs over again,
  // itself filled whole only once a row of them has gone before.
  fresh_row = from_row < bottom || from_row < lowest || count > per_row;
  return (count - 1) % per_row + 1;
}

// Rows with a line size keep a REP's glyphs with libvterm, which alone
// moves line sizes as rows scroll. Once the glyphs have scrolled the region
// by all its height, though, each of its rows shows one row of the last
// glyphs, and has the line size of the region's bottom row (libvterm's
// scroll leaves the bottom row's size where the rows scroll in). So the
// region is scrolled away at once (SU, through libvterm, which then gives
// each row that size) and those rows are drawn here, the last glyph drawn
// again by libvterm without touching its cell, as after draw_repeat.
// Returns the glyphs left for libvterm: all of them where they scroll the
// region less (or begin outside it).
long RingScreen::Impl::scroll_sized_rows(std::string_view glyph, long width, long count) {
  const int bottom = margin_bottom == -1 ? rows : margin_bottom;
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  if (cursor.row < margin_top || cursor.row >= bottom || cursor.col < 0 || cursor.col >= cols ||
      wrap_uncertain || width > 2 || cols < 4 * width || wrap_at.row < 0 || wrap_at.row >= rows ||
      wrap_at.col < 0 || wrap_at.col >= cols)
    return count;
  StoredCell cell = active().row_through(wrap_at.row, wrap_at.col + 1)[wrap_at.col];
  if (cell.is_erased() || cell.is_continuation() || cell.glyph_width != width) return count;
  const VTermLineInfo size = *vterm_state_get_lineinfo(state, bottom - 1);
  // The glyphs the rows from the cursor's to the region's bottom take.
  long before_scroll =
      pending_wrap ? 0 : std::max(0L, (row_width(cursor.row) - cursor.col) / width);
  for (int row = cursor.row + 1; row < bottom; ++row) before_scroll += row_width(row) / width;
  const long per_row = row_width(bottom - 1) / width;
  const long scrolled = count - before_scroll;  // the glyphs on the rows scrolled in
  const int height = bottom - margin_top;
  if (per_row < 1 || scrolled <= 0 || (scrolled + per_row - 1) / per_row < height) return count;
  const long tail = (scrolled - 1) % per_row + 1;  // the glyphs of the last row
  cell.double_width = size.doublewidth != 0;
  cell.double_height = static_cast<std::uint8_t>(size.doubleheight);
  if (region_holds_rows(bottom, size, per_row, cell)) {
    // A REP after the same REP: only the last row changes (as the scroll
    // leaves it, erased, then drawn).
    active().erase_to_end(bottom - 1, 0, erased_cell(bottom - 1));
    put_repeat(bottom - 1, 0, tail, cell);
    draw_last_repeat(VTermPos{bottom - 1, static_cast<int>((tail - 1) * width)}, glyph,
                     static_cast<int>(width));
    return 0;
  }
  std::string away = "\x1b[";
  append_number(away, static_cast<unsigned>(height));
  away.push_back('S');
  write(away);
  // libvterm erases a region scrolled by all its height and leaves the
  // line sizes of its rows as they were.
  const std::string_view resize = size.doubleheight == 1   ? "\x1b#3"
                                  : size.doubleheight == 2 ? "\x1b#4"
                                  : size.doublewidth != 0  ? "\x1b#6"
                                                           : "\x1b#5";
  for (int row = margin_top; row < bottom; ++row) {
    const VTermLineInfo* info = vterm_state_get_lineinfo(state, row);
    if (info->doublewidth != size.doublewidth || info->doubleheight != size.doubleheight)
      place_cursor(VTermPos{row, 0}, resize);
  }
  for (int row = margin_top; row < bottom; ++row)
    put_repeat(row, 0, row == bottom - 1 ? tail : per_row, cell);
  draw_last_repeat(VTermPos{bottom - 1, static_cast<int>((tail - 1) * width)}, glyph,
                   static_cast<int>(width));
  return 0;
}

// Whether the region's rows above its bottom row each hold what
// scroll_sized_rows draws there, still owed as it leaves them: `per_row`
// narrow glyphs `cell` without marks, the half their line size hides
// erased, in the line size of the bottom row.
bool RingScreen::Impl::region_holds_rows(int bottom, const VTermLineInfo& size, long per_row,
                                         const StoredCell& cell) {
  if (cell.glyph_width != 1 || cell.marks != 0 || per_row >= cols) return false;
  const StoredCell erased = erased_cell(bottom - 1);
  for (int row = margin_top; row < bottom - 1; ++row) {
    const VTermLineInfo* info = vterm_state_get_lineinfo(state, row);
    if (info->doublewidth != size.doublewidth || info->doubleheight != size.doubleheight ||
        !active().owes_only(row, static_cast<int>(per_row), cell, erased))
      return false;
  }
  return true;
}

// A REP's glyphs written to libvterm as text is: one whose marks it would
// drop where it reaches the row's edge (the cursor stays on it, and after
// ESC ( B libvterm decodes the ASCII base apart from its marks) keeps
// them, as xterm.js repeats the whole cell there.
void RingScreen::Impl::write_repeats(std::string_view glyphs, bool with_marks) {
  if (!with_marks) {
    write(glyphs);
    return;
  }
  const bool past_ascii = std::exchange(text_past_ascii, true);
  const auto write_glyphs = [&](std::string_view part) {
    write_text(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()),
               ModeTracker::Reading::ground);
  };
  // libvterm decodes a stretch that begins past ASCII (a mark) as UTF-8
  // through its ASCII bytes too, so an ASCII base after a mark would skip
  // the character set in force (line drawing) where each repeat takes it,
  // as the first does: under such a set each glyph is a write of its own.
  const std::size_t base_length = glyph_base_length(glyphs);
  const std::size_t unit = glyphs.find(glyphs.substr(0, base_length), base_length);
  if (static_cast<std::uint8_t>(glyphs.front()) >= 0x80 || unit == std::string_view::npos ||
      all_ascii(tracker.charsets())) {
    write_glyphs(glyphs);
  } else {
    for (std::size_t at = 0; at < glyphs.size(); at += unit) write_glyphs(glyphs.substr(at, unit));
  }
  text_past_ascii = past_ascii;
}

// `count` glyphs of a REP under autowrap outside insert mode, drawn straight
// into the rows as libvterm would draw them one by one, at the cost of the
// rows they leave rather than of the count: the glyphs that fill a row
// whole are its cells at once (owed as one cell, for a narrow glyph without
// marks), and of the rows that scroll off the region only those the end
// still shows are drawn; libvterm is then told where the glyphs ended, as
// after plain text. The first glyph, and those near the row's edge or after
// a pending wrap, go through libvterm, and the cell it draws is the one the
// others copy. Returns how many glyphs are left for libvterm: all of them
// where the rows must go through it (a row with a line size, a cursor
// origin mode cannot address, margins a resize left crossed).
long RingScreen::Impl::draw_repeat(std::string_view glyph, int width, long count) {
  const int bottom = margin_bottom == -1 ? rows : margin_bottom;
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  if (count < 2 || width > 2 || cols < 4 * width || margin_top >= bottom || cursor.row < 0 ||
      cursor.row >= rows || cursor.col < 0 || cursor.col >= cols ||
      (tracker.screen_modes().origin && (cursor.row < margin_top || cursor.row >= bottom)) ||
      !single_size_rows())
    return count;
  const bool with_marks = glyph.size() > glyph_base_length(glyph);
  do {
    write_repeats(glyph, with_marks);
    --count;
    vterm_state_get_cursorpos(state, &cursor);
  } while (count > 0 && (pending_wrap || wrap_uncertain || cursor.col >= cols - 2 * width));
  if (count == 0) return 0;
  if (wrap_at.row < 0 || wrap_at.row >= rows || wrap_at.col < 0 || wrap_at.col >= cols ||
      cursor.row < 0 || cursor.row >= rows)
    return count;
  const StoredCell cell = active().row_through(wrap_at.row, wrap_at.col + 1)[wrap_at.col];
  if (cell.is_erased() || cell.is_continuation() || cell.glyph_width != width) return count;
  const long per_row = cols / width;
  int row = cursor.row;
  const long first = (cols - cursor.col) / width;
  long last_col = 0;  // where the last glyph stands on `row`
  if (count <= first) {
    put_repeat(row, cursor.col, count, cell);
    last_col = cursor.col + (count - 1) * width;
  } else {
    // Each further row of glyphs begins with a line feed: down to the
    // region's bottom, which then scrolls, or from below the region down to
    // the last row, which then takes every row of glyphs over again.
    const long rest = count - first;
    const long feeds = (rest + per_row - 1) / per_row;
    const long tail = rest - (feeds - 1) * per_row;  // the glyphs of the last row
    const bool scrolls = row < bottom;
    const int lowest = scrolls ? bottom - 1 : rows - 1;
    const long moves = std::min<long>(feeds, lowest - row);
    const long stays = feeds - moves;
    // Where the glyphs then scroll the region by all its height, each of
    // its rows is drawn again below: only the rows above it are drawn on the
    // way (most REPs of a large count draw no row twice so).
    const bool region_redrawn = scrolls && stays >= bottom - margin_top;
    const auto drawn_on_the_way = [&](int at) { return !region_redrawn || at < margin_top; };
    if (drawn_on_the_way(row)) put_repeat(row, cursor.col, first, cell);
    for (long i = 1; i <= moves; ++i) {
      const int at = row + static_cast<int>(i);
      if (drawn_on_the_way(at)) put_repeat(at, 0, i == feeds ? tail : per_row, cell);
    }
    row += static_cast<int>(moves);
    if (stays > 0 && scrolls) {
      const int height = bottom - margin_top;
      const int shift = static_cast<int>(std::min<long>(stays, height));
      // Rows the glyphs fill whole at once need no erase first; nor, when
      // every row of the region is new, any scroll.
      const bool whole_rows = width == 1 && cell.marks == 0;
      const int last = bottom - 1;
      if (!whole_rows && width == 2 && cell.marks == 0 && shift == height) {
        // Every row of the region is erased, then filled from its first
        // column with the wide glyph, as put_repeat leaves an erased row.
        const StoredCell erased = erased_cell(last);
        active().fill_wide_rows(margin_top, bottom, erased, cell, static_cast<int>(per_row) * 2);
        active().erase_to_end(last, 0, erased);
        put_repeat(last, 0, tail, cell);
      } else if (!whole_rows) {
        scroll(VTermRect{margin_top, bottom, 0, cols}, shift, 0);
        for (int at = bottom - shift; at < bottom; ++at)
          put_repeat(at, 0, at == last ? tail : per_row, cell);
      } else {
        if (shift < height) scroll_rows(margin_top, bottom, shift);
        active().erase_rows(bottom - shift, bottom, cell);
        active().erase_to_end(last, 0, erased_cell(last));
        put_repeat(last, 0, tail, cell);
      }
    } else if (stays > 0) {
      if (stays > 1) put_repeat(row, 0, per_row, cell);
      put_repeat(row, 0, tail, cell);
    }
    last_col = (tail - 1) * width;
  }
  draw_last_repeat(VTermPos{row, static_cast<int>(last_col)}, glyph, width);
  return 0;
}

// libvterm draws the last glyph of a REP drawn here again without touching
// its cell, which leaves its cursor, its pending wrap and the glyph a mark
// or REP takes as the glyphs themselves would. At the row's edge its base
// alone, as text leaves libvterm there: the cell keeps the marks, and a
// mark that follows joins it here.
void RingScreen::Impl::draw_last_repeat(VTermPos at, std::string_view glyph, int width) {
  quiet_glyph = true;
  place_cursor(
      at, at.col + width >= row_width(at.row) ? glyph.substr(0, glyph_base_length(glyph)) : glyph);
  quiet_glyph = false;
}

// `count` copies of the glyph `cell` on a row from column `first`, as
// libvterm draws them one by one (a wide character either end cuts leaves
// no half; the right half of a wide glyph keeps its cell's attributes).
void RingScreen::Impl::put_repeat(int row, int first, long count, const StoredCell& cell) {
  Buffer& buffer = active();
  const int width = cell.glyph_width;
  const int end = first + static_cast<int>(count) * width;
  if (width == 1 && first == 0 && end == cols && cell.marks == 0) {
    buffer.erase_to_end(row, 0, cell);
    return;
  }
  // A row just erased whole has no wide glyph to cut, and its glyphs and
  // what stays erased after them are owed at once (a row with a line size
  // filled to its half, the half it hides left erased; the right half of a
  // wide glyph the erased cell it was).
  if (width == 1 && first == 0 && end < cols && cell.marks == 0 && buffer.wholly_owed(row)) {
    buffer.fill_head(row, end, cell);
    return;
  }
  if (width == 2 && first == 0 && cell.marks == 0 && buffer.erased_whole(row)) {
    buffer.fill_wide_head(row, end, cell);
    return;
  }
  // A narrow glyph takes its cells whole: only those before it are written
  // out first. The right half of a wide one keeps what its cell held.
  StoredCell* line = buffer.row_through(row, width == 1 ? first + 1 : std::min(end + 1, cols));
  cut_wide_ends(row, line, first, end - 1);
  for (int col = first; col < end; col += width) {
    line[col] = cell;
    if (width == 2) {
      line[col + 1].base = kWideContinuation;
      line[col + 1].marks = 0;
    }
  }
  buffer.written(row, first, end);
}

void RingScreen::Impl::note_tab_change() {
  VTermPos position{};
  vterm_state_get_cursorpos(state, &position);
  switch (tracker.tab_change()) {
    case ModeTracker::TabChange::none:
      break;
    case ModeTracker::TabChange::set_here:
      if (position.col >= 0 && position.col < cols) tab_stops[position.col] = 1;
      break;
    case ModeTracker::TabChange::clear_here:
      if (position.col >= 0 && position.col < cols) tab_stops[position.col] = 0;
      break;
    case ModeTracker::TabChange::clear_all:
      std::fill(tab_stops.begin(), tab_stops.end(), 0);
      break;
  }
}

// Whether runs of printable ASCII may be drawn without libvterm now: every
// state that changes how libvterm draws such text keeps them with it (other
// character sets and shifts, insert mode, left and right margins, the
// protection attribute).
bool RingScreen::Impl::plain_text_allowed() const {
  if (!plain_text_path) return false;
  const Charsets& sets = tracker.charsets();
  return sets.shift == 0 && sets.designations[0] == 'B' && !tracker.screen_modes().insert &&
         !tracker.left_right_margin_mode() && !tracker.protected_pen() && !tracker.single_shift();
}

// Whether every row of the screen shown is single width and height, as
// drawing plain text here requires: a line feed that scrolls would have to
// move libvterm's line sizes too.
bool RingScreen::Impl::single_size_rows() {
  if (!line_sizes_seen) return true;
  for (int row = 0; row < rows; ++row) {
    const VTermLineInfo* info = vterm_state_get_lineinfo(state, row);
    if (info->doublewidth != 0 || info->doubleheight != 0) return false;
  }
  line_sizes_seen = false;
  return true;
}

// Glyphs [first, first + count) of a row in the pen, as libvterm would
// draw them one by one (a wide character either end cut leaves no half).
void RingScreen::Impl::put_plain(int row, int first, const std::uint8_t* glyphs, int count) {
  Buffer& buffer = active();
  const int last = first + count - 1;
  // The cells the glyphs cover are written whole: only those before them
  // must be written out first.
  StoredCell* line = buffer.row_through(row, first + 1);
  cut_wide_ends(row, line, first, last);
  // The cells take the pen whole, then each its character: two wide
  // stores and a narrow one a cell, rather than a field at a time.
  StoredCell glyph;
  glyph.attributes = pen;
  StoredCell* const out = line + first;
  for (int i = 0; i < count; ++i) {
    std::memcpy(static_cast<void*>(out + i), &glyph, sizeof glyph);
    out[i].base = glyphs[i];
  }
  buffer.written(row, first, last + 1);
}

// CUP to `at` (as origin mode counts rows and, under DECLRMM, columns),
// then `then`, in one write.
void RingScreen::Impl::place_cursor(VTermPos at, std::string_view then) {
  char move[48] = {'\x1b', '['};
  const ScreenModes& modes = tracker.screen_modes();
  const int row = modes.origin ? at.row - margin_top : at.row;
  const int col = modes.origin && modes.left_right_margins ? at.col - margin_left : at.col;
  char* out = std::to_chars(move + 2, move + 12, row + 1).ptr;
  *out++ = ';';
  out = std::to_chars(out, out + 10, col + 1).ptr;
  *out++ = 'H';
  if (then.size() > sizeof move - static_cast<std::size_t>(out - move)) {
    // A glyph with many marks: the move, then it.
    write(std::string_view(move, static_cast<std::size_t>(out - move)));
    write(then);
    return;
  }
  out = std::copy_n(then.data(), then.size(), out);
  write(std::string_view(move, static_cast<std::size_t>(out - move)));
}

// Draws plain text (printable ASCII, CR, LF and TAB, outside any sequence,
// under plain_text_allowed()) as libvterm 0.1.4 draws it, straight into
// the rows: glyphs in the pen, a wrap at the edge under autowrap (pending
// until the next glyph), a line feed that scrolls the region at its bottom
// and returns the carriage under LNM, a tab to the next stop or the last
// column, and a line feed, carriage return or tab ending a pending wrap
// only when it moves the cursor. libvterm is then
// told where it all ended: its cursor goes to the last glyph drawn, which
// it draws again without touching the cell (so that its pending wrap and
// the glyph a combining mark or REP would take are those the whole text
// leaves), then to where the text left the cursor. Text is handed to
// libvterm whole where the cursor stands off the screen (or, in origin
// mode, outside the region) or a row has a line size of its own.
void RingScreen::Impl::draw_plain(std::span<const std::uint8_t> text) {
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  const bool origin = tracker.screen_modes().origin;
  const bool newline = tracker.screen_modes().newline;
  const int bottom = margin_bottom == -1 ? rows : margin_bottom;
  if (cols < 2 || cursor.row < 0 || cursor.row >= rows || cursor.col < 0 || cursor.col >= cols ||
      (origin && (cursor.row < margin_top || cursor.row >= bottom)) || !single_size_rows()) {
    write(text);
    return;
  }
  // A wrap may be pending near the edge (a glyph of width 2 leaves it
  // pending in the column before the last), and not every one libvterm
  // keeps is reported to us; or at the edge of a row that was double-width
  // until an erase or DECSWL made it single again, since neither moves the
  // cursor. There libvterm takes the text a byte at a time until the
  // cursor stands clear of the edge and no wrap is pending.
  while (cursor.col >= cols - 2 || pending_wrap || wrap_uncertain) {
    const VTermPos before = cursor;
    write(text.first(1));
    text = text.subspan(1);
    vterm_state_get_cursorpos(state, &cursor);
    // A line end or tab that moved the cursor ended any wrap.
    if (cursor.row != before.row || cursor.col != before.col) wrap_uncertain = false;
    if (text.empty()) return;
  }
  const VTermPos entry = cursor;
  bool wrap = false;
  VTermPos glyph_at{-1, -1};
  std::uint8_t glyph = 0;
  const auto line_feed = [&] {
    if (cursor.row == bottom - 1)
      scroll(VTermRect{margin_top, bottom, 0, cols}, 1, 0);
    else if (cursor.row < rows - 1)
      ++cursor.row;
  };
  const std::uint8_t* at = text.data();
  const std::uint8_t* const end = at + text.size();
  while (at < end) {
    if (*at == '\n' || *at == '\r') {
      const VTermPos before = cursor;
      if (*at == '\n') line_feed();
      if (*at == '\r' || newline) cursor.col = 0;
      if (cursor.row != before.row || cursor.col != before.col) wrap = false;
      ++at;
      continue;
    }
    if (*at == '\t') {
      const int before = cursor.col;
      while (cursor.col < cols - 1) {
        ++cursor.col;
        if (tab_stops[static_cast<std::size_t>(cursor.col)] != 0) break;
      }
      if (cursor.col != before) wrap = false;
      ++at;
      continue;
    }
    std::size_t run = printable_prefix(at, static_cast<std::size_t>(end - at));
    while (run > 0) {
      if (wrap) {
        line_feed();
        cursor.col = 0;
        wrap = false;
      }
      const int room = cols - cursor.col;
      if (run <= static_cast<std::size_t>(room) || autowrap) {
        const int count = static_cast<int>(std::min(run, static_cast<std::size_t>(room)));
        put_plain(cursor.row, cursor.col, at, count);
        glyph_at = {cursor.row, cursor.col + count - 1};
        glyph = at[count - 1];
        if (count == room) {
          cursor.col = cols - 1;
          wrap = autowrap;
        } else {
          cursor.col += count;
        }
        at += count;
        run -= static_cast<std::size_t>(count);
        continue;
      }
      // Without autowrap the glyphs that reach the edge all land on its
      // last cell, where only the last of them stays.
      if (room > 1) put_plain(cursor.row, cursor.col, at, room - 1);
      put_plain(cursor.row, cols - 1, at + run - 1, 1);
      glyph_at = {cursor.row, cols - 1};
      glyph = at[run - 1];
      cursor.col = cols - 1;
      at += run;
      run = 0;
    }
  }
  if (glyph_at.row < 0) {
    if (cursor.row != entry.row || cursor.col != entry.col) place_cursor(cursor);
    pending_wrap = wrap;
    return;
  }
  const char drawn = static_cast<char>(glyph);
  quiet_glyph = true;
  place_cursor(glyph_at, std::string_view(&drawn, 1));
  quiet_glyph = false;
  // Where libvterm now stands: past the glyph, or on it with a wrap
  // pending at the edge, which a line end or tab back to the same cell
  // (CR and TABs to the last column) ended.
  const bool edge = glyph_at.col == cols - 1;
  const VTermPos after{glyph_at.row, edge ? glyph_at.col : glyph_at.col + 1};
  if (cursor.row != after.row || cursor.col != after.col || (edge && autowrap && !wrap))
    place_cursor(cursor);
  pending_wrap = wrap;
}

namespace {

// The continuation bytes a UTF-8 lead byte asks for, as libvterm 0.1.4
// decodes them (its five- and six-byte forms included); 0 for any other.
std::size_t continuations_of(std::uint8_t byte) {
  if (byte < 0xC0) return 0;
  if (byte < 0xE0) return 1;
  if (byte < 0xF0) return 2;
  if (byte < 0xF8) return 3;
  if (byte < 0xFC) return 4;
  if (byte < 0xFE) return 5;
  return 0;
}

bool is_continuation(std::uint8_t byte) {
  return (byte & 0xC0u) == 0x80u;
}

constexpr std::uint8_t kReplacement[] = {0xEF, 0xBF, 0xBD};  // U+FFFD

}  // namespace

// libvterm 0.1.4 keeps a character it has not seen whole in one of five
// decoders (one per character set and one for text that begins with a byte
// past ASCII), chosen by the first byte of each stretch of text it is
// handed: the rest of a character that comes in the next write may meet
// another decoder, and both halves are drawn as U+FFFD, the first maybe
// much later. So no write leaves a decoder waiting. A character the bytes
// end inside (at ground: text that a read cut) is held here and written
// whole with the next bytes; one that is cut short by a byte that cannot go
// on with it is written as U+FFFD in its place, as libvterm draws it before
// an ASCII byte (before a control, where libvterm would draw it at the next
// text instead, xterm draws it there too).
void RingScreen::Impl::feed(std::span<const std::uint8_t> bytes) {
  if (held_size != 0) {
    held_scratch.assign(held.begin(), held.begin() + held_size);
    held_scratch.insert(held_scratch.end(), bytes.begin(), bytes.end());
    held_size = 0;
    bytes = held_scratch;
  }
  const std::size_t size = bytes.size();
  std::size_t at = ascii_prefix(bytes.data(), size);
  text_past_ascii = at != size;
  if (at == size) {
    feed_stretches(bytes);
    return;
  }
  std::size_t copied = 0;  // bytes before this are in mended_scratch, when mended
  bool mended = false;
  std::size_t tail = 0;
  while (at < size) {
    const std::size_t wanted = continuations_of(bytes[at]);
    if (wanted == 0) {
      ++at;
      at += ascii_prefix(bytes.data() + at, size - at);
      continue;
    }
    std::size_t found = 0;
    while (found < wanted && at + 1 + found < size && is_continuation(bytes[at + 1 + found]))
      ++found;
    if (found < wanted && at + 1 + found == size) {
      tail = size - at;
      break;
    }
    if (found < wanted) {
      if (!mended) mended_scratch.clear();
      mended = true;
      mended_scratch.insert(mended_scratch.end(),
                            bytes.begin() + static_cast<std::ptrdiff_t>(copied),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at));
      mended_scratch.insert(mended_scratch.end(), std::begin(kReplacement), std::end(kReplacement));
      copied = at + 1 + found;
    }
    at += 1 + found;
    at += ascii_prefix(bytes.data() + at, size - at);
  }
  const std::span<const std::uint8_t> rest = bytes.subspan(copied, size - tail - copied);
  if (mended) {
    mended_scratch.insert(mended_scratch.end(), rest.begin(), rest.end());
    feed_stretches(mended_scratch);
  } else {
    feed_stretches(rest);
  }
  if (tail == 0) return;
  const std::span<const std::uint8_t> cut = bytes.last(tail);
  if (tracker.at_ground()) {
    std::copy(cut.begin(), cut.end(), held.begin());
    held_size = static_cast<std::uint8_t>(tail);
  } else {
    feed_stretches(cut);
  }
}

namespace {

// A code point that may be a combining character: a generous superset of
// libvterm's table (RingScreen::Impl::combines decides), which leaves out
// the scripts of many characters that never combine, so that their text
// goes to libvterm in long writes.
bool may_combine(char32_t c) {
  if (c < 0x300) return false;
  if (c >= 0x370 && c < 0x483) return false;  // Greek, Cyrillic
  if (c >= 0x2E80 && c < 0x302A) return false;
  if (c >= 0x3100 && c < 0xA66F) return false;    // CJK
  if (c >= 0xAC00 && c < 0xD7B0) return false;    // Hangul syllables
  if (c >= 0x1F000 && c < 0x1FB00) return false;  // emoji
  if (c >= 0x20000 && c < 0xE0000) return false;  // CJK extensions
  return true;
}

// The code point of a whole UTF-8 character of 2 to 4 bytes.
char32_t decode_utf8(std::span<const std::uint8_t> character) {
  const std::uint8_t lead = character[0];
  char32_t c = character.size() == 2   ? lead & 0x1Fu
               : character.size() == 3 ? lead & 0x0Fu
                                       : lead & 0x07u;
  for (std::size_t i = 1; i < character.size(); ++i) c = c << 6 | (character[i] & 0x3Fu);
  return c;
}

}  // namespace

// libvterm joins a combining mark to the glyph before it only where the
// cursor stands right after that glyph, or within the same stretch of text
// it decodes at once: a mark after a glyph in the last column (the cursor
// stays on it) that comes in a later write, or after ASCII that libvterm
// decodes apart (once G0 was designated ASCII, ESC ( B), is dropped or
// drawn alone on the next row. As tmux and xterm draw it, such a mark
// joins that glyph here. Only text is looked at: a small scan of its own
// follows the sequences, from where the tracker stood (`reading`).
void RingScreen::Impl::write_text(std::span<const std::uint8_t> stretch,
                                  ModeTracker::Reading reading) {
  if (!text_past_ascii) {
    write(stretch);
    return;
  }
  using Scan = ModeTracker::Reading;
  Scan scan = reading;
  const std::size_t size = stretch.size();
  std::size_t from = 0;  // bytes before this are written
  for (std::size_t at = 0; at < size; ++at) {
    // At ground only an ESC, CAN, SUB or the lead of a character past two
    // bytes' reach of ASCII changes anything: text goes by in a tight loop.
    if (scan == Scan::ground) {
      while (at < size && stretch[at] < 0xC0 && stretch[at] != kEscape && stretch[at] != kCancel &&
             stretch[at] != kSubstitute)
        ++at;
      if (at == size) break;
    } else if (scan == Scan::control) {
      // Parameters and intermediates, up to the final byte.
      while (at < size && stretch[at] >= 0x20 && stretch[at] < 0x40) ++at;
      if (at == size) break;
    }
    const std::uint8_t byte = stretch[at];
    if (byte == kEscape) {
      scan = Scan::escape;
      continue;
    }
    if (byte == kCancel || byte == kSubstitute) {
      scan = Scan::ground;
      continue;
    }
    switch (scan) {
      case Scan::escape:
        if (byte < 0x20) break;
        if (byte == '[')
          scan = Scan::control;
        else if (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_')
          scan = Scan::string;
        else if (byte <= 0x2F)
          scan = Scan::intermediate;
        else
          scan = Scan::ground;
        continue;
      case Scan::intermediate:
        if (byte >= 0x30 && byte <= 0x7E) scan = Scan::ground;
        continue;
      case Scan::control:
        if (byte >= 0x40 && byte <= 0x7E) scan = Scan::ground;
        continue;
      case Scan::string:
        if (byte == kBell) scan = Scan::ground;
        continue;
      case Scan::ground:
        break;
    }
    if (scan != Scan::ground || byte < 0xC0) continue;
    const std::size_t length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : byte < 0xF8 ? 4 : 0;
    if (length == 0 || at + length > size) continue;
    bool whole = true;
    for (std::size_t i = 1; i < length; ++i) whole = whole && is_continuation(stretch[at + i]);
    if (!whole) continue;
    const std::span<const std::uint8_t> character = stretch.subspan(at, length);
    const char32_t c = decode_utf8(character);
    if (may_combine(c)) {
      write(stretch.subspan(from, at - from));
      from = at;
      if (on_edge_glyph() && combines(character)) {
        join_mark(c);
        from = at + length;
      }
    }
    at += length - 1;
  }
  write(stretch.subspan(from));
}

// The cursor stands on the glyph drawn last, which reaches the edge of its
// row: where libvterm's cursor does not move past a glyph.
bool RingScreen::Impl::on_edge_glyph() const {
  if (last_glyph_width <= 0) return false;
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  if (cursor.row != wrap_at.row || cursor.col != wrap_at.col) return false;
  if (cursor.row < 0 || cursor.row >= rows || cursor.col < 0 || cursor.col >= cols) return false;
  return cursor.col + last_glyph_width >= row_width(cursor.row);
}

// Whether libvterm joins `character` to a glyph before it.
bool RingScreen::Impl::combines(std::span<const std::uint8_t> character) {
  if (probe == nullptr) {
    probe = vterm_new(1, 8);
    if (probe == nullptr) return false;
    vterm_set_utf8(probe, 1);
    vterm_output_set_callback(
        probe, [](const char*, std::size_t, void*) {}, nullptr);
    vterm_state_reset(vterm_obtain_state(probe), 1);
  }
  static constexpr char kGlyph[] = "\r\x1b[Ka";
  vterm_input_write(probe, kGlyph, sizeof kGlyph - 1);
  vterm_input_write(probe, reinterpret_cast<const char*>(character.data()), character.size());
  VTermPos cursor{};
  vterm_state_get_cursorpos(vterm_obtain_state(probe), &cursor);
  return cursor.col == 1;
}

// Adds a combining mark to the glyph drawn last, within what a cell keeps.
void RingScreen::Impl::join_mark(char32_t mark) {
  repeat_held = false;
  StoredCell* line = active().row_through(wrap_at.row, wrap_at.col + 1);
  StoredCell& cell = line[wrap_at.col];
  if (cell.is_erased() || cell.is_continuation()) return;
  Marks entry{};
  std::size_t count = 0;
  std::size_t utf8_bytes = cell.base < 0x80      ? 1
                           : cell.base < 0x800   ? 2
                           : cell.base < 0x10000 ? 3
                                                 : 4;
  const auto size_of = [](char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  };
  if (cell.marks != 0 && cell.marks <= marks.size()) {
    for (const char32_t c : marks[cell.marks - 1]) {
      if (c == 0) break;
      entry[count++] = c;
      utf8_bytes += size_of(c);
    }
  }
  if (count >= entry.size() || utf8_bytes + size_of(mark) > kMaxCellUtf8Bytes) return;
  entry[count] = mark;
  cell.marks = 0;
  const std::uint32_t named = add_marks(entry);
  cell.marks = named;
}

// Keeps the bytes of the sequence `bytes` leave the tracker inside: every
// sequence begins with an ESC and another ESC ends it, so it begins at the
// last ESC here or, with none, goes on from the bytes kept before. The
// controls inside it are left out, since they acted where they stood.
void RingScreen::Impl::follow_unfinished(std::span<const std::uint8_t> bytes) {
  if (tracker.at_ground()) {
    unfinished.clear();
    return;
  }
  const void* escape = ::memrchr(bytes.data(), kEscape, bytes.size());
  if (escape != nullptr) {
    unfinished.clear();
    bytes = bytes.subspan(
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(escape) - bytes.data()));
  }
  for (const std::uint8_t byte : bytes) {
    if (unfinished.size() >= kMaxUnfinishedSequence) break;
    if (byte >= 0x20 || byte == kEscape) unfinished.push_back(byte);
  }
}

void RingScreen::Impl::feed_stretches(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const bool plain = plain_text_allowed();
    // A stretch that stopped before a plain run has measured it.
    const std::size_t run_ahead = std::exchange(plain_run_ahead, 0);
    if (plain && tracker.at_ground()) {
      std::size_t run = run_ahead != 0 ? run_ahead : plain_prefix(bytes.data(), bytes.size());
      // A combining mark may follow: libvterm joins it to the glyph before
      // it only when both come in one write (at the edge of a row), so the
      // run's last byte goes to libvterm with what follows it.
      if (run > 0 && run < bytes.size() && bytes[run] >= 0x80) --run;
      if (run >= kPlainRun) {
        draw_plain(bytes.first(run));
        tracker.follow_plain_run(bytes.data(), bytes.data() + run);
        bytes = bytes.subspan(run);
        continue;
      }
    }
    const bool margins_before = tracker.left_right_margin_mode();
    const ModeTracker::Reading from = tracker.reading();
    const ModeTracker::Step step = tracker.feed_step(bytes, plain ? kPlainRun : 0);
    const std::span<const std::uint8_t> stretch = bytes.first(step.length);
    bytes = bytes.subspan(step.length);
    switch (step.stop) {
      case ModeTracker::Stop::end:
      case ModeTracker::Stop::pen_change:
      case ModeTracker::Stop::autowrap:
      case ModeTracker::Stop::insert_mode:
      case ModeTracker::Stop::margin_mode:
        write_text(stretch, from);
        break;
      case ModeTracker::Stop::cursor_saved:
        if (tracker.saved_by_control()) {
          // SCOSC, which libvterm would read as DECSLRM: saved as DECSC.
          write_text(stretch.first(stretch.size() - 1), from);
          static constexpr std::uint8_t kCancelAndSave[] = {kCancel, kEscape, '7'};
          const bool wrap = pending_wrap && !tracker.wrap_cancelled();
          write(std::span<const std::uint8_t>(kCancelAndSave));
          VTermPos position{};
          vterm_state_get_cursorpos(state, &position);
          note_saved_cursor(position, wrap, alternate_active);
        } else {
          save_cursor_as_libvterm_does(stretch, from);
        }
        break;
      case ModeTracker::Stop::application_string: {
        write_text(stretch, from);
        write_cancel();
        break;
      }
      case ModeTracker::Stop::tab_stop:
        write_text(stretch, from);
        note_tab_change();
        break;
      case ModeTracker::Stop::alignment: {
        // The test pattern fills every cell without moving the cursor, so
        // the wrap pending before it is pending after it.
        write_text(stretch.first(stretch.size() - 1), from);
        if (tracker.wrap_cancelled()) pending_wrap = false;
        // Nor does it change the glyph a REP repeats.
        const bool wrap = pending_wrap;
        const VTermPos at = wrap_at;
        const int repeated_width = last_glyph_width;
        const char32_t base = last_base;
        const Marks glyph_marks = last_marks;
        write(stretch.last(1));
        pending_wrap = wrap;
        wrap_at = at;
        last_glyph_width = repeated_width;
        last_base = base;
        last_marks = glyph_marks;
        break;
      }
      case ModeTracker::Stop::margins:
        write_text(stretch, from);
        set_margins(stretch.back());
        break;
      case ModeTracker::Stop::charset_text:
        write_text(stretch, from);
        break;
      case ModeTracker::Stop::plain_text:
        write_text(stretch, from);
        plain_run_ahead = tracker.plain_run_length();
        break;
      case ModeTracker::Stop::vertical_move:
        vertical_move(stretch, from);
        break;
      case ModeTracker::Stop::character_edit:
        write_text(stretch, from);
        character_edit(stretch.back());
        break;
      case ModeTracker::Stop::amend:
        if (tracker.amends().restore_written) {
          write_text(stretch.first(stretch.size() - 1), from);
          write_restore();
        } else if (tracker.amends().charsets && restore_needs_save()) {
          // DECRST 1048 or 1049 restoring from a save libvterm does not
          // hold: cancelled, and written again once it does. DECRST 1049
          // alone goes as 1047 and 1048, the save made between them on the
          // primary screen, where a move to it meets that screen's line
          // sizes and not the alternate's.
          write_text(stretch.first(stretch.size() - 1), from);
          write_cancel();
          if (tracker.parameter_count() == 1 && tracker.parameter(0) == 1049u) {
            write(std::string_view("\x1b[?1047l"));
            save_for_restore();
            write(std::string_view("\x1b[?1048l"));
          } else {
            save_for_restore();
            write_private_modes(stretch.back());
          }
        } else {
          write_text(stretch, from);
        }
        amend();
        break;
      case ModeTracker::Stop::soft_reset:
        write_text(stretch, from);
        soft_reset();
        break;
      case ModeTracker::Stop::colour_space: {
        // The sequence goes nowhere (CAN cancels it before its final byte)
        // and its parameters follow without the colour-space fields.
        write_text(stretch.first(stretch.size() - 1), from);
        write_cancel();
        tracker.sgr_without_colour_spaces(sequence_scratch);
        write(sequence_scratch);
        break;
      }

      case ModeTracker::Stop::reset:
        // The reset erases the screen with the reset pen: the extras go
        // first, then the final byte.
        write_text(stretch.first(stretch.size() - 1), from);
        margin_top = 0;
        margin_bottom = -1;
        margin_left = 0;
        margin_right = -1;
        break;
      case ModeTracker::Stop::overlong: {
        write_text(stretch, from);
        write_cancel();
        break;
      }
      case ModeTracker::Stop::repeat:
        // libvterm repeats the last glyph by its width and loops forever
        // when that width is 0 (no glyph yet, or a lone combining mark):
        // such a repeat is cancelled before its final byte, and so is one
        // that does not follow its glyph (libvterm would repeat it across
        // a cursor move, tmux repeats nothing).
        write_text(stretch.first(stretch.size() - 1), from);
        if (last_glyph_width == 0 || !tracker.repeat_allowed()) {
          write_cancel();
        } else if (tracker.left_right_margin_mode()) {
          // Inside left and right margins libvterm's wraps are its own
          // (they part from xterm's with text too): its REP stands.
          write(stretch.last(1));
          note_repeat_wrap();
        } else {
          write_cancel();
          repeat_glyph();
        }
        break;
      case ModeTracker::Stop::dropped:
        break;
    }
    // A restore leaves the wrap as its save found it, whatever moves came
    // before it.
    const bool restored = step.stop == ModeTracker::Stop::amend && tracker.amends().charsets;
    if (tracker.wrap_cancelled() && !restored) pending_wrap = false;
    if (margins_before || tracker.left_right_margin_mode()) wrap_uncertain = true;
    autowrap = tracker.screen_modes().autowrap;
    inserting = tracker.screen_modes().insert;
    margins_on = tracker.left_right_margin_mode();
    const PenExtras& extras = tracker.pen_extras();
    pen.dim = extras.dim;
    pen.hidden = extras.hidden;
    pen.overline = extras.overline;
    if (step.stop == ModeTracker::Stop::reset) {
      write(stretch.last(1));
      save_defaults();
      default_tab_stops();
      pending_wrap = false;
    }
  }
}

// What libvterm leaves undone of the sequence just written: the character
// sets a cursor restore brings back, the switch DECSET 47 asks for.
void RingScreen::Impl::amend() {
  const ModeTracker::Amends& amends = tracker.amends();
  if (amends.charsets) {
    const Charsets& sets = tracker.charsets();
    sequence_scratch.clear();
    append_charsets(sequence_scratch, sets);
    write(sequence_scratch);
    restore_position();
    restore_modes();
    restore_wrap();
  }
  if (amends.alternate) write(std::string_view(*amends.alternate ? "\x1b[?1047h" : "\x1b[?1047l"));
}

// libvterm brings back the position it saved as it saved it, on rows or
// columns a shrink may have taken away since, where its next edit would
// write outside its own cells and ours. As tmux and xterm restore it, the
// cursor stays on the screen instead: on its last row or column, moved
// there up and left by moves that leave the pen, the character sets and
// origin mode alone (after a grow back the saved position is on the screen
// again, and comes back as it was saved). BS and CUU stop at the screen's
// edge and not at the scroll region's; in origin mode, where CUU stops at
// the region, RI moves up one row at a time unless it would meet the
// region's top (and scroll it).
void RingScreen::Impl::restore_position() {
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  const int row = std::min(cursor.row, rows - 1);
  const int up = cursor.row - row;
  sequence_scratch.clear();
  if (up > 0) {
    const bool through_top = margin_top > row && margin_top <= cursor.row;
    if (tracker.screen_modes().origin && !through_top) {
      for (int i = 0; i < up; ++i) sequence_scratch.append("\x1bM");
    } else {
      sequence_scratch.append("\x1b[");
      sequence_scratch.append(std::to_string(up));
      sequence_scratch.push_back('A');
    }
  }
  write(sequence_scratch);
  // A move up may have clamped the column already.
  vterm_state_get_cursorpos(state, &cursor);
  const int left = cursor.col - (cols - 1);
  if (left <= 0) return;
  sequence_scratch.assign(static_cast<std::size_t>(left), '\b');
  write(sequence_scratch);
}

// What a restore brings back beside the position, the pen and the
// character sets, as xterm's does and libvterm's does not: origin mode
// (set before the restore where the layer writes it, after it for DECRST
// 1048 and 1049, where a position above the region cannot be kept), and
// the protection of new text. Under origin mode the position stops at the
// region's bottom and, with the left and right margins in effect, at the
// right one.
void RingScreen::Impl::restore_modes() {
  const SavedCursor& saved = saves[alternate_active ? 1 : 0];
  const ModeTracker::Amends& amends = tracker.amends();
  const ScreenModes& modes = tracker.screen_modes();
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  if (amends.protection_changed)
    write(std::string_view(tracker.protected_pen() ? "\x1b[1\"q" : "\x1b[0\"q"));
  bool move = false;
  if (amends.origin_changed && !amends.restore_written) {
    // libvterm ended the sequence by moving the cursor into the margins
    // of the mode it still had: the cursor goes where it was saved.
    write(std::string_view(modes.origin ? "\x1b[?6h" : "\x1b[?6l"));
    cursor = {std::min<int>(saved.position.row, rows - 1),
              std::min<int>(saved.position.col, cols - 1)};
    move = true;
  }
  if (modes.origin) {
    const int bottom = margin_bottom == -1 ? rows : margin_bottom;
    const int right = margin_right == -1 ? cols : margin_right;
    if (cursor.row >= bottom) {
      cursor.row = bottom - 1;
      move = true;
    }
    if (modes.left_right_margins && cursor.col >= right) {
      cursor.col = right - 1;
      move = true;
    }
  }
  if (move) place_cursor(cursor);
}

// A restore leaves a wrap pending as the save found it, as xterm's does:
// where none was, one libvterm kept (its restore to the cell the cursor
// stands on moves nothing, and so ends nothing) is ended by a move to that
// cell; where one was, and the cursor came back there at its row's edge
// under autowrap, the glyph under it is drawn again without touching its
// cell (libvterm's restore elsewhere ends the wrap), outside insert mode,
// which would move the row.
void RingScreen::Impl::restore_wrap() {
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  const int bottom = margin_bottom == -1 ? rows : margin_bottom;
  const bool reachable = !tracker.screen_modes().origin ||
                         (cursor.row >= margin_top && cursor.row < bottom &&
                          (!tracker.left_right_margin_mode() || cursor.col >= margin_left));
  const SavedCursor& saved = saves[alternate_active ? 1 : 0];
  if (!saved.pending_wrap) {
    if (pending_wrap && reachable) place_cursor(cursor);
    pending_wrap = false;
    return;
  }
  pending_wrap = false;
  if (!reachable || cursor.row != saved.position.row || cursor.col != saved.position.col) return;
  redraw_for_wrap(cursor);
}

// Makes a wrap pending where the cursor stands on the last glyph of its
// row under autowrap: the glyph under it is drawn again without touching
// its cell (a move there first ends any wrap libvterm kept, so that the
// glyph stays on its cell), outside insert mode, which would move the row.
void RingScreen::Impl::redraw_for_wrap(VTermPos cursor) {
  if (!autowrap || tracker.single_shift() || cursor.row < 0 || cursor.row >= rows ||
      cursor.col < 0 || cursor.col >= cols)
    return;
  const StoredCell& cell = active().row(cursor.row)[cursor.col];
  const int width = !cell.is_erased() && !cell.is_continuation() && cell.glyph_width == 2 ? 2 : 1;
  if (cursor.col + width < row_width(cursor.row)) return;
  sequence_scratch.clear();
  const bool insert = tracker.screen_modes().insert;
  if (insert) sequence_scratch.append("\x1b[4l");
  if (width == 2)
    append_utf8(sequence_scratch, cell.base);
  else
    sequence_scratch.push_back('x');
  if (insert) sequence_scratch.append("\x1b[4h");
  // A mark that follows joins the glyph under the cursor, whatever was
  // drawn before (a copy of the screen draws the same).
  quiet_glyph = true;
  place_cursor(cursor, sequence_scratch);
  quiet_glyph = false;
}

// CUU, CUD, CNL and CPL from inside the scroll region stop at its edge;
// from outside it they go to the screen's edge (as xterm and tmux move).
// libvterm 0.1.4 clamps to the screen alone unless origin mode is on: with
// margins set the move is cancelled and written as the line position it
// should reach (VPA, which keeps the column and ends a pending wrap as CUU
// does), and for CNL and CPL a carriage return. With left and right margins
// on (DECLRMM), where a carriage return may stop at the left one,
// libvterm's reading stands.
void RingScreen::Impl::vertical_move(std::span<const std::uint8_t> stretch,
                                     ModeTracker::Reading reading) {
  const bool margins = margin_top != 0 || margin_bottom != -1;
  const std::uint8_t final_byte = stretch.back();
  const bool to_first_column = final_byte == 'E' || final_byte == 'F';
  if (!margins || tracker.screen_modes().origin ||
      (to_first_column && tracker.left_right_margin_mode())) {
    write_text(stretch, reading);
    return;
  }
  write_text(stretch.first(stretch.size() - 1), reading);
  write_cancel();
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  // No move goes past the screen: a larger count moves as far.
  const int count = static_cast<int>(
      std::clamp<std::uint32_t>(tracker.parameter(0).value_or(1), 1, static_cast<unsigned>(rows)));
  const int top = margin_top;
  const int bottom = (margin_bottom == -1 ? rows : margin_bottom) - 1;
  int target = 0;
  if (final_byte == 'A' || final_byte == 'F')
    target = std::max(cursor.row - count, cursor.row >= top ? top : 0);
  else
    target = std::min(cursor.row + count, cursor.row <= bottom ? bottom : rows - 1);
  char move[16];
  const int length =
      std::snprintf(move, sizeof move, "\x1b[%dd%s", target + 1, to_first_column ? "\r" : "");
  write(std::string_view(move, static_cast<std::size_t>(length)));
}

// ICH and DCH act on the cursor's row wherever it stands, as xterm and tmux
// do; libvterm 0.1.4 ignores them on a row outside the scroll region, so
// the cells are moved here as libvterm would have moved them inside it.
// With left and right margins on (DECLRMM), libvterm's reading stands.
void RingScreen::Impl::character_edit(std::uint8_t final_byte) {
  if (tracker.left_right_margin_mode()) return;
  edit_outside_region(final_byte, tracker.parameter(0).value_or(1));
}

// The cells an ICH (`final_byte` @) or DCH (P) of `count` written to
// libvterm moves, where libvterm left them: on a row outside the region.
void RingScreen::Impl::edit_outside_region(std::uint8_t final_byte, long count) {
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  const int bottom = margin_bottom == -1 ? rows : margin_bottom;
  if (cursor.row >= margin_top && cursor.row < bottom) return;
  if (cursor.row < 0 || cursor.row >= rows || cursor.col < 0 || cursor.col >= cols) return;
  const int width = row_width(cursor.row);
  if (cursor.col >= width) return;
  // A count past the row moves every cell off it, as the row's width does.
  const int cells = static_cast<int>(std::clamp<long>(count, 1, width));
  const VTermRect rect{cursor.row, cursor.row + 1, cursor.col, width};
  scroll(rect, 0, final_byte == '@' ? -cells : cells);
}

// DECSTBM (`final_byte` r) and DECSLRM (s) as libvterm reads them; it
// keeps the left and right margins whether DECLRMM is on or not.
void RingScreen::Impl::set_margins(std::uint8_t final_byte) {
  const bool columns = final_byte == 's';
  const int extent = columns ? cols : rows;
  const auto first = tracker.parameter(0);
  const auto second = tracker.parameter(1);
  int start = static_cast<int>(first.value_or(1)) - 1;
  int end = second ? static_cast<int>(*second) : -1;
  start = std::clamp(start, 0, extent);
  end = std::max(end, -1);
  if (start == 0 && end == extent)
    end = -1;
  else
    end = std::min(end, extent);
  if ((end == -1 ? extent : end) <= start) {
    start = 0;
    end = -1;
  }
  (columns ? margin_left : margin_top) = start;
  (columns ? margin_right : margin_bottom) = end;
}

// libvterm keeps the top margin when a resize leaves it at or below the
// bottom one, and its next scroll then moves a negative number of bytes
// (corrupting the heap); the left and right margins it clamps the same way.
// Such margins are reset, as xterm resets margins on a resize; the cursor
// stays where it was.
void RingScreen::Impl::resize_terminal(int new_rows, int new_cols) {
  // A wrap stays pending only where the cursor stays in the last column.
  VTermPos before{};
  vterm_state_get_cursorpos(state, &before);
  const int old_cols = cols;
  // A wrap saved pending at the edge of a row is no wrap at a column that
  // is not the edge any more.
  if (new_cols != old_cols) {
    for (SavedCursor& saved : saves) saved.pending_wrap = false;
  }
  vterm_set_size(vt, new_rows, new_cols);
  {
    VTermPos after{};
    vterm_state_get_cursorpos(state, &after);
    if (old_cols != new_cols || after.row != before.row || after.col != before.col)
      pending_wrap = false;
  }
  // A row with a line size shows half its cells, and those past the half
  // were erased when it took the size: after a resize the cells past its
  // new half are erased too, in one colour (kept, they would show again
  // once the row is made single, where a copy of the screen has nothing
  // to show).
  if (new_cols != old_cols) {
    for (int row = 0; row < rows; ++row) {
      if (row_width(row) != cols) erase(VTermRect{row, row + 1, cols / 2, cols}, false);
    }
  }
  // The saved cursor stays where it was saved, whatever the size: a
  // restore onto a screen too small for it keeps it on the screen.
  if (margin_bottom != -1) margin_bottom = std::min(margin_bottom, new_rows);
  if (margin_right != -1) margin_right = std::min(margin_right, new_cols);
  const bool rows_crossed = (margin_bottom == -1 ? new_rows : margin_bottom) <= margin_top;
  const bool cols_crossed = (margin_right == -1 ? new_cols : margin_right) <= margin_left;
  if (!rows_crossed && !cols_crossed) return;
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  // libvterm's parser may stand inside the program's sequence, which the
  // writes below would end, leaving its rest to be drawn as text: CAN ends
  // it first, and the bytes it had read of it go back in after them, so
  // that the rest is read as the sequence it belongs to.
  const bool inside_sequence = tracker.emulator_inside_sequence() && !unfinished.empty();
  if (inside_sequence) {
    write_cancel();
  }
  if (rows_crossed) {
    write(std::string_view("\x1b[r"));
    margin_top = 0;
    margin_bottom = -1;
  }
  if (cols_crossed) {
    write(std::string_view("\x1b[s"));
    margin_left = 0;
    margin_right = -1;
  }
  place_cursor(cursor);
  pending_wrap = false;  // the cursor was placed anew
  if (inside_sequence) write(unfinished);
}

// An erase that starts or ends inside a wide character takes the whole
// character, as xterm erases a character an edit cuts: no half stays
// behind to put the plain and formatted contents out of step.
void RingScreen::Impl::erase(VTermRect rect, bool selective) {
  if (!selective) {
    for (int row = std::max(rect.start_row, 0); row < std::min(rect.end_row, rows); ++row) {
      cut_wide(row, rect.start_col);
      cut_wide(row, rect.end_col);
    }
  }
  erase_cells(rect, selective);
}

// A wide character standing across the boundary before `col` (its left
// half at col - 1) is erased, both halves.
void RingScreen::Impl::cut_wide(int row, int col) {
  if (col <= 0 || col >= cols) return;
  StoredCell* line = active().row_through(row, col + 1);
  const StoredCell& left = line[col - 1];
  if (!line[col].is_continuation() || left.is_erased() || left.is_continuation() ||
      left.glyph_width != 2)
    return;
  clear_half(line, row, col - 1);
  clear_half(line, row, col);
}

// Cells [first, last] of a row are about to be drawn over: a wide
// character either end cuts loses its other half too, so no half is left
// behind. `line` is the row with its cells through `first` written out;
// those after it may still be owed.
void RingScreen::Impl::cut_wide_ends(int row, StoredCell* line, int first, int last) {
  Buffer& buffer = active();
  const auto wide_glyph_at = [&](int col) {
    const StoredCell& c = buffer.cell_at(row, line, col);
    return !c.is_erased() && !c.is_continuation() && c.glyph_width == 2;
  };
  if (first > 0 && line[first].is_continuation() && wide_glyph_at(first - 1))
    clear_half(line, row, first - 1);
  if (last + 1 < cols && wide_glyph_at(last) &&
      buffer.cell_at(row, line, last + 1).is_continuation())
    clear_half(buffer.row_through(row, last + 2), row, last + 1);
}

void RingScreen::Impl::erase_cells(VTermRect rect, bool selective) {
  Buffer& buffer = active();
  const int end_row = std::min(rect.end_row, rows);
  const int start_col = std::max(rect.start_col, 0);
  const int end_col = std::min(rect.end_col, cols);
  if (start_col >= end_col) return;  // crossed margins make empty rectangles
  for (int row = std::max(rect.start_row, 0); row < end_row; ++row) {
    const StoredCell blank = erased_cell(row);
    if (!selective && end_col == cols) {
      buffer.erase_to_end(row, start_col, blank);
      continue;
    }
    StoredCell* line = buffer.row(row);
    if (!selective) {
      std::fill(line + start_col, line + end_col, blank);
      continue;
    }
    for (int col = start_col; col < end_col; ++col) {
      if (!line[col].protected_cell) line[col] = blank;
    }
  }
}

void RingScreen::Impl::put_glyph(const VTermGlyphInfo& info, VTermPos pos) {
  last_glyph_width = info.width;
  note_last_chars(info.chars);
  repeat_held = false;
  if (!tracker.left_right_margin_mode()) wrap_uncertain = false;
  // A double-width row (its glyphs drawn with dwl) is half as wide.
  pending_wrap = autowrap && pos.col + info.width >= (info.dwl != 0 ? cols / 2 : cols);
  wrap_at = pos;
  if (quiet_glyph) return;
  if (pos.row < 0 || pos.row >= rows || pos.col < 0 || pos.col >= cols) return;
  const int width = std::max(info.width, 1);
  if (width == 2 && inserting && !margins_on) {
    // In insert mode libvterm moves the row right by one column before
    // any glyph; a wide one takes two, as xterm and tmux move it (a glyph
    // drawn again with marks joined to it stands behind the cursor, and
    // moves nothing).
    VTermPos cursor{};
    vterm_state_get_cursorpos(state, &cursor);
    if (cursor.row == pos.row && cursor.col == pos.col)
      scroll(VTermRect{pos.row, pos.row + 1, pos.col, row_width(pos.row)}, 0, -1);
  }
  // The cells from the one before the glyph to the one after it.
  StoredCell* line = active().row_through(pos.row, std::min(pos.col + width + 1, cols));
  cut_wide_ends(pos.row, line, pos.col, pos.col + width - 1);

  // The cell keeps the code points note_last_chars kept of the glyph.
  StoredCell& cell = line[pos.col];
  cell.base = last_base;
  if (last_base != 0) cell.attributes = pen;
  // The cell lets its old entry go first, and takes the new name after
  // the compaction an addition may make.
  cell.marks = 0;
  const std::uint32_t named = last_marks[0] != 0 ? add_marks(last_marks) : 0;
  cell.marks = named;
  // The right half keeps its cell's old attributes, as libvterm's own
  // screen keeps them.
  for (int col = 1; col < width && pos.col + col < cols; ++col) {
    line[pos.col + col].base = kWideContinuation;
    line[pos.col + col].marks = 0;
  }
  // A glyph of no width (a combining mark with no glyph to join) left the
  // cursor on its cell: 0 tells a copy of the screen so.
  cell.glyph_width = static_cast<std::uint8_t>(info.width > 0 ? width : 0);
  cell.protected_cell = info.protected_cell != 0;
  cell.double_width = info.dwl != 0;
  cell.double_height = static_cast<std::uint8_t>(info.dhl);
}

// Keeps the code points of a glyph a cell would keep of them, within a
// cell's limits: put_glyph's cell takes them from here.
void RingScreen::Impl::note_last_chars(const std::uint32_t* chars) {
  last_base = 0;
  last_marks = Marks{};
  std::size_t utf8_bytes = 0;
  for (std::size_t i = 0; i < kMaxCellChars && chars[i] != 0; ++i) {
    const std::uint32_t c = chars[i];
    utf8_bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (i > 0 && utf8_bytes > kMaxCellUtf8Bytes) break;
    if (i == 0)
      last_base = static_cast<char32_t>(c);
    else
      last_marks[i - 1] = static_cast<char32_t>(c);
  }
}

// The other half of a wide character that is being overwritten becomes an
// erased cell in the pen's background, as an erase leaves a cell.
void RingScreen::Impl::clear_half(StoredCell* line, int row, int col) {
  line[col] = erased_cell(row);
}

std::uint32_t RingScreen::Impl::add_marks(const Marks& entry) {
  // Twice what every cell of both screens could name keeps a compaction
  // rare (and its cost a share of the glyphs drawn since the last one).
  const std::size_t limit = std::max<std::size_t>(
      256, 4 * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  if (marks.size() >= limit) compact_marks();
  marks.push_back(entry);
  return static_cast<std::uint32_t>(marks.size());
}

// Keeps the entries that cells still name, renumbered; cells past a row's
// owed blank are no cells any more and let theirs go.
void RingScreen::Impl::compact_marks() {
  std::vector<Marks> kept;
  std::vector<std::uint32_t> renamed(marks.size() + 1, 0);
  for (Buffer* buffer : {&primary, &alternate}) {
    for (std::size_t slot = 0; slot < buffer->ring.size(); ++slot) {
      StoredCell* line = buffer->cells.data() + slot * static_cast<std::size_t>(buffer->cols);
      for (int col = 0; col < buffer->cols; ++col) {
        std::uint32_t& name = line[col].marks;
        if (name == 0) continue;
        if (col >= buffer->blank_from[slot] || name > marks.size()) {
          name = 0;
          continue;
        }
        if (renamed[name] == 0) {
          kept.push_back(marks[name - 1]);
          renamed[name] = static_cast<std::uint32_t>(kept.size());
        }
        name = renamed[name];
      }
    }
  }
  marks = std::move(kept);
}

void RingScreen::Impl::scroll(VTermRect rect, int downward, int rightward) {
  // libvterm names rows and columns the screen may no longer have (a
  // cursor a restore brought back from before a shrink): only the part on
  // the screen moves.
  rect.start_row = std::max(rect.start_row, 0);
  rect.end_row = std::min(rect.end_row, rows);
  rect.start_col = std::max(rect.start_col, 0);
  rect.end_col = std::min(rect.end_col, cols);
  const int height = rect.end_row - rect.start_row;
  const int width = rect.end_col - rect.start_col;
  // Margins a resize left crossed (libvterm clamps only their far sides)
  // make an empty rectangle.
  if (height <= 0 || width <= 0) return;
  if (std::abs(downward) >= height || std::abs(rightward) >= width) {
    erase(rect, false);
    return;
  }
  // Cells that move sideways (ICH, DCH) or inside left and right margins
  // cut the wide characters across the edges of the rectangle and across
  // the edge of the cells that move: those go whole first, so that no half
  // moves without the other (a row with a line size ends at its half).
  if (rightward != 0 || rect.start_col != 0 || rect.end_col != cols) {
    const int src_edge = rightward > 0 ? rect.start_col + rightward : rect.end_col + rightward;
    for (int row = std::max(rect.start_row, 0); row < std::min(rect.end_row, rows); ++row) {
      cut_wide(row, rect.start_col);
      cut_wide(row, rect.end_col);
      if (rightward != 0) cut_wide(row, src_edge);
    }
  }
  if (rightward == 0 && rect.start_col == 0 && rect.end_col == cols) {
    scroll_rows(rect.start_row, rect.end_row, downward);
  } else {
    VTermRect src = rect;
    VTermRect dest = rect;
    if (rightward >= 0) {
      dest.end_col = rect.end_col - rightward;
      src.start_col = rect.start_col + rightward;
    } else {
      dest.start_col = rect.start_col - rightward;
      src.end_col = rect.end_col + rightward;
    }
    if (downward >= 0) {
      dest.end_row = rect.end_row - downward;
      src.start_row = rect.start_row + downward;
    } else {
      dest.start_row = rect.start_row - downward;
      src.end_row = rect.end_row + downward;
    }
    move_cells(dest, src);
  }
  // What the move uncovered is erased (one strip, as libvterm erases it).
  VTermRect uncovered = rect;
  if (downward > 0)
    uncovered.start_row = rect.end_row - downward;
  else if (downward < 0)
    uncovered.end_row = rect.start_row - downward;
  if (rightward > 0)
    uncovered.start_col = rect.end_col - rightward;
  else if (rightward < 0)
    uncovered.end_col = rect.start_col - rightward;
  erase_cells(uncovered, false);
}

// Rows [start_row, end_row) move up by `downward` (down when negative):
// their slots move round the ring, the cells stay where they are.
void RingScreen::Impl::scroll_rows(int start_row, int end_row, int downward) {
  Buffer& buffer = active();
  if (start_row == 0 && end_row == rows) {
    const int shift = downward >= 0 ? downward : rows + downward;
    buffer.top = static_cast<std::uint32_t>(buffer.ring_index(shift));
    return;
  }
  const int count = end_row - start_row;
  ring_scratch.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ring_scratch[i] = buffer.ring[buffer.ring_index(start_row + i)];
  const int shift = downward >= 0 ? downward : count + downward;
  for (int i = 0; i < count; ++i) {
    int from = i + shift;
    if (from >= count) from -= count;
    buffer.ring[buffer.ring_index(start_row + i)] = ring_scratch[from];
  }
}

// Only the cells whose source and destination both lie on the screen move.
void RingScreen::Impl::move_cells(VTermRect dest, VTermRect src) {
  Buffer& buffer = active();
  const int downward = src.start_row - dest.start_row;
  const int rightward = src.start_col - dest.start_col;
  const int first_row = std::max({dest.start_row, 0, -downward});
  const int end_row = std::min({dest.end_row, rows, rows - downward});
  const int first_col = std::max({dest.start_col, 0, -rightward});
  const int end_col =
      std::min({dest.start_col + (src.end_col - src.start_col), cols, cols - rightward});
  if (first_row >= end_row || first_col >= end_col) return;
  const auto count = static_cast<std::size_t>(end_col - first_col);
  const auto move_row = [&](int row) {
    std::memmove(buffer.row(row) + first_col, buffer.row(row + downward) + first_col + rightward,
                 count * sizeof(StoredCell));
  };
  if (downward < 0) {
    for (int row = end_row - 1; row >= first_row; --row) move_row(row);
  } else {
    for (int row = first_row; row < end_row; ++row) move_row(row);
  }
}

// No reflow. The active screen, primary or alternate, losing rows keeps the
// cursor on its line as xterm and tmux do: the rows below the cursor go
// first, then rows at the top, the cursor moving up with its line. (libvterm
// 0.1.4 scrolls the primary by the blank rows at the bottom instead, and may
// take the cursor off its line or above the screen; its alternate screen is
// cut at the bottom.) The other screen keeps its top rows. Then both
// screens keep their top-left cells and new cells are erased with the
// pen's background, but for the right half of a wide glyph cut at the
// old edge.
void RingScreen::Impl::resize(int new_rows, int new_cols, VTermPos* delta) {
  int shift = 0;
  if (new_rows < rows) {
    VTermPos cursor{};
    vterm_state_get_cursorpos(state, &cursor);
    shift = std::max(cursor.row - (new_rows - 1), 0);
    delta->row -= shift;
  }
  // The glyph a REP would repeat is held apart from its cell, which the
  // resize may move or cut.
  if (tracker.repeat_ready() && last_glyph_width > 0) {
    if (!repeat_held && wrap_at.row >= 0 && wrap_at.row < rows && wrap_at.col >= 0 &&
        wrap_at.col < cols) {
      const StoredCell& cell = active().row(wrap_at.row)[wrap_at.col];
      if (!cell.is_erased() && !cell.is_continuation()) {
        repeat_held = true;
        repeat_cell = cell;
        repeat_marks =
            cell.marks != 0 && cell.marks <= marks.size() ? marks[cell.marks - 1] : Marks{};
        repeat_at = wrap_at;
      }
    }
    if (repeat_held && repeat_at.row >= 0) {
      repeat_at.row -= shift;
      if (repeat_at.row < 0 || repeat_at.row >= new_rows ||
          repeat_at.col + std::max<int>(repeat_cell.glyph_width, 1) > new_cols)
        repeat_at = VTermPos{-1, -1};
    }
  }
  StoredCell fresh;
  fresh.attributes.background = pen.background;
  const auto rebuild = [&](const Buffer& old, int row_shift) {
    Buffer next(new_rows, new_cols, fresh);
    const int keep_cols = std::min(cols, new_cols);
    for (int row = 0; row < new_rows && row + row_shift < rows; ++row) {
      const StoredCell* from = old.row(row + row_shift);
      StoredCell* to = next.row(row);
      std::copy(from, from + keep_cols, to);
      // A wide glyph in the last column (a narrowing cut its right half off)
      // gets that half back where the row widens, as xterm.js and tmux
      // show it. libvterm keeps it one column wide there, which no copy of
      // the screen can draw, and a glyph drawn beside it would not erase it.
      const StoredCell& edge = to[keep_cols - 1];
      if (new_cols > cols && !edge.is_erased() && !edge.is_continuation() && edge.glyph_width == 2)
        to[keep_cols].base = kWideContinuation;
    }
    return next;
  };
  primary = rebuild(primary, alternate_active ? 0 : shift);
  alternate = rebuild(alternate, alternate_active ? shift : 0);
  // libvterm keeps the tab stops of the columns that stay and sets one
  // every 8 columns on those that are new.
  tab_stops.resize(static_cast<std::size_t>(new_cols), 0);
  for (int col = cols; col < new_cols; ++col) tab_stops[col] = col % 8 == 0 ? 1 : 0;
  rows = new_rows;
  cols = new_cols;
}

void RingScreen::Impl::set_line_info(int row, const VTermLineInfo& now,
                                     const VTermLineInfo& before) {
  if (row < 0 || row >= rows) return;
  if (now.doublewidth == before.doublewidth && now.doubleheight == before.doubleheight) return;
  StoredCell* line = active().row(row);
  for (int col = 0; col < cols; ++col) {
    line[col].double_width = now.doublewidth != 0;
    line[col].double_height = static_cast<std::uint8_t>(now.doubleheight);
  }
  // A double-width row shows half its cells; the others are erased (with
  // the line size the emulator has until this call returns).
  if (now.doublewidth != 0) erase(VTermRect{row, row + 1, cols / 2, cols}, false);
}

void RingScreen::Impl::set_pen_attribute(VTermAttr attribute, const VTermValue& value) {
  switch (attribute) {
    case VTERM_ATTR_BOLD:
      pen.bold = value.boolean != 0;
      break;
    case VTERM_ATTR_UNDERLINE:
      pen.underline = static_cast<std::uint8_t>(static_cast<unsigned>(value.number) & 3u);
      break;
    case VTERM_ATTR_ITALIC:
      pen.italic = value.boolean != 0;
      break;
    case VTERM_ATTR_BLINK:
      pen.blink = value.boolean != 0;
      break;
    case VTERM_ATTR_REVERSE:
      pen.reverse = value.boolean != 0;
      break;
    case VTERM_ATTR_STRIKE:
      pen.strike = value.boolean != 0;
      break;
    case VTERM_ATTR_FONT:
      pen.font = static_cast<std::uint8_t>(static_cast<unsigned>(value.number) & 15u);
      break;
    case VTERM_ATTR_FOREGROUND:
      pen.foreground = color_of(value.color, true);
      break;
    case VTERM_ATTR_BACKGROUND:
      pen.background = color_of(value.color, false);
      break;
    case VTERM_N_ATTRS:
      break;
  }
}

RingScreen::RingScreen(std::uint16_t rows, std::uint16_t cols)
    : impl_(std::make_unique<Impl>(clamp_size(rows), clamp_size(cols))) {}
RingScreen::RingScreen(RingScreen&&) noexcept = default;
RingScreen& RingScreen::operator=(RingScreen&&) noexcept = default;
RingScreen::~RingScreen() = default;

void RingScreen::feed(std::span<const std::uint8_t> bytes) {
  impl_->feed(bytes);
  impl_->follow_unfinished(bytes);
}

void RingScreen::set_plain_text_path(bool on) {
  impl_->plain_text_path = on;
}

void RingScreen::resize(std::uint16_t rows, std::uint16_t cols) {
  impl_->resize_terminal(clamp_size(rows), clamp_size(cols));
}

std::uint16_t RingScreen::rows() const {
  return static_cast<std::uint16_t>(impl_->rows);
}

std::uint16_t RingScreen::cols() const {
  return static_cast<std::uint16_t>(impl_->cols);
}

CursorPosition RingScreen::cursor() const {
  VTermPos position{};
  vterm_state_get_cursorpos(impl_->state, &position);
  return {static_cast<std::uint16_t>(std::max(position.row, 0)),
          static_cast<std::uint16_t>(std::max(position.col, 0))};
}

bool RingScreen::alternate_screen() const {
  return impl_->alternate_active;
}

bool RingScreen::reverse_screen() const {
  return impl_->reverse_screen;
}

const InputModes& RingScreen::input_modes() const {
  return impl_->tracker.modes();
}

const CellAttributes& RingScreen::pen() const {
  return impl_->pen;
}

bool RingScreen::protected_pen() const {
  return impl_->tracker.protected_pen();
}

Cell RingScreen::cell(std::uint16_t row, std::uint16_t col) const {
  const StoredCell* line = impl_->active().row(row);
  const StoredCell& stored = line[col];
  Cell out;
  if (stored.is_continuation()) {
    out.width = 0;
  } else {
    if (!stored.is_erased()) out.text.push_back(stored.base);
    out.text.append(combining_marks(stored));
    out.width = col + 1 < impl_->cols && line[col + 1].is_continuation() ? 2 : 1;
  }
  out.attributes = stored.attributes;
  out.attributes.reverse = stored.attributes.reverse != impl_->reverse_screen;
  return out;
}

std::u32string_view RingScreen::combining_marks(const StoredCell& cell) const {
  if (cell.marks == 0 || cell.marks > impl_->marks.size()) return {};
  const Impl::Marks& entry = impl_->marks[cell.marks - 1];
  std::size_t length = 0;
  while (length < entry.size() && entry[length] != 0) ++length;
  return {entry.data(), length};
}

std::span<const StoredCell> RingScreen::row(std::uint16_t row) const {
  return {impl_->active().row(row), static_cast<std::size_t>(impl_->cols)};
}

std::span<const StoredCell> RingScreen::primary_row(std::uint16_t row) const {
  return {impl_->primary.row(row), static_cast<std::size_t>(impl_->cols)};
}

ScrollRegion RingScreen::scroll_region() const {
  const int bottom = impl_->margin_bottom == -1 ? impl_->rows : impl_->margin_bottom;
  return {static_cast<std::uint16_t>(impl_->margin_top), static_cast<std::uint16_t>(bottom)};
}

ColumnMargins RingScreen::column_margins() const {
  const int right = impl_->margin_right == -1 ? impl_->cols : impl_->margin_right;
  return {static_cast<std::uint16_t>(impl_->margin_left), static_cast<std::uint16_t>(right)};
}

const ScreenModes& RingScreen::screen_modes() const {
  return impl_->tracker.screen_modes();
}

const Charsets& RingScreen::charsets() const {
  return impl_->tracker.charsets();
}

std::span<const std::uint8_t> RingScreen::tab_stops() const {
  return impl_->tab_stops;
}

const SavedCursor& RingScreen::saved_cursor() const {
  return impl_->saves[impl_->alternate_active ? 1 : 0];
}

const SavedCursor& RingScreen::other_saved_cursor() const {
  return impl_->saves[impl_->alternate_active ? 0 : 1];
}

std::span<const std::uint8_t> RingScreen::held_text() const {
  return {impl_->held.data(), impl_->held_size};
}

std::span<const std::uint8_t> RingScreen::unfinished_sequence() const {
  return impl_->unfinished;
}

bool RingScreen::pending_wrap() const {
  return impl_->pending_wrap;
}

bool RingScreen::wrap_uncertain() const {
  return impl_->wrap_uncertain;
}

std::optional<CursorPosition> RingScreen::repeated_glyph() const {
  const Impl& impl = *impl_;
  if (!impl.tracker.repeat_ready() || impl.last_glyph_width <= 0) return std::nullopt;
  const VTermPos at = impl.repeat_held ? impl.repeat_at : impl.wrap_at;
  if (at.row < 0 || at.row >= impl.rows || at.col < 0 || at.col >= impl.cols) return std::nullopt;
  return CursorPosition{static_cast<std::uint16_t>(at.row), static_cast<std::uint16_t>(at.col)};
}

std::optional<CursorPosition> RingScreen::lone_mark() const {
  const Impl& impl = *impl_;
  if (impl.last_glyph_width != 0) return std::nullopt;
  const VTermPos at = impl.wrap_at;
  if (at.row < 0 || at.row >= impl.rows || at.col < 0 || at.col >= impl.cols) return std::nullopt;
  VTermPos cursor{};
  vterm_state_get_cursorpos(impl.state, &cursor);
  if (cursor.row != at.row || cursor.col != at.col) return std::nullopt;
  return CursorPosition{static_cast<std::uint16_t>(at.row), static_cast<std::uint16_t>(at.col)};
}

std::optional<RingScreen::LastGlyph> RingScreen::last_glyph() const {
  const Impl& impl = *impl_;
  const VTermPos at = impl.wrap_at;
  if (impl.last_glyph_width <= 0 || impl.last_glyph_width > 2 || at.row < 0 ||
      at.row >= impl.rows || at.col < 0 || at.col >= impl.cols)
    return std::nullopt;
  return LastGlyph{{static_cast<std::uint16_t>(at.row), static_cast<std::uint16_t>(at.col)},
                   static_cast<std::uint8_t>(impl.last_glyph_width),
                   impl.last_base,
                   impl.last_marks};
}

std::uint8_t RingScreen::designated_single_shift_sets() const {
  return impl_->tracker.designated_single_shift_sets();
}

std::string_view RingScreen::pending_single_shift() const {
  if (!impl_->tracker.single_shift()) return {};
  return impl_->tracker.single_shift_final() == 'O' ? "\x1bO" : "\x1bN";
}

LineSize RingScreen::line_size(std::uint16_t row) const {
  const VTermLineInfo* info = vterm_state_get_lineinfo(impl_->state, row);
  if (info->doubleheight == 1) return LineSize::double_height_top;
  if (info->doubleheight == 2) return LineSize::double_height_bottom;
  if (info->doublewidth != 0) return LineSize::double_width;
  return LineSize::normal;
}

}  // namespace tessaline::terminal
