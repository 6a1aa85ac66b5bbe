/*
 * Feeds raw terminal bytes to a ScreenModel and checks the cells, cursor, pen, modes and text it
 * reports. The main rule is a round trip: the bytes of formatted_contents, fed to a new model of
 * the same size, must rebuild the same screen. Further tests pin exact output for fresh, scrolled
 * and alternate screens, and the snapshot taken from a model. The last one drives ModeTracker
 * alone, whose parsing state has to carry over from one feed call to the next.
 */
#include "src/terminal/screen.h"

#include <gtest/gtest.h>

#include <string_view>

#include "src/terminal/session_view.h"

namespace tessaline::terminal {
namespace {

// Views the characters as unsigned bytes without copying them, so the UTF-8 bytes from 0x80 up
// reach the model unchanged.
void feed(ScreenModel& model, std::string_view bytes) {
  model.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string ansi_text(const ScreenModel& model) {
  const std::vector<std::uint8_t> bytes = model.formatted_contents();
  return std::string(bytes.begin(), bytes.end());
}

// Everything "ansi" carries must come back when it is replayed into a fresh
// model of the same size: every cell, the cursor, the pen and the modes.
void expect_same_screen(const ScreenModel& original, const ScreenModel& replayed,
                        std::string_view label) {
  // The sizes come first because the loops below use the original's bounds to index both models. A
  // failed ASSERT leaves only this helper, so the caller still runs its next case.
  ASSERT_EQ(original.rows(), replayed.rows());
  ASSERT_EQ(original.cols(), replayed.cols());
  for (std::uint16_t row = 0; row < original.rows(); ++row) {
    for (std::uint16_t col = 0; col < original.cols(); ++col) {
      // Stops at the first differing cell; otherwise one shifted row could bury the cause under
      // hundreds of failures.
      ASSERT_EQ(original.cell(row, col), replayed.cell(row, col))
          << label << ": cell " << row << "," << col;
    }
  }
  EXPECT_EQ(original.cursor(), replayed.cursor()) << label;
  EXPECT_EQ(original.pen(), replayed.pen()) << label;
  EXPECT_EQ(original.input_modes(), replayed.input_modes()) << label;
  EXPECT_EQ(original.plain_contents(), replayed.plain_contents()) << label;
}

TEST(ScreenModel, FormattedContentsReplayToTheSameScreen) {
  struct Case {
    std::string_view label;
    std::string_view output;
  };
  // The cases aim at state that a plain dump of characters would lose, such as gaps jumped over by
  // the cursor or colours on erased cells. In the wrapping case the text starts at column 75 of
  // 80, so a to f fill the row and g goes to the next one; the line break on row 24 then scrolls
  // the screen.
  const Case cases[] = {
      {"plain text", "hello\r\nworld"},
      {"sgr attributes",
       "\x1b[1mbold\x1b[0m \x1b[3mitalic\x1b[23m \x1b[4munder\x1b[24m \x1b[21mdouble\x1b[24m "
       "\x1b[5mblink\x1b[25m \x1b[7mreverse\x1b[27m \x1b[9mstrike\x1b[29m\r\n"
       "\x1b[31mred\x1b[91mbright\x1b[38;5;202m256\x1b[38;2;1;2;3mrgb\x1b[39m "
       "\x1b[42mgreen\x1b[103mbright\x1b[48;5;17m256\x1b[48;2;250;0;9mrgb\x1b[0m"},
      {"cursor moves and gaps",
       "\x1b[5;10Hmiddle\x1b[1;1Htop-left\x1b[12;75Hend\x1b[3;40H\x1b[31mx\x1b[2C\x1b[1my"
       "\x1b[8;20H"},
      {"erased cells keep their colours",
       "\x1b[44mblue line\x1b[K\x1b[0m\r\n\x1b[41m\x1b[3Xred gap\x1b[m\r\n\x1b[33m\x1b[2K"
       "\x1b[m\x1b[4;1Hafter"},
      {"wide and combining characters", "\xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81 \xe2\x94\x80\x1b(0q"},
      {"last column and wrapping",
       "\x1b[1;75Habcdefghij\x1b[24;1Hbottom line that scrolls\r\nnext"},
      {"tracked modes and pen",
       "\x1b[?25l\x1b=\x1b[?1h\x1b[?2004h\x1b[?1002h\x1b[?1006hmodes\x1b[3;35m"},
      {"other mouse modes", "\x1b[?9h\x1b[?1005h"},
      {"any motion mouse", "\x1b[?1003h\x1b[?1000h\x1b[?1003l"},
      {"alternate screen", "primary\x1b[?1049h\x1b[Halternate \x1b[7mshown\x1b[m"},
  };
  for (const Case& c : cases) {
    ScreenModel original(24, 80);
    feed(original, c.output);
    // The second model sees nothing but the formatted bytes, so whatever matches came through them
    // or is the default of a fresh model.
    ScreenModel replayed(24, 80);
    replayed.feed(original.formatted_contents());
    expect_same_screen(original, replayed, c.label);
  }
}

TEST(ScreenModel, CellsCarryTheirAttributes) {
  ScreenModel model(4, 20);
  // A gets bold, underline and red. The 0 that opens the next sequence clears these before B gets
  // its own colours. The wide character takes columns 2 and 3, and the final K erases from column
  // 4 on with the blue background.
  feed(model, "\x1b[1;4;31mA\x1b[0;38;5;202;48;2;1;2;3mB\x1b[0m\xe6\xbc\xa2\x1b[44m\x1b[K");
  const Cell a = model.cell(0, 0);
  EXPECT_EQ(a.text, U"A");
  EXPECT_TRUE(a.attributes.bold);
  EXPECT_EQ(a.attributes.underline, 1);
  // The numbers after the kind are the palette index, then red, green and blue. SGR 31 gives index
  // 1, while an rgb colour leaves the index at 0.
  EXPECT_EQ(a.attributes.foreground, (CellColor{CellColor::Kind::indexed, 1, 0, 0, 0}));
  const Cell b = model.cell(0, 1);
  EXPECT_FALSE(b.attributes.bold);
  EXPECT_EQ(b.attributes.foreground, (CellColor{CellColor::Kind::indexed, 202, 0, 0, 0}));
  EXPECT_EQ(b.attributes.background, (CellColor{CellColor::Kind::rgb, 0, 1, 2, 3}));
  // A wide character's left cell has width 2 and its right cell width 0, so the widths still add
  // up to the columns used.
  EXPECT_EQ(model.cell(0, 2).width, 2);
  EXPECT_EQ(model.cell(0, 3).width, 0);
  const Cell erased = model.cell(0, 10);
  // An erased cell has empty text, not a space, yet keeps the background the pen had when it was
  // erased.
  EXPECT_TRUE(erased.text.empty());
  EXPECT_EQ(erased.attributes.background, (CellColor{CellColor::Kind::indexed, 4, 0, 0, 0}));
  EXPECT_EQ(model.pen().background, erased.attributes.background);
}

TEST(ScreenModel, ReplayIntoAFreshModelOfAnotherShape) {
  // Small and large screens hold the cursor at their corners.
  for (const auto& [rows, cols] : {std::pair<std::uint16_t, std::uint16_t>{4, 10}, {300, 500}}) {
    ScreenModel original(rows, cols);
    // The position lies past both screens and is clamped to the corner, where z is printed. The
    // cursor then still reports the last column instead of wrapping: 3,9 on the small screen and
    // 299,499 on the large one, counted from zero.
    feed(original, "\x1b[32mfirst\x1b[999;999Hz");
    ScreenModel replayed(rows, cols);
    replayed.feed(original.formatted_contents());
    expect_same_screen(original, replayed, "corner");
    EXPECT_EQ(original.cursor(), (CursorPosition{static_cast<std::uint16_t>(rows - 1),
                                                 static_cast<std::uint16_t>(cols - 1)}));
  }
}

TEST(ScreenModel, FreshScreen) {
  ScreenModel model(24, 80);
  EXPECT_EQ(model.plain_contents(), "");
  EXPECT_EQ(model.cursor(), (CursorPosition{0, 0}));
  EXPECT_FALSE(model.alternate_screen());
  EXPECT_EQ(model.input_modes(), InputModes{});
  // The pen is reset before the clear, so the erase cannot pick up an old background. Keypad,
  // cursor key and paste modes are written even when off, so a replay also turns them off on a
  // screen where they were on.
  EXPECT_EQ(ansi_text(model),
            "\x1b[?25h\x1b[m\x1b[H\x1b[J\x1b[1;1H\x1b[0m\x1b>\x1b[?1l\x1b[?2004l");
  const session::Snapshot snapshot = session::take_snapshot(model, 0, 0);
  EXPECT_EQ(snapshot.sequence, 0u);
  EXPECT_EQ(snapshot.accepted_bytes, 0u);
  EXPECT_EQ(snapshot.cols, 80);
  EXPECT_EQ(snapshot.rows, 24);
  EXPECT_EQ(snapshot.cursor, (std::array<std::uint16_t, 2>{0, 0}));
  EXPECT_EQ(snapshot.text, "");
}

TEST(ScreenModel, HiddenCursorLeadsTheFormattedContents) {
  ScreenModel model(24, 80);
  feed(model, "\x1b[?25l");
  // With visibility first, a replay hides the cursor before it draws anything.
  EXPECT_TRUE(ansi_text(model).starts_with("\x1b[?25l\x1b[m\x1b[H\x1b[J"));
  feed(model, "\x1b[?25h");
  EXPECT_TRUE(ansi_text(model).starts_with("\x1b[?25h"));
}

TEST(ScreenModel, AlternateScreenAndBack) {
  ScreenModel model(24, 80);
  feed(model, "shell prompt$ ");
  feed(model, "\x1b[?1049h\x1b[H\x1b[2Jeditor view");
  EXPECT_TRUE(model.alternate_screen());
  EXPECT_EQ(model.plain_contents(), "editor view");
  EXPECT_TRUE(session::take_snapshot(model, 3, 40).alternate_screen);
  feed(model, "\x1b[?1049l");
  EXPECT_FALSE(model.alternate_screen());
  EXPECT_EQ(model.plain_contents(), "shell prompt$");
  // The prompt is 14 characters long with its trailing space. Plain text drops that space, so only
  // the cursor shows that the old position came back.
  EXPECT_EQ(model.cursor(), (CursorPosition{0, 14}));
}

TEST(ScreenModel, ScrollsWithoutScrollbackAndResizes) {
  ScreenModel model(4, 10);
  feed(model, "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix");
  // Six lines on four rows push out the first two.
  EXPECT_EQ(model.plain_contents(), "three\nfour\nfive\nsix");
  model.resize(40, 120);
  EXPECT_EQ(model.rows(), 40);
  EXPECT_EQ(model.cols(), 120);
  const session::Snapshot snapshot = session::take_snapshot(model, 1, 2);
  EXPECT_EQ(snapshot.rows, 40);
  EXPECT_EQ(snapshot.cols, 120);
}

TEST(ScreenModel, PlainContentsDropTrailingBlanksOnly) {
  ScreenModel model(6, 20);
  feed(model, "  indented  \r\n\r\n\x1b[44m   \x1b[m\r\nlast\x1b[6;1H");
  // Row 3 holds only blue blanks and counts as empty, as does row 2, which gives three line breaks
  // in a row. Moving the cursor to row 6 adds no lines.
  EXPECT_EQ(model.plain_contents(), "  indented\n\n\nlast");
}

TEST(ScreenModel, ModeTrackerFollowsSequencesSplitAnywhere) {
  const std::string_view stream =
      "\x1b]0;title [?25l =\x07"  // the text of an OSC string changes no mode
      "\x1b[?1;2004h\x1b=\x1b[?1000h\x1b[?1006h"
      "\x1b[?1002l"        // resetting another mouse mode leaves this one
      "\x1bP+q544e\x1b\\"  // a DCS string ended by ST
      "\x1b[>1h";          // not a DEC private mode
  // Cursor visibility stays at its default here: the "[?25l" inside the title must not hide the
  // cursor, even when a cut falls in the middle of the title.
  InputModes expected;
  expected.application_cursor_keys = true;
  expected.bracketed_paste = true;
  expected.application_keypad = true;
  expected.mouse = MouseMode::press_release;
  expected.mouse_encoding = MouseEncoding::sgr;
  // The stream goes in whole, then byte by byte, then in threes, so cuts fall between ESC and the
  // next byte, inside parameters and inside strings. Each step size starts with a new tracker.
  for (std::size_t step : {stream.size(), std::size_t{1}, std::size_t{3}}) {
    ModeTracker tracker;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      const std::string_view piece = stream.substr(at, step);
      tracker.feed(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    }
    EXPECT_EQ(tracker.modes(), expected) << "step " << step;
  }

  ModeTracker tracker;
  // One sequence sets several modes at once, and the soft reset that follows takes back only some
  // of them.
  const std::string_view resets = "\x1b[?1;25;2004;1000;1006h\x1b=\x1b[!p";
  tracker.feed(std::span(reinterpret_cast<const std::uint8_t*>(resets.data()), resets.size()));
  EXPECT_FALSE(tracker.modes().application_cursor_keys);
  EXPECT_FALSE(tracker.modes().application_keypad);
  EXPECT_TRUE(tracker.modes().bracketed_paste);  // a soft reset keeps bracketed paste
  // The literal is split because c is a hex digit and would otherwise become part of the \x1b
  // escape. The same tracker is used on purpose: bracketed paste is still on from above, so the
  // full reset has something to clear.
  const std::string_view full_reset =
      "\x1b[?25l\x1b"
      "c";
  tracker.feed(
      std::span(reinterpret_cast<const std::uint8_t*>(full_reset.data()), full_reset.size()));
  EXPECT_EQ(tracker.modes(), InputModes{});
}

}  // namespace
}  // namespace tessaline::terminal
