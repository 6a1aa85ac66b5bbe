#include "src/terminal/screen/screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "src/terminal/screen/session_view.h"
#include "tests/support/process.h"
#include "tests/terminal/screen/screen_corpus.h"

namespace tessaline::terminal {
namespace {
namespace screen_test {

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
  ASSERT_EQ(original.rows(), replayed.rows());
  ASSERT_EQ(original.cols(), replayed.cols());
  for (std::uint16_t row = 0; row < original.rows(); ++row) {
    for (std::uint16_t col = 0; col < original.cols(); ++col) {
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
    ScreenModel replayed(24, 80);
    replayed.feed(original.formatted_contents());
    expect_same_screen(original, replayed, c.label);
  }
}

TEST(ScreenModel, CellsCarryTheirAttributes) {
  ScreenModel model(4, 20);
  feed(model, "\x1b[1;4;31mA\x1b[0;38;5;202;48;2;1;2;3mB\x1b[0m\xe6\xbc\xa2\x1b[44m\x1b[K");
  const Cell a = model.cell(0, 0);
  EXPECT_EQ(a.text, U"A");
  EXPECT_TRUE(a.attributes.bold);
  EXPECT_EQ(a.attributes.underline, 1);
  EXPECT_EQ(a.attributes.foreground, (CellColor{CellColor::Kind::indexed, 1, 0, 0, 0}));
  const Cell b = model.cell(0, 1);
  EXPECT_FALSE(b.attributes.bold);
  EXPECT_EQ(b.attributes.foreground, (CellColor{CellColor::Kind::indexed, 202, 0, 0, 0}));
  EXPECT_EQ(b.attributes.background, (CellColor{CellColor::Kind::rgb, 0, 1, 2, 3}));
  EXPECT_EQ(model.cell(0, 2).width, 2);
  EXPECT_EQ(model.cell(0, 3).width, 0);
  const Cell erased = model.cell(0, 10);
  EXPECT_TRUE(erased.text.empty());
  EXPECT_EQ(erased.attributes.background, (CellColor{CellColor::Kind::indexed, 4, 0, 0, 0}));
  EXPECT_EQ(model.pen().background, erased.attributes.background);
}

TEST(ScreenModel, ReplayIntoAFreshModelOfAnotherShape) {
  // Small and large screens hold the cursor at their corners.
  for (const auto& [rows, cols] : {std::pair<std::uint16_t, std::uint16_t>{4, 10}, {300, 500}}) {
    ScreenModel original(rows, cols);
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
  EXPECT_EQ(model.cursor(), (CursorPosition{0, 14}));
}

TEST(ScreenModel, ScrollsWithoutScrollbackAndResizes) {
  ScreenModel model(4, 10);
  feed(model, "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix");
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
  EXPECT_EQ(model.plain_contents(), "  indented\n\n\nlast");
}

TEST(ScreenModel, ModeTrackerFollowsSequencesSplitAnywhere) {
  const std::string_view stream =
      "\x1b]0;title [?25l =\x07"  // the text of an OSC string changes no mode
      "\x1b[?1;2004h\x1b=\x1b[?1000h\x1b[?1006h"
      "\x1b[?1002l"        // resetting another mouse mode leaves this one
      "\x1bP+q544e\x1b\\"  // a DCS string ended by ST
      "\x1b[>1h";          // not a DEC private mode
  InputModes expected;
  expected.application_cursor_keys = true;
  expected.bracketed_paste = true;
  expected.application_keypad = true;
  expected.mouse = MouseMode::press_release;
  expected.mouse_encoding = MouseEncoding::sgr;
  for (std::size_t step : {stream.size(), std::size_t{1}, std::size_t{3}}) {
    ModeTracker tracker;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      const std::string_view piece = stream.substr(at, step);
      tracker.feed(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    }
    EXPECT_EQ(tracker.modes(), expected) << "step " << step;
  }

  ModeTracker tracker;
  const std::string_view resets = "\x1b[?1;25;2004;1000;1006h\x1b=\x1b[!p";
  tracker.feed(std::span(reinterpret_cast<const std::uint8_t*>(resets.data()), resets.size()));
  EXPECT_FALSE(tracker.modes().application_cursor_keys);
  EXPECT_FALSE(tracker.modes().application_keypad);
  EXPECT_TRUE(tracker.modes().bracketed_paste);  // a soft reset keeps bracketed paste
  const std::string_view full_reset =
      "\x1b[?25l\x1b"
      "c";
  tracker.feed(
      std::span(reinterpret_cast<const std::uint8_t*>(full_reset.data()), full_reset.size()));
  EXPECT_EQ(tracker.modes(), InputModes{});
}

}  // namespace screen_test
}  // namespace
}  // namespace tessaline::terminal

namespace tessaline::terminal {
namespace {
namespace screen_test {

// A cell as a viewer sees it: blanks (erased cells, spaces, lone right
// halves) show only their background and the marks drawn across a cell.
struct SeenCell {
  std::u32string text;  // empty for a blank
  std::uint8_t width = 1;
  CellAttributes attributes;
  bool erased = false;  // erased rather than written: not part of what is seen

  friend bool operator==(const SeenCell& a, const SeenCell& b) {
    return a.text == b.text && a.width == b.width && a.attributes == b.attributes;
  }
};

bool marks_blank(const CellAttributes& a) {
  return a.reverse || a.underline != 0 || a.strike || a.overline;
}

SeenCell seen(std::u32string text, std::uint8_t width, CellAttributes attributes) {
  const bool erased = text.empty();
  if (text == U" ") text.clear();
  attributes.font = 0;  // no terminal here draws alternate fonts
  if (text.empty()) {
    CellAttributes shown;
    shown.background = attributes.background;
    if (marks_blank(attributes)) {
      shown.foreground = attributes.foreground;
      shown.reverse = attributes.reverse;
      shown.underline = attributes.underline;
      shown.strike = attributes.strike;
      shown.overline = attributes.overline;
    }
    attributes = shown;
    width = 1;
  }
  return {std::move(text), width, attributes, erased};
}

using SeenScreen = std::vector<std::vector<SeenCell>>;

// The model's screen as seen, right halves left out (their left half
// shows them), the cells' own reverse flag (the screen's mode apart).
SeenScreen seen_screen(const ScreenModel& model) {
  SeenScreen screen(model.rows());
  for (std::uint16_t row = 0; row < model.rows(); ++row) {
    for (std::uint16_t col = 0; col < model.cols(); ++col) {
      Cell cell = model.cell(row, col);
      if (cell.width == 0 && col > 0 && model.cell(row, col - 1).width == 2) continue;
      if (model.reverse_screen()) cell.attributes.reverse = !cell.attributes.reverse;
      screen[row].push_back(
          seen(std::move(cell.text), cell.width == 0 ? 1 : cell.width, cell.attributes));
    }
  }
  return screen;
}

std::string describe(const SeenCell& cell) {
  std::string out = "'";
  for (const char32_t c : cell.text) append_utf8(out, c);
  const CellAttributes& a = cell.attributes;
  out += "' w" + std::to_string(cell.width);
  const auto color = [](const CellColor& c) {
    if (c.kind == CellColor::Kind::standard) return std::string("-");
    if (c.kind == CellColor::Kind::indexed) return std::to_string(c.index);
    return std::to_string(c.red) + "/" + std::to_string(c.green) + "/" + std::to_string(c.blue);
  };
  out += " b" + std::to_string(a.bold) + " d" + std::to_string(a.dim) + " i" +
         std::to_string(a.italic) + " u" + std::to_string(a.underline) + " k" +
         std::to_string(a.blink) + " r" + std::to_string(a.reverse) + " h" +
         std::to_string(a.hidden) + " s" + std::to_string(a.strike) + " o" +
         std::to_string(a.overline) + " fg " + color(a.foreground) + " bg " + color(a.background);
  return out;
}

// The first difference between two screens, or nothing. Without
// `erased_backgrounds`, an erased cell's background is not compared when
// the other side shows none.
std::optional<std::string> first_difference(const SeenScreen& expected, const SeenScreen& actual,
                                            bool erased_backgrounds = true) {
  for (std::size_t row = 0; row < expected.size(); ++row) {
    const std::size_t cells = std::max(expected[row].size(), actual[row].size());
    for (std::size_t i = 0; i < cells; ++i) {
      const SeenCell blank;
      SeenCell want = i < expected[row].size() ? expected[row][i] : blank;
      const SeenCell& got = i < actual[row].size() ? actual[row][i] : blank;
      if (!erased_backgrounds && want.erased && got.text.empty() &&
          got.attributes.background.kind == CellColor::Kind::standard)
        want.attributes.background = {};
      if (want != got)
        return "row " + std::to_string(row) + " cell " + std::to_string(i) + ": model " +
               describe(want) + ", replayed " + describe(got);
    }
  }
  return std::nullopt;
}

// Applies the SGR parameters of a capture, where ':' starts a
// sub-parameter. tmux writes overline as "5:3" in its captures (blink has
// no sub-parameters, so the form is unambiguous).
void apply_capture_sgr(std::string_view parameters, CellAttributes& pen) {
  std::vector<std::vector<unsigned>> groups(1);
  std::vector<unsigned>* group = &groups.back();
  group->push_back(0);
  for (const char c : parameters) {
    if (c == ';') {
      groups.emplace_back();
      group = &groups.back();
      group->push_back(0);
    } else if (c == ':') {
      group->push_back(0);
    } else {
      group->back() = group->back() * 10 + static_cast<unsigned>(c - '0');
    }
  }
  const auto indexed = [](unsigned n) {
    return CellColor{CellColor::Kind::indexed, static_cast<std::uint8_t>(n), 0, 0, 0};
  };
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::vector<unsigned>& g = groups[i];
    const unsigned n = g[0];
    const auto extended = [&](CellColor& color) {
      if (g.size() > 1) {  // 38:5:n or 38:2:[space]:r:g:b
        if (g[1] == 5 && g.size() > 2) color = indexed(g[2]);
        if (g[1] == 2 && g.size() > 4) {
          const std::size_t at = g.size() - 3;
          color = {CellColor::Kind::rgb, 0, static_cast<std::uint8_t>(g[at]),
                   static_cast<std::uint8_t>(g[at + 1]), static_cast<std::uint8_t>(g[at + 2])};
        }
        return;
      }
      if (i + 2 < groups.size() && groups[i + 1][0] == 5) {
        color = indexed(groups[i + 2][0]);
        i += 2;
      } else if (i + 4 < groups.size() && groups[i + 1][0] == 2) {
        color = {CellColor::Kind::rgb, 0, static_cast<std::uint8_t>(groups[i + 2][0]),
                 static_cast<std::uint8_t>(groups[i + 3][0]),
                 static_cast<std::uint8_t>(groups[i + 4][0])};
        i += 4;
      }
    };
    if (n == 0)
      pen = CellAttributes{};
    else if (n == 1)
      pen.bold = true;
    else if (n == 2)
      pen.dim = true;
    else if (n == 3)
      pen.italic = true;
    else if (n == 4)
      pen.underline = static_cast<std::uint8_t>(g.size() > 1 ? g[1] : 1);
    else if (n == 5 && g.size() > 1 && g[1] == 3)
      pen.overline = true;
    else if (n == 5)
      pen.blink = true;
    else if (n == 7)
      pen.reverse = true;
    else if (n == 8)
      pen.hidden = true;
    else if (n == 9)
      pen.strike = true;
    else if (n == 21)
      pen.underline = 2;
    else if (n == 22)
      pen.bold = pen.dim = false;
    else if (n == 23)
      pen.italic = false;
    else if (n == 24)
      pen.underline = 0;
    else if (n == 25)
      pen.blink = false;
    else if (n == 27)
      pen.reverse = false;
    else if (n == 28)
      pen.hidden = false;
    else if (n == 29)
      pen.strike = false;
    else if (n >= 30 && n <= 37)
      pen.foreground = indexed(n - 30);
    else if (n == 38)
      extended(pen.foreground);
    else if (n == 39)
      pen.foreground = {};
    else if (n >= 40 && n <= 47)
      pen.background = indexed(n - 40);
    else if (n == 48)
      extended(pen.background);
    else if (n == 49)
      pen.background = {};
    else if (n == 53)
      pen.overline = true;
    else if (n == 55)
      pen.overline = false;
    else if (n >= 90 && n <= 97)
      pen.foreground = indexed(n - 90 + 8);
    else if (n >= 100 && n <= 107)
      pen.background = indexed(n - 100 + 8);
  }
}

// Decodes one UTF-8 character at `at`; U+FFFD for a broken one.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at++);
  if (lead < 0x80) return lead;
  const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  char32_t c = lead & (0x3F >> extra);
  for (int i = 0; i < extra && at < text.size(); ++i) c = (c << 6) | (byte(at++) & 0x3F);
  return extra == 0 ? U'\uFFFD' : c;
}

int display_width(char32_t c) {
  static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  EXPECT_TRUE(utf8);
  return ::wcwidth(static_cast<wchar_t>(c));
}

// The DEC special graphics of 0x60-0x7E, as libvterm draws them.
char32_t line_drawing(char32_t c) {
  static constexpr std::u32string_view kGlyphs =
      U"\u25C6\u2592\u2409\u240C\u240D\u240A\u00B0\u00B1\u2424\u240B\u2518\u2510\u250C"
      U"\u2514\u253C\u23BA\u23BB\u2500\u23BC\u23BD\u251C\u2524\u2534\u252C\u2502\u2264"
      U"\u2265\u03C0\u2260\u00A3\u00B7";
  return c >= 0x60 && c <= 0x7E ? kGlyphs[c - 0x60] : c;
}

// The screen in a `tmux capture-pane -p -e` text. Cells that tmux keeps as
// line drawing are captured as ASCII between SO and SI.
SeenScreen parse_capture(std::string_view capture, std::uint16_t rows) {
  SeenScreen screen(rows);
  std::size_t row = 0;
  std::size_t at = 0;
  CellAttributes pen;
  bool shifted = false;
  while (at < capture.size() && row < rows) {
    const char c = capture[at];
    if (c == '\n') {
      ++row;
      ++at;
      continue;
    }
    if (c == '\x0e' || c == '\x0f') {
      shifted = c == '\x0e';
      ++at;
      continue;
    }
    if (c == '\x1b' && at + 1 < capture.size() && capture[at + 1] == '[') {
      const std::size_t end = capture.find('m', at);
      apply_capture_sgr(capture.substr(at + 2, end - at - 2), pen);
      at = end + 1;
      continue;
    }
    char32_t code_point = next_code_point(capture, at);
    if (shifted) code_point = line_drawing(code_point);
    const int width = display_width(code_point);
    if (width == 0 && !screen[row].empty()) {
      screen[row].back().text.push_back(code_point);
      continue;
    }
    screen[row].push_back(
        seen(std::u32string(1, code_point), static_cast<std::uint8_t>(std::max(width, 1)), pen));
  }
  return screen;
}

// One tmux server on a private socket for the test; each replay gets a
// session of its own, sized to the screen, whose program writes the bytes
// raw and signals when they are out.
class TmuxReplay {
 public:
  TmuxReplay()
      : socket_("tessaline-ansi-" + std::to_string(::getpid())),
        directory_(std::filesystem::temp_directory_path() / socket_) {
    std::filesystem::create_directories(directory_);
    // A session that outlives the replays keeps one server for them all.
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "keep", "sleep 3600"});
  }
  ~TmuxReplay() {
    tmux({"kill-server"});
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  TmuxReplay(const TmuxReplay&) = delete;
  TmuxReplay& operator=(const TmuxReplay&) = delete;

  struct Replayed {
    SeenScreen screen;
    CursorPosition cursor;
    std::string size;
  };

  Replayed replay(std::span<const std::uint8_t> bytes, std::uint16_t rows, std::uint16_t cols) {
    return replay_parts({Part{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), rows, cols}});
  }

  // Output written in parts, the pane resized to each part's size before
  // that part is written (the first part's size is the pane's from the
  // start).
  struct Part {
    std::vector<std::uint8_t> bytes;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
  };
  Replayed replay_parts(const std::vector<Part>& parts) {
    const std::string name = "r" + std::to_string(++count_);
    std::string program = "stty raw -echo";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::filesystem::path file = directory_ / (name + "-" + std::to_string(i));
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(parts[i].bytes.data()),
                static_cast<std::streamsize>(parts[i].bytes.size()));
      if (i > 0)
        program += "; tmux -L " + socket_ + " wait-for " + name + "-go" + std::to_string(i);
      program += "; cat '" + file.string() + "'; tmux -L " + socket_ + " wait-for -S " + name +
                 "-" + std::to_string(i);
    }
    program += "; sleep 600";
    const Part& first = parts.front();
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", name, "-x", std::to_string(first.cols),
          "-y", std::to_string(first.rows), program});
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) {
        tmux({"resize-window", "-t", name, "-x", std::to_string(parts[i].cols), "-y",
              std::to_string(parts[i].rows)});
        tmux({"wait-for", "-S", name + "-go" + std::to_string(i)});
      }
      tmux({"wait-for", name + "-" + std::to_string(i)});
    }
    const std::uint16_t rows = parts.back().rows;
    // The capture (one line per row), the cursor and size, and the end of
    // the session in one call.
    const std::string answer =
        tmux({"capture-pane", "-p", "-e", "-N", "-t", name, ";", "display-message", "-p", "-t",
              name, "#{cursor_y} #{cursor_x} #{pane_height}x#{pane_width}", ";", "kill-session",
              "-t", name})
            .out;
    std::size_t where = 0;
    for (std::uint16_t row = 0; row < rows && where != std::string::npos; ++row)
      where = answer.find('\n', where) + 1;
    Replayed replayed;
    replayed.screen = parse_capture(std::string_view(answer).substr(0, where), rows);
    unsigned y = 0;
    unsigned x = 0;
    char size[32] = {};
    std::sscanf(answer.c_str() + where, "%u %u %31s", &y, &x, size);
    replayed.cursor = {static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(x)};
    replayed.size = size;
    for (std::size_t i = 0; i < parts.size(); ++i)
      std::filesystem::remove(directory_ / (name + "-" + std::to_string(i)));
    return replayed;
  }

 private:
  tessaline::test_support::ProcessOutput tmux(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"timeout", "20", "tmux", "-L", socket_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return tessaline::test_support::run_program(argv);
  }

  std::string socket_;
  std::filesystem::path directory_;
  int count_ = 0;
};

// Why tmux cannot show a checkpoint, or nothing when it can.
std::optional<std::string> beyond_tmux(const ScreenModel& model) {
  if (model.reverse_screen()) return "tmux has no reverse-screen mode (DECSCNM)";
  for (std::uint16_t row = 0; row < model.rows(); ++row) {
    for (std::uint16_t col = 0; col < model.cols(); ++col) {
      const Cell cell = model.cell(row, col);
      if (cell.text.empty() || cell.width == 0) continue;
      if (display_width(cell.text[0]) != cell.width)
        return "a character on screen is as wide in the model as tmux does not draw it "
               "(libvterm's width table is older than the C library's)";
    }
  }
  return std::nullopt;
}

std::optional<std::string> beyond_tmux_lines(const ScreenModel& model,
                                             const std::vector<std::uint8_t>& ansi) {
  // A line size is written as ESC # 3/4/6; tmux draws every line single.
  const std::string_view text(reinterpret_cast<const char*>(ansi.data()), ansi.size());
  if (text.find("\x1b#") != std::string_view::npos)
    return "tmux has no double-width or double-height lines";
  return beyond_tmux(model);
}

// Where tmux puts the cursor of a model: with a wrap pending, one past the
// last column.
CursorPosition tmux_cursor(const ScreenModel& model) {
  if (!model.pending_wrap()) return model.cursor();
  return {model.cursor().row, model.cols()};
}

// The formatted contents of every checkpoint of the corpus, written to
// tmux (a terminal nobody here wrote), show the model's cells and cursor.
TEST(AnsiReplay, TmuxShowsTheModelsScreenAtEveryCheckpoint) {
  if (tessaline::test_support::run_program({"tmux", "-V"}).exit_code != 0)
    GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  TmuxReplay tmux;
  std::size_t compared = 0;
  std::size_t erased_background_only = 0;
  std::map<std::string, std::size_t> excluded;
  for (const std::string& name : testing::all_streams()) {
    const testing::ScreenStream stream = testing::load_screen_stream(name);
    ScreenModel model(stream.rows, stream.cols);
    for (std::size_t i = 0; i < stream.events.size(); ++i) {
      const testing::StreamEvent& event = stream.events[i];
      if (event.kind == testing::StreamEvent::Kind::output) model.feed(event.output());
      if (event.kind == testing::StreamEvent::Kind::resize) model.resize(event.rows, event.cols);
      if (event.kind != testing::StreamEvent::Kind::check) continue;
      const std::vector<std::uint8_t> ansi = model.formatted_contents();
      if (const auto reason = beyond_tmux_lines(model, ansi)) {
        ++excluded[*reason];
        continue;
      }
      const TmuxReplay::Replayed replayed = tmux.replay(ansi, model.rows(), model.cols());
      ASSERT_EQ(replayed.size, std::to_string(model.rows()) + "x" + std::to_string(model.cols()));
      // tmux's capture leaves out the background of cells erased by ECH,
      // EL and ED (the pane itself draws it).
      const auto difference = first_difference(seen_screen(model), replayed.screen,
                                               /*erased_backgrounds=*/false);
      EXPECT_FALSE(difference) << name << ", event " << i << ": " << *difference;
      EXPECT_EQ(replayed.cursor, tmux_cursor(model)) << name << ", event " << i;
      if (first_difference(seen_screen(model), replayed.screen)) ++erased_background_only;
      ++compared;
    }
  }
  std::string summary = std::to_string(compared) + " checkpoints compared (" +
                        std::to_string(erased_background_only) +
                        " of them with erased cells whose background tmux's capture leaves out)";
  for (const auto& [reason, count] : excluded)
    summary += "; " + std::to_string(count) + " left out: " + reason;
  std::printf("%s\n", summary.c_str());
  RecordProperty("summary", summary);
  EXPECT_GT(compared, 80u);
}

// Edits that cut through a wide character leave no half behind (as xterm
// erases the whole character): the plain contents keep every column where
// the cells are, and the formatted contents show tmux and a fresh model the
// model's screen.
TEST(ScreenModel, EditsThatCutAWideCharacterKeepTextAndAnsiInStep) {
  struct Case {
    std::string_view label;
    std::string_view output;
    std::string_view text;
  };
  const Case cases[] = {
      {"DCH at a right half", "\xe6\xbc\xa2\xe5\xad\x97x\x1b[1;2H\x1b[P", " \xe5\xad\x97x"},
      {"DCH at a left half", "a\xe6\xbc\xa2x\x1b[1;2H\x1b[P", "a x"},
      {"ICH at a right half", "\xe6\xbc\xa2x\x1b[1;2H\x1b[3@", "     x"},
      {"ECH ending at a left half", "\xe6\xbc\xa2x\x1b[1;1H\x1b[43m\x1b[X\x1b[m", "  x"},
      {"EL from a right half", "\xe6\xbc\xa2\xe5\xad\x97\x1b[1;4H\x1b[44m\x1b[K\x1b[m",
       "\xe6\xbc\xa2"},
      {"EL to a left half, with attributes", "\x1b[4mx\xe6\xbc\xa2y\x1b[1;2H\x1b[41m\x1b[1K\x1b[m",
       "   y"},
  };
  const bool have_tmux = tessaline::test_support::run_program({"tmux", "-V"}).exit_code == 0;
  std::optional<TmuxReplay> tmux;
  if (have_tmux) tmux.emplace();
  for (const Case& c : cases) {
    ScreenModel model(3, 12);
    feed(model, c.output);
    EXPECT_EQ(model.plain_contents(), c.text) << c.label;
    ScreenModel replayed(3, 12);
    replayed.feed(model.formatted_contents());
    const auto in_model = first_difference(seen_screen(model), seen_screen(replayed));
    EXPECT_FALSE(in_model) << c.label << ": " << *in_model;
    EXPECT_EQ(replayed.cursor(), model.cursor()) << c.label;
    EXPECT_EQ(replayed.plain_contents(), model.plain_contents()) << c.label;
    if (!tmux) continue;
    const TmuxReplay::Replayed shown = tmux->replay(model.formatted_contents(), 3, 12);
    const auto difference =
        first_difference(seen_screen(model), shown.screen, /*erased_backgrounds=*/false);
    EXPECT_FALSE(difference) << c.label << ": " << *difference;
    EXPECT_EQ(shown.cursor, model.cursor()) << c.label;
  }
}

// The same output written to tmux and to the model shows the same screen:
// a cursor restore with nothing saved, the colour-space form of a direct
// colour, DECSET 47.
TEST(ScreenModel, TmuxShowsTheModelsScreenForTheSameOutput) {
  if (tessaline::test_support::run_program({"tmux", "-V"}).exit_code != 0)
    GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  struct Case {
    std::string_view label;
    std::string_view output;
    bool alternate;
  };
  const Case cases[] = {
      {"a restore with nothing saved",
       "\x1b[1;31;44mred\x1b[2;5H\x1b"
       "8x",
       false},
      {"direct colours with a colour space",
       "\x1b[38:2::10:20:30mA\x1b[48:2::1:2:3mB\x1b[38:2:0:40:50:60;1mC\x1b[m D", false},
      {"DECSET 47", "primary\x1b[?47h\x1b[2;1Halternate", true},
      {"DECSET 47 and back", "primary\x1b[?47h\x1b[2;1Halternate\x1b[?47l", false},
  };
  TmuxReplay tmux;
  for (const Case& c : cases) {
    ScreenModel model(4, 20);
    feed(model, c.output);
    EXPECT_EQ(model.alternate_screen(), c.alternate) << c.label;
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(c.output.data()), c.output.size());
    const TmuxReplay::Replayed shown = tmux.replay(bytes, 4, 20);
    const auto difference = first_difference(seen_screen(model), shown.screen);
    EXPECT_FALSE(difference) << c.label << ": " << *difference;
    EXPECT_EQ(shown.cursor, model.cursor()) << c.label;
  }
}

// Output in parts, each read apart, the screen resized to its part's size
// first: the model shows what tmux shows, with the plain-text path and
// without it, its cursor stays on the screen and a resize leaves the saved
// cursor where it was saved. A cursor saved low and restored after a shrink,
// and after a shrink and a grow back (as `tput sc` and `tput rc` draw a
// status line), with an insert that libvterm alone makes on rows the screen
// no longer has; a REP that something came between it and its glyph; a
// combining mark after a run that ends in the last column; a character two
// or three reads cut.
TEST(ScreenModel, TmuxShowsTheModelsScreenForOutputInParts) {
  if (tessaline::test_support::run_program({"tmux", "-V"}).exit_code != 0)
    GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  using Part = TmuxReplay::Part;
  const auto part = [](std::string_view bytes, std::uint16_t rows, std::uint16_t cols) {
    return Part{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), rows, cols};
  };
  struct Case {
    std::string_view label;
    std::vector<Part> parts;
  };
  const std::string zeros(79, '0');
  const std::string edge_mark = zeros + "e\xcc\x81";
  const std::string bottom_marks = "\x1b[24;1H" + zeros + "e\xcc\x81\xcc\x88";
  const Case cases[] = {
      {"a cursor restored after a shrink lands on the last row",
       {part("\x1b[19;20H\x1b"
             "7",
             24, 80),
        part("\x1b"
             "8hello world",
             10, 40)}},
      {"an insert where the restored cursor would stand below the screen",
       {part("\x1b[20;63H\x1b"
             "7\x1b[4h",
             24, 80),
        part("\x1b[12;1H\n\n\n\n\n\n\n\x1b"
             "8X",
             12, 80)}},
      {"an insert after a restore with the ring not turned",
       {part("\x1b[20;63H\x1b"
             "7\x1b[4h",
             24, 80),
        part("\x1b"
             "8XY",
             12, 80)}},
      {"a cursor restored after a shrink and a grow back comes back where it was saved",
       {part("\x1b[19;20H\x1b"
             "7",
             24, 80),
        part("", 10, 40),
        part("\x1b"
             "8X",
             24, 80)}},
      {"a restore into fewer columns",
       {part("\x1b[3;70H\x1b"
             "7",
             24, 80),
        part("\x1b"
             "8ab",
             24, 40)}},
      {"the alternate screen's exit restores on the screen",
       {part("\x1b[22;70H\x1b[?1049halternate", 24, 80), part("\x1b[?1049lZ", 10, 80)}},
      {"REP after a cursor move repeats nothing",
       {part("\x1b[1;2H+\x1b[b\x1b[2;3H\x1b[10b|", 6, 20)}},
      {"REP after a line feed repeats nothing", {part("ab\r\n\x1b[3b", 6, 20)}},
      {"REP after a pen change repeats nothing", {part("ab\x1b[1m\x1b[3bc", 6, 20)}},
      {"a second REP repeats nothing", {part("ab\x1b[3b\x1b[2b", 6, 20)}},
      {"REP after a plain run", {part("abcdefghijkl\x1b[3b", 6, 20)}},
      {"a combining mark joins the glyph in the last column", {part(edge_mark, 24, 80)}},
      {"two marks on the bottom row scroll nothing", {part(bottom_marks, 24, 80)}},
      {"a glyph after CR and tabs to the last column",
       {part(std::string(80, 'x') + "\r" + std::string(10, '\t'), 24, 80), part("F", 24, 80)}},
      {"a mark in the last column after ESC ( B",
       {part("\x1b(B\xc3\xa9yyyyyyyyy\xcc\x81x", 4, 10)}},
      {"a mark after ESC ( B and a run to the last column",
       {part("\x1b(B" + std::string(79, 'x') + "e\xcc\x81z", 24, 80)}},
      {"a mark in the next read after a full row",
       {part(std::string(80, 'x'), 24, 80), part("\xcc\x81", 24, 80)}},
      {"a mark in the next read after a full row, then text",
       {part(std::string(80, 'x'), 24, 80), part("\xcc\x81\xcc\x88", 24, 80), part("z", 24, 80)}},
      {"a character two reads cut", {part("x\xc3", 4, 20), part("\xa9xyz", 4, 20)}},
      {"a wide character two reads cut",
       {part("a\xe6", 4, 20), part("\xbc\xa2"
                                   "bc",
                                   4, 20)}},
      {"a character cut after ASCII is designated",
       {part("\x1b(Bx\xd1", 4, 20), part("\x8d\xd1\x82", 4, 20)}},
      {"a character three reads cut after a plain run",
       {part("abcdefghijkl\xe6", 4, 20), part("\xbc", 4, 20), part("\xa2xyz", 4, 20)}},
  };
  TmuxReplay tmux;
  for (const Case& c : cases) {
    const TmuxReplay::Replayed shown = tmux.replay_parts(c.parts);
    for (const bool plain_path : {true, false}) {
      const std::string label = std::string(c.label) + (plain_path ? "" : ", libvterm alone");
      ScreenModel model(c.parts.front().rows, c.parts.front().cols);
      model.set_plain_text_path(plain_path);
      for (std::size_t i = 0; i < c.parts.size(); ++i) {
        if (i > 0) {
          // A resize keeps the saved cursor where it was saved.
          const SavedCursor saved = model.saved_cursor();
          model.resize(c.parts[i].rows, c.parts[i].cols);
          EXPECT_EQ(model.saved_cursor(), saved) << label << ", part " << i;
        }
        model.feed(c.parts[i].bytes);
        EXPECT_LT(model.cursor().row, model.rows()) << label << ", part " << i;
        EXPECT_LT(model.cursor().col, model.cols()) << label << ", part " << i;
      }
      const auto difference = first_difference(seen_screen(model), shown.screen);
      EXPECT_FALSE(difference) << label << ": " << *difference;
      EXPECT_EQ(shown.cursor, tmux_cursor(model)) << label;
    }
  }
}

void apply(ScreenModel& model, const testing::StreamEvent& event) {
  if (event.kind == testing::StreamEvent::Kind::output) model.feed(event.output());
  if (event.kind == testing::StreamEvent::Kind::resize) model.resize(event.rows, event.cols);
}

// The streams where libvterm's state alone reads the output otherwise than
// xterm and tmux: the same output (and resizes) written to tmux shows the
// model's cells and cursor at every checkpoint.
TEST(ScreenModel, TmuxShowsTheModelsScreenForTheWholeStream) {
  if (tessaline::test_support::run_program({"tmux", "-V"}).exit_code != 0)
    GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  TmuxReplay tmux;
  for (const std::string& name : testing::fidelity_streams()) {
    const testing::ScreenStream stream = testing::load_screen_stream(name);
    ScreenModel model(stream.rows, stream.cols);
    std::vector<TmuxReplay::Part> parts{{{}, stream.rows, stream.cols}};
    std::size_t compared = 0;
    for (std::size_t i = 0; i < stream.events.size(); ++i) {
      const testing::StreamEvent& event = stream.events[i];
      apply(model, event);
      if (event.kind == testing::StreamEvent::Kind::output)
        parts.back().bytes.insert(parts.back().bytes.end(), event.bytes.begin(), event.bytes.end());
      if (event.kind == testing::StreamEvent::Kind::resize)
        parts.push_back({{}, event.rows, event.cols});
      if (event.kind != testing::StreamEvent::Kind::check) continue;
      const TmuxReplay::Replayed shown = tmux.replay_parts(parts);
      ASSERT_EQ(shown.size, std::to_string(model.rows()) + "x" + std::to_string(model.cols()));
      const auto difference =
          first_difference(seen_screen(model), shown.screen, /*erased_backgrounds=*/false);
      EXPECT_FALSE(difference) << name << ", event " << i << ": " << *difference;
      EXPECT_EQ(shown.cursor, tmux_cursor(model)) << name << ", event " << i;
      ++compared;
    }
    EXPECT_GT(compared, 3u) << name;
  }
}

// Replayed into a fresh model, the formatted contents give the same screen
// as seen, the same cursor, pen and modes, at every checkpoint.
TEST(AnsiReplay, AFreshModelShowsTheSameScreenAtEveryCheckpoint) {
  for (const std::string& name : testing::all_streams()) {
    const testing::ScreenStream stream = testing::load_screen_stream(name);
    ScreenModel model(stream.rows, stream.cols);
    for (std::size_t i = 0; i < stream.events.size(); ++i) {
      const testing::StreamEvent& event = stream.events[i];
      if (event.kind == testing::StreamEvent::Kind::output) model.feed(event.output());
      if (event.kind == testing::StreamEvent::Kind::resize) model.resize(event.rows, event.cols);
      if (event.kind != testing::StreamEvent::Kind::check) continue;
      ScreenModel replayed(model.rows(), model.cols());
      replayed.feed(model.formatted_contents());
      const auto difference = first_difference(seen_screen(model), seen_screen(replayed));
      EXPECT_FALSE(difference) << name << ", event " << i << ": " << *difference;
      EXPECT_EQ(replayed.cursor(), model.cursor()) << name << ", event " << i;
      EXPECT_EQ(replayed.pen(), model.pen()) << name << ", event " << i;
      EXPECT_EQ(replayed.input_modes(), model.input_modes()) << name << ", event " << i;
      EXPECT_EQ(replayed.reverse_screen(), model.reverse_screen()) << name << ", event " << i;
      EXPECT_EQ(replayed.plain_contents(), model.plain_contents()) << name << ", event " << i;
    }
  }
}

std::string describe(const CursorPosition& position) {
  return std::to_string(position.row) + "," + std::to_string(position.col);
}

// Where a model that started from a snapshot and then saw the rest of the
// output (`late`) stands apart from the one that saw all of it (`whole`):
// cells as seen, text, cursor, pen, modes, the state beside the cells, and
// the formatted contents byte for byte. Nothing when they agree. Where
// `late` started from a snapshot, one departure is known: a wide glyph in a
// row's last column, its right half cut off by a narrowing resize, shows as
// a blank in its background in the late view (its snapshot leaves it out,
// where a terminal would wrap it onto the next row) where a snapshot was
// taken after the cut.
std::string spelled(std::string_view bytes);

std::optional<std::string> late_view_difference(const ScreenModel& whole, const ScreenModel& late,
                                                bool from_snapshot = true) {
  if (whole.rows() != late.rows() || whole.cols() != late.cols()) return "size";
  if (whole.alternate_screen() != late.alternate_screen()) return "alternate screen";
  SeenScreen expected_cells = seen_screen(whole);
  const SeenScreen late_cells = seen_screen(late);
  std::vector<std::string> lines(1);
  for (const char c : whole.plain_contents()) {
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back().push_back(c);
  }
  lines.resize(whole.rows());
  for (std::uint16_t row = 0; from_snapshot && whole.cols() > 0 && row < whole.rows(); ++row) {
    const Cell last = whole.cell(row, whole.cols() - 1);
    if (last.text.empty() || display_width(last.text[0]) != 2) continue;
    SeenCell& cut = expected_cells[row].back();
    // A view that attached before the resize cut it keeps it as the screen
    // does.
    if (late_cells[row].size() == expected_cells[row].size() && late_cells[row].back() == cut)
      continue;
    CellAttributes erased;
    erased.background = cut.attributes.background;
    cut = seen(U"", 1, erased);
    std::string text;
    for (const char32_t c : last.text) append_utf8(text, c);
    std::string& line = lines[row];
    if (line.ends_with(text)) line.resize(line.size() - text.size());
    while (line.ends_with(' ')) line.pop_back();
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string expected_text;
  for (std::size_t i = 0; i < lines.size(); ++i) expected_text += (i > 0 ? "\n" : "") + lines[i];
  if (const auto cells = first_difference(expected_cells, late_cells)) return *cells;
  if (expected_text != late.plain_contents()) return "plain contents";
  if (whole.cursor() != late.cursor())
    return "cursor " + describe(whole.cursor()) + " against " + describe(late.cursor());
  if (whole.pen() != late.pen()) return "pen";
  if (whole.input_modes() != late.input_modes()) return "input modes";
  if (whole.scroll_region() != late.scroll_region()) return "scroll region";
  if (whole.column_margins() != late.column_margins()) return "left and right margins";
  if (whole.screen_modes() != late.screen_modes())
    return "origin, insert, autowrap, newline or left and right margin mode";
  if (whole.charsets() != late.charsets()) return "character sets";
  if (!std::ranges::equal(whole.tab_stops(), late.tab_stops())) return "tab stops";
  if (whole.saved_cursor() != late.saved_cursor()) return "saved cursor";
  if (whole.other_saved_cursor() != late.other_saved_cursor())
    return "the other screen's saved cursor";
  if (whole.pending_wrap() != late.pending_wrap()) return "pending wrap";
  const std::vector<std::uint8_t> expected = whole.formatted_contents();
  const std::vector<std::uint8_t> actual = late.formatted_contents();
  if (expected != actual) {
    const auto [at, ignored] = std::ranges::mismatch(expected, actual);
    const std::size_t from = static_cast<std::size_t>(at - expected.begin());
    const auto excerpt = [from](const std::vector<std::uint8_t>& bytes) {
      const std::size_t start = from > 40 ? from - 40 : 0;
      return spelled(std::string_view(reinterpret_cast<const char*>(bytes.data()) + start,
                                      std::min<std::size_t>(bytes.size() - start, 100)));
    };
    return "formatted contents from byte " + std::to_string(from) + " (model " + excerpt(expected) +
           ", replayed " + excerpt(actual) + ")";
  }
  return std::nullopt;
}

// Each probe sets some state in its first part and relies on it in the
// second: a view that attaches between the two goes on as the screen does.
TEST(ScreenModel, ALateViewGoesOnFromEachModeTheFormattedContentsCarry) {
  struct Case {
    std::string_view label;
    std::string_view before;
    std::string_view after;
    // The size the model starts at, and where set, the one it takes
    // before the view attaches.
    std::uint16_t rows = 4;
    std::uint16_t cols = 10;
    std::uint16_t resized_rows = 0;
    std::uint16_t resized_cols = 0;
    // Where set, the size it takes after that one.
    std::uint16_t resized_again_rows = 0;
    std::uint16_t resized_again_cols = 0;
  };
  const Case cases[] = {
      {"alternate screen left", "$ less file\r\n\x1b[?1049h\x1b[H\x1b[2Jfile text",
       "\x1b[?1049l$ "},
      {"alternate screen via 1047", "shell\x1b[?1047h\x1b[Hfile", "\x1b[?1047lX"},
      {"scroll region", "\x1b[2;4r\x1b[4;1Hbottom of region", "\r\nnext\r\nnext"},
      {"origin mode", "\x1b[3;5r\x1b[?6h", "\x1b[1;1Htop\x1b[9;1Hclamped"},
      {"G0 line drawing", "\x1b(0lq", "qk"},
      {"G1 shifted in", "\x1b)0\x0e", "lqk\x0fx"},
      {"insert mode", "abcdef\x1b[1;2H\x1b[4h", "XY"},
      {"autowrap off", "\x1b[?7l\x1b[1;7H", "0123456789"},
      {"newline mode", "\x1b[20h\x1b[1;5H", "a\nb"},
      {"tab stops", "\x1b[3g\x1b[1;4H\x1bH\x1b[1;11H\x1bH\r", "\ta\tb\tc"},
      {"saved cursor",
       "\x1b[2;3H\x1b[1;32m\x1b(0\x1b"
       "7\x1b[m\x1b(B\x1b[4;1H",
       "\x1b"
       "8qx"},
      {"pending wrap", "\x1b[2;1H0123456789", "w"},
      {"pending wrap after a wide glyph", "\x1b[2;9H\xe6\xbc\xa2", "w"},
      {"pending wrap with autowrap off", "\x1b[2;1H0123456789\x1b[?7l", "w"},
      {"pending wrap at the bottom", "\x1b[4;1H0123456789", "w"},
      {"pending wrap over an erased cell", "\x1b[2;1H0123456789\x1b[X", "w"},
      {"pending wrap under origin mode", "\x1b[2;3r\x1b[?6h\x1b[2;1H0123456789", "w"},
      {"no wrap after a move to the same cell", "\x1b[2;1H0123456789\x1b[2;10H", "w"},
      {"pending wrap after a repeat that reaches the edge", "\x1b[2;5Hab\x1b[3b", "w"},
      {"pending wrap with G0 line drawing",
       "\x1b(0\x1b[2;1Hqqqqqqqqqq\x1b(B"
       "abc\x1b[1;10Hq",
       "w"},
      {"a character the snapshot cuts", "x\xc3", "\xa9xyz"},
      // A mark joins the glyph drawn last where the cursor stands right
      // after it, whatever glyph the row holds further on.
      {"a mark after a repeat, a glyph further on the row", "\tB\x1b[Ga\x1b[b", "\xcc\x81"},
      {"a mark after a repeat and a pen", "\tB\x1b[Ga\x1b[2b\x1b[1m", "\xcc\x81"},
      {"a mark after text and a move back", "\tB\x1b[Gab\x1b[2C\x1b[2D", "\xcc\x81"},
      // The cursor may leave the glyph drawn last and come back to it: a
      // mark then joins it as well, right after it or on it at the edge.
      {"a mark after a move back to the glyph drawn last", "\x1b[2;1Hc\x1b[1;1Hab\x1b[3;1H",
       "\x1b[1;3H\xcc\x81"},
      {"a mark after tabs back to the glyph drawn last at the edge",
       "\x1b[2;1Hab\x1b[1;3r\x1b[?6h\x1b[4h\x1b[?7l\x1b[1;10He\r\t", "\t\xcc\x81"},
      {"a wide character cut after two of its bytes", "a\xe6\xbc",
       "\xa2"
       "bc"},
      {"a character cut that never goes on", "caf\xe9", " au lait"},
      // A line size set on the alternate screen applies to the primary's row
      // too, and leaves the half it hides there as it was: shown again once
      // the row is of single width.
      {"a line size set on the alternate screen over blanks of two colours",
       "\x1b[1;8H\x1b[41m\x1b[X\x1b[m\x1b[H\x1b[?1049h\x1b#6\x1b[?1049l", "\x1b#5x"},
      {"a saved cursor on a double-width row",
       "\x1b[1;10H\x1b"
       "7\x1b#6\x1b[3;1H",
       "\x1b"
       "8"},
      // A mark drawn where it had no glyph to join keeps a cell of its own
      // and leaves the cursor there.
      {"a mark with no glyph, a glyph after it", "\x1b[1;3H\xcc\x81\x1b[1;4Hz", "\xcc\x88x"},
      {"a mark with no glyph right after a glyph", "\x1b[1;3H\xcc\x81\x1b[1;2Hb", "x"},
      {"a mark with no glyph where the cursor stays", "ab\x1b[2;5H\xcc\x81", "\xcc\x88\x1b[Cy"},
      {"a wide glyph cut by text inserted on a double-width row",
       "\x1b#6\xe6\xbc\xa2\x1b[4h\x1b[1;2Hy\x1b[4l", "z"},
      {"a wide glyph cut by a glyph in another colour", "\x1b[31m\xe6\xbc\xa2\x1b[1;1H\x1b[32mx",
       "y"},
      {"a mark with no glyph in the last column", "ab\x1b[1;10H\xcc\x81", "\x1b[2;1Hx"},
      {"left and right margins", "\x1b[?69h\x1b[3;7s\x1b[2;5H", "abcdefgh\x1b[?6h\x1b[9C\x1b[Lz"},
      {"left and right margins kept without effect", "\x1b[?69h\x1b[3;7s\x1b[?69l",
       "\x1b[?69h\x1b[?6h\x1b[2;2Hab\x1b[9Cc"},
      {"origin mode inside left and right margins", "\x1b[?69h\x1b[3;7s\x1b[?6h\x1b[2;2H",
       "ab\x1b[1;1Hc"},
      {"a single shift", "\x1b*0ab\x1bN", "qq"},
      // libvterm reads a single shift into G2 or G3 past ASCII as UTF-8 until
      // the set is designated (or a cursor restore designates all four), as
      // the set after: the copy's sets are designated as the screen's are.
      {"a single shift into a set designated since, before a glyph past ASCII", "\x1b*B\x1bN",
       "\xe6\xbc\xa2x"},
      {"a single shift after a cursor restore, before a glyph past ASCII",
       "\x1b"
       "8\x1bN",
       "\xe6\xbc\xa2x"},
      {"a single shift into a set never designated, G0 line drawing", "\x1b(0\x1bN",
       "\xe6\xbc\xa2x"},
      // Through a set designated, a byte past ASCII read as a control is no
      // character, and the shift still waits.
      {"a single shift into line drawing past a byte that is no character", "\x1b*0\x1bN\x80",
       "qq"},
      {"REP after text", "\x1b[2;3Hab", "\x1b[3b"},
      {"REP after text under insert mode", "\x1b[2;1Hwxyz\x1b[2;2H\x1b[4hab", "\x1b[2b"},
      {"a mark after a line-drawing glyph shifted in", "\x1b)0\x0e\x1b[3;1Hz\x1b[1;1Haq",
       "\xcc\x81x"},
      {"REP after a line-drawing glyph", "\x1b(0lq", "\x1b[2bk"},
      {"REP after a glyph under the UK set", "\x1b(Aabv", "\x1b[3b|"},
      {"REP after a wide glyph in insert mode", "abcdef\x1b[1G\x1b[4h\xe6\xbc\xa2", "\x1b[2bY|"},
      {"a cursor saved by CSI s", "\x1b[2;3H\x1b[1;32m\x1b[s\x1b[m\x1b[4;1H", "\x1b[uxy"},
      {"a cursor saved under origin mode",
       "\x1b[2;3r\x1b[?6h\x1b[2;4H\x1b"
       "7\x1b[?6l",
       "\x1b"
       "8\x1b[1;1Hz"},
      {"a cursor saved with a wrap pending",
       "\x1b[1;9Hab\x1b"
       "7\x1b[4;1H",
       "\x1b"
       "8c"},
      {"a cursor saved protecting new text",
       "\x1b[1\"q\x1b"
       "7\x1b[0\"q",
       "\x1b"
       "8AB\x1b[1;1H\x1b[?2K"},
      {"protected text", "\x1b[1\"qAB\x1b[0\"qC\x1b[1\"q", "D\x1b[1;1H\x1b[?2K"},
      {"inside an APC", "ab\x1b_Gi=31,a=q;AA", "AA\x1b\\cd"},
      {"inside a PM after a BEL", "ab\x1b^p\x07m", "more\x1b\\cd"},
      {"a mark after a letter line drawing leaves alone", "\x1b)0\x0e\x1b[3;1Hq\x1b[1;1HZ",
       "\xcc\x81x"},
      // The glyph drawn last went from its cell, the cursor still right
      // after it: a mark draws it again there.
      {"a mark after a line feed scrolled the glyph before the cursor", "\x1b[4;1Hto\n",
       "\xcc\x81|"},
      {"a mark after an erase took the glyph before the cursor", "\x1b[2;1Hab\x1b[1K", "\xcc\x81|"},
      // A line feed in newline mode goes to the first column, past the left
      // margin: DECSET 1048 saves the cursor there, and the sequence's end
      // then moves it into the margins.
      {"a cursor saved by DECSET 1048 past the left margin",
       "\x1b[20h\x1b[?69h\x1b[3;7s\x1b[?6h\x1b[2;2Hab\n\x1b[?1048h",
       "\x1b[1;1Hz\x1b"
       "8x"},
      // A narrowing resize leaves the left half of a wide glyph in a row's
      // last column: the view shows a blank there, and its cursor and rows
      // stay where the screen has them.
      {"a wide glyph cut by a resize", "\x1b[76G\xe6\xbc\xa2\x1b[b", "x\r\ny\r\n\xe6\xbc\xa2z", 2,
       80, 2, 78},
      {"a wide glyph cut by a resize on the primary behind the alternate",
       "\x1b[4h\x1b"
       "68G\xe6\xbc\xa2\rZ\x1b[?1049h",
       "\x1b[?1049lx\r\ny", 28, 68, 4, 4},
      {"a wide glyph in a colour and underlined cut by a resize",
       "\x1b[76G\x1b[41;4m\xe6\xbc\xa2\xe6\xbc\xa2\x1b[m", "x\r\ny", 2, 80, 2, 78},
      // A wider row gives the cut glyph its right half back: a glyph drawn
      // over that half erases it whole.
      {"a wide glyph cut by a resize, the row widened again", "\x1b[30G\xe6\xbc\xa2",
       "\x1b[31GZ\r\ny", 2, 80, 2, 30, 2, 92},
      {"a wide glyph cut by a resize on the primary behind the alternate, widened again",
       "\x1b[9G\xe6\xbc\xa2\x1b[?1049h\x1b[43m", "\x1b[?1049lx\x1b[10GZ", 2, 10, 2, 9, 2, 20},
      {"a wide glyph repeated into the last column under left and right margin mode, widened",
       "\x1b[?69h\x1b[8G\xe6\xbc\xa2\x1b[b", "\x1b[?69l\x1b[1;11HZ", 2, 10, 2, 12},
  };
  for (const Case& c : cases) {
    ScreenModel whole(c.rows, c.cols);
    feed(whole, c.before);
    if (c.resized_rows != 0) whole.resize(c.resized_rows, c.resized_cols);
    if (c.resized_again_rows != 0) whole.resize(c.resized_again_rows, c.resized_again_cols);
    ScreenModel late(whole.rows(), whole.cols());
    late.feed(whole.formatted_contents());
    const auto at_attach = late_view_difference(whole, late);
    EXPECT_FALSE(at_attach) << c.label << ", at the attach: " << *at_attach;
    feed(whole, c.after);
    feed(late, c.after);
    const auto after = late_view_difference(whole, late);
    EXPECT_FALSE(after) << c.label << ": " << *after;
  }
}

// A snapshot taken after any byte of a stream of sequences goes on as the
// screen does: the part of an SGR, CUP, OSC, DCS, character set
// designation or other sequence the output stands inside is carried, so
// that its rest is not drawn as text. A string longer than the bound kept
// of it still ends as a string, without its middle.
TEST(ScreenModel, ALateViewGoesOnFromASnapshotAtEveryByte) {
  const std::string long_title =
      "\x1b]0;" + std::string(kMaxUnfinishedSequence + 500, 't') + "\x07";
  const std::string streams[] = {
      "ab\x1b[31mRED\x1b[m|\x1b]0;title\x07"
      "cd|\x1b[5;10Hxy|\x1b]2;st\x1b\\|"
      "\x1bP1;2q#0;2;0;0;0#1~\x1b\\|\x1b(0qq\x1b(B|\x1b[?1049h\x1b[2;3r\x1b[?6h"
      "\x1b[38;2;1;2;3;48;5;100mz\x1b[?6l\x1b[r\x1b[?1049l\x1b"
      "7\x1b[4;7H\x1b"
      "8w\r\n",
      "\xc3\xa9\x1b[1;4m\xe6\xbc\xa2\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\\x1b[2J\x1b[Hend",
      "a" + long_title + "b\x1bP" + std::string(kMaxUnfinishedSequence, 'p') + "\x1b\\c",
  };
  for (const std::string& stream : streams) {
    ScreenModel whole(6, 20);
    feed(whole, stream);
    // Every byte of the short streams; of the long one, enough to cut each
    // of its parts in many places.
    const std::size_t step = stream.size() > 1000 ? 61 : 1;
    for (std::size_t cut = 0; cut <= stream.size(); cut += step) {
      ScreenModel prefix(6, 20);
      feed(prefix, std::string_view(stream).substr(0, cut));
      ScreenModel late(6, 20);
      late.feed(prefix.formatted_contents());
      feed(late, std::string_view(stream).substr(cut));
      const auto difference = late_view_difference(whole, late);
      ASSERT_FALSE(difference) << "cut at " << cut << " of " << spelled(stream.substr(0, 60))
                               << ": " << *difference;
    }
  }
}

// `output` on a screen of `size` (rows, cols), the plain-text path on or
// off, shows `text` with the cursor at `cursor`; so does the output fed a
// byte at a time, and a view that attaches after any byte of it, fed the
// rest, shows the same screen.
void expect_read_as_xterm(std::pair<std::uint16_t, std::uint16_t> size, std::string_view output,
                          std::string_view text, CursorPosition cursor, bool plain_path,
                          std::string_view case_label) {
  const auto [rows, cols] = size;
  const std::string label = std::string(case_label) + (plain_path ? "" : ", the path off");
  ScreenModel whole(rows, cols);
  whole.set_plain_text_path(plain_path);
  feed(whole, output);
  EXPECT_EQ(whole.plain_contents(), text) << label;
  EXPECT_EQ(whole.cursor(), cursor) << label;
  ScreenModel bytewise(rows, cols);
  bytewise.set_plain_text_path(plain_path);
  for (const char byte : output) feed(bytewise, std::string_view(&byte, 1));
  const auto apart = late_view_difference(whole, bytewise, /*from_snapshot=*/false);
  EXPECT_FALSE(apart) << label << ", a byte at a time: " << *apart;
  for (std::size_t cut = 0; cut <= output.size(); ++cut) {
    ScreenModel prefix(rows, cols);
    prefix.set_plain_text_path(plain_path);
    feed(prefix, output.substr(0, cut));
    ScreenModel late(rows, cols);
    late.feed(prefix.formatted_contents());
    feed(late, output.substr(cut));
    const auto difference = late_view_difference(whole, late);
    EXPECT_FALSE(difference) << label << ", a view attached after byte " << cut << ": "
                             << *difference;
  }
}

// Where libvterm 0.1.4 reads output otherwise than xterm, the screen reads
// it as xterm 379 shows it (each text and cursor below is xterm's, on a
// 6x20 window): CSI s and CSI u save and restore the cursor while left and
// right margin mode is off (CSI s sets the margins while it is on, CSI u
// restores either way); APC, PM and SOS strings are consumed, a BEL and
// the controls inside them doing nothing, up to their ST or the CAN or
// sequence that ends them; a wide glyph in insert mode moves the row by its
// width; a restore brings back origin mode (its position stopping at the
// region's bottom), a pending wrap and the protection of new text; each
// screen keeps its own cursor save (DECSET 1049 saves and restores the
// primary's), which a view that attaches on either screen keeps too; a
// soft reset (DECSTR) saves the cursor home
// and ends origin mode, the margins, insert mode, the character sets and the
// protection of new text, autowrap back on, the cursor and a pending wrap
// where they were. Both paths show it, fed whole or a byte at a time, and so
// does a view that attaches after any byte of it.
TEST(ScreenModel, ReadsSavesStringsAndInsertModeAsXtermDoes) {
  struct Case {
    std::string_view label;
    std::string_view output;
    std::string_view text;
    CursorPosition cursor;
  };
  const Case cases[] = {
      {"a clock drawn with CSI s and CSI u",
       "$ ls\r\n\x1b[s\x1b[1;12H12:00:00\x1b[uprompt$ ",
       "$ ls       12:00:00\nprompt$",
       {1, 8}},
      {"CSI s and CSI u", "\x1b[3;10Hab\x1b[s\x1b[1;1Hxy\x1b[ucd", "xy\n\n         abcd", {2, 13}},
      {"CSI s as margins while DECLRMM is on, CSI u with nothing saved",
       "\x1b[?69h\x1b[2;6s\x1b[3;3Hab\x1b[s\x1b[1;1Hxy\x1b[ucd",
       "cd\n\n  ab",
       {0, 2}},
      {"CSI u while DECLRMM is on",
       "\x1b[3;10Hab\x1b"
       "7\x1b[?69h\x1b[1;1Hxy\x1b[ucd",
       "xy\n\n         abcd",
       {2, 13}},
      {"an APC graphics query", "ab\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\cd", "abcd", {0, 4}},
      {"a PM with a BEL inside", "ab\x1b^privacy\x07message\x1b\\cd", "abcd", {0, 4}},
      {"an SOS with a line end inside", "ab\x1bXstart\r\nof string\x1b\\cd", "abcd", {0, 4}},
      {"an APC cancelled",
       "ab\x1b_cancelled\x18"
       "cd",
       "abcd",
       {0, 4}},
      {"an APC ended by a sequence", "ab\x1b_ended by a sequence\x1b[1mcd", "abcd", {0, 4}},
      {"a wide glyph in insert mode",
       "abcdef\x1b[1G\x1b[4h\xe6\xbc\xa2Y",
       "\xe6\xbc\xa2Yabcdef",
       {0, 3}},
      {"a restore of origin mode off",
       "\x1b"
       "7\x1b[3;5r\x1b[?6h\x1b"
       "8\x1b[1;1HX",
       "X",
       {0, 1}},
      {"a restore of origin mode on below the region",
       "\x1b[2;5r\x1b[?6h\x1b[3;1H\x1b"
       "7\x1b[1;3r\x1b"
       "8X",
       "\n\nX",
       {2, 1}},
      {"a restore of a pending wrap",
       "\x1b[1;19Hab\x1b"
       "7\x1b[5;5H\x1b"
       "8c",
       "                  ab\nc",
       {1, 1}},
      {"a restore of a pending wrap after a wide glyph by CSI u",
       "\x1b[1;19H\xe6\xbc\xa2\x1b[s\x1b[5;5H\x1b[uc",
       "                  \xe6\xbc\xa2\nc",
       {1, 1}},
      {"a restore of protected text",
       "\x1b[1\"q\x1b"
       "7\x1b[0\"q\x1b"
       "8AB\x1b[?2K",
       "AB",
       {0, 2}},
      {"CSI s on the alternate screen, then DECRST 1049",
       "\x1b[5;5H\x1b[?1049h\x1b[10;10H\x1b[s\x1b[?1049lX",
       "\n\n\n\n    X",
       {4, 5}},
      {"ESC 7 on the alternate screen, then DECRST 1049",
       "\x1b[5;5H\x1b[?1049h\x1b[10;10H\x1b"
       "7\x1b[?1049lX",
       "\n\n\n\n    X",
       {4, 5}},
      {"a save on each screen by way of 47, then a restore on the primary",
       "\x1b[5;5H\x1b"
       "7\x1b[?47h\x1b[3;3H\x1b"
       "7\x1b[?47l\x1b"
       "8X",
       "\n\n\n\n    X",
       {4, 5}},
      {"a save on each screen by way of 1047, then a restore on the primary",
       "\x1b[5;5H\x1b"
       "7\x1b[?1047h\x1b[3;3H\x1b"
       "7\x1b[?1047l\x1b"
       "8X",
       "\n\n\n\n    X",
       {4, 5}},
      {"the alternate screen's save kept while the primary is in use",
       "\x1b[5;5H\x1b"
       "7\x1b[?47h\x1b[3;3H\x1b"
       "7\x1b[?47l\x1b[?47h\x1b"
       "8X",
       "\n\n  X",
       {2, 3}},
      {"DECSET 1049 on the alternate screen saves there",
       "\x1b[5;5H\x1b[?1049h\x1b[3;3H\x1b[?1049h\x1b[2;2H\x1b[?1049lX",
       "\n\n\n\n    X",
       {4, 5}},
      {"DECSET 1049 saves where ESC 7 does on the primary screen",
       "\x1b[3;3H\x1b"
       "7\x1b[5;5H\x1b[?1049h\x1b[?1049l\x1b[1;1H\x1b"
       "8X",
       "\n\n\n\n    X",
       {4, 5}},
      {"DECRST 1049 on the primary screen restores its save",
       "\x1b[3;3H\x1b"
       "7\x1b[?1047h\x1b[5;5H\x1b"
       "7\x1b[?1047l\x1b[1;1H\x1b[?1049lX",
       "\n\n  X",
       {2, 3}},
      {"DECSET 1048 on the alternate screen, then a restore on each",
       "\x1b[5;5H\x1b[?1049h\x1b[3;3H\x1b[?1048h\x1b[1;1H\x1b"
       "8X\x1b[?1049l\x1b"
       "8Y",
       "\n\n\n\n    Y",
       {4, 5}},
      {"DECSTR, then a restore",
       "\x1b[6;2H\x1b"
       "7\x1b[2;2H\x1b[!p\x1b"
       "8X",
       "X",
       {0, 1}},
      {"DECSTR keeps the cursor", "\x1b[3;5H\x1b[!pX", "\n\n    X", {2, 5}},
      {"DECSTR ends origin mode", "\x1b[2;4r\x1b[?6h\x1b[!p\x1b[1;1HX", "X", {0, 1}},
      {"DECSTR ends the scroll region", "\x1b[2;4r\x1b[4;1H\x1b[!p\n\n\nX", "\n\n\n\n\nX", {5, 1}},
      {"DECSTR on the alternate screen keeps the primary's save",
       "\x1b[5;5H\x1b[?1049h\x1b[3;3H\x1b"
       "7\x1b[!p\x1b"
       "8X\x1b[?1049lY",
       "\n\n\n\n    Y",
       {4, 5}},
      {"DECSTR keeps a pending wrap", "\x1b[1;19Hab\x1b[!pc", "                  ab\nc", {1, 1}},
      {"DECSTR ends the character sets", "\x1b(0\x1b[!pq", "q", {0, 1}},
      {"DECSTR ends insert mode", "abc\x1b[1G\x1b[4h\x1b[!pX", "Xbc", {0, 1}},
      {"DECSTR brings back autowrap",
       "\x1b[?7l\x1b[!p\x1b[1;19Habc",
       "                  ab\nc",
       {1, 1}},
      {"DECSTR ends the protection of new text", "\x1b[1\"q\x1b[!pAB\x1b[?2K", "", {0, 2}},
      {"DECSTR ends left and right margin mode: CSI s saves the cursor",
       "\x1b[?69h\x1b[!p\x1b[3;5H\x1b[s\x1b[1;1H\x1b[uX",
       "\n\n    X",
       {2, 5}},
      {"DECSTR saves with origin mode off",
       "\x1b[3;5r\x1b[?6h\x1b"
       "7\x1b[!p\x1b"
       "8\x1b[1;1HX",
       "X",
       {0, 1}},
  };
  for (const Case& c : cases) {
    for (const bool plain_path : {true, false}) {
      expect_read_as_xterm({6, 20}, c.output, c.text, c.cursor, plain_path, c.label);
    }
  }
}

// REP as xterm 379 shows it (each text and cursor below is xterm's): the
// glyph drawn last is written again as many times as asked, as text would
// be, so a wide glyph is repeated whole (libvterm counts columns), the
// repeats wrap at the row's edge (libvterm stops there) and insert mode
// moves the row for each (libvterm overwrites). Both paths show it, fed
// whole or a byte at a time, and so does a view that attaches after any
// byte of it.
TEST(ScreenModel, RepeatsTheLastGlyphAsXtermDoes) {
  struct Case {
    std::string_view label;
    std::uint16_t rows;
    std::uint16_t cols;
    std::string_view output;
    std::string text;
    CursorPosition cursor;
  };
  const std::string kAcuteY = "y\xcc\x81";
  const std::string kAcuteLineDrawingY = "\xe2\xa9\xbd\xcc\x81";  // y under DEC line drawing
  const Case cases[] = {
      {"a wide glyph",
       6,
       20,
       "\xe6\xbc\xa2\x1b[2bY",
       "\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2Y",
       {0, 7}},
      {"in insert mode", 6, 20, "abcdef\x1b[1G\x1b[4hx\x1b[2bY", "xxxYabcdef", {0, 4}},
      {"a wide glyph in insert mode",
       6,
       20,
       "abcdef\x1b[1G\x1b[4h\xe6\xbc\xa2\x1b[1bY",
       "\xe6\xbc\xa2\xe6\xbc\xa2Yabcdef",
       {0, 5}},
      {"a wide glyph past the row's edge",
       10,
       40,
       "\x1b[8;31H\xe3\x81\x8b\x1b[13bZ",
       "\n\n\n\n\n\n\n                              "
       "\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\n"
       "\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8b"
       "\xe3\x81\x8b\xe3\x81\x8b\xe3\x81\x8bZ",
       {8, 19}},
      {"past the bottom of the scroll region",
       6,
       10,
       "\x1b[2;3r\x1b[3;8Hq\x1b[12b|",
       "\nqqqqqqqqqq\n|",
       {2, 1}},
      {"a count past all the screen can show",
       6,
       10,
       "\x1b[2;3r\x1b[3;8Hq\x1b[99999b|",
       "\nqqqqqqqqqq\nqqqqqqq|",
       {2, 8}},
      {"without autowrap", 6, 10, "\x1b[?7l\x1b[1;8Hab\x1b[50b", "       abb", {0, 9}},
      // A glyph with a mark repeated up to the row's edge after ESC ( B
      // (libvterm then decodes the ASCII base apart from its mark): every
      // repeat keeps the mark, as xterm.js repeats the whole cell, and the
      // wrap stays pending at the last column, so a carriage return stays
      // on the row.
      {"a glyph with a mark up to the edge",
       24,
       80,
       "\x1b(B\x1b[1;76Hy\xcc\x81\x1b[4b",
       std::string(75, ' ') + kAcuteY + kAcuteY + kAcuteY + kAcuteY + kAcuteY,
       {0, 79}},
      {"a glyph with a mark up to the edge, then a carriage return",
       24,
       80,
       "\x1b(B\x1b[1;67Hyyyyyyyyyy\xcc\x81\x1b[4b\rZ",
       "Z" + std::string(65, ' ') + "yyyyyyyyy" + kAcuteY + kAcuteY + kAcuteY + kAcuteY + kAcuteY,
       {0, 1}},
      {"a glyph with a mark repeated past the edge",
       24,
       80,
       "\x1b(B\x1b[1;77Hy\xcc\x81\x1b[4bZ",
       std::string(76, ' ') + kAcuteY + kAcuteY + kAcuteY + kAcuteY + "\n" + kAcuteY + "Z",
       {1, 2}},
      {"a glyph with a mark repeated once into the last column",
       24,
       80,
       "\x1b(B\x1b[1;79Hy\xcc\x81\x1b[1b",
       std::string(78, ' ') + kAcuteY + kAcuteY,
       {0, 79}},
      // Each repeat of an ASCII glyph is drawn through the set in force
      // (here line drawing, shifted in), whatever set the single shift
      // drew the glyph with, marks or none.
      {"a glyph with a mark drawn under a single shift",
       24,
       80,
       "\x1b)0\x0e\x1bNy\xcc\x81\x1b[6b",
       kAcuteY + kAcuteLineDrawingY + kAcuteLineDrawingY + kAcuteLineDrawingY + kAcuteLineDrawingY +
           kAcuteLineDrawingY + kAcuteLineDrawingY,
       {0, 7}},
  };
  for (const Case& c : cases) {
    for (const bool plain_path : {true, false}) {
      expect_read_as_xterm({c.rows, c.cols}, c.output, c.text, c.cursor, plain_path, c.label);
    }
  }
}

// A wide glyph in insert mode moves the row by two columns (as xterm moves
// it), or by one inside left and right margin mode (libvterm's reading
// stands there): by the mode in force where the glyph stands, whatever the
// mode becomes later in the same read. A REP that repeats nothing (after a
// carriage return) changes nothing of it. Both paths show it, fed whole or
// a byte at a time, and so does a view that attaches after any byte of it.
TEST(ScreenModel, MovesTheRowForAWideGlyphByTheMarginModeWhereItStands) {
  struct Case {
    std::string_view label;
    std::string_view output;
    std::string_view text;
    CursorPosition cursor;
  };
  const Case cases[] = {
      {"margin mode ended after the glyph",
       "CpH4\x1b[4h\x1b[?69h\x1b[H\xe6\xbc\xa2\r\x1b[?69l",
       "\xe6\xbc\xa2pH4",
       {0, 0}},
      {"margin mode ended after the glyph and a REP that repeats nothing",
       "CpH4\x1b[4h\x1b[?69h\x1b[H\xe6\xbc\xa2\r\x1b[3b\x1b[?69l",
       "\xe6\xbc\xa2pH4",
       {0, 0}},
      {"margin mode begun after the glyph",
       "CpH4\x1b[4h\x1b[H\xe6\xbc\xa2\r\x1b[?69h",
       "\xe6\xbc\xa2"
       "CpH4",
       {0, 0}},
  };
  for (const Case& c : cases) {
    for (const bool plain_path : {true, false}) {
      expect_read_as_xterm({20, 22}, c.output, c.text, c.cursor, plain_path, c.label);
    }
  }
}

std::optional<std::string> plain_path_difference(const ScreenModel& off, const ScreenModel& on);

// A REP's count reads as xterm.js (which draws the window) reads a
// parameter: up to 2^31 - 1, larger counts clamped there. On 6x10 each count
// fills the screen and leaves its last glyph at the column the count's
// remainder by ten gives, where the next text follows; a count cut at a
// lower bound would leave it elsewhere. ICH, DCH, CUU and CUD with counts
// past the screen move as far as the screen lets them.
TEST(ScreenModel, ReadsAHugeCountAsXtermJsReadsIt) {
  struct Case {
    std::string_view label;
    std::string_view output;
    std::string text;
    CursorPosition cursor;
  };
  const std::string full_rows = [] {
    std::string rows;
    for (int row = 0; row < 5; ++row) rows += "qqqqqqqqqq\n";
    return rows;
  }();
  const Case cases[] = {
      {"a count past 100,000", "q\x1b[1000003b|", full_rows + "qqqq|", {5, 5}},
      {"the largest count", "q\x1b[2147483647b|", full_rows + "qqqqqqqq|", {5, 9}},
      {"a count past the largest", "q\x1b[99999999999b|", full_rows + "qqqqqqqq|", {5, 9}},
      {"a count past 100,000 in insert mode",
       "\x1b[4hq\x1b[1000003b|",
       full_rows + "qqqq|",
       {5, 5}},
      {"ICH past the row outside the scroll region",
       "\x1b[2;3r\x1b[6;1Habcdef\x1b[6;3H\x1b[2147483647@X",
       "\n\n\n\n\nabX",
       {5, 3}},
      {"DCH past the row outside the scroll region",
       "\x1b[2;3r\x1b[6;1Habcdef\x1b[6;3H\x1b[2147483647PX",
       "\n\n\n\n\nabX",
       {5, 3}},
      {"CUU and CUD past the screen inside the scroll region",
       "\x1b[2;4r\x1b[3;1H\x1b[2147483647AU\x1b[2147483647BD",
       "\nU\n\n D",
       {3, 2}},
  };
  for (const Case& c : cases) {
    for (const bool plain_path : {true, false}) {
      expect_read_as_xterm({6, 10}, c.output, c.text, c.cursor, plain_path, c.label);
    }
  }
  // Counts that carry the glyphs past every row they can reach, in insert
  // mode (each glyph moves the rest of its row; the row the last ones begin
  // on keeps what they push along) and on rows with a line size (the rows
  // scrolled in take the bottom row's): the screen the count leaves, cells,
  // line sizes, wrap and cursor, is the one its glyphs written out leave.
  struct Uncut {
    std::string_view label;
    std::string before;  // before the glyph that is repeated
    std::string_view glyph;
    long count;  // of rows of the screen's width, and glyphs over
    long glyphs_over;
    bool large = false;       // also on 500x300 (the glyphs written out cost its rows)
    std::uint16_t wider = 0;  // columns past 80 and 500 (rows a wide glyph cannot fill)
  };
  const std::string rows_of_text =
      "\x1b[2;1Habcdefghijklmnop\x1b[3;4Hqrstuvwxyz\x1b[4;1H\xe6\xbc\xa2\xe6\xbc\xa2x\x1b[1;5H";
  std::string double_rows;
  for (int i = 0; i < 3; ++i) double_rows += "\x1b#6q\x1b[999999999b";
  const Uncut uncut[] = {
      {"in insert mode, onto rows of text", rows_of_text + "\x1b[4h", "q", 2, 3},
      {"in insert mode, past every row", rows_of_text + "\x1b[4h", "q", 1000, 13, true},
      {"in insert mode inside a scroll region", rows_of_text + "\x1b[2;4r\x1b[3;7H\x1b[4h", "q",
       1000, 1},
      {"in insert mode, a glyph with a mark", rows_of_text + "\x1b(B\x1b[4h", "y\xcc\x81", 1000, 2},
      {"on a double-width row", rows_of_text + "\x1b#6", "q", 1000, 5, true},
      {"from a double-width row onto rows of text", rows_of_text + "\x1b#6", "q", 2, 3},
      // Rows the last REP left full of the same glyph (those before it
      // gave every row the bottom row's size), and rows that only look so:
      // another glyph, or another pen.
      {"on double-width rows after the same REP", rows_of_text + double_rows + "\x1b#6", "q", 1000,
       5, true},
      {"on double-width rows after a REP of another glyph",
       rows_of_text + double_rows + "\x1b#6p\x1b[999999999b", "q", 1000, 3, true},
      {"on double-width rows after the same REP in another pen",
       rows_of_text + double_rows + "\x1b[44m", "q", 1000, 9, true},
      {"with a double-width bottom row", rows_of_text + "\x1b#6\x1b[999;1H\x1b#6\x1b[3;1H", "q",
       1000, 7, true},
      {"a wide glyph on a double-height row inside a scroll region",
       rows_of_text + "\x1b[2;5r\x1b[5;1H\x1b#3\x1b[3;1H\x1b#6\x1b[3;2H", "\xe6\xbc\xa2", 1000, 3},
      // A wide glyph past every row (the rows it fills then owe their
      // glyphs), again after the same REP, and in a pen with a background.
      {"a wide glyph past every row", rows_of_text, "\xe6\xbc\xa2", 1000, 3, true},
      {"a wide glyph past every row after the same REP",
       rows_of_text + "\xe6\xbc\xa2\x1b[999999999b", "\xe6\xbc\xa2", 1000, 5, true},
      {"a wide glyph past every row in a pen with a background", rows_of_text + "\x1b[44m",
       "\xe6\xbc\xa2", 1000, 1, true},
      // Insert mode where the rows have line sizes, with a wide glyph, and
      // without autowrap (each glyph then takes the row's last place in
      // turn); a row below the scroll region, which libvterm's ICH leaves.
      {"in insert mode on a double-width row", rows_of_text + "\x1b#6\x1b[4h", "q", 1000, 5, true},
      {"in insert mode from a double-width row onto rows of text", rows_of_text + "\x1b#6\x1b[4h",
       "q", 1, 3},
      {"in insert mode over a double-width row onto rows of text",
       rows_of_text + "\x1b[2;1H\x1b#6\x1b[1;5H\x1b[4h", "q", 1, 45},
      {"in insert mode on double-height rows inside a scroll region",
       rows_of_text + "\x1b[2;5r\x1b[5;1H\x1b#4\x1b[3;1H\x1b#3\x1b[3;2H\x1b[4h", "q", 1000, 2,
       true},
      {"in insert mode, a wide glyph", rows_of_text + "\x1b[4h", "\xe6\xbc\xa2", 1000, 3, true},
      {"in insert mode, a wide glyph onto rows of text", rows_of_text + "\x1b[4h", "\xe6\xbc\xa2",
       1, 7},
      {"in insert mode, a wide glyph from an odd column onto text",
       rows_of_text + "\x1b[2;2H\x1b[4h", "\xe6\xbc\xa2", 1, 1},
      {"in insert mode, a wide glyph from an odd column past every row",
       rows_of_text + "\x1b[2;2H\x1b[4h", "\xe6\xbc\xa2", 1000, 1, true},
      {"in insert mode, a wide glyph on a double-width row", rows_of_text + "\x1b#6\x1b[4h",
       "\xe6\xbc\xa2", 1000, 4, true},
      {"in insert mode without autowrap", rows_of_text + "\x1b[?7l\x1b[2;3H\x1b[4h", "q", 1000, 0,
       true},
      {"in insert mode without autowrap, a wide glyph from an odd column",
       rows_of_text + "\x1b[?7l\x1b[2;2H\x1b[4h", "\xe6\xbc\xa2", 1000, 0, true},
      {"without autowrap, from inside a row of text", rows_of_text + "\x1b[?7l\x1b[2;3H", "q", 1000,
       0, true},
      {"without autowrap, a wide glyph from an odd column", rows_of_text + "\x1b[?7l\x1b[2;2H",
       "\xe6\xbc\xa2", 1000, 0, true},
      {"in insert mode below the scroll region, on its row",
       rows_of_text + "\x1b[2;3r\x1b[4;3H\x1b[4h", "q", 0, 5},
      {"in insert mode below the scroll region, onto the next row's text",
       rows_of_text + "\x1b[5;1Hpushed along\x1b[2;3r\x1b[4;70H\x1b[4h", "q", 0, 15},
      {"in insert mode on the last row, below the scroll region, onto its own text",
       rows_of_text + "\x1b[2;3r\x1b[999;1Hpushed along\x1b[999;70H\x1b[4h", "q", 0, 15},
      {"in insert mode below the scroll region, past every row",
       rows_of_text + "\x1b[2;3r\x1b[4;3H\x1b[4h", "q", 1000, 7, true},
      // Wide glyphs in insert mode on rows of an odd width, whose last
      // column takes what the inserts push along from the row's start:
      // past every row (from an odd and an even column, in a pen with a
      // background, inside a scroll region), and onto rows they leave.
      {"in insert mode, a wide glyph on rows of an odd width, past every row",
       rows_of_text + "\x1b[4h", "\xe6\xbc\xa2", 1000, 3, true, 1},
      {"in insert mode, a wide glyph from an odd column on rows of an odd width, past every row",
       rows_of_text + "\x1b[2;2H\x1b[4h", "\xe6\xbc\xa2", 1000, 1, true, 1},
      {"in insert mode, a wide glyph from an even column on rows of an odd width, past every row",
       rows_of_text + "\x1b[2;3H\x1b[4h", "\xe6\xbc\xa2", 1000, 2, true, 1},
      {"in insert mode, a wide glyph on rows of an odd width in a pen with a background",
       rows_of_text + "\x1b[44m\x1b[4h", "\xe6\xbc\xa2", 1000, 5, true, 1},
      {"in insert mode, a wide glyph on rows of an odd width inside a scroll region",
       rows_of_text + "\x1b[2;4r\x1b[3;7H\x1b[4h", "\xe6\xbc\xa2", 1000, 1, true, 1},
      {"in insert mode, a wide glyph on rows of an odd width onto rows of text",
       rows_of_text + "\x1b[4h", "\xe6\xbc\xa2", 1, 7, false, 1},
      {"in insert mode, a wide glyph on rows of an odd width, from above the scroll region",
       rows_of_text + "\x1b[3;5r\x1b[1;5H\x1b[4h", "\xe6\xbc\xa2", 1000, 3, false, 1},
      {"in insert mode, a wide glyph on rows of an even width not a multiple of four",
       rows_of_text + "\x1b[2;3H\x1b[4h", "\xe6\xbc\xa2", 1000, 2, true, 2},
  };
  for (const auto& [rows, screen_cols] :
       {std::pair<std::uint16_t, std::uint16_t>{24, 80}, {300, 500}}) {
    for (const Uncut& c : uncut) {
      if (rows > 24 && !c.large) continue;
      const auto cols = static_cast<std::uint16_t>(screen_cols + c.wider);
      const long count = std::min<long>(c.count, rows + 2) * cols + c.glyphs_over;
      std::string repeated = c.before;
      repeated += c.glyph;
      repeated += "\x1b[" + std::to_string(count) + "b|";
      std::string written = c.before;
      for (long i = 0; i <= count; ++i) written += c.glyph;
      written += "|";
      for (const bool plain_path : {true, false}) {
        ScreenModel cut(rows, cols);
        cut.set_plain_text_path(plain_path);
        feed(cut, repeated);
        ScreenModel whole(rows, cols);
        whole.set_plain_text_path(plain_path);
        feed(whole, written);
        for (std::uint16_t row = 0; row < rows; ++row)
          ASSERT_EQ(cut.line_size(row), whole.line_size(row))
              << c.label << " at " << rows << "x" << cols << ", row " << row;
        const auto difference = plain_path_difference(whole, cut);
        EXPECT_FALSE(difference) << c.label << " at " << rows << "x" << cols << " ("
                                 << (plain_path ? "the plain-text path" : "the path off")
                                 << "): " << *difference;
      }
    }
  }
}

// REP repeats the glyph as it was drawn, whatever resize came between
// them (as xterm 379, tmux, libvterm and xterm.js do): a shrink that moves
// its row up, and one that cuts its cell off; and a view attached after the
// resize repeats it too where the glyph is still on the screen.
TEST(ScreenModel, ARepeatKeepsItsGlyphAcrossAResize) {
  struct Case {
    std::string_view label;
    std::string_view before;
    std::uint16_t rows;
    std::uint16_t cols;
    std::string_view after;
    std::string text;
    CursorPosition cursor;
    bool glyph_shown;  // whether the glyph's cell is still on the screen
  };
  const Case cases[] = {
      {"a shrink that moves the glyph's row up",
       "\x1b[21;31Hx",
       12,
       40,
       "\x1b[2bY",
       std::string(11, '\n') + std::string(30, ' ') + "xxxY",
       {11, 34},
       true},
      {"a shrink of the rows below a prompt",
       "\x1b[24;1H$ ab",
       12,
       80,
       "\x1b[3bY",
       std::string(11, '\n') + "$ abbbbY",
       {11, 8},
       true},
      {"a shrink that cuts the glyph's cell off",
       "\x1b[1;70Hx",
       24,
       40,
       "\x1b[2bY",
       std::string(39, ' ') + "x\nxY",
       {1, 2},
       false},
      {"a wide glyph",
       "\x1b[21;31H\xe6\xbc\xa2",
       12,
       40,
       "\x1b[1bY",
       std::string(11, '\n') + std::string(30, ' ') + "\xe6\xbc\xa2\xe6\xbc\xa2Y",
       {11, 35},
       true},
  };
  for (const Case& c : cases) {
    for (const bool plain_path : {true, false}) {
      const std::string label = std::string(c.label) + (plain_path ? "" : ", the path off");
      ScreenModel model(24, 80);
      model.set_plain_text_path(plain_path);
      feed(model, c.before);
      model.resize(c.rows, c.cols);
      ScreenModel late(c.rows, c.cols);
      late.feed(model.formatted_contents());
      feed(model, c.after);
      EXPECT_EQ(model.plain_contents(), c.text) << label;
      EXPECT_EQ(model.cursor(), c.cursor) << label;
      if (!c.glyph_shown) continue;
      feed(late, c.after);
      const auto difference = late_view_difference(model, late);
      EXPECT_FALSE(difference) << label << ", a view attached after the resize: " << *difference;
    }
  }
}

// A REP draws its glyphs straight into the rows when the plain-text path is
// on; with it off, libvterm draws them one by one. On random screens (text
// of narrow and wide glyphs, marks, colours), with a random scroll region,
// origin, insert and autowrap modes, a random cursor and glyph, and counts
// from a few glyphs to far more than the screen holds, the two leave the
// same screen and state, go on alike after it (a glyph, a mark, a REP), and
// a view attached after the REP goes on as the screen does.
TEST(ScreenModel, ARepeatDrawnAtOnceLeavesTheScreenItsGlyphsWouldOneByOne) {
  const char* const fillers[] = {"abc ",   "\xe6\xbc\xa2", "e\xcc\x81", "\x1b[1;31m",
                                 "\x1b[m", "\r\n",         "\x1b[K",    "\x1b[44m",
                                 "\t",     "\x1b[2;5H",    "zz\x1b[2@", "\xf0\x9f\x98\x80"};
  const char* const glyphs[] = {
      "a", "Q", "\xe6\xbc\xa2", "\xc3\xa9", "e\xcc\x81", "\xf0\x9f\x98\x80", "#"};
  const char* const pens[] = {"", "\x1b[1;4;33m", "\x1b[7;48;5;200m", "\x1b[1\"q"};
  for (unsigned seed = 1; seed <= 400; ++seed) {
    std::mt19937 random(seed);
    const auto rows = static_cast<std::uint16_t>(2 + random() % 14);
    const auto cols = static_cast<std::uint16_t>(4 + random() % 40);
    std::string output;
    for (unsigned i = random() % 30; i > 0; --i) output += fillers[random() % std::size(fillers)];
    output += "\x1b[m\x1b[0\"q";
    if (random() % 2 == 0) {
      const unsigned top = 1 + random() % rows;
      const unsigned bottom = top + random() % (rows - top + 1);
      output += "\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r";
    }
    if (random() % 4 == 0) output += "\x1b[?6h";
    if (random() % 6 == 0) output += "\x1b[4h";
    if (random() % 6 == 0) output += "\x1b[?7l";
    const unsigned row = 1 + random() % rows;
    const unsigned col = 1 + random() % cols;
    output += "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
    output += pens[random() % std::size(pens)];
    output += glyphs[random() % std::size(glyphs)];
    const unsigned long screen = static_cast<unsigned long>(rows) * cols;
    const unsigned long counts[] = {1 + random() % 8, 1 + random() % (2 * cols),
                                    1 + random() % (3 * screen), 999999999, 65535};
    const unsigned long count = counts[random() % std::size(counts)];
    output += "\x1b[" + std::to_string(count) + "b";
    const std::string then = "Z\xcc\x81\x1b[3b";
    const std::string label = "seed " + std::to_string(seed) + " (" + std::to_string(rows) + "x" +
                              std::to_string(cols) + "): " + spelled(output);
    ScreenModel on(rows, cols);
    ScreenModel off(rows, cols);
    off.set_plain_text_path(false);
    feed(on, output);
    feed(off, output);
    const auto difference = late_view_difference(off, on, /*from_snapshot=*/false);
    ASSERT_FALSE(difference) << label << ": " << *difference;
    ScreenModel late(rows, cols);
    late.feed(on.formatted_contents());
    feed(on, then);
    feed(off, then);
    feed(late, then);
    const auto after = late_view_difference(off, on, /*from_snapshot=*/false);
    ASSERT_FALSE(after) << label << ", then " << spelled(then) << ": " << *after;
    const auto view = late_view_difference(on, late);
    ASSERT_FALSE(view) << label << ", a view attached after it: " << *view;
  }
}

// A resize that crosses the scroll region writes sequences of its own into
// the emulator; one that comes while the output stands inside a sequence
// leaves the rest of that sequence to be read as a sequence all the same
// (as tmux and libvterm alone read it), never drawn as text. Both paths,
// fed whole or a byte at a time, and a view attached after any byte, the
// resize coming between `before` and `after`.
TEST(ScreenModel, AResizeInsideASequenceLeavesItASequence) {
  struct Case {
    std::string_view label;
    std::string_view before;
    std::uint16_t rows;
    std::uint16_t cols;
    std::string_view after;
    std::string_view text;
    CursorPosition cursor;
  };
  const Case cases[] = {
      {"after the ESC of an SGR", "\x1b[21;23rab\x1b", 12, 40, "[31mcd", "abcd", {0, 4}},
      {"inside its parameters", "\x1b[21;23rab\x1b[3", 12, 40, "1mcd", "abcd", {0, 4}},
      {"a full reset cut from its ESC", "\x1b[21;23rabc\x1b", 12, 40, "cX", "X", {0, 1}},
      {"inside a title",
       "\x1b[21;23rab\x1b]0;a ti",
       12,
       40,
       "tle\x07"
       "cd",
       "abcd",
       {0, 4}},
      {"inside a move, the left and right margins crossed",
       "\x1b[?69h\x1b[50;60s\x1b[?69lab\x1b[2;",
       24,
       40,
       "5HX",
       "ab\n    X",
       {1, 5}},
  };
  for (const Case& c : cases) {
    const std::string output = std::string(c.before) + std::string(c.after);
    for (const bool plain_path : {true, false}) {
      const std::string label = std::string(c.label) + (plain_path ? "" : ", the path off");
      // The output up to `cut`, a byte at a time or whole, resized at
      // `before`'s end.
      const auto fed = [&](std::size_t cut, bool bytewise) {
        ScreenModel model(24, 80);
        model.set_plain_text_path(plain_path);
        const auto part = [&](std::string_view bytes) {
          if (!bytewise) return feed(model, bytes);
          for (const char byte : bytes) feed(model, std::string_view(&byte, 1));
        };
        part(std::string_view(output).substr(0, std::min(cut, c.before.size())));
        if (cut < c.before.size()) return model;
        model.resize(c.rows, c.cols);
        part(std::string_view(output).substr(c.before.size(), cut - c.before.size()));
        return model;
      };
      const ScreenModel whole = fed(output.size(), false);
      EXPECT_EQ(whole.plain_contents(), c.text) << label;
      EXPECT_EQ(whole.cursor(), c.cursor) << label;
      const auto apart =
          late_view_difference(whole, fed(output.size(), true), /*from_snapshot=*/false);
      EXPECT_FALSE(apart) << label << ", a byte at a time: " << *apart;
      for (std::size_t cut = 0; cut <= output.size(); ++cut) {
        const ScreenModel prefix = fed(cut, false);
        ScreenModel late(prefix.rows(), prefix.cols());
        late.feed(prefix.formatted_contents());
        if (cut < c.before.size()) {
          feed(late, std::string_view(output).substr(cut, c.before.size() - cut));
          late.resize(c.rows, c.cols);
          feed(late, c.after);
        } else {
          feed(late, std::string_view(output).substr(cut));
        }
        const auto difference = late_view_difference(whole, late);
        EXPECT_FALSE(difference) << label << ", a view attached after byte " << cut << ": "
                                 << *difference;
      }
    }
  }
}

// A soft reset (DECSTR) leaves the pen as xterm 379's leaves it (faint,
// crossed-out and double underline stay, the rest goes) and saves the cursor
// with that pen, on both paths and in a view attached after it.
TEST(ScreenModel, ASoftResetLeavesThePenAsXtermDoes) {
  CellAttributes kept;
  kept.dim = true;
  kept.strike = true;
  kept.underline = 2;
  const std::pair<std::string_view, CellAttributes> cases[] = {
      {"\x1b[1;2;3;4;5;7;8;9;21;31;42;53m\x1b[!p", kept},
      {"\x1b[1;31m\x1b"
       "7\x1b[!p\x1b[1;31m\x1b"
       "8",
       CellAttributes{}},
  };
  for (const auto& [output, pen] : cases) {
    for (const bool plain_path : {true, false}) {
      ScreenModel model(6, 20);
      model.set_plain_text_path(plain_path);
      feed(model, output);
      EXPECT_EQ(model.pen(), pen) << spelled(output);
      ScreenModel late(6, 20);
      late.feed(model.formatted_contents());
      const auto difference = late_view_difference(model, late);
      EXPECT_FALSE(difference) << spelled(output) << ": " << *difference;
    }
  }
}

// A row with a line size shows half its cells: those a resize moves past
// that half are erased, so that a late view (whose moves stop at the half)
// and the row made single again show what the screen shows.
TEST(ScreenModel, AResizeErasesTheCellsPastTheHalfOfARowWithALineSize) {
  for (const std::string_view size : {"\x1b#6", "\x1b#3"}) {
    ScreenModel model(4, 20);
    feed(model, std::string(size) + std::string(10, 'w'));
    model.resize(4, 12);
    feed(model, "\r");
    ScreenModel late(4, 12);
    late.feed(model.formatted_contents());
    const auto at_attach = late_view_difference(model, late);
    EXPECT_FALSE(at_attach) << spelled(size) << ", at the attach: " << *at_attach;
    feed(model, "\x1b#5");
    feed(late, "\x1b#5");
    EXPECT_EQ(model.plain_contents(), "wwwwww") << spelled(size);
    const auto after = late_view_difference(model, late);
    EXPECT_FALSE(after) << spelled(size) << ": " << *after;
  }
}

// The tab stops and the saved cursor come before the active screen's rows
// and the state beyond the cells before the final cursor move, the cursor
// visibility still first and the input modes after the attributes.
TEST(ScreenModel, TheScreensStateComesBeforeTheFinalCursorMove) {
  ScreenModel model(4, 10);
  feed(model,
       "\x1b[?25lprimary\x1b[?1049h\x1b[2;3r\x1b[?6h\x1b(0\x1b[4h\x1b[?7l\x1b[3g"
       "\x1b[1;5H\x1bH\x1b[2;2H\x1b"
       "7\x1b[1;2H\x1b[1mx\x1b=");
  const std::string ansi = ansi_text(model);
  EXPECT_TRUE(ansi.starts_with("\x1b[?25l\x1b[m\x1b[H\x1b[J")) << ansi;
  std::size_t at = 0;
  for (const std::string_view part : {"primary", "\x1b[?1049h", "\x1b[3g\x1b[5G\x1bH", "\x1b[3;2H",
                                      "\x1b"
                                      "7",
                                      "\x1b[2;3r", "\x1b[?6h", "\x1b(0", "\x1b[4h", "\x1b[?7l",
                                      "\x1b[1;3H", "\x1b[0;1m\x1b=\x1b[?1l"}) {
    const std::size_t found = ansi.find(part, at);
    ASSERT_NE(found, std::string::npos) << "no " << part << " after byte " << at << " in " << ansi;
    at = found + part.size();
  }
}

// Written to a fresh model as a view attaching at any point of a stream,
// the formatted contents and the output after them show what the model
// that saw the whole stream shows, at every later checkpoint: the same
// cells, text, cursor, modes and the same formatted contents.
TEST(AnsiReplay, ALateViewGoesOnAsTheModelThatSawTheWholeStream) {
  std::size_t compared = 0;
  for (const std::string& name : testing::all_streams()) {
    const testing::ScreenStream stream = testing::load_screen_stream(name);
    for (std::size_t cut = 0; cut <= stream.events.size(); ++cut) {
      ScreenModel whole(stream.rows, stream.cols);
      for (std::size_t i = 0; i < cut; ++i) apply(whole, stream.events[i]);
      // A saved cursor (of either screen) a shrink left off the screen is saved by the view
      // where a move there stops, on the screen: such a view restores that
      // place after the screen grows again, and is left out.
      const CursorPosition saved = whole.saved_cursor().position;
      const CursorPosition other_saved = whole.other_saved_cursor().position;
      if (saved.row >= whole.rows() || saved.col >= whole.cols() ||
          other_saved.row >= whole.rows() || other_saved.col >= whole.cols())
        continue;
      ScreenModel late(whole.rows(), whole.cols());
      late.feed(whole.formatted_contents());
      for (std::size_t i = cut; i <= stream.events.size(); ++i) {
        if (i == stream.events.size() ||
            stream.events[i].kind == testing::StreamEvent::Kind::check) {
          const auto difference = late_view_difference(whole, late);
          ASSERT_FALSE(difference) << name << ", attached before event " << cut << ", at event "
                                   << i << ": " << *difference;
          ++compared;
        }
        if (i < stream.events.size()) {
          apply(whole, stream.events[i]);
          apply(late, stream.events[i]);
        }
      }
    }
  }
  EXPECT_GT(compared, 1000u);
}

// The same on tmux: the formatted contents at a checkpoint and the output
// after them show what the model that saw the whole stream shows. Streams
// that tmux reads otherwise than the model from the start (its whole
// output written to tmux shows another screen) are left out, and those
// with resizes are attached after their last resize.
TEST(AnsiReplay, TmuxGoesOnFromTheFormattedContentsAsTheModelThatSawTheWholeStream) {
  if (tessaline::test_support::run_program({"tmux", "-V"}).exit_code != 0)
    GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  TmuxReplay tmux;
  std::size_t compared = 0;
  std::map<std::string, std::size_t> excluded;
  for (const std::string& name : testing::all_streams()) {
    const testing::ScreenStream stream = testing::load_screen_stream(name);
    std::size_t last_resize = 0;
    std::vector<std::uint8_t> all_output;
    ScreenModel whole(stream.rows, stream.cols);
    for (std::size_t i = 0; i < stream.events.size(); ++i) {
      const testing::StreamEvent& event = stream.events[i];
      if (event.kind == testing::StreamEvent::Kind::resize) last_resize = i + 1;
      const std::span<const std::uint8_t> bytes = event.output();
      all_output.insert(all_output.end(), bytes.begin(), bytes.end());
      apply(whole, event);
    }
    if (const auto reason = beyond_tmux(whole)) {
      ++excluded[*reason];
      continue;
    }
    if (last_resize == 0) {
      const TmuxReplay::Replayed shown = tmux.replay(all_output, whole.rows(), whole.cols());
      if (first_difference(seen_screen(whole), shown.screen, /*erased_backgrounds=*/false) ||
          shown.cursor != tmux_cursor(whole)) {
        ++excluded["tmux reads the whole stream otherwise than the model (" + name + ")"];
        continue;
      }
    }
    ScreenModel prefix(stream.rows, stream.cols);
    for (std::size_t cut = 0; cut < stream.events.size(); ++cut) {
      const testing::StreamEvent& event = stream.events[cut];
      apply(prefix, event);
      if (event.kind != testing::StreamEvent::Kind::check || cut < last_resize) continue;
      std::vector<std::uint8_t> bytes = prefix.formatted_contents();
      if (const auto reason = beyond_tmux_lines(prefix, bytes)) {
        ++excluded[*reason];
        continue;
      }
      for (std::size_t i = cut + 1; i < stream.events.size(); ++i) {
        const std::span<const std::uint8_t> rest = stream.events[i].output();
        bytes.insert(bytes.end(), rest.begin(), rest.end());
      }
      const TmuxReplay::Replayed shown = tmux.replay(bytes, whole.rows(), whole.cols());
      const std::string label = name + ", attached after event " + std::to_string(cut);
      const auto difference =
          first_difference(seen_screen(whole), shown.screen, /*erased_backgrounds=*/false);
      EXPECT_FALSE(difference) << label << ": " << *difference;
      EXPECT_EQ(shown.cursor, tmux_cursor(whole)) << label;
      ++compared;
    }
  }
  std::string summary = std::to_string(compared) + " attaches compared";
  for (const auto& [reason, count] : excluded)
    summary += "; " + std::to_string(count) + " left out: " + reason;
  std::printf("%s\n", summary.c_str());
  RecordProperty("summary", summary);
  EXPECT_GT(compared, 40u);
}

// A cell's code points, width and colours, for a failure's message.
std::string describe(const Cell& cell) {
  std::string out = "'";
  for (const char32_t c : cell.text) append_utf8(out, c);
  out += "' (" + std::to_string(cell.text.size()) + " code points) width " +
         std::to_string(cell.width);
  return out;
}

// Where a model drawing plain runs itself stands apart from one that hands
// every byte to libvterm: any cell (as stored, not only as seen), then what
// late_view_difference compares. Nothing when they agree.
std::optional<std::string> plain_path_difference(const ScreenModel& off, const ScreenModel& on) {
  if (off.rows() != on.rows() || off.cols() != on.cols()) return "size";
  for (std::uint16_t row = 0; row < off.rows(); ++row) {
    for (std::uint16_t col = 0; col < off.cols(); ++col) {
      if (off.cell(row, col) != on.cell(row, col))
        return "cell " + std::to_string(row) + "," + std::to_string(col) + ": " +
               describe(off.cell(row, col)) + " against " + describe(on.cell(row, col));
    }
  }
  if (off.reverse_screen() != on.reverse_screen()) return "reverse screen";
  return late_view_difference(off, on, /*from_snapshot=*/false);
}

// The corpus streams with the plain-text path on and off: the same screen
// at every event.
TEST(ScreenModel, ThePlainTextPathDrawsTheCorpusAsLibvtermDoes) {
  for (const std::string& name : testing::all_streams()) {
    const testing::ScreenStream stream = testing::load_screen_stream(name);
    ScreenModel off(stream.rows, stream.cols);
    off.set_plain_text_path(false);
    ScreenModel on(stream.rows, stream.cols);
    for (std::size_t i = 0; i < stream.events.size(); ++i) {
      apply(off, stream.events[i]);
      apply(on, stream.events[i]);
      const auto difference = plain_path_difference(off, on);
      ASSERT_FALSE(difference) << name << ", event " << i << ": " << *difference;
    }
  }
}

// The first read of the corpus's "plain" stream (some 4 KiB of lines) split
// in two at every offset of `parity` (its remainder by two), as a read may
// end anywhere: the plain-text path draws what libvterm draws of the whole
// read. The corpus's streams, the odd offsets and the even ones are each a
// test of their own, so that each keeps within a test's time under
// ThreadSanitizer.
void plain_read_cut_draws_as_the_whole_read(const std::size_t parity) {
  const testing::ScreenStream stream = testing::load_screen_stream("plain");
  ASSERT_EQ(stream.events.front().kind, testing::StreamEvent::Kind::output);
  const std::span<const std::uint8_t> first = stream.events.front().output();
  ASSERT_GT(first.size(), 4000u);
  ScreenModel whole(stream.rows, stream.cols);
  whole.set_plain_text_path(false);
  whole.feed(first);
  for (std::size_t cut = parity; cut <= first.size(); cut += 2) {
    ScreenModel split(stream.rows, stream.cols);
    split.feed(first.first(cut));
    split.feed(first.subspan(cut));
    const auto difference = plain_path_difference(whole, split);
    ASSERT_FALSE(difference) << "split at " << cut << ": " << *difference;
  }
}

TEST(ScreenModel, ThePlainTextPathDrawsAReadCutAtAnOddOffsetAsTheWholeRead) {
  plain_read_cut_draws_as_the_whole_read(1);
}

TEST(ScreenModel, ThePlainTextPathDrawsAReadCutAtAnEvenOffsetAsTheWholeRead) {
  plain_read_cut_draws_as_the_whole_read(0);
}

// Output as a C string literal would spell it, for a failure's message.
std::string spelled(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

// Whether a REP right after `piece` repeats a glyph: only text, and
// nothing else, may come between them (as tmux repeats).
bool ends_in_text(std::string_view piece) {
  const auto last = static_cast<unsigned char>(piece.back());
  if (last >= 0x80) return true;
  if (last < 0x20 || last == 0x7F) return false;
  const std::size_t escape = piece.rfind('\x1b');
  if (escape == std::string_view::npos) return true;
  // Text follows the sequence the last ESC begins (a CSI, or ESC with an
  // intermediate byte and a final one, or ESC and a final byte).
  std::size_t end = escape + 1;
  if (end < piece.size() && piece[end] == '[') {
    ++end;
    while (end < piece.size() && (piece[end] < 0x40 || piece[end] > 0x7E)) ++end;
    ++end;
  } else if (end < piece.size() && piece[end] >= 0x20 && piece[end] <= 0x2F) {
    end += 2;
  } else {
    ++end;
  }
  return end < piece.size();
}

// Whether an APC, PM or SOS is still open after `piece`, given whether one
// was before it: the screen reads such a payload up to the next ESC (the
// terminator's or any other sequence's) or through a CAN or SUB.
bool leaves_string_open(std::string_view piece, bool open) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '\x18' || piece[i] == '\x1a') {
      open = false;
    } else if (piece[i] == '\x1b') {
      open = i + 1 < piece.size() &&
             (piece[i + 1] == '_' || piece[i + 1] == '^' || piece[i + 1] == 'X');
      if (open) ++i;
    }
  }
  return open;
}

bool is_repeat(std::string_view piece) {
  if (!piece.starts_with("\x1b[") || piece.back() != 'b') return false;
  return std::ranges::all_of(piece.substr(2, piece.size() - 3),
                             [](char c) { return c >= '0' && c <= '9'; });
}

// Where a read that ends at `cut` would end if it cut no character: at the
// lead byte of one it cuts short.
std::size_t before_cut_character(std::string_view bytes, std::size_t cut) {
  for (std::size_t back = 1; back <= 5 && back <= cut && cut < bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[cut - back]);
    if ((byte & 0xC0) == 0x80) continue;
    // 0xFE and 0xFF begin no character, as the screen reads them.
    const std::size_t wanted = byte >= 0xFE   ? 0
                               : byte >= 0xFC ? 5
                               : byte >= 0xF8 ? 4
                               : byte >= 0xF0 ? 3
                               : byte >= 0xE0 ? 2
                               : byte >= 0xC0 ? 1
                                              : 0;
    return wanted >= back && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80 ? cut - back
                                                                                     : cut;
  }
  return cut;
}

// Stops the test program when one read takes longer than any read may: a
// screen that loops for ever would otherwise leave the test hanging
// without saying where.
class ReadWatchdog {
 public:
  explicit ReadWatchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~ReadWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  ReadWatchdog(const ReadWatchdog&) = delete;
  ReadWatchdog& operator=(const ReadWatchdog&) = delete;

  // A read begins; `what` says which, should it never end.
  void begin(std::string what) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
    started_ = std::chrono::steady_clock::now();
    reading_ = true;
  }
  void end() {
    std::lock_guard lock(mutex_);
    reading_ = false;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      if (reading_ && std::chrono::steady_clock::now() - started_ > limit_) {
        std::fprintf(stderr, "a read took over %llds: %s\n", static_cast<long long>(limit_.count()),
                     what_.c_str());
        std::abort();
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool reading_ = false;
  std::chrono::steady_clock::time_point started_;
  std::string what_;
  std::thread thread_;
};

// Random mixes of plain runs and the sequences that end, bound or change
// them (bytes that are not UTF-8, combining marks after a glyph in the last
// column, often with a read ending right before them, line sizes and a
// double-width row filled to its edge, saved cursors, REP, REP inside left
// and right margins under origin mode followed by text), cut into random
// reads (inside characters too) and resized now and then in either
// direction, over a fixed list of seeds (TESSALINE_SCREEN_SEEDS=first-last
// runs others), with resizes between reads too. After every read: the model
// with the plain-text path and the one without it agree; a third, libvterm
// alone fed the same output without the REPs that follow no text and with
// no read cutting a character, agrees too; a fourth, a view that attached
// from a snapshot of the first at a random read and then saw what it saw,
// agrees with it; the cursor is on the screen, a resize never moves the
// saved cursor, a mark after a glyph in the last column is drawn on that
// glyph on both paths and in the late view (libvterm alone drops it), and no read takes
// more than a few seconds.
// With its mend undone, each of these faults is found by a seed of 1-48:
// a snapshot without the sequence its output stands inside (2), CR and tabs
// back to the last column (7), a resize that moves the saved cursor (1), a
// cut character not held (9), REP under margins and origin mode (1), a mark
// with no glyph (42), margins kept without effect (1), the glyph a REP
// repeats (7), a mark after a glyph in the last column that does not join
// it (13). Seed 82 found the first of them with the generator before. The
// others past 48 each found one with its mend undone: a cursor saved by
// DECSET 1048 past the left margin (100), a mark after a line-drawing glyph
// (122), the cut half of a wide glyph in the pen's colours (198), a glyph
// of no width in the last column (332), an ASCII glyph under line drawing
// (942), text inserted across a wide glyph on a row with a line size
// (1879), cells moved inside left and right margins across a wide glyph
// (459). Past 10,000, a view attached between a combining mark with no
// glyph and the next mark drew the second mark alone (12047, 13250); one
// attached after a carriage return and tabs took the cursor back onto the
// glyph in the last column of a double-width row drew the next mark alone
// (15953); and one whose rows left their last glyph under the cursor at the
// row's edge, where the screen's glyph drawn last stood elsewhere, joined a
// mark the screen did not join there (10020, with the mend of 15953 alone);
// and one attached after a line feed (11120) or an erase (13830) took the
// glyph drawn last from its cell, the cursor right after it, drew the next
// mark alone. And with xterm's sequences, one attached before tabs took the
// cursor back onto the glyph drawn last at the row's edge drew the next
// mark alone (135), and a wide glyph in insert mode under left and right
// margin mode moved the row as a DECRST 69 later in the same read asks,
// which libvterm alone, not given the REP that repeats nothing between
// them, read in another stretch (1026).
constexpr unsigned kFoundFaults[] = {82,    100,   122,   198,   332,   459,   942, 1879,
                                     12047, 13250, 15953, 10020, 11120, 13830, 135, 1026};

// The body of the tests below: `with_xterm_sequences` adds the pieces xterm
// reads where libvterm does not; only the seeds whose remainder by two is
// `parity` run.
void plain_text_path_agrees_on_random_output(const bool with_xterm_sequences,
                                             const unsigned parity) {
  const char* const sequences[] = {
      "\r\n", "\n", "\r", "\b", "\t", "\x1b[H", "\x1b[5;70H", "\x1b[2;3H", "\x1b[10G", "\x1b[2A",
      "\x1b[3B", "\x1b[4C", "\x1b[5D", "\x1b[2E", "\x1b[F", "\x1b[K", "\x1b[2J", "\x1b[1K",
      "\x1b[3@", "\x1b[2P", "\x1b[4X", "\x1b[2L", "\x1b[M", "\x1b[1;31m", "\x1b[0m", "\x1b[4;7m",
      "\x1b[2;53m", "\x1b[38;5;200;48;2;1;2;3m", "\x1b[3;7r", "\x1b[r", "\x1b[?6h", "\x1b[?6l",
      "\x1b[4h", "\x1b[4l", "\x1b[?7l", "\x1b[?7h", "\x1b[20h", "\x1b[20l", "\x1b(0", "\x1b(B",
      "\x1b)0\x0e", "\x0f", "\x1b(A", "\x1bN", "\x1b[?69h\x1b[5;30s", "\x1b[?69l", "\x1b#6",
      "\x1b#3", "\x1b#5", "\x1b[1\"q", "\x1b[0\"q", "\x1b[3b", "\x1b[?1049h", "\x1b[?1049l",
      "\x1b"
      "7",
      "\x1b"
      "8",
      "\x1b[?5h", "\x1b[?5l",
      "\x1b"
      "c",
      "\x1b]0;a title\x07", "\xc3\xa9", "\xcc\x81", "\xe6\xbc\xa2", "\xf0\x9f\x98\x80",
      "\x1b[?2004h", "\x1b[3g", "\x1bH", "\x1b[2S", "\x1b[T",
      "\x1b"
      "D",
      "\x1bM", "\x1b[999;1H", "\x1b[999;999H", "\x0b", "\x1b[5;3H\xcc\x81",
      // Bytes that are not UTF-8.
      "\xe9", "\xe6", "\xe6\xbc", "\xff", "\xa9", "caf\xe9 au lait",
      // Line sizes and the erases that end them.
      "\x1b#4", "\x1b[J", "\x1b[1J",
      // Saved cursors, and REP after text.
      "\x1b[?1048h", "\x1b[?1048l", "x\x1b[20b", "\x1b[5;5H\xcc\x88\xcd\x91\x1b#8\x1b[3b",
      // Sequences a read or a snapshot may cut, and margins with REP.
      "\x1bP1;2q#0;2;0;0;0#1~\x1b\\", "\x1b]2;another title\x1b\\", "\x1b[1;2;3;4;5;6m",
      "\x1b[?6h\x1b[?69h\x1b[3;40s", "\x1b[2b", "\r\t\t\t\t\t\t\t\t\t\t\t\t", "\x1b(B\xc3\xa9",
      "\x1b(B", "\xfe\xa9\xa9\xa9", "\xff\xa9\xa9"};
  // What libvterm reads otherwise than xterm, and the screen as xterm: each
  // seed runs in a test with the sequences above alone (its stream as it was
  // before these were added, so that the seeds above still find what they
  // found) and in another with these among them. The third model, the screen
  // without the plain-text path fed the output without the REPs that
  // follow no text, reads them by the same rules.
  const char* const xterm_sequences[] = {"\x1b[s",
                                         "\x1b[u",
                                         "\x1b[3;7H\x1b[s",
                                         "\x1b_Gi=31,a=q;AAAA\x1b\\",
                                         "\x1b^pm\x07still pm\x1b\\",
                                         "\x1bXsos\r\n\x1b\\",
                                         "\x1b_cancelled\x18",
                                         "\x1b_ended by a sequence\x1b[1m",
                                         "\x1b_open",
                                         "\x1b[4h\xe6\xbc\xa2\x1b[4l",
                                         "\x1b[4h\xe6\xbc\xa2",
                                         "\x1b[?6h\x1b"
                                         "7",
                                         "\x1b[1\"q\x1b"
                                         "7\x1b[0\"q",
                                         "\x1b[2;4r\x1b[?6h\x1b[s\x1b[?6l",
                                         "\x1b[?69h\x1b[u\x1b[?69l"};
  // Seeds 1-48 and those past them that find a fault once mended;
  // TESSALINE_SCREEN_SEEDS=first-last runs others.
  std::vector<unsigned> seeds;
  for (unsigned seed = 1; seed <= 48; ++seed) seeds.push_back(seed);
  for (const unsigned seed : kFoundFaults) seeds.push_back(seed);
  if (const char* range = std::getenv("TESSALINE_SCREEN_SEEDS")) {
    unsigned first_seed = 1;
    unsigned last_seed = 1;
    std::sscanf(range, "%u-%u", &first_seed, &last_seed);
    seeds.clear();
    for (unsigned seed = first_seed; seed <= last_seed; ++seed) seeds.push_back(seed);
  }
  std::erase_if(seeds, [parity](unsigned seed) { return seed % 2 != parity; });
  ReadWatchdog watchdog(std::chrono::seconds(20));
  for (const unsigned seed : seeds) {
    {
      std::mt19937 random(seed);
      std::mt19937 edge_random(seed ^ 0x5bd1e995u);
      const std::size_t choices =
          std::size(sequences) + (with_xterm_sequences ? std::size(xterm_sequences) : 0);
      const auto sequence = [&](std::size_t index) -> std::string {
        return index < std::size(sequences) ? sequences[index]
                                            : xterm_sequences[index - std::size(sequences)];
      };
      const auto plain_run = [&] {
        // Every draw is a statement of its own: the order of the operands of
        // one expression is the compiler's, and differs between builds.
        const unsigned length = random();
        const bool long_run = random() % 4 == 0;
        std::string run(1 + length % (long_run ? 200 : 24), ' ');
        for (char& c : run) c = random() % 12 == 0 ? '\t' : static_cast<char>(0x20 + random() % 95);
        // Lines as programs print them: each ended by LF (a raw terminal) or
        // CR LF, a few of them at a time.
        if (random() % 3 == 0) {
          const char* const ends[] = {"\n", "\r\n", "\n\n", "\r"};
          std::string lines;
          for (int line = 1 + static_cast<int>(random() % 6); line > 0; --line) {
            const char* const end = ends[random() % std::size(ends)];
            lines += run.substr(random() % run.size()) + end;
          }
          return lines;
        }
        return run;
      };
      std::uint16_t rows = static_cast<std::uint16_t>(2 + random() % 30);
      std::uint16_t cols = static_cast<std::uint16_t>(4 + random() % 100);
      ScreenModel off(rows, cols);
      off.set_plain_text_path(false);
      ScreenModel on(rows, cols);
      ScreenModel alone(rows, cols);
      alone.set_plain_text_path(false);
      // A view that attached from a snapshot of `on` now and then, and
      // where and from which snapshot, for a failure's message.
      std::optional<ScreenModel> late;
      std::string late_from;
      std::size_t late_since = 0;  // the length of `history` when it attached
      const auto resize_all = [&](std::uint16_t new_rows, std::uint16_t new_cols,
                                  const std::string& where) {
        // A wrap saved pending at a row's edge ends where the width changes.
        SavedCursor saved = on.saved_cursor();
        if (new_cols != cols) saved.pending_wrap = false;
        rows = new_rows;
        cols = new_cols;
        off.resize(rows, cols);
        on.resize(rows, cols);
        alone.resize(rows, cols);
        // A view resized after tab stops were cleared and set may part from
        // the screen's stops: it is let go, and another attaches later.
        late.reset();
        ASSERT_EQ(on.saved_cursor(), saved) << where << ": a resize moved the saved cursor";
      };
      std::string history;
      std::string previous = "\x1b[m";
      bool string_open = false;  // whether the output so far ends inside an APC, PM or SOS
      for (int segment = 0; segment < 8; ++segment) {
        if (segment > 0) {
          // Half the resizes first reset the margins and take the cursor to
          // the bottom; the others leave both as they are.
          if (random() % 2 == 0) {
            const std::string bottom = "\x1b[r\x1b[999;1H";
            feed(off, bottom);
            feed(on, bottom);
            feed(alone, bottom);
            if (late) feed(*late, bottom);
            history += bottom;
            previous = bottom;
            string_open = leaves_string_open(bottom, string_open);
          }
          const auto new_cols = static_cast<std::uint16_t>(4 + random() % 100);
          const auto new_rows = static_cast<std::uint16_t>(2 + random() % 30);
          resize_all(new_rows, new_cols,
                     "seed " + std::to_string(seed) + " segment " + std::to_string(segment));
          history += "<resize " + std::to_string(rows) + "x" + std::to_string(cols) + ">";
        }
        // The output of this size, and the same for libvterm alone.
        std::string output;
        std::string output_alone;
        std::vector<std::size_t> alone_at;  // per byte of `output`: where it falls in the other
        // Where a read ends as often as not (right before a mark).
        std::vector<std::size_t> cut_points;
        // Where a mark follows a glyph in the last column (the shape's first
        // byte, the mark's, the byte after it) and which code points it adds.
        struct EdgeMark {
          std::size_t from;
          std::size_t mark_from;
          std::size_t end;
          std::u32string_view marks;
          std::uint16_t width;  // the width the shape fills to its edge
        };
        std::vector<EdgeMark> edge_marks;
        // In place of a piece libvterm alone is not given, it is given
        // `instead` once the whole piece is read.
        const auto add = [&](const std::string& piece, bool for_alone, std::string_view instead) {
          for (std::size_t i = 0; i < piece.size(); ++i)
            alone_at.push_back(output_alone.size() + (for_alone ? i : 0));
          output += piece;
          output_alone += for_alone ? std::string_view(piece) : instead;
        };
        for (int piece = 0; piece < 40; ++piece) {
          std::string next;
          if (random() % 2 == 0) {
            next = plain_run();
          } else if (random() % 12 == 0) {
            // A double-width row filled to its edge, and what makes it
            // single again without moving the cursor.
            const char* const after[] = {"\x1b[2J", "\x1b#5", "\x1b[J", "\x1b[1J", ""};
            next = "\r\x1b#6" + std::string(cols / 2, 'w') + after[random() % std::size(after)];
          } else if (random() % 12 == 0) {
            // A run that ends in the last column, and combining marks, or a
            // carriage return and tabs back to that column.
            const std::size_t length = std::min<std::size_t>(cols, 8 + random() % 5);
            const char* const ends[] = {"\xcc\x81", "\xcc\x81\xcc\x88",
                                        "\r\t\t\t\t\t\t\t\t\t\t\t\t\t\x1b[m"};
            next = "\x1b[" + std::to_string(cols - length + 1) + "G" + std::string(length, 'e') +
                   ends[random() % std::size(ends)];
          } else if (random() % 10 == 0) {
            // A glyph in the last column and a mark after it, which a read
            // may cut off: after ESC ( B (libvterm then decodes ASCII apart),
            // after a glyph past ASCII, with autowrap off (the glyphs past
            // the edge all land there) or on.
            const bool wrap_off = random() % 3 == 0;
            const std::size_t length = std::min<std::size_t>(cols, 2 + random() % 9);
            next = std::string(random() % 2 == 0 ? "\x1b(B" : "") + (wrap_off ? "\x1b[?7l" : "") +
                   "\x1b[" + std::to_string(cols - length + 1) + "G";
            std::size_t glyphs = length + (wrap_off ? random() % 4 : 0);
            if (random() % 2 == 0) {
              next += "\xc3\xa9";
              --glyphs;
            }
            next += std::string(glyphs - 1, 'y') + (random() % 2 == 0 ? "Z" : "e");
            cut_points.push_back(output.size() + next.size());
            const char* const marks[] = {"\xcc\x81", "\xcc\x88", "\xcc\x81\xcc\x88"};
            const std::u32string_view mark_points[] = {U"\u0301", U"\u0308", U"\u0301\u0308"};
            const std::size_t mark = random() % std::size(marks);
            const std::size_t mark_from = output.size() + next.size();
            next += marks[mark];
            edge_marks.push_back(
                {output.size(), mark_from, output.size() + next.size(), mark_points[mark], cols});
            if (random() % 2 == 0) next += "x";
            if (wrap_off) next += "\x1b[?7h";
          } else if (random() % 16 == 0) {
            // REP inside left and right margins under origin mode, then the
            // margins off and REP again, and text (a plain run) while origin
            // mode stays.
            const int left = 1 + static_cast<int>(random() % std::max<int>(1, cols / 3));
            const int right =
                std::min<int>(cols, left + 2 + static_cast<int>(random() % std::max<int>(1, cols)));
            const bool origin_off = random() % 3 == 0;
            const std::size_t after = 8 + random() % (cols + 8);
            const std::string repeat_after = std::to_string(1 + random() % 24);
            const std::string repeat_inside = std::to_string(1 + random() % 24);
            const std::size_t inside = 1 + random() % (cols + 4);
            next = "\x1b[?6h\x1b[?69h\x1b[" + std::to_string(left) + ";" + std::to_string(right) +
                   "s" + std::string(inside, 'x') + "\x1b[" + repeat_inside + "b\x1b[?69l\x1b[" +
                   repeat_after + "b" + std::string(after, 'y') + (origin_off ? "\x1b[?6l" : "");
          } else {
            next = sequence(random() % choices);
          }
          const bool repeats = !is_repeat(next) || next.front() != '\x1b' || ends_in_text(previous);
          // The ESC of a REP withheld inside an APC, PM or SOS still ends
          // the string, which libvterm alone is then given a terminator for.
          add(next, repeats, string_open ? "\x1b\\" : "");
          string_open = leaves_string_open(next, string_open);
          previous = next;
          // Now and then a glyph with marks repeated up to the row's edge or
          // just past it, after ESC ( B or not, and a carriage return and
          // text after it or not: drawn from a generator of its own, so that
          // the pieces above are what they were for every seed.
          if (edge_random() % 16 == 0) {
            const unsigned before = 1 + edge_random() % 6;
            const unsigned count = before + edge_random() % 4;
            const char* const glyphs[] = {"y", "\xc3\xa9", "\xe6\xbc\xa2"};
            const char* const marks[] = {"\xcc\x81", "\xcc\x81\xcc\x88"};
            std::string repeat = edge_random() % 2 == 0 ? "\x1b(B" : "";
            repeat += "\x1b[" + std::to_string(cols > before ? cols - before + 1 : 1) + "G";
            repeat += glyphs[edge_random() % std::size(glyphs)];
            repeat += marks[edge_random() % std::size(marks)];
            repeat += "\x1b[" + std::to_string(count - 1) + "b";
            if (edge_random() % 2 == 0) repeat += "\rZ";
            add(repeat, true, "");
            string_open = leaves_string_open(repeat, string_open);
            previous = repeat;
          }
        }
        alone_at.push_back(output_alone.size());
        std::size_t resized_at = 0;  // where the last resize between reads cut the output
        // The cell of the glyph a mark of `edge_marks` is to join, taken from
        // a read that ended right before the mark, and whose mark it awaits.
        std::optional<CursorPosition> edge_glyph;
        std::size_t edge_glyph_for = 0;
        for (std::size_t at = 0; at < output.size();) {
          // Now and then a resize between two reads, wherever they cut.
          if (at > 0 && random() % 16 == 0) {
            resized_at = at;
            edge_glyph.reset();
            const auto new_cols = static_cast<std::uint16_t>(4 + random() % 100);
            const auto new_rows = static_cast<std::uint16_t>(2 + random() % 30);
            resize_all(new_rows, new_cols,
                       "seed " + std::to_string(seed) + " segment " + std::to_string(segment) +
                           " before byte " + std::to_string(at));
            history += "<resize " + std::to_string(rows) + "x" + std::to_string(cols) + ">";
          }
          std::size_t length = std::min<std::size_t>(1 + random() % 300, output.size() - at);
          const auto cut_point = std::ranges::upper_bound(cut_points, at);
          if (cut_point != cut_points.end() && *cut_point < at + length && random() % 2 == 0)
            length = *cut_point - at;
          const std::string_view read = std::string_view(output).substr(at, length);
          const std::size_t alone_from = before_cut_character(output_alone, alone_at[at]);
          const std::size_t alone_to = before_cut_character(output_alone, alone_at[at + length]);
          history += read;
          const std::string where = "seed " + std::to_string(seed) +
                                    (with_xterm_sequences ? " with xterm's sequences" : "") + " (" +
                                    std::to_string(rows) + "x" + std::to_string(cols) +
                                    ") segment " + std::to_string(segment) + " at byte " +
                                    std::to_string(at + length);
          const std::string recent = spelled(
              std::string_view(history).substr(history.size() > 400 ? history.size() - 400 : 0));
          watchdog.begin(where + "; output so far (last 400 bytes): " + recent);
          feed(off, read);
          feed(on, read);
          if (alone_from < alone_to)
            feed(alone, std::string_view(output_alone).substr(alone_from, alone_to - alone_from));
          if (late) feed(*late, read);
          watchdog.end();
          at += length;
          const auto difference = plain_path_difference(off, on);
          ASSERT_FALSE(difference)
              << where << ": " << *difference << "; output so far (last 400 bytes): " << recent;
          for (const ScreenModel* model : {&off, &on}) {
            ASSERT_LT(model->cursor().row, rows) << where << "; " << recent;
            ASSERT_LT(model->cursor().col, cols) << where << "; " << recent;
          }
          if (late) {
            const auto behind = late_view_difference(on, *late);
            ASSERT_FALSE(behind) << where << ", a late view: " << *behind << "; it " << late_from
                                 << "; output since: "
                                 << spelled(std::string_view(history).substr(std::max(
                                        late_since, history.size() - std::min<std::size_t>(
                                                                         history.size(), 2000))))
                                 << "; output so far (last 400 bytes): " << recent;
          }
          // A mark typed after a glyph in the last column is drawn on that
          // glyph, on both paths and in a late view, whether it came in the
          // same read or the next. Where the cursor stands on the glyph drawn
          // last (a wrap pending, or autowrap off) at its row's edge, with no
          // left and right margins and no resize since the glyphs began.
          const auto on_edge_glyph = [&](std::uint16_t width) -> std::optional<CursorPosition> {
            const CursorPosition position = on.cursor();
            const std::uint16_t edge =
                on.line_size(position.row) == LineSize::normal ? cols : cols / 2;
            // Glyphs laid out for a narrower edge than the one in force where
            // they are read (the screen widened between reads before them,
            // or a line size halves a screen over twice as wide) end short
            // of it, where autowrap off may leave the cursor past the last.
            if (edge > width) return std::nullopt;
            if (on.screen_modes().left_right_margins || on.wrap_uncertain() ||
                position.col + 1 != edge || (on.screen_modes().autowrap && !on.pending_wrap()))
              return std::nullopt;
            // In insert mode without autowrap a glyph short of the edge moves
            // the row and may leave the cursor in the last column after it,
            // not on it: a mark then joins that glyph.
            if (on.screen_modes().insert && !on.screen_modes().autowrap) return std::nullopt;
            return position;
          };
          const auto edge_mark = std::ranges::find_if(edge_marks, [&](const EdgeMark& mark) {
            return mark.from >= resized_at && (mark.mark_from == at || mark.end == at);
          });
          if (edge_mark != edge_marks.end() && edge_mark->mark_from == at) {
            edge_glyph = on_edge_glyph(edge_mark->width);
            edge_glyph_for = edge_mark->end;
          } else if (edge_mark != edge_marks.end()) {
            const bool read_apart = at - length >= edge_mark->mark_from;
            const std::optional<CursorPosition> glyph =
                read_apart ? (edge_glyph_for == at ? edge_glyph : std::nullopt)
                           : on_edge_glyph(edge_mark->width);
            std::vector<std::pair<const char*, const ScreenModel*>> views = {{"with the path", &on},
                                                                             {"without it", &off}};
            if (late) views.emplace_back("in a late view", &*late);
            if (glyph) {
              for (const auto& [name, view] : views) {
                const Cell cell = view->cell(glyph->row, glyph->col);
                ASSERT_TRUE(cell.text.size() > edge_mark->marks.size() &&
                            std::u32string_view(cell.text).ends_with(edge_mark->marks))
                    << where << ": the glyph at " << glyph->row << "," << glyph->col << " " << name
                    << " is " << describe(cell) << ", not drawn with the mark "
                    << (read_apart ? "of the next read" : "of the same read")
                    << "; output so far (last 400 bytes): " << recent;
              }
            }
          }
          // A view attaches here, unless the snapshot cannot place the
          // cursor: a saved cursor (of either screen) off the screen (it is saved where a move
          // there stops: on the screen), the cursor past the left and right
          // margins under origin mode (text took it there; a move stops at
          // them), above the scroll region under origin mode (a restore
          // brought it there, as xterm's does; a move stops at the region's
          // top) or past the half of its row that a line size shows (set
          // after the cursor got there), or a wrap pending short of its
          // row's edge (a line size since ended left it there); nor while the
          // screen cannot tell whether a wrap is pending (after left and right
          // margins), nor while a row with a line size holds glyphs past the
          // half it shows (drawn where the cursor stood when the size was set).
          const CursorPosition saved = on.saved_cursor().position;
          const CursorPosition other_saved = on.other_saved_cursor().position;
          const CursorPosition cursor = on.cursor();
          const ColumnMargins margins = on.column_margins();
          const bool past_margins = on.screen_modes().origin &&
                                    on.screen_modes().left_right_margins &&
                                    (cursor.col < margins.left || cursor.col >= margins.right);
          const bool above_region = on.screen_modes().origin && cursor.row < on.scroll_region().top;
          const bool sized = on.line_size(cursor.row) != LineSize::normal;
          const bool past_half = sized && cursor.col >= cols / 2;
          const Cell under = on.cell(cursor.row, cursor.col);
          const bool wrap_short = on.pending_wrap() && cursor.col + std::max<int>(under.width, 1) <
                                                           (sized ? cols / 2 : cols);
          bool hidden_glyphs = false;
          for (std::uint16_t row = 0; row < rows; ++row) {
            if (on.line_size(row) == LineSize::normal) continue;
            for (std::uint16_t col = cols / 2; col < cols; ++col) {
              if (!on.cell(row, col).text.empty()) hidden_glyphs = true;
            }
          }
          if (random() % 8 == 0 && saved.row < rows && saved.col < cols && other_saved.row < rows &&
              other_saved.col < cols && !past_margins && !above_region && !past_half &&
              !wrap_short && !on.wrap_uncertain() && !hidden_glyphs) {
            late.emplace(rows, cols);
            late->feed(on.formatted_contents());
            late_since = history.size();
            late_from = "attached at byte " + std::to_string(at) + " of segment " +
                        std::to_string(segment) + " from " + spelled(ansi_text(on));
            const auto attached = late_view_difference(on, *late);
            ASSERT_FALSE(attached) << where << ", a view attached here: " << *attached
                                   << "; its snapshot: " << spelled(ansi_text(on))
                                   << "; output so far (last 400 bytes): " << recent;
          }
          // A read that ends inside a character holds its first bytes back,
          // which the snapshot carries and libvterm alone has not been given;
          // one that ends inside a REP libvterm alone is not given carries
          // the REP's first bytes.
          if (!on.held_text().empty() || !on.unfinished_sequence().empty()) continue;
          const auto apart = plain_path_difference(alone, on);
          ASSERT_FALSE(apart) << where << ", against libvterm alone: " << *apart
                              << "; output so far (last 400 bytes): " << recent;
        }
      }
    }
  }
}

// Two tests, one a piece list, so that each keeps within a test's time
// under ThreadSanitizer too.
// The odd seeds and the even ones each in a test of their own, so that each
// keeps within a test's time under ThreadSanitizer.
TEST(ScreenModel, ThePlainTextPathAgreesWithLibvtermOnRandomOutputOfOddSeeds) {
  plain_text_path_agrees_on_random_output(false, 1);
}

TEST(ScreenModel, ThePlainTextPathAgreesWithLibvtermOnRandomOutputOfEvenSeeds) {
  plain_text_path_agrees_on_random_output(false, 0);
}

TEST(ScreenModel, ThePlainTextPathAgreesWithXtermsReadingsOnRandomOutputOfOddSeeds) {
  plain_text_path_agrees_on_random_output(true, 1);
}

TEST(ScreenModel, ThePlainTextPathAgreesWithXtermsReadingsOnRandomOutputOfEvenSeeds) {
  plain_text_path_agrees_on_random_output(true, 0);
}

// Plain text drawn here across rows must leave libvterm in the state its
// own drawing would: each case runs with the plain-text path on and off and
// the screens must agree after `text` and again after `then`, which relies
// on that state (a combining mark or REP taking the last glyph, a wrap
// still pending, margins, modes).
TEST(ScreenModel, PlainTextAcrossRowsLeavesLibvtermAsItsOwnDrawingWould) {
  struct Case {
    std::string_view label;
    std::uint16_t rows;
    std::uint16_t cols;
    std::string text;
    std::string then;
  };
  const std::string full_row(80, 'w');
  const std::string two_rows = full_row + std::string(80, 'v');
  const std::string lines = "first line of text\nsecond line\r\nthird line ends here\n";
  const std::string at_bottom = "\x1b[24;1H" + lines;
  const Case cases[] = {
      {"a mark joins the last glyph drawn before a scroll", 24, 80, "\x1b[24;1Habcdefghij\n",
       "\x1b[24;11H\xcc\x81"},
      {"a mark after the last glyph of a line", 24, 80, "\x1b[3;1Hone two three\r\n",
       "\x1b[3;14H\xcc\x81"},
      {"REP after the line feed that ends the text repeats nothing", 24, 80, lines, "\x1b[3b"},
      {"REP repeats the last glyph of the text", 24, 80, lines + "last", "\x1b[3b"},
      {"a byte that is not UTF-8 before a plain run", 24, 80, "caf\xe9 au lait\r\nnext", "x"},
      {"a lead byte before a plain run", 24, 80,
       "\xe6"
       "abcdefgh",
       "x"},
      {"a lead byte and a control before a plain run", 24, 80, "caf\xe9\r\nthe next line", "x"},
      {"a mark after a run that ends in the last column", 24, 80, std::string(79, '0') + "e",
       "\xcc\x81x"},
      {"a run that ends in the last column and its mark in one read", 24, 80,
       std::string(79, '0') + "e\xcc\x81", "x"},
      {"a double-width row filled, then erased", 24, 80,
       "\x1b[3;1H\x1b#6" + std::string(40, 'w') + "\x1b[2J" + lines, "x"},
      {"a double-height row filled, then erased below", 24, 80,
       "\x1b[3;1H\x1b#3" + std::string(40, 'w') + "\x1b[H\x1b[J" + lines, "x"},
      {"a double-width row filled, then made single", 24, 80,
       "\x1b[3;1H\x1b#6" + std::string(40, 'w') + "\x1b#5" + lines, "x"},
      {"two marks on the bottom row", 24, 80,
       "\x1b[24;1H" + std::string(79, '0') + "e\xcc\x81\xcc\x88", "x"},
      {"a full row at the bottom, then LF, keeps the wrap pending", 24, 80,
       "\x1b[24;1H" + full_row + "\nmore text", "x"},
      {"a full row at the bottom, then more text", 24, 80, "\x1b[24;1H" + two_rows + "tail",
       "\x1b[Kx"},
      {"a row filled again from where the wrap was pending", 24, 80,
       "\x1b[24;1H" + full_row + "\x1b[m\r" + full_row, "\x1b[mX"},
      {"a full row ends the text with the wrap pending", 24, 80, "\x1b[5;1H" + full_row,
       "\x1b[1mX"},
      {"text after a pen change takes the pending wrap", 24, 80,
       "\x1b[5;1H" + full_row + "\x1b[1m" + lines, "x"},
      {"text after a repeat that reaches the edge wraps first", 24, 80,
       "\x1b[3;70Habc\x1b[8b" + lines, "x"},
      {"LNM returns the carriage at each line feed", 24, 80, "\x1b[20h" + at_bottom,
       "\x1b[20lx\ny"},
      {"a scroll region scrolls at its bottom", 24, 80, "\x1b[5;10r\x1b[10;1H" + lines + lines,
       "\x1b[r\x1b[10;3Hx"},
      {"below the scroll region a line feed stops at the last row", 24, 80,
       "\x1b[5;10r\x1b[20;1H" + lines + lines + lines, "x"},
      {"origin mode places the cursor in the region", 24, 80,
       "\x1b[5;10r\x1b[?6h" + lines + lines + "tail", "\x1b[2;3Hx"},
      {"without autowrap the edge takes the last glyph", 24, 80,
       "\x1b[?7l\x1b[3;75Hthis run goes past the edge\nnext", "\x1b[?7hx"},
      {"a double-width row scrolls through libvterm", 24, 80, "\x1b[24;1H\x1b#6wide\n" + lines,
       "\x1b#5" + lines},
      {"the alternate screen and back", 24, 80, "\x1b[?1049h" + at_bottom, "\x1b[?1049l" + lines},
      {"a narrow screen wraps every line", 3, 4, lines + lines, "\xcc\x81\x1b[2bz"},
      {"two columns", 2, 2, "abcdefg\nhi\r\n", "j"},
      {"the pen of the text stays on its cells", 24, 80, "\x1b[1;31;44m" + at_bottom,
       "\x1b[m" + lines},
      {"tabs go to the next stop, then stop at the last column", 24, 80,
       "\x1b[5;1Ha\tbc\tcolumns\t\t\t\t\t\t\t\t\t\tend\r\n\tnext", "x"},
      {"tabs take the stops set and cleared", 24, 80,
       "\x1b[3g\x1b[1;4H\x1bH\x1b[1;11H\x1bH\r" + std::string("ab\tcd\tef\tgh\n") + lines, "\tx"},
      {"REP under origin mode and left and right margins, then plain text", 24, 80,
       "\x1b[?6h\x1b[?69h\x1b[19;61s" + std::string(50, 'x') + "\x1b[17b\x1b[?69l\x1b[17b",
       std::string(60, 'y')},
      {"a mark in the last column after ESC ( B without autowrap", 4, 10,
       "\x1b[?7l\x1b(B\xc3\xa9" + std::string(10, 'y') + "Z\xcc\x88", "\x1b[?7hx"},
      {"a mark in the last column after ESC ( B", 4, 10, "\x1b(B\xc3\xa9yyyyyyyyy\xcc\x81x", "y"},
      {"CR and tabs to the last column after a full row", 24, 80,
       std::string(80, 'x') + "\r" + std::string(10, '\t'), "F"},
      {"a tab at the edge leaves the wrap pending", 24, 80, "\x1b[6;1H" + full_row + "\t\tnext row",
       "\x1b[m\tx"},
  };
  for (const Case& c : cases) {
    ScreenModel off(c.rows, c.cols);
    off.set_plain_text_path(false);
    ScreenModel on(c.rows, c.cols);
    feed(off, c.text);
    feed(on, c.text);
    const auto after_text = plain_path_difference(off, on);
    EXPECT_FALSE(after_text) << c.label << ", after the text: " << *after_text;
    feed(off, c.then);
    feed(on, c.then);
    const auto after_then = plain_path_difference(off, on);
    EXPECT_FALSE(after_then) << c.label << ": " << *after_then;
  }
}

}  // namespace screen_test
}  // namespace
}  // namespace tessaline::terminal
