// The whole terminal output path against the raw pseudo-terminal drain.
//   session_pipeline: a real shell of a session writes 256 MiB of text;
//     the reader thread accepts it (frames, queue; the screen model is
//     drawn on its worker, which holds the reader back while its queue is
//     full), the pump sends each frame as an event and its bytes through an
//     output channel, and an in-process view takes every message waiting
//     for it at each wake-up and acknowledges the last frame shown at once,
//     from its own thread. Anchor: drain_pty, the same child and chunk size
//     with nothing done per chunk.
//   session_pipeline_recording: the same with the session's recording on
//     from the first byte: every chunk is also sealed and appended to an
//     encrypted recording file (with its snapshots every 256 KiB). The
//     recording lives on tmpfs (/dev/shm when present), so the figure is the
//     pipeline's own cost rather than the disk's: every event is flushed to
//     stable storage, which on a real disk bounds the rate by its flush
//     latency. Anchor: drain_pty.
//   session_pipeline_recording_vs_off: the recorded pipeline against the
//     same pipeline without recording (goal 0.9): what recording costs.
//   session_pipeline_tmux: the pipeline without recording on `cat` of a
//     50 MiB file at 80x24, against tmux (a detached session of a private
//     server, the same size and file) from start until cat has finished.
//   session_cpu_vs_tmux: the processor time of the same two runs of
//     `cat`, tmux's over ours (goal 1.0): for tmux the server (made a child
//     of this program, which reaps it) with cat and every client, for ours
//     this program's own time with the shell and cat, both from getrusage
//     around the runs, so the writer's share is counted on both sides.
//   session_pipeline_disk: the recorded pipeline writing its recording to
//     a real disk (the benchmark's working directory's file system, not
//     tmpfs), 8 MiB of output; anchor: one 4096-byte write and fsync per
//     4096-byte chunk of that output on the same file system, the floor a
//     recording that makes every event durable cannot beat (goal 0.5:
//     besides that write and flush, each event opens the storage index
//     under its lock and checks the quotas, which its design requires).
//   session_idle_rss: the resident memory one idle session (an interactive
//     shell waiting at its prompt) adds to this process, printed as a line
//     of its own (goal: at most 2 MiB).
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/pty_drain.h"
#include "bench/ratio_reporter.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/session/flow.h"
#include "src/terminal/session/ipc.h"
#include "src/terminal/session/session.h"

namespace tessaline::bench {
namespace {

using namespace std::chrono_literals;
using terminal::session::Binding;
using terminal::session::Host;

// The view's end of the output channel: messages wait in a queue for the
// view thread, as they would for a web view. The view is woken only when
// the queue goes from empty to non-empty and takes every waiting message at
// once, as the desktop channel hands the page a batch per turn of its loop.
class ViewChannel final : public shell::Channel {
 public:
  std::uint32_t id() const override { return 1; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      was_empty = messages_.empty();
      messages_.emplace_back(message.begin(), message.end());
    }
    if (was_empty) arrived_.notify_one();
    return {};
  }
  Result<void> send_all(std::span<const std::span<const std::uint8_t>> messages) override {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      was_empty = messages_.empty();
      for (const std::span<const std::uint8_t> message : messages)
        messages_.emplace_back(message.begin(), message.end());
    }
    if (was_empty && !messages.empty()) arrived_.notify_one();
    return {};
  }
  // Every waiting message, oldest first, or none after `timeout`.
  std::deque<std::vector<std::uint8_t>> take_all(std::chrono::milliseconds timeout) {
    std::deque<std::vector<std::uint8_t>> taken;
    std::unique_lock lock(mutex_);
    if (arrived_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) taken.swap(messages_);
    return taken;
  }

 private:
  std::mutex mutex_;  // guards messages_; a leaf lock, taken under the session's state lock
  std::condition_variable arrived_;
  std::deque<std::vector<std::uint8_t>> messages_;
};

std::uint64_t number_after(std::string_view json, std::string_view key) {
  const std::size_t at = json.find(key);
  std::uint64_t value = 0;
  for (std::size_t i = at + key.size(); i < json.size() && json[i] >= '0' && json[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(json[i] - '0');
  }
  return value;
}

struct ShownPosition {
  std::uint64_t sequence = 0;
  std::uint64_t end_offset = 0;
};

Binding bench_binding(std::string session_id, std::uint64_t generation) {
  return Binding{"https://api.example.test", "tenant",  "workspace", "owner", "device",
                 std::move(session_id),      generation};
}

platform::pty::Command shell(std::vector<std::string> arguments) {
  return platform::pty::Command{
      "/bin/sh", std::move(arguments), {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}}, {}};
}

// Where a recorded pipeline writes: a private directory of the scope's
// recordings, removed at the end.
class RecordingTarget {
 public:
  // On tmpfs unless `base` names a directory.
  explicit RecordingTarget(std::string base = {}) {
    if (base.empty()) base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/tessaline-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    const auto digest = terminal::capture_store::digest_recording_key_scope(
        {"https://api.example.test", "owner", "tenant", "workspace"});
    if (digest) directory_ = root_ / "terminal-recordings" / *digest;
  }
  ~RecordingTarget() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  Result<std::filesystem::path> prepare() const {
    if (root_.empty() || directory_.empty()) return fail("bench: no recording directory");
    TRY(terminal::capture_store::open_terminal_data_dir(directory_));
    return directory_;
  }
  SecretBytes key() const { return SecretBytes(32, 0x5a); }

 private:
  std::filesystem::path root_;
  std::filesystem::path directory_;
};

// Session ids are UUID texts, as every recorded header requires.
std::string run_session_id(int run) {
  char text[37];
  std::snprintf(text, sizeof text, "7a6b5c4d-3e2f-4a1b-8c9d-%012d", run);
  return text;
}

// Runs one session whose shell runs `writer` (256 MiB of text by
// default), recorded when `recording` is given; the bytes the view received.
Result<std::uint64_t> run_pipeline(Host& host, int run, const RecordingTarget* recording = nullptr,
                                   const std::string& writer = drain_writer_script(kDrainBytes)) {
  auto account = std::make_shared<std::atomic<std::uint64_t>>(1);
  // The shell waits for one typed line so the view is attached before the
  // flood begins.
  const std::string script = "head -c1 >/dev/null; " + writer;
  auto session = TRY(terminal::session::start_local_session(
      host, {.binding = bench_binding(run_session_id(run), 1),
             .account = account,
             .command = shell({"-c", script})}));
  auto channel = std::make_shared<ViewChannel>();
  auto attachment = TRY(
      terminal::ipc::attach_session(*session, false, terminal::ipc::channel_event_sender(channel)));
  std::filesystem::path recording_file;
  if (recording != nullptr) {
    const std::filesystem::path directory = TRY(recording->prepare());
    const std::string id = run_session_id(1000 + run);
    recording_file = directory / (id + ".vrec");
    // The largest quota: 256 MiB of output fills about a gigabyte of file.
    TRY(terminal::session::start_recording(*session, attachment.id, recording_file,
                                           recording->key(), 10'737'418'240, id));
  }
  std::uint64_t received = 0;
  std::thread view([&] {
    // The view shows every frame it was handed, then acknowledges the last
    // one: one acknowledgement covers every earlier frame, as the front
    // end's does.
    ShownPosition described;  // the frame whose bytes come next
    ShownPosition shown;      // the last frame whose bytes arrived
    std::uint64_t acked = 0;
    // Once a state event said the reader has ended, the view looks for the
    // end after every batch: the run ends when the last frame is shown,
    // not at the next idle timeout.
    bool reader_ended = false;
    const auto finished = [&] {
      auto d = terminal::session::snapshot_session_state(*session);
      return d && d->reader_done && d->queued_bytes == 0 && d->in_flight_bytes == 0;
    };
    for (;;) {
      auto messages = channel->take_all(500ms);
      if (messages.empty()) {
        if (finished()) return;
        continue;
      }
      for (const std::vector<std::uint8_t>& message : messages) {
        if (message[0] == terminal::ipc::kOutputMessage) {
          received += message.size() - 1;
          shown = described;
          continue;
        }
        const std::string_view json(reinterpret_cast<const char*>(message.data() + 1),
                                    message.size() - 1);
        if (json.starts_with(R"({"kind":"output")")) {
          described = {number_after(json, R"("sequence":)"),
                       number_after(json, R"("end_offset":)")};
        } else if (json.starts_with(R"({"kind":"state")") &&
                   json.find(R"("reader_done":true)") != std::string_view::npos) {
          reader_ended = true;
        }
      }
      if (shown.sequence != acked) {
        (void)terminal::flow::ack_session_output(*session, attachment.id, shown.sequence,
                                                 shown.end_offset);
        acked = shown.sequence;
      }
      if (reader_ended && finished()) return;
    }
  });
  const std::string go = "x\n";
  TRY(terminal::session::write_session_input(
      *session, attachment.id, std::span(reinterpret_cast<const std::uint8_t*>(go.data()), 2)));
  view.join();
  std::string recording_state;
  if (auto diagnostics = terminal::session::snapshot_session_state(*session))
    recording_state = diagnostics->recording;
  TRY(terminal::session::close_session(host, session->binding(), 1, attachment.id));
  if (recording != nullptr) {
    std::error_code ignored;
    std::filesystem::remove(recording_file, ignored);
    if (recording_state != "stopped") return fail("bench: recording " + recording_state);
  }
  return received;
}

void BM_SessionPipeline(benchmark::State& state) {
  Host host;
  int run = 0;
  for (auto _ : state) {
    auto received = run_pipeline(host, run++);
    if (!received || *received < kDrainBytes) {
      state.SkipWithError(received ? "short pipeline" : received.error().message.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDrainBytes));
}
BENCHMARK(BM_SessionPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_SessionPipelineRecording(benchmark::State& state) {
  Host host;
  RecordingTarget target;
  int run = 100;
  for (auto _ : state) {
    auto received = run_pipeline(host, run++, &target);
    if (!received || *received < kDrainBytes) {
      state.SkipWithError(received ? "short pipeline" : received.error().message.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDrainBytes));
}
BENCHMARK(BM_SessionPipelineRecording)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A file of `bytes` bytes of the drain's text lines, made once per run of
// the program and removed at its end.
class TextFile {
 public:
  explicit TextFile(std::uint64_t bytes) {
    char pattern[] = "/tmp/tessaline-bench-text-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) return;
    ::close(fd);
    path_ = pattern;
    const std::string make =
        "yes 'tessaline drains a pseudo terminal 0123456789 abcdefghij' | "
        "head -c " +
        std::to_string(bytes) + " > " + path_;
    if (std::system(make.c_str()) != 0) path_.clear();
  }
  ~TextFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr std::uint64_t kCatBytes = 50ull << 20;

const TextFile& cat_file() {
  static const TextFile file(kCatBytes);
  return file;
}

std::string cat_writer() {
  return "stty raw -echo && cat " + cat_file().path();
}

// Processor seconds (user and system) of this process, or of its reaped
// children and theirs.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor seconds per run of `cat` on each side, for session_cpu_vs_tmux.
struct CatCpu {
  double ours = 0;
  double tmux = 0;
};
CatCpu& cat_cpu() {
  static CatCpu cpu;
  return cpu;
}

void BM_SessionPipelineCat(benchmark::State& state) {
  if (cat_file().path().empty()) return state.SkipWithError("bench: no text file");
  Host host;
  int run = 200;
  double spent = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    auto received = run_pipeline(host, run++, nullptr, cat_writer());
    // The session is closed and its shell reaped by now.
    spent += cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - before;
    if (!received || *received < kCatBytes) {
      state.SkipWithError(received ? "short pipeline" : received.error().message.c_str());
      return;
    }
  }
  cat_cpu().ours = spent / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCatBytes));
}
BENCHMARK(BM_SessionPipelineCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// tmux on the same file: a detached 80x24 session of a server of its own
// runs cat and signals when it has finished (then waits, so that the server
// outlives the signal); the time is until that signal.
void BM_TmuxCat(benchmark::State& state) {
  if (cat_file().path().empty()) return state.SkipWithError("bench: no text file");
  if (std::system("command -v tmux >/dev/null 2>&1") != 0)
    return state.SkipWithError("bench: tmux is not installed");
  // The server leaves its client to run on its own; as the subreaper of
  // what it starts this program inherits it, reaps it and so counts its
  // processor time (and cat's, which the server reaps) with the clients'.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int run = 0;
  double spent = 0;
  for (auto _ : state) {
    // A server of its own per run: a new one on the socket of one just told
    // to stop may meet it still exiting.
    const std::string server =
        "tessaline-bench-" + std::to_string(::getpid()) + "-" + std::to_string(run++);
    const std::string tmux = "env -u TMUX tmux -L " + server + " -f /dev/null ";
    const std::string start = tmux + "new-session -d -x 80 -y 24 '" + cat_writer() + "; " + tmux +
                              "wait-for -S cat-done; sleep 600' && " + tmux + "wait-for cat-done";
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    const bool ran = std::system(start.c_str()) == 0;
    state.PauseTiming();
    (void)std::system((tmux + "kill-server 2>/dev/null").c_str());
    // The server and the shell it ran, orphaned to this program; a few
    // seconds at most, should a process of the pane outlive the server.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (pid_t reaped = 0; reaped >= 0 && std::chrono::steady_clock::now() < deadline;) {
      reaped = ::waitpid(-1, nullptr, WNOHANG);
      if (reaped == 0) std::this_thread::sleep_for(5ms);
    }
    spent += cpu_seconds(RUSAGE_CHILDREN) - before;
    state.ResumeTiming();
    if (!ran) {
      (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
      return state.SkipWithError("bench: tmux failed");
    }
  }
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  cat_cpu().tmux = spent / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCatBytes));
}
BENCHMARK(BM_TmuxCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr std::uint64_t kDiskBytes = 8ull << 20;

void BM_SessionPipelineDisk(benchmark::State& state) {
  Host host;
  RecordingTarget target(std::filesystem::current_path().string());
  int run = 300;
  for (auto _ : state) {
    auto received = run_pipeline(host, run++, &target, drain_writer_script(kDiskBytes));
    if (!received || *received < kDiskBytes) {
      state.SkipWithError(received ? "short pipeline" : received.error().message.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDiskBytes));
}
BENCHMARK(BM_SessionPipelineDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One durable 4096-byte append per chunk of the disk pipeline's output.
void BM_FsyncAppends(benchmark::State& state) {
  char pattern[] = "tessaline-bench-fsync-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) return state.SkipWithError("bench: no file");
  const std::vector<char> block(4096, 'x');
  for (auto _ : state) {
    for (std::uint64_t done = 0; done < kDiskBytes; done += block.size()) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) ||
          ::fsync(fd) != 0) {
        state.SkipWithError("bench: write or fsync failed");
        break;
      }
    }
  }
  ::close(fd);
  ::unlink(pattern);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDiskBytes));
}
BENCHMARK(BM_FsyncAppends)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_PtyDrain(benchmark::State& state) {
  run_drain_benchmark(state);
}
BENCHMARK(BM_PtyDrain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Fifteen idle sessions (the limit less the warm one) at their prompt, measured after they settle.
void report_idle_rss() {
  constexpr int kSessions = 15;
  Host host;
  auto account = std::make_shared<std::atomic<std::uint64_t>>(1);
  // One session first, so that one-time costs (libraries, allocator arenas)
  // are not counted per session.
  (void)terminal::session::start_local_session(
      host, {.binding = bench_binding("warm", 1), .account = account, .command = shell({})});
  std::this_thread::sleep_for(300ms);
  const std::uint64_t before = resident_bytes();
  for (int i = 0; i < kSessions; ++i) {
    auto started = terminal::session::start_local_session(
        host, {.binding = bench_binding("idle-" + std::to_string(i), 1),
               .account = account,
               .command = shell({})});
    if (!started) {
      std::printf("session_idle_rss: start failed: %s\n", started.error().message.c_str());
      return;
    }
  }
  std::this_thread::sleep_for(500ms);
  const std::uint64_t after = resident_bytes();
  const double per_session =
      after > before ? static_cast<double>(after - before) / kSessions / 1024.0 : 0.0;
  std::printf("session_idle_rss: %.0f KiB per idle session (goal <= 2048 KiB)\n", per_session);
  std::fflush(stdout);
  terminal::session::shutdown_all_sessions(host);
}

}  // namespace
}  // namespace tessaline::bench

int main(int argc, char** argv) {
  tessaline::bench::report_idle_rss();
  using tessaline::bench::Comparison;
  const std::vector<Comparison> comparisons{
      {"session_pipeline", "BM_SessionPipeline/iterations:2/real_time",
       "BM_PtyDrain/iterations:2/real_time"},
      {"session_pipeline_recording", "BM_SessionPipelineRecording/iterations:2/real_time",
       "BM_PtyDrain/iterations:2/real_time"},
      {"session_pipeline_recording_vs_off", "BM_SessionPipelineRecording/iterations:2/real_time",
       "BM_SessionPipeline/iterations:2/real_time"},
      {"session_pipeline_tmux", "BM_SessionPipelineCat/iterations:3/real_time",
       "BM_TmuxCat/iterations:3/real_time"},
      {"session_pipeline_disk", "BM_SessionPipelineDisk/iterations:2/real_time",
       "BM_FsyncAppends/iterations:2/real_time"}};
  return tessaline::bench::run_then(
      argc, argv, [&](const tessaline::bench::RecordingReporter& reporter) {
        tessaline::bench::print_ratios(reporter, comparisons);
        const auto& cpu = tessaline::bench::cat_cpu();
        if (cpu.ours > 0 && cpu.tmux > 0)
          std::printf(
              "session_cpu_vs_tmux: BM_SessionPipelineCat cpu/BM_TmuxCat cpu = %.2f "
              "(ours %.2f s, tmux %.2f s of processor time per run)\n",
              cpu.tmux / cpu.ours, cpu.ours, cpu.tmux);
      });
}
