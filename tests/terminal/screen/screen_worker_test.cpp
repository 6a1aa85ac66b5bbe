// The screens of a real session drawn on their workers: whatever the worker
// still has queued, every read of a screen shows exactly the accepted (or
// recorded) output before it. Each session runs a real shell on a real
// pseudo terminal, with a temporary HOME, printing a stream the test knows
// byte for byte, and the screens are compared with a model fed that stream
// directly.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/terminal/recording/session_recording_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace screen_worker_test {

constexpr std::string_view kReady = "ready\r\n";

// Line i of the stream: "line", the number, 80 letters starting at i % 26,
// CR LF; longer than 80 columns, so a line wraps at 80 and not at 100.
std::string numbered_lines(int first, int last) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  std::string letters;
  while (letters.size() < 130) letters += alphabet;
  std::string out;
  for (int i = first; i <= last; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "line %06d ", i);
    out += number;
    out += letters.substr(static_cast<std::size_t>(i % 26), 80);
    out += "\r\n";
  }
  return out;
}

// The shell side of numbered_lines: no echo and no output processing, so
// the accepted stream is exactly what the test expects; "ready" once that
// is so, then one block of lines per line of input.
std::string lines_script(std::vector<std::pair<int, int>> blocks) {
  std::string script = "stty -echo -onlcr; printf 'ready\\r\\n'";
  for (const auto& [first, last] : blocks) {
    script += "; head -c2 >/dev/null; awk 'BEGIN { s = \"\"; for (k = 0; k < 5; k++) s = s ";
    script += "\"abcdefghijklmnopqrstuvwxyz\"; for (i = " + std::to_string(first) +
              "; i <= " + std::to_string(last) +
              "; i++) printf \"line %06d %s%c%c\", i, substr(s, i % 26 + 1, 80), 13, 10 }'";
  }
  return script + "; sleep 30";
}

// The snapshot a fresh screen shows after exactly `stream`.
session::Snapshot reference_snapshot(std::string_view stream, std::uint64_t sequence,
                                     std::uint16_t cols = 80, std::uint16_t rows = 24) {
  ScreenModel model(rows, cols);
  model.feed(std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
  return session::take_snapshot(model, sequence, stream.size());
}

// Holds the screen's worker before each chunk it draws while closed.
class DrawGate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [&] { return open_; });
    };
  }

 private:
  std::mutex mutex_;  // guards open_; a leaf lock taken on the screen's worker
  std::condition_variable opened_;
  bool open_ = true;
};

// Lets the screen's worker draw a given number of chunks, holding it before
// the next one; counts the chunks it has reached.
class DrawPermits {
 public:
  void allow(std::size_t chunks) {
    {
      std::lock_guard lock(mutex_);
      permits_ += chunks;
    }
    changed_.notify_all();
  }
  // Waits, bounded, until the worker has reached its `chunk`-th chunk.
  bool reached(std::size_t chunk) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return reached_ >= chunk; });
  }
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++reached_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return permits_ > 0; });
      --permits_;
    };
  }

 private:
  std::mutex mutex_;  // guards permits_ and reached_; a leaf lock taken on the worker
  std::condition_variable changed_;
  std::size_t permits_ = 0;
  std::size_t reached_ = 0;
};

// Once paced, lets the session's reader read the console again only after
// the test has taken a snapshot since its last read: however the machine
// schedules the two threads, output still streams at each snapshot the test
// takes, one read's chunk or so further on each time.
class ReadsPacedBySnapshots {
 public:
  void pace() {
    std::lock_guard lock(mutex_);
    paced_ = true;
  }
  void taken() {
    {
      std::lock_guard lock(mutex_);
      ++taken_;
    }
    changed_.notify_all();
  }
  // Reads go on freely, so the session can stop.
  void release() {
    {
      std::lock_guard lock(mutex_);
      paced_ = false;
    }
    changed_.notify_all();
  }
  std::function<
      std::unique_ptr<platform::pty::PtyReader>(std::unique_ptr<platform::pty::PtyReader>)>
  wrap() {
    return [this](std::unique_ptr<platform::pty::PtyReader> inner) {
      return std::make_unique<Reader>(std::move(inner), *this);
    };
  }

 private:
  class Reader final : public platform::pty::PtyReader {
   public:
    Reader(std::unique_ptr<platform::pty::PtyReader> inner, ReadsPacedBySnapshots& pacing)
        : inner_(std::move(inner)), pacing_(pacing) {}
    platform::pty::IoResult read(std::span<std::uint8_t> buffer) override {
      pacing_.wait_for_a_snapshot();
      return inner_->read(buffer);
    }
    void set_gathering(bool on) override { inner_->set_gathering(on); }
    std::shared_ptr<platform::pty::IoCanceller> canceller() const override {
      return inner_->canceller();
    }

   private:
    std::unique_ptr<platform::pty::PtyReader> inner_;
    ReadsPacedBySnapshots& pacing_;
  };

  void wait_for_a_snapshot() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !paced_ || taken_ > taken_at_last_read_; });
    taken_at_last_read_ = taken_;
  }

  std::mutex mutex_;  // guards the members below; a leaf lock taken on the reader
  std::condition_variable changed_;
  bool paced_ = false;
  std::size_t taken_ = 0;
  std::size_t taken_at_last_read_ = 0;
};

class ScreenWorker : public SessionRecordingTest {
 protected:
  // A session of `script` with an acknowledging view; each chunk the
  // session's screen draws first waits `draw_delay`, so the worker lags
  // behind the reader as a loaded machine would make it.
  session::SessionHandle start_lines(const std::string& script,
                                     std::chrono::microseconds draw_delay = 300us,
                                     std::function<void()> before_draw = {},
                                     ReadsPacedBySnapshots* pacing = nullptr) {
    platform::pty::Command command = shell_command({"-c", script});
    command.environment.emplace_back("HOME", home_.path().string());
    session::StartSeams seams;
    if (pacing) seams.wrap_reader = pacing->wrap();
    seams.before_screen_draw = before_draw ? std::move(before_draw) : [draw_delay] {
      std::this_thread::sleep_for(draw_delay);
    };
    auto started = start(binding(std::string(tessaline::test_support::kSessionId)), command, seams);
    EXPECT_TRUE(started) << message(started);
    if (!started) return nullptr;
    view_.emplace(*started);
    attachment_ = view_->attach();
    EXPECT_TRUE(wait_accepted(**started, kReady.size()));
    return *started;
  }
  session::Snapshot snapshot(session::LocalSession& session) {
    auto taken = session::snapshot_screen(session);
    EXPECT_TRUE(taken) << message(taken);
    return taken ? *taken : session::Snapshot{};
  }
  bool screen_running(session::LocalSession& session) {
    return session.state.lock_through_poison()->screen->running();
  }

  tessaline::test_support::TempDir home_;
};

TEST_F(ScreenWorker, ASnapshotAfterOutputShowsEveryAcceptedByte) {
  const std::string expected = std::string(kReady) + numbered_lines(1, 1500);
  session::SessionHandle session = start_lines(lines_script({{1, 1500}}));
  ASSERT_TRUE(session);
  EXPECT_TRUE(screen_running(*session));
  ASSERT_EQ(type(*session, "x\n"), "ok");
  ASSERT_TRUE(wait_accepted(*session, expected.size()));
  // Taken as soon as the last chunk is accepted, while the worker still
  // draws the ones before it.
  const session::Snapshot taken = snapshot(*session);
  EXPECT_EQ(taken.accepted_bytes, expected.size());
  EXPECT_EQ(taken, reference_snapshot(expected, taken.sequence));
  // Inspect reads the same screen.
  EXPECT_EQ(snapshot(*session), taken);
}

TEST_F(ScreenWorker, SnapshotsTakenDuringOutputNeverShowHalfAChunk) {
  const std::string expected = std::string(kReady) + numbered_lines(1, 4000);
  ReadsPacedBySnapshots pacing;
  session::SessionHandle session = start_lines(lines_script({{1, 4000}}), 200us, {}, &pacing);
  ASSERT_TRUE(session);
  const struct Released {
    ReadsPacedBySnapshots& pacing;
    ~Released() { pacing.release(); }
  } released{pacing};
  pacing.pace();
  ASSERT_EQ(type(*session, "x\n"), "ok");
  // Snapshots taken while the reader accepts and the worker draws (the
  // reader waits for each, so a slow test thread still takes many inside
  // the output, mostly with chunks the worker has yet to draw): each shows
  // exactly the stream up to its own position, which is always a chunk's
  // end. The positions only grow, so one model fed on from each to the
  // next is the reference.
  ScreenModel model(24, 80);
  std::uint64_t fed = 0;
  std::size_t inside = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (bool first = true; fed < expected.size(); first = false) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stalled at " << fed;
    const session::Snapshot one = snapshot(*session);
    pacing.taken();
    ASSERT_LE(one.accepted_bytes, expected.size());
    ASSERT_GE(one.accepted_bytes, fed);
    if (one.accepted_bytes == fed && !first) continue;
    if (one.accepted_bytes > kReady.size() && one.accepted_bytes < expected.size()) ++inside;
    model.feed(std::span(reinterpret_cast<const std::uint8_t*>(expected.data()) + fed,
                         one.accepted_bytes - fed));
    fed = one.accepted_bytes;
    ASSERT_EQ(one, session::take_snapshot(model, one.sequence, fed)) << "at " << fed;
  }
  EXPECT_GT(inside, 2u);
}

TEST_F(ScreenWorker, AResizeComesAfterEveryChunkAcceptedBeforeIt) {
  const std::string before = std::string(kReady) + numbered_lines(1, 600);
  const std::string after = numbered_lines(601, 700);
  session::SessionHandle session = start_lines(lines_script({{1, 600}, {601, 700}}), 1000us);
  ASSERT_TRUE(session);
  ASSERT_EQ(type(*session, "x\n"), "ok");
  ASSERT_TRUE(wait_accepted(*session, before.size()));
  // The worker still has lines to draw at 80 columns, where they wrap.
  ASSERT_EQ(message(session::resize_session(*session, attachment_, 100, 30)), "ok");
  ASSERT_EQ(type(*session, "x\n"), "ok");
  ASSERT_TRUE(wait_accepted(*session, before.size() + after.size()));

  ScreenModel model(24, 80);
  model.feed(std::span(reinterpret_cast<const std::uint8_t*>(before.data()), before.size()));
  model.resize(30, 100);
  model.feed(std::span(reinterpret_cast<const std::uint8_t*>(after.data()), after.size()));
  const session::Snapshot taken = snapshot(*session);
  EXPECT_EQ(taken.cols, 100);
  EXPECT_EQ(taken.rows, 30);
  EXPECT_EQ(taken, session::take_snapshot(model, taken.sequence, before.size() + after.size()));
}

TEST_F(ScreenWorker, AnAttachShowsExactlyTheOutputBeforeItsFirstFrame) {
  const std::string expected = std::string(kReady) + numbered_lines(1, 4000);
  session::SessionHandle session = start_lines(lines_script({{1, 4000}}), 200us);
  ASSERT_TRUE(session);
  ASSERT_EQ(type(*session, "x\n"), "ok");
  ASSERT_TRUE(wait_accepted(*session, expected.size() / 3));
  // A second view attaches while output flows and the worker lags.
  AckingView second(session);
  ASSERT_FALSE(second.attach().empty());
  const session::Snapshot& shown = second.attachment().snapshot;
  ASSERT_LT(shown.accepted_bytes, expected.size());
  EXPECT_EQ(shown, reference_snapshot(std::string_view(expected).substr(0, shown.accepted_bytes),
                                      shown.sequence));
  // Its frames continue from exactly there: snapshot and frames together
  // are the whole stream.
  ASSERT_TRUE(
      eventually([&] { return second.stream().size() + shown.accepted_bytes >= expected.size(); }));
  EXPECT_EQ(second.first_offset(), shown.accepted_bytes);
  EXPECT_EQ(second.stream(), expected.substr(shown.accepted_bytes));
}

// A view that attaches while the output stands inside a sequence (an SGR,
// a CUP, an OSC title, a DCS string, a character set designation) goes on
// from its snapshot as the screen does: the snapshot's formatted contents
// and the output after it, drawn on a fresh screen, show no part of a
// sequence as text.
TEST_F(ScreenWorker, AViewThatAttachesInsideASequenceGoesOnAsTheScreenDoes) {
  const std::vector<std::string> parts = {"ab\x1b[3",
                                          "1mRED\x1b[m|\x1b]0;ti",
                                          "tle\x07"
                                          "cd|\x1b[5;1",
                                          "0Hxy|\x1bP1;2q#0;2",
                                          ";0;0;0#1~\x1b\\|\x1b(",
                                          "0qqq\x1b(B|\x1b]2;a long title",
                                          " goes on\x1b\\done\r\n"};
  // The shell prints each part once it reads a line, in octal escapes.
  std::string script = "stty -echo -onlcr; printf 'ready\\r\\n'";
  for (const std::string& part : parts) {
    script += "; head -c2 >/dev/null; printf '";
    for (const char c : part) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
      script += octal;
    }
    script += "'";
  }
  script += "; sleep 30";
  session::SessionHandle session = start_lines(script, 0us);
  ASSERT_TRUE(session);
  std::string expected(kReady);
  std::vector<std::unique_ptr<AckingView>> views;
  std::vector<std::size_t> cuts;     // the output before each attach
  std::string writer = attachment_;  // the latest attachment types
  static constexpr std::uint8_t kLine[] = {'x', '\n'};
  for (const std::string& part : parts) {
    ASSERT_EQ(message(session::write_session_input(*session, writer, kLine)), "ok");
    expected += part;
    ASSERT_TRUE(wait_accepted(*session, expected.size()));
    cuts.push_back(expected.size());
    views.push_back(std::make_unique<AckingView>(session));
    writer = views.back()->attach();
    ASSERT_FALSE(writer.empty());
  }
  ScreenModel whole(24, 80);
  whole.feed(std::span(reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()));
  for (std::size_t cut = 0; cut < views.size(); ++cut) {
    // Each attach takes the session's view over from the one before, so
    // the rest of the output after a snapshot is the stream's.
    const session::Snapshot& shown = views[cut]->attachment().snapshot;
    ASSERT_EQ(shown.accepted_bytes, cuts[cut]);
    const std::string rest = expected.substr(shown.accepted_bytes);
    ScreenModel late(shown.rows, shown.cols);
    late.feed(shown.ansi);
    late.feed(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
    EXPECT_EQ(late.plain_contents(), whole.plain_contents()) << "attached after part " << cut;
    EXPECT_EQ(late.cursor(), whole.cursor()) << "attached after part " << cut;
    EXPECT_EQ(late.pen(), whole.pen()) << "attached after part " << cut;
    EXPECT_EQ(late.charsets(), whole.charsets()) << "attached after part " << cut;
  }
}

TEST_F(ScreenWorker, ShutdownJoinsTheWorkerWithAFullQueue) {
  const std::string expected = std::string(kReady) + numbered_lines(1, 3000);
  DrawGate gate;
  session::SessionHandle session = start_lines(lines_script({{1, 3000}}), {}, gate.hook());
  ASSERT_TRUE(session);
  const std::uint32_t pid = session->pid();
  // Everything so far is drawn (a snapshot waits for it) before the gate
  // closes.
  const std::uint64_t drawn = snapshot(*session).sequence;
  gate.close();
  ASSERT_EQ(type(*session, "x\n"), "ok");
  // One chunk held by the closed gate, a full queue behind it, and the
  // reader held back: no chunk is dropped, none is read past the queue.
  const std::uint64_t held = drawn + terminal::ScreenWorker::kQueueChunks + 1;
  ASSERT_TRUE(eventually([&] { return diagnostics(*session).sequence >= held; }));
  std::this_thread::sleep_for(200ms);
  const session::Diagnostics stalled = diagnostics(*session);
  EXPECT_EQ(stalled.sequence, held);
  ASSERT_LT(stalled.accepted_bytes, expected.size());

  auto shutdown = std::async(std::launch::async, [&] { session::shutdown_all_sessions(host_); });
  // The session's threads end; the worker is joined once it has drawn its
  // queue, which the gate still holds.
  ASSERT_TRUE(eventually([&] { return session::all_threads_finished(*session); }));
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(screen_running(*session));
  gate.open();
  ASSERT_EQ(shutdown.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(screen_running(*session));
  EXPECT_TRUE(process_gone(pid));
  // The joined worker drew every chunk that was accepted.
  const session::Diagnostics final = diagnostics(*session);
  const session::Snapshot taken = snapshot(*session);
  EXPECT_EQ(taken.accepted_bytes, final.accepted_bytes);
  EXPECT_EQ(taken, reference_snapshot(std::string_view(expected).substr(0, taken.accepted_bytes),
                                      taken.sequence));
}

TEST_F(ScreenWorker, AProducerHeldBackByAFullQueueGoesOnOnceHalfOfItIsDrawn) {
  using Worker = terminal::ScreenWorker;
  DrawPermits permits;
  Worker worker(24, 80);
  ASSERT_TRUE(worker.start("test-screen", permits.hook()));
  const std::string stream = numbered_lines(1, Worker::kQueueChunks + 1);
  const std::size_t line = stream.size() / (Worker::kQueueChunks + 1);
  std::size_t fed = 0;
  const auto feed_lines = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++fed) {
      worker.feed(flow::SharedChunk::copy_of(
          std::span(reinterpret_cast<const std::uint8_t*>(stream.data()) + fed * line, line)));
    }
  };
  // The thread wakes for kWakeChunks chunks and is held before the first;
  // the others fill the queue behind it.
  feed_lines(Worker::kWakeChunks);
  ASSERT_TRUE(permits.reached(1));
  feed_lines(Worker::kQueueChunks + 1 - Worker::kWakeChunks);
  EXPECT_FALSE(worker.wait_for_room(0ms));
  auto producer = std::async(std::launch::async, [&] { return worker.wait_for_room(60s); });
  // Half of the queue drawn: a producer held back goes on (one that only
  // started waiting later finds room at once).
  permits.allow(Worker::kQueueChunks - Worker::kResumeChunks);
  ASSERT_TRUE(permits.reached(Worker::kQueueChunks - Worker::kResumeChunks + 1));
  EXPECT_TRUE(producer.get());
  EXPECT_TRUE(worker.wait_for_room(0ms));
  // Nothing was dropped or reordered on the way.
  permits.allow(SIZE_MAX / 2);
  EXPECT_EQ(worker.snapshot(fed, stream.size()), reference_snapshot(stream, fed));
  worker.stop();
  EXPECT_FALSE(worker.running());
}

TEST_F(ScreenWorker, AStartWhoseWorkerCannotStartLeavesNoShell) {
  std::uint32_t spawned = 0;
  session::StartSeams seams;
  seams.fail = [](session::StartStep step) { return step == session::StartStep::start_screen; };
  seams.spawned = [&](std::uint32_t pid) { spawned = pid; };
  platform::pty::Command command = shell_command();
  command.environment.emplace_back("HOME", home_.path().string());
  auto started = start(binding("no-screen"), command, seams);
  ASSERT_FALSE(started);
  EXPECT_EQ(message(started), "Unable to allocate terminal worker.");
  ASSERT_NE(spawned, 0u);
  EXPECT_TRUE(process_gone(spawned));
  EXPECT_EQ(session::read_session_limits(host_)->session_count, 0u);
}

TEST_F(ScreenWorker, RecordedSnapshotsShowTheScreenAfterExactlyTheRecordedBytes) {
  // Well past three snapshot intervals of 262,144 bytes.
  const std::string expected = std::string(kReady) + numbered_lines(1, 9000);
  session::SessionHandle session = start_lines(lines_script({{1, 9000}}), 0us);
  ASSERT_TRUE(session);
  ASSERT_EQ(start_recording(*session), "ok");
  ASSERT_EQ(type(*session, "x\n"), "ok");
  ASSERT_TRUE(wait_accepted(*session, expected.size()));
  ASSERT_EQ(message(session::stop_recording(*session, attachment_)), "ok");
  const Json recorded = events();
  // Started after "ready": the recording's screen has seen the lines only.
  ASSERT_GE(recorded.size(), 2u);
  ASSERT_EQ(recorded[0]["kind"], "gap");
  const std::uint64_t start = recorded[0]["end_offset"];
  ASSERT_EQ(start, kReady.size());
  std::size_t compared = 0;
  for (const Json& event : recorded) {
    if (event["kind"] != "snapshot") continue;
    const std::uint64_t at = event["end_offset"];
    auto image =
        capture_query::read_recording_snapshot(where_->file_of(kRecordingUuid), kRecordingUuid,
                                               where_->key, where_->scope, event["event_index"]);
    ASSERT_TRUE(image) << message(image);
    const std::string recorded_prefix = expected.substr(start, at - start);
    ScreenModel model(24, 80);
    model.feed(std::span(reinterpret_cast<const std::uint8_t*>(recorded_prefix.data()),
                         recorded_prefix.size()));
    Json wanted =
        session::serialize_snapshot_to_value(session::take_snapshot(model, event["sequence"], at));
    // What the recording's snapshot view shows of the image.
    for (const char* member :
         {"sequence", "accepted_bytes", "cols", "rows", "alternate_screen", "text"}) {
      EXPECT_EQ((*image)[member], wanted[member]) << member << " at " << at;
    }
    ++compared;
  }
  // Three periodic snapshots and the final one.
  EXPECT_EQ(compared, 4u);
}

}  // namespace screen_worker_test
}  // namespace
}  // namespace tessaline::terminal::testing
