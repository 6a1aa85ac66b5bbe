// The cells of a terminal screen. libvterm's state layer (wrapped here and
// nowhere else) parses the output, keeps the modes, the pen and the cursor,
// and draws through callbacks onto rows of our own: each screen's rows sit
// in a ring, so a scroll of the whole screen moves the ring's start and a
// scroll inside a region moves row numbers, never the cells themselves.
//
// The cells answer as libvterm's own screen layer answers for the same
// output, with deliberate differences where xterm and tmux agree otherwise:
// a glyph over one half of a wide character, and an ICH, DCH, ECH or EL that
// cuts through one, erase the whole character instead of leaving a half
// behind; a cursor restore brings back the character sets (with nothing
// saved the defaults), origin mode, the protection of new text and a
// pending wrap, as xterm's DECRC does; while left and right margin mode is
// off, CSI s saves the cursor as ESC 7 does (libvterm sets margins), and
// CSI u restores it as ESC 8 does; APC, PM and SOS strings are consumed
// up to their ST (or a CAN or SUB), a BEL and other controls inside them
// doing nothing, where libvterm draws them as text; a wide glyph in insert
// mode moves the row by two columns (libvterm by one); the colour-space form of a direct colour
// (38:2:<space>:r:g:b) reads as its components; DECSET 47 switches screens
// as 1047 does; each screen keeps a cursor save of its own (libvterm keeps
// one for both), DECSET 1049 saving and restoring the primary's; a soft
// reset (DECSTR, which libvterm ignores) resets what xterm's resets; a
// shrink of either screen keeps the cursor's line; DEC special graphics go
// on after a non-ASCII character; CUU, CUD, CNL and CPL stop at the scroll
// region's edge from inside it; ICH and DCH act on a row outside the
// region; an erase keeps the pen's background only; a cell keeps up to nine
// combining marks (within 21 bytes of UTF-8, as tmux keeps them); a
// restored cursor stays on the screen (libvterm brings back a row a shrink
// took away), and a resize leaves the saved cursor where it was saved; a
// combining mark after a glyph in the last column joins it, whatever read
// it comes in (libvterm drops it, or draws it alone on the next row); REP
// repeats only a glyph right before it (as tmux), and repeats it as text
// (its width, wraps and insert mode kept, as xterm) while left and right
// margin mode is off, where libvterm counts columns and stops at the row's
// edge; a resize that resets the margins while the output stands inside a
// sequence leaves the rest of it a sequence;
// a character whose bytes two reads cut is drawn whole, and one that a
// control or escape cuts short is drawn as U+FFFD where it stood (as xterm;
// libvterm draws it at the next text, or never when that text begins with
// another decoder's byte).
//
// Plain text (printable ASCII, CR, LF, TAB) is drawn straight into the rows
// where libvterm would draw it no otherwise (see set_plain_text_path), wraps
// and scrolls included, and libvterm's cursor is then placed where the text
// ended: its state layer is kept in step by a few bytes instead of the text.
//
// Beside libvterm's state, a small tracker follows what that state does not
// report: the input modes (keypad, cursor keys, bracketed paste, mouse
// reporting and encoding, cursor visibility), the pen attributes dim,
// hidden and overline, the character sets in force and those a cursor save
// keeps, and the origin, insert, autowrap, newline and left-right margin
// modes. The screen itself follows the scroll region, the left and right
// margins, the tab stops, the saved cursor and a pending wrap (the cursor in
// the last column after printing there), which
// libvterm keeps without a getter: together with the cells they are what a
// copy of the screen must set again to go on as this one goes on.
//
// Thread-safety: none. A screen belongs to one owner at a time; it may move
// between threads with its owner.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The pen attributes libvterm's state parses nowhere.
struct PenExtras {
  bool dim = false;       // SGR 2, ended by 22
  bool hidden = false;    // SGR 8, ended by 28
  bool overline = false;  // SGR 53, ended by 55

  friend bool operator==(const PenExtras&, const PenExtras&) = default;
};

// The character sets as a cursor save keeps them: the final byte each of
// G0-G3 was designated with (ESC ( ) * + followed by one of the sets
// libvterm knows: 0, A, B) and the set shifted in (0 for SI, 1 for SO, 2
// and 3 for LS2 and LS3).
struct Charsets {
  std::array<std::uint8_t, 4> designations{'B', 'B', 'B', 'B'};
  std::uint8_t shift = 0;

  friend bool operator==(const Charsets&, const Charsets&) = default;
};

// The bytes that designate G0-G3 and select the shift of `sets`, appended to
// `out`: the one spelling a cursor restore's amendment and a snapshot share.
// G2 (bit 0 of `undesignated`) and G3 (bit 1) are left out where they are
// ASCII: a copy of a screen whose libvterm holds no designation for them
// must hold none either.
void append_charsets(std::string& out, const Charsets& sets, std::uint8_t undesignated = 0);

// The modes of the screen libvterm keeps and does not report.
struct ScreenModes {
  bool origin = false;   // DECOM: cursor addressing relative to the scroll region
  bool insert = false;   // IRM: text pushes the rest of the row right
  bool autowrap = true;  // DECAWM: text goes on at the start of the next row
  bool newline = false;  // LNM: a line feed returns the carriage too
  // DECLRMM: the left and right margins (DECSLRM) take effect.
  bool left_right_margins = false;

  friend bool operator==(const ScreenModes&, const ScreenModes&) = default;
};

// Follows the escape sequences of an output stream, across chunk
// boundaries, and keeps the input modes and pen extras they set. Text
// between sequences is skipped with memchr, so the cost is per sequence
// rather than per byte.
class ModeTracker {
 public:
  // What ended a stretch of output read by feed_step.
  enum class Stop : std::uint8_t {
    end,         // the bytes ran out
    pen_change,  // a sequence that may change the pen extras ended here
    reset,       // a full reset (ESC c) ended here
    // A control sequence grew past the parameters libvterm can hold (it
    // would write past its array); the stretch stops before the parameter.
    // The sequence is dropped whole: the stretches that follow, up to its
    // final byte, are `dropped`.
    overlong,
    dropped,
    // A repeat (REP) ended here; the caller decides whether the emulator
    // may see its final byte.
    repeat,
    // Margins were set here: top and bottom (DECSTBM) or left and right
    // (DECSLRM), as the stretch's last byte says.
    margins,
    // A sequence libvterm carries out only in part ended here; amends()
    // says what the caller completes.
    amend,
    // An SGR sequence ended here whose colour is written in the T.416
    // form with a colour-space field (38:2:<space>:r:g:b), which libvterm
    // reads as 38:2:r:g:b; the caller cancels it and writes
    // sgr_without_colour_spaces() instead.
    colour_space,
    // A cursor save (DECSC, DECSET 1048 or 1049, or SCOSC: CSI s while
    // DECLRMM is off) ended here: the caller notes the position and pen it
    // kept. libvterm reads SCOSC as DECSLRM: saved_by_control() says the
    // caller cancels its final byte and saves with ESC 7 instead.
    cursor_saved,
    // An application string (APC, PM or SOS), which libvterm 0.1.4 does not
    // know, begins here: the stretch ends before the final byte of its
    // introducer (ESC _, ESC ^ or ESC X), and the caller cancels the ESC.
    // Its payload comes in `dropped` stretches, up to (without) the ESC
    // that ends it or through the CAN or SUB that aborts it; as xterm reads
    // them, a BEL does not end it and no control inside it acts.
    application_string,
    // A tab stop was set or cleared here (HTS, TBC); tab_change() says
    // which, the caller knows the column.
    tab_stop,
    // The autowrap mode changed here: the text before it wraps or stops
    // at the edge by the old mode.
    autowrap,
    // Insert mode changed here: the glyphs before it are drawn by the old
    // mode (a wide one moves the row by two columns in insert mode, which
    // the caller completes).
    insert_mode,
    // Left and right margin mode (DECLRMM) changed here: the glyphs before
    // it are drawn by the old mode (inside the margins a wide one in insert
    // mode moves the row by one column, as libvterm moves it).
    margin_mode,
    // A soft reset (DECSTR), which libvterm 0.1.4 ignores, ended here: the
    // caller resets what xterm's resets (the pen as below, the margins,
    // origin, insert and autowrap modes, the character sets, the
    // protection of new text) and saves the cursor home on the screen in
    // use, the cursor itself staying where it stands.
    soft_reset,
    // An alignment test (ESC # 8) ends with this stretch's last byte; the
    // caller writes that byte apart, since it fills the screen without
    // moving the cursor.
    alignment,
    // A cursor move up or down (CUU, CUD, CNL, CPL) ended here: inside the
    // scroll region it stops at the region's edge, which libvterm does not.
    vertical_move,
    // An insert or delete of characters (ICH, DCH) ended here: it acts on
    // a row outside the scroll region too, where libvterm ignores it.
    character_edit,
    // Text in a character set other than ASCII goes on after a non-ASCII
    // character here: libvterm would read the rest of the run as UTF-8, so
    // the run is split before the ASCII byte.
    charset_text,
    // A run of plain text (printable ASCII, CR, LF, TAB) at least as long as
    // the caller asked for starts here, outside any sequence: the caller
    // may draw it itself.
    plain_text,
  };
  enum class TabChange : std::uint8_t { none, set_here, clear_here, clear_all };
  // What the caller adds to a sequence that ended an `amend` stretch.
  struct Amends {
    bool charsets = false;  // a cursor restore: charsets() go back too
    // ESC 8 or SCORC (CSI u), whose final byte the caller cancels and
    // writes as ESC 8, after origin mode as the save kept it.
    bool restore_written = false;
    // The restore changed origin mode, or the protection of new text
    // (DECSCA), which DECSC keeps and libvterm does not bring back.
    bool origin_changed = false;
    bool protection_changed = false;
    std::optional<bool> alternate;  // DECSET/DECRST 47: switch screens as 1047 does
  };
  struct Step {
    std::size_t length;
    Stop stop;
  };

  void feed(std::span<const std::uint8_t> bytes);
  // Reads `bytes` up to the first stop and says how far it read, so that a
  // caller can hand the same bytes to the emulator in step: each glyph is
  // then drawn with the pen in force where it stands in the stream, and a
  // sequence the emulator cannot hold never reaches it.
  // With `plain_run` above 0, a stretch also stops before a run of at
  // least that many bytes of plain text (printable ASCII, CR, LF, TAB) outside
  // any sequence (never at its first byte).
  Step feed_step(std::span<const std::uint8_t> bytes, std::size_t plain_run = 0);
  // Outside any sequence: the next byte is text or a control.
  bool at_ground() const { return state_ == State::ground; }
  // Inside a sequence the emulator's parser reads too: not one being
  // dropped, nor an application string (the emulator never sees either).
  bool emulator_inside_sequence() const {
    return state_ != State::ground && state_ != State::dropped_sequence &&
           state_ != State::application_string;
  }
  // What the next byte goes on: text, an escape sequence (before or after
  // its intermediate bytes), a control sequence (one being dropped too) or
  // a string.
  enum class Reading : std::uint8_t { ground, escape, intermediate, control, string };
  Reading reading() const;
  // The length of the plain run a `plain_text` stretch stopped before.
  std::size_t plain_run_length() const { return plain_run_length_; }
  // Text in [from, to) outside any sequence was drawn without feed_step
  // (a plain run): what it leaves for a REP to repeat.
  void follow_plain_run(const std::uint8_t* from, const std::uint8_t* to);
  // The REP that ended the last stretch may repeat the glyph drawn last:
  // nothing but text came between them.
  bool repeat_allowed() const { return repeat_allowed_; }

  const InputModes& modes() const { return modes_; }
  const PenExtras& pen_extras() const { return pen_; }
  // The character sets in force, as G0-G3 designations and the shift.
  const Charsets& charsets() const { return charsets_; }
  // The character sets the last cursor save kept, on the screen it was
  // made on (the defaults when none).
  const Charsets& saved_charsets() const { return saves_[saved_on_].charsets; }
  // Origin mode and the protection of new text as the last cursor save
  // kept them (off when none).
  bool saved_origin() const { return saves_[saved_on_].origin; }
  bool saved_protection() const { return saves_[saved_on_].protected_pen; }
  // Whether the alternate screen is in use, as DECSET 47, 1047 and 1049
  // switched it (a full reset leaves it, as libvterm 0.1.4 does): each
  // screen keeps a cursor save of its own, as xterm keeps them.
  bool alternate() const { return alternate_; }
  // The cursor save that ended the last stretch was SCOSC (CSI s).
  bool saved_by_control() const { return saved_by_control_; }
  const ScreenModes& screen_modes() const { return screen_modes_; }
  TabChange tab_change() const { return tab_change_; }
  // DECLRMM: the left and right margins take effect.
  bool left_right_margin_mode() const { return screen_modes_.left_right_margins; }
  // DECSCA: new text is protected from selective erases.
  bool protected_pen() const { return protected_pen_; }
  // A single shift (SS2, SS3) waits for the next character.
  bool single_shift() const { return single_shift_; }
  // Which one: the final byte of its escape (N or O).
  std::uint8_t single_shift_final() const { return single_shift_final_; }
  // Which of G2 (bit 0) and G3 (bit 1) libvterm holds a designation for:
  // it holds none from a full reset until one is designated (or a cursor
  // restore or soft reset writes all four), and reads a single shift into
  // a set it holds none for past ASCII as UTF-8, into one it holds as that
  // set (a byte past ASCII as the one 0x80 below it).
  std::uint8_t designated_single_shift_sets() const { return designated_; }
  // A REP that ends the sequence being read, or that the next bytes begin,
  // would repeat the glyph drawn last: nothing but text came after it.
  bool repeat_ready() const { return state_ == State::ground ? repeat_ready_ : repeat_before_; }
  // Whether the stretch just read moved the cursor by a control sequence
  // (CUP, CUU, HPA and the like) after its last text: such a move ends a
  // pending wrap even where the cursor stays where it was.
  bool wrap_cancelled() const { return wrap_cancelled_; }
  const Amends& amends() const { return amends_; }
  // The parameters of the SGR sequence that ended the last stretch, with
  // the colour-space field of each T.416 direct colour left out.
  void sgr_without_colour_spaces(std::string& out) const;
  // The parameters of the sequence that ended the last stretch; a
  // parameter written as nothing reads as missing.
  std::size_t parameter_count() const { return parameter_count_; }
  std::optional<std::uint32_t> parameter(std::size_t index) const {
    if (index >= parameter_count_ || (parameter_present_ >> index & 1u) == 0) return std::nullopt;
    return parameters_[index];
  }

 private:
  enum class State : std::uint8_t {
    ground,
    escape,
    escape_intermediate,
    control_sequence,
    string,
    dropped_sequence,
    // The payload of an APC, PM or SOS: libvterm never sees it.
    application_string
  };
  // libvterm keeps at most this many parameters of a control sequence.
  static constexpr std::size_t kMaxParameters = 16;

  void dispatch_escape(std::uint8_t final_byte);
  void dispatch_control_sequence(std::uint8_t final_byte);
  void set_private_mode(std::uint32_t mode, bool on);
  void set_mode(std::uint32_t mode, bool on);
  void set_tab_change(TabChange change);
  void follow_text(const std::uint8_t* from, const std::uint8_t* to);
  void select_graphic_rendition();
  void push_parameter(bool more);
  void follow_shifts(const std::uint8_t* from, const std::uint8_t* to);
  const std::uint8_t* charset_split(const std::uint8_t* from, const std::uint8_t* to);
  const std::uint8_t* plain_run_start(const std::uint8_t* from, const std::uint8_t* to,
                                      const std::uint8_t* end, std::size_t plain_run);
  void follow_ground_text(const std::uint8_t* from, const std::uint8_t* to);
  void save_cursor();
  void restore_cursor();
  void soft_reset();
  bool is_colour_space_field(std::size_t index) const;

  // What a cursor save keeps here (libvterm keeps the position and the rest
  // of the pen); a restore with nothing saved brings back the defaults.
  struct CursorSave {
    PenExtras pen;
    Charsets charsets;
    bool origin = false;
    bool protected_pen = false;
  };

  InputModes modes_;
  PenExtras pen_;
  Charsets charsets_;
  ScreenModes screen_modes_;
  bool protected_pen_ = false;
  // One save per screen, the primary's first; and which one the last save
  // wrote (DECSET 1049 saves on the screen it leaves).
  std::array<CursorSave, 2> saves_{};
  bool alternate_ = false;
  bool saved_on_ = false;
  bool saved_by_control_ = false;
  std::size_t plain_run_length_ = 0;
  bool single_shift_ = false;
  std::uint8_t single_shift_final_ = 'N';
  std::uint8_t designated_ = 0;  // designated_single_shift_sets()
  TabChange tab_change_ = TabChange::none;
  bool wrap_cancelled_ = false;
  bool repeat_ready_ = false;
  bool repeat_before_ = false;  // repeat_ready_ where the sequence being read began
  bool repeat_allowed_ = false;
  Amends amends_;
  Stop stop_ = Stop::end;  // what the sequence just read asks of the caller
  State state_ = State::ground;
  // The control sequence being read: its private marker ('?' or 0; 0xFF
  // for a marker out of place), last intermediate byte (or 0), and
  // parameters so far with a bit per parameter that a ':' sub-parameter
  // follows.
  std::uint8_t marker_ = 0;
  std::uint8_t intermediate_ = 0;
  // The intermediate bytes of the escape sequence being read: the first,
  // and how many.
  std::uint8_t escape_intermediate_ = 0;
  std::uint8_t escape_intermediates_ = 0;
  bool marker_allowed_ = true;
  std::array<std::uint32_t, kMaxParameters> parameters_{};
  std::uint32_t parameter_more_ = 0;
  std::uint32_t parameter_present_ = 0;
  bool digits_seen_ = false;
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
  bool dim = false;
  bool hidden = false;
  bool overline = false;
  std::uint8_t underline = 0;  // 0 off, 1 single, 2 double, 3 curly
  std::uint8_t font = 0;       // 0 primary, 1-9 alternates
  CellColor foreground;
  CellColor background;

  friend bool operator==(const CellAttributes&, const CellAttributes&) = default;
};

// The SGR sequence that resets the attributes and sets `attributes`,
// appended to `out`: the one spelling a snapshot and a cursor save written
// into libvterm share.
void append_pen(std::string& out, const CellAttributes& attributes);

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

// How a row is drawn (DECDWL, DECDHL).
enum class LineSize : std::uint8_t {
  normal,
  double_width,
  double_height_top,
  double_height_bottom
};

// A cell keeps a base character and up to 9 combining marks, within the
// 21 bytes of UTF-8 that tmux keeps for one: marks past either limit are
// dropped, as tmux drops them.
inline constexpr std::size_t kMaxCellChars = 10;
inline constexpr std::size_t kMaxCellUtf8Bytes = 21;
// The right half of a wide character holds this marker as its first code point.
inline constexpr char32_t kWideContinuation = 0xFFFFFFFF;

// How much of a sequence still being read the screen keeps for a copy of it
// (RingScreen::unfinished_sequence).
inline constexpr std::size_t kMaxUnfinishedSequence = 4096;

// A cell as the screen stores it: 32 bytes, the base character inline and
// any combining marks in a side table of its screen (read them with
// RingScreen::combining_marks), so that the common cell stays small.
struct StoredCell {
  // 0 for an erased cell and kWideContinuation for the right half of a
  // wide character.
  char32_t base = 0;
  // Which entry of the screen's side table holds the combining marks, plus
  // one; 0 for none.
  std::uint32_t marks = 0;
  // As drawn: without the screen's reverse mode. The right half of a wide
  // character keeps whatever attributes its cell had before.
  CellAttributes attributes;
  std::uint8_t glyph_width = 1;    // columns the glyph was drawn with (0, 1 or 2)
  bool protected_cell = false;     // DECSCA: kept by selective erases
  bool double_width = false;       // drawn on a DECDWL or DECDHL line
  std::uint8_t double_height = 0;  // 1 top half, 2 bottom half

  bool is_erased() const { return base == 0; }
  bool is_continuation() const { return base == kWideContinuation; }

  friend bool operator==(const StoredCell&, const StoredCell&) = default;
};

// The cursor as a save (DECSC, SCOSC, DECSET 1048 or 1049) kept it: a
// restore brings it back, as xterm's does: with origin mode, the
// protection of new text (DECSCA) and a pending wrap.
struct SavedCursor {
  CursorPosition position;
  CellAttributes pen;
  Charsets charsets;
  bool origin = false;
  bool protected_pen = false;
  bool pending_wrap = false;

  friend bool operator==(const SavedCursor&, const SavedCursor&) = default;
};

// The scroll region's rows: [top, bottom), all rows when none is set.
struct ScrollRegion {
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;

  friend bool operator==(const ScrollRegion&, const ScrollRegion&) = default;
};

// The columns between the left and right margins (DECSLRM): [left, right),
// all columns when none are set. They are kept while DECLRMM is off, and
// take effect while it is on.
struct ColumnMargins {
  std::uint16_t left = 0;
  std::uint16_t right = 0;

  friend bool operator==(const ColumnMargins&, const ColumnMargins&) = default;
};

class RingScreen {
 public:
  // rows x cols cells, no scrollback. A size of 0 is taken as 1.
  RingScreen(std::uint16_t rows, std::uint16_t cols);
  RingScreen(RingScreen&&) noexcept;
  RingScreen& operator=(RingScreen&&) noexcept;
  ~RingScreen();

  void feed(std::span<const std::uint8_t> bytes);
  void resize(std::uint16_t rows, std::uint16_t cols);
  // Plain text (printable ASCII, CR, LF, TAB) is drawn straight into the rows,
  // with libvterm's cursor placed after it, wherever that leaves the same
  // screen as libvterm drawing it (on by default); off, all output goes
  // through libvterm.
  void set_plain_text_path(bool on);

  std::uint16_t rows() const;
  std::uint16_t cols() const;
  CursorPosition cursor() const;
  bool alternate_screen() const;
  // DECSCNM: the whole screen is shown in reverse video.
  bool reverse_screen() const;
  const InputModes& input_modes() const;
  // The attributes new text is written with.
  const CellAttributes& pen() const;
  // DECSCA: new text is protected from selective erases.
  bool protected_pen() const;
  // A cell of the active screen as libvterm's screen layer reports it:
  // `reverse` includes the screen's reverse mode, a right half has width 0
  // and no text, a left half whose right half is gone has width 1.
  // `row` and `col` must lie on the screen.
  Cell cell(std::uint16_t row, std::uint16_t col) const;
  // The combining marks of a stored cell of this screen (none for most).
  std::u32string_view combining_marks(const StoredCell& cell) const;
  // The stored cells of a row of the active screen, `cols()` of them.
  std::span<const StoredCell> row(std::uint16_t row) const;
  // The stored cells of a row of the primary screen, active or not.
  std::span<const StoredCell> primary_row(std::uint16_t row) const;
  // How the row is drawn now (the emulator's line attribute).
  LineSize line_size(std::uint16_t row) const;

  ScrollRegion scroll_region() const;
  ColumnMargins column_margins() const;
  const ScreenModes& screen_modes() const;
  // The character sets in force.
  const Charsets& charsets() const;
  // One flag per column: a tab stop there.
  std::span<const std::uint8_t> tab_stops() const;
  // The cursor save of the screen in use (DECSC, SCOSC, DECSET 1048 and,
  // on the primary screen, 1049), and that of the other screen: each
  // screen keeps its own, as xterm keeps them.
  const SavedCursor& saved_cursor() const;
  const SavedCursor& other_saved_cursor() const;
  // The first bytes of a character the output so far ends inside: they
  // are drawn with the rest of it, when it comes.
  std::span<const std::uint8_t> held_text() const;
  // The bytes of an escape, control or string sequence the output so far
  // ends inside, from its ESC (without the controls inside it, which took
  // effect as they came): written to a fresh screen, they leave its parser
  // where this one stands, so that the rest of the sequence is read as a
  // sequence and not as text. Only the first kMaxUnfinishedSequence bytes
  // are kept: a longer string (a title, a DCS payload) goes on without its
  // middle.
  std::span<const std::uint8_t> unfinished_sequence() const;
  // The cursor stands in the last column after printing there: the next
  // glyph goes to the start of the next row.
  bool pending_wrap() const;
  // Whether pending_wrap() may be wrong: left and right margins were in
  // effect (libvterm may leave a wrap pending at the right margin, or after
  // a REP), and no glyph drawn without them or move of the cursor has
  // settled it since.
  bool wrap_uncertain() const;
  // Where the glyph a REP would repeat now stands, when one would: the
  // glyph drawn last, with nothing but text after it.
  std::optional<CursorPosition> repeated_glyph() const;
  // Where a combining mark drawn with no glyph to join stands, when it is
  // the glyph drawn last and the cursor stands on it: a mark that comes
  // next joins it (whatever sequences came between, as libvterm joins it).
  std::optional<CursorPosition> lone_mark() const;
  // Where the glyph drawn last (of width 1 or 2) was drawn, its width and
  // its code points: a combining mark that comes next joins it where the
  // cursor stands right after it, or on it at the edge of its row, whatever
  // came between (right after it, libvterm draws these code points again
  // with the mark, whatever the cell holds by then).
  struct LastGlyph {
    CursorPosition at;
    std::uint8_t width = 1;
    char32_t base = 0;
    std::array<char32_t, kMaxCellChars - 1> marks{};  // ended by the first 0
    std::u32string_view mark_text() const {
      return {marks.data(),
              static_cast<std::size_t>(std::ranges::find(marks, U'\0') - marks.begin())};
    }
  };
  std::optional<LastGlyph> last_glyph() const;
  // The escape of a single shift (ESC N or ESC O) that waits for the next
  // character, or nothing.
  std::string_view pending_single_shift() const;
  // ModeTracker::designated_single_shift_sets.
  std::uint8_t designated_single_shift_sets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline::terminal
