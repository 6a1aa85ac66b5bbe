// The session's screen model fed terminal output, against libvterm's own
// screen layer fed the same bytes (the screen the session kept before).
//   screen_feed_lines: 8 MiB of numbered lines (`seq`-like), every line
//     feed a scroll of the whole 80x24 screen.
//   screen_feed_editor: the recorded vim session of the test corpus,
//     repeated: cursor moves, scroll regions, attributes, redraws.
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

}  // namespace
}  // namespace tessaline::bench

int main(int argc, char** argv) {
  return tessaline::bench::run(
      argc, argv,
      {{"screen_feed_lines", "BM_RingScreenLines", "BM_LibvtermScreenLines"},
       {"screen_feed_editor", "BM_RingScreenEditor", "BM_LibvtermScreenEditor"}});
}
