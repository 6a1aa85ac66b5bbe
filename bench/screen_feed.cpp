// The session's screen model fed terminal output, against libvterm's own
// screen layer fed the same bytes (the screen the session kept before).
//   screen_feed_lines: 8 MiB of numbered lines (`seq`-like), every line
//     feed a scroll of the whole 80x24 screen.
//   screen_feed_editor: the recorded vim session of the test corpus,
//     repeated: cursor moves, scroll regions, attributes, redraws.
//   screen_feed_plain: 50 MiB of text as `cat` of a file shows it (lines
//     of printable ASCII of many lengths, some wider than the screen, with
//     CR LF), against libvterm's state layer alone with callbacks that do
//     nothing: the parse the model would cost if it drew nothing. Goal 2.0.
//   screen_feed_repeat_{huge,rows}_{80x24,500x300}: 64 KiB of REPs, each
//     after one glyph (`a ESC[999999999b`, the largest count there is, and
//     `X ESC[65535b`, a few hundred rows of glyphs), against as many bytes
//     of `a ESC[1b` on a screen of the same size: a REP costs the rows it
//     leaves, not its count. Goal 0.2.
//   screen_feed_repeat_{insert,double}_{80x24,500x300}: the same for REPs of
//     the largest count in insert mode (`ESC[4h`, then `a ESC[999999999b`)
//     and each on a row made double-width first (`ESC#6a ESC[999999999b`),
//     against `a ESC[1b` of the same length. Goal 0.2.
//   screen_feed_repeat_{wide,insert_double,insert_wide,insert_nowrap,nowrap}_*:
//     the same for REPs of the largest count of a wide glyph (`漢
//     ESC[999999999b`), in insert mode on a row made
//     double-width first (`ESC[4h`, then `ESC#6a ESC[999999999b`), of a
//     wide glyph in insert mode (`ESC[4h`, then `漢 ESC[999999999b`), in
//     insert mode without autowrap (`ESC[?7l ESC[4h`, then
//     `a ESC[999999999b`) and without autowrap alone. Goal 0.2.
//   screen_feed_repeat_insert_wide_{81x24,501x300}: wide glyphs in insert
//     mode on rows of an odd width, which they cannot fill (the inserts push
//     a cell into each row's last column), against `a ESC[1b` on a screen
//     of that size. Goal 0.2.
#include <vterm.h>

#include <fstream>
#include <iterator>
#include <string>

#include "bench/ratio_reporter.h"
#include "src/terminal/screen/screen.h"

namespace tessaline::bench {
namespace {

constexpr std::size_t kChunk = 4096;

std::string numbered_lines(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 16);
  for (std::size_t n = 1; out.size() < bytes; ++n) out += std::to_string(n) + "\r\n";
  return out;
}

// The output records of a corpus stream, concatenated and repeated.
std::string recorded_output(const char* name, std::size_t repeats) {
  std::ifstream in(
      std::string(TESSALINE_SOURCE_DIR) + "/tests/terminal/fixtures/screen/" + name + ".stream",
      std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string output;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("output ", 0) == 0) {
      const std::size_t length = std::stoul(line.substr(7));
      output += text.substr(at, length);
      at += length + 1;
    }
  }
  std::string repeated;
  for (std::size_t i = 0; i < repeats; ++i) repeated += output;
  return repeated;
}

// Lines of words from a small vocabulary, 0 to 119 characters long (a
// fixed pseudo-random sequence), each ended by CR LF as a terminal's line
// discipline writes a file's newlines.
std::string cat_text(std::size_t bytes) {
  static constexpr const char* kWords[] = {
      "the",    "screen", "model", "keeps",  "rows",        "of",   "cells", "int", "return", "{",
      "}",      "value",  "=",     "const",  "std::size_t", "for",  "(",     ")",   ";",      "//",
      "parser", "state",  "glyph", "cursor", "line",        "text", "and",   "a",   "to",     "if"};
  std::string out;
  out.reserve(bytes + 256);
  std::uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  while (out.size() < bytes) {
    const std::size_t length = next() % 120;
    const std::size_t start = out.size();
    while (out.size() - start < length) {
      out += kWords[next() % std::size(kWords)];
      out += ' ';
    }
    out += "\r\n";
  }
  out.resize(bytes);
  return out;
}

const std::string& plain() {
  static const std::string text = cat_text(50u << 20);
  return text;
}

const std::string& lines() {
  static const std::string text = numbered_lines(8 << 20);
  return text;
}

const std::string& editor() {
  static const std::string text = recorded_output("vim", 100);
  return text;
}

template <typename Feed>
void feed_in_chunks(const std::string& text, Feed&& feed) {
  for (std::size_t at = 0; at < text.size(); at += kChunk) {
    const std::size_t length = std::min(kChunk, text.size() - at);
    feed(reinterpret_cast<const std::uint8_t*>(text.data() + at), length);
  }
}

void ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    terminal::ScreenModel model(24, 80);
    feed_in_chunks(text, [&](const std::uint8_t* bytes, std::size_t length) {
      model.feed(std::span(bytes, length));
    });
    benchmark::DoNotOptimize(model.cursor());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void libvterm_screen(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(
        vt, [](const char*, std::size_t, void*) {}, nullptr);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    feed_in_chunks(text, [&](const std::uint8_t* bytes, std::size_t length) {
      vterm_input_write(vt, reinterpret_cast<const char*>(bytes), length);
    });
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    benchmark::DoNotOptimize(cursor);
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// libvterm's state layer with callbacks that take every call and do
// nothing with it.
void libvterm_state(benchmark::State& state, const std::string& text) {
  static const VTermStateCallbacks kEmpty = [] {
    VTermStateCallbacks c{};
    c.putglyph = [](VTermGlyphInfo*, VTermPos, void*) { return 1; };
    c.movecursor = [](VTermPos, VTermPos, int, void*) { return 1; };
    c.scrollrect = [](VTermRect, int, int, void*) { return 1; };
    c.moverect = [](VTermRect, VTermRect, void*) { return 1; };
    c.erase = [](VTermRect, int, void*) { return 1; };
    c.setpenattr = [](VTermAttr, VTermValue*, void*) { return 1; };
    c.settermprop = [](VTermProp, VTermValue*, void*) { return 1; };
    c.resize = [](int, int, VTermPos*, void*) { return 1; };
    c.setlineinfo = [](int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; };
    return c;
  }();
  for (auto _ : state) {
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(
        vt, [](const char*, std::size_t, void*) {}, nullptr);
    VTermState* vterm_state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(vterm_state, &kEmpty, nullptr);
    vterm_state_reset(vterm_state, 1);
    feed_in_chunks(text, [&](const std::uint8_t* bytes, std::size_t length) {
      vterm_input_write(vt, reinterpret_cast<const char*>(bytes), length);
    });
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_state, &cursor);
    benchmark::DoNotOptimize(cursor);
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// `piece` repeated to `bytes`, cut at a whole piece.
std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

constexpr std::size_t kRepeatBytes = 64u << 10;

const std::string& huge_repeats() {
  static const std::string text = repeated("a\x1b[999999999b", kRepeatBytes);
  return text;
}

const std::string& row_repeats() {
  static const std::string text = repeated("X\x1b[65535b", kRepeatBytes);
  return text;
}

const std::string& insert_repeats() {
  static const std::string text = "\x1b[4h" + repeated("a\x1b[999999999b", kRepeatBytes - 4);
  return text;
}

const std::string& double_width_repeats() {
  static const std::string text = repeated("\x1b#6a\x1b[999999999b", kRepeatBytes);
  return text;
}

const std::string& wide_repeats() {
  static const std::string text = repeated("\xe6\xbc\xa2\x1b[999999999b", kRepeatBytes);
  return text;
}

const std::string& insert_double_width_repeats() {
  static const std::string text = "\x1b[4h" + repeated("\x1b#6a\x1b[999999999b", kRepeatBytes - 4);
  return text;
}

const std::string& insert_wide_repeats() {
  static const std::string text =
      "\x1b[4h" + repeated("\xe6\xbc\xa2\x1b[999999999b", kRepeatBytes - 4);
  return text;
}

const std::string& insert_no_wrap_repeats() {
  static const std::string text =
      "\x1b[?7l\x1b[4h" + repeated("a\x1b[999999999b", kRepeatBytes - 9);
  return text;
}

const std::string& no_wrap_repeats() {
  static const std::string text = "\x1b[?7l" + repeated("a\x1b[999999999b", kRepeatBytes - 5);
  return text;
}

const std::string& single_repeats() {
  static const std::string text = repeated("a\x1b[1b", kRepeatBytes);
  return text;
}

void ours_sized(benchmark::State& state, const std::string& text, std::uint16_t rows,
                std::uint16_t cols) {
  for (auto _ : state) {
    terminal::ScreenModel model(rows, cols);
    feed_in_chunks(text, [&](const std::uint8_t* bytes, std::size_t length) {
      model.feed(std::span(bytes, length));
    });
    benchmark::DoNotOptimize(model.cursor());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RepeatHuge80x24(benchmark::State& state) {
  ours_sized(state, huge_repeats(), 24, 80);
}
void BM_RepeatRows80x24(benchmark::State& state) {
  ours_sized(state, row_repeats(), 24, 80);
}
void BM_RepeatOne80x24(benchmark::State& state) {
  ours_sized(state, single_repeats(), 24, 80);
}
void BM_RepeatHuge500x300(benchmark::State& state) {
  ours_sized(state, huge_repeats(), 300, 500);
}
void BM_RepeatRows500x300(benchmark::State& state) {
  ours_sized(state, row_repeats(), 300, 500);
}
void BM_RepeatOne500x300(benchmark::State& state) {
  ours_sized(state, single_repeats(), 300, 500);
}

void BM_RepeatInsert80x24(benchmark::State& state) {
  ours_sized(state, insert_repeats(), 24, 80);
}
void BM_RepeatDouble80x24(benchmark::State& state) {
  ours_sized(state, double_width_repeats(), 24, 80);
}
void BM_RepeatInsert500x300(benchmark::State& state) {
  ours_sized(state, insert_repeats(), 300, 500);
}
void BM_RepeatDouble500x300(benchmark::State& state) {
  ours_sized(state, double_width_repeats(), 300, 500);
}

void BM_RepeatWide80x24(benchmark::State& state) {
  ours_sized(state, wide_repeats(), 24, 80);
}
void BM_RepeatWide500x300(benchmark::State& state) {
  ours_sized(state, wide_repeats(), 300, 500);
}
void BM_RepeatInsertDouble80x24(benchmark::State& state) {
  ours_sized(state, insert_double_width_repeats(), 24, 80);
}
void BM_RepeatInsertWide80x24(benchmark::State& state) {
  ours_sized(state, insert_wide_repeats(), 24, 80);
}
void BM_RepeatInsertNoWrap80x24(benchmark::State& state) {
  ours_sized(state, insert_no_wrap_repeats(), 24, 80);
}
void BM_RepeatNoWrap80x24(benchmark::State& state) {
  ours_sized(state, no_wrap_repeats(), 24, 80);
}
void BM_RepeatInsertDouble500x300(benchmark::State& state) {
  ours_sized(state, insert_double_width_repeats(), 300, 500);
}
void BM_RepeatInsertWide500x300(benchmark::State& state) {
  ours_sized(state, insert_wide_repeats(), 300, 500);
}
void BM_RepeatInsertNoWrap500x300(benchmark::State& state) {
  ours_sized(state, insert_no_wrap_repeats(), 300, 500);
}
void BM_RepeatNoWrap500x300(benchmark::State& state) {
  ours_sized(state, no_wrap_repeats(), 300, 500);
}

void BM_RepeatInsertWide81x24(benchmark::State& state) {
  ours_sized(state, insert_wide_repeats(), 24, 81);
}
void BM_RepeatOne81x24(benchmark::State& state) {
  ours_sized(state, single_repeats(), 24, 81);
}
void BM_RepeatInsertWide501x300(benchmark::State& state) {
  ours_sized(state, insert_wide_repeats(), 300, 501);
}
void BM_RepeatOne501x300(benchmark::State& state) {
  ours_sized(state, single_repeats(), 300, 501);
}

void BM_RingScreenPlain(benchmark::State& state) {
  ours(state, plain());
}
void BM_LibvtermStatePlain(benchmark::State& state) {
  libvterm_state(state, plain());
}

void BM_RingScreenLines(benchmark::State& state) {
  ours(state, lines());
}
void BM_LibvtermScreenLines(benchmark::State& state) {
  libvterm_screen(state, lines());
}
void BM_RingScreenEditor(benchmark::State& state) {
  ours(state, editor());
}
void BM_LibvtermScreenEditor(benchmark::State& state) {
  libvterm_screen(state, editor());
}
BENCHMARK(BM_RingScreenLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibvtermScreenLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingScreenEditor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibvtermScreenEditor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatHuge80x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatRows80x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatOne80x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatHuge500x300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatRows500x300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatOne500x300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatInsert80x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatDouble80x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatInsert500x300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatDouble500x300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatWide80x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatWide500x300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatInsertDouble80x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatInsertWide80x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatInsertNoWrap80x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatNoWrap80x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatInsertDouble500x300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatInsertWide500x300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatInsertNoWrap500x300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatNoWrap500x300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatInsertWide81x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatOne81x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatInsertWide501x300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatOne501x300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingScreenPlain)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_LibvtermStatePlain)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
}  // namespace tessaline::bench

int main(int argc, char** argv) {
  // The plain lines pair each of five runs with one of the anchor's, in an
  // interleaved order, so that a changing load falls on both sides.
  return tessaline::bench::run_interleaved(
      argc, argv,
      {{"screen_feed_lines", "BM_RingScreenLines", "BM_LibvtermScreenLines"},
       {"screen_feed_editor", "BM_RingScreenEditor", "BM_LibvtermScreenEditor"},
       {"screen_feed_repeat_huge_80x24", "BM_RepeatHuge80x24", "BM_RepeatOne80x24"},
       {"screen_feed_repeat_rows_80x24", "BM_RepeatRows80x24", "BM_RepeatOne80x24"},
       {"screen_feed_repeat_huge_500x300", "BM_RepeatHuge500x300", "BM_RepeatOne500x300"},
       {"screen_feed_repeat_rows_500x300", "BM_RepeatRows500x300", "BM_RepeatOne500x300"},
       {"screen_feed_repeat_insert_80x24", "BM_RepeatInsert80x24", "BM_RepeatOne80x24"},
       {"screen_feed_repeat_double_80x24", "BM_RepeatDouble80x24", "BM_RepeatOne80x24"},
       {"screen_feed_repeat_insert_500x300", "BM_RepeatInsert500x300", "BM_RepeatOne500x300"},
       {"screen_feed_repeat_double_500x300", "BM_RepeatDouble500x300", "BM_RepeatOne500x300"},
       {"screen_feed_repeat_wide_80x24", "BM_RepeatWide80x24", "BM_RepeatOne80x24"},
       {"screen_feed_repeat_wide_500x300", "BM_RepeatWide500x300", "BM_RepeatOne500x300"},
       {"screen_feed_repeat_insert_double_80x24", "BM_RepeatInsertDouble80x24",
        "BM_RepeatOne80x24"},
       {"screen_feed_repeat_insert_wide_80x24", "BM_RepeatInsertWide80x24", "BM_RepeatOne80x24"},
       {"screen_feed_repeat_insert_nowrap_80x24", "BM_RepeatInsertNoWrap80x24",
        "BM_RepeatOne80x24"},
       {"screen_feed_repeat_nowrap_80x24", "BM_RepeatNoWrap80x24", "BM_RepeatOne80x24"},
       {"screen_feed_repeat_insert_double_500x300", "BM_RepeatInsertDouble500x300",
        "BM_RepeatOne500x300"},
       {"screen_feed_repeat_insert_wide_500x300", "BM_RepeatInsertWide500x300",
        "BM_RepeatOne500x300"},
       {"screen_feed_repeat_insert_nowrap_500x300", "BM_RepeatInsertNoWrap500x300",
        "BM_RepeatOne500x300"},
       {"screen_feed_repeat_nowrap_500x300", "BM_RepeatNoWrap500x300", "BM_RepeatOne500x300"},
       {"screen_feed_repeat_insert_wide_81x24", "BM_RepeatInsertWide81x24", "BM_RepeatOne81x24"},
       {"screen_feed_repeat_insert_wide_501x300", "BM_RepeatInsertWide501x300",
        "BM_RepeatOne501x300"},
       {"screen_feed_plain", "BM_RingScreenPlain/repeats:5", "BM_LibvtermStatePlain/repeats:5"}});
}
