// Terminal path benchmarks.
//   screen_feed: 4096-byte chunks of mixed SGR text into the screen model
//     (emulator plus mode tracker) against the bare libvterm emulator.
//   pty_drain: 256 MiB of text through the platform reader (poll + wake pipe)
//     against forkpty with plain blocking reads, the same child and chunk size.
//   BM_ScreenSnapshotLargest: formatted and plain contents of a 300 x 500
//     screen (no anchor; the bound on a snapshot's lock hold).
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdlib>
#include <random>

#include "bench/pty_drain.h"
#include "bench/ratio_reporter.h"
#include "src/terminal/screen/screen.h"

namespace tessaline::bench {
namespace {

constexpr std::size_t kFeedBytes = 1 << 20;

// Words, colour and attribute changes, a cursor move now and then, line ends.
std::vector<std::uint8_t> mixed_sgr_text() {
  static const char* const kPieces[] = {"build ",
                                        "\x1b[32mok\x1b[0m ",
                                        "\x1b[1;31merror:\x1b[0m ",
                                        "warning ",
                                        "\x1b[38;5;208mcompiling\x1b[39m ",
                                        "src/terminal/screen.cpp ",
                                        "\x1b[4mlink\x1b[24m ",
                                        "\x1b[48;2;30;30;60m status \x1b[m ",
                                        "\r\n",
                                        "0123456789 ",
                                        "\x1b[K",
                                        "\x1b[2C",
                                        "\xe2\x94\x80\xe2\x94\x80 ",
                                        "tessaline "};
  std::mt19937 random(7);
  std::vector<std::uint8_t> text;
  text.reserve(kFeedBytes + 64);
  while (text.size() < kFeedBytes) {
    const std::string_view piece = kPieces[random() % std::size(kPieces)];
    text.insert(text.end(), piece.begin(), piece.end());
  }
  text.resize(kFeedBytes);
  return text;
}

void feed_chunks(const std::vector<std::uint8_t>& text,
                 const std::function<void(std::span<const std::uint8_t>)>& feed) {
  for (std::size_t at = 0; at < text.size(); at += kDrainChunk) {
    feed(std::span(text).subspan(at, std::min(kDrainChunk, text.size() - at)));
  }
}

void BM_ScreenModelFeed(benchmark::State& state) {
  const std::vector<std::uint8_t> text = mixed_sgr_text();
  terminal::ScreenModel model(50, 200);
  for (auto _ : state) {
    feed_chunks(text, [&](std::span<const std::uint8_t> chunk) { model.feed(chunk); });
    benchmark::DoNotOptimize(model.cursor());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScreenModelFeed)->Unit(benchmark::kMillisecond);

void BM_LibvtermFeed(benchmark::State& state) {
  const std::vector<std::uint8_t> text = mixed_sgr_text();
  VTerm* vt = vterm_new(50, 200);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    feed_chunks(text, [&](std::span<const std::uint8_t> chunk) {
      vterm_input_write(vt, reinterpret_cast<const char*>(chunk.data()), chunk.size());
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  vterm_free(vt);
}
BENCHMARK(BM_LibvtermFeed)->Unit(benchmark::kMillisecond);

// A snapshot of the largest screen, full of attribute changes: the work a
// snapshot does while it holds the session's state lock.
void BM_ScreenSnapshotLargest(benchmark::State& state) {
  const std::vector<std::uint8_t> text = mixed_sgr_text();
  terminal::ScreenModel model(300, 500);
  feed_chunks(text, [&](std::span<const std::uint8_t> chunk) { model.feed(chunk); });
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.formatted_contents());
    benchmark::DoNotOptimize(model.plain_contents());
  }
}
BENCHMARK(BM_ScreenSnapshotLargest)->Unit(benchmark::kMillisecond);

void BM_PtyDrain(benchmark::State& state) {
  run_drain_benchmark(state);
}
BENCHMARK(BM_PtyDrain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The anchor: forkpty and blocking 4096-byte reads, nothing else.
void BM_ForkptyDrain(benchmark::State& state) {
  for (auto _ : state) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      const std::string script = drain_writer_script(kDrainBytes);
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::uint8_t buffer[kDrainChunk];
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0)
        total += static_cast<std::uint64_t>(n);
      else if (n < 0 && errno == EINTR)
        continue;
      else
        break;
    }
    close(master);
    waitpid(pid, nullptr, 0);
    if (total != kDrainBytes) {
      state.SkipWithError("short drain");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDrainBytes));
}
BENCHMARK(BM_ForkptyDrain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace tessaline::bench

int main(int argc, char** argv) {
  return tessaline::bench::run(argc, argv,
                               {{"screen_feed", "BM_ScreenModelFeed", "BM_LibvtermFeed"},
                                {"pty_drain", "BM_PtyDrain/iterations:2/real_time",
                                 "BM_ForkptyDrain/iterations:2/real_time"}});
}
