#include "platform/shell/line_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/shell/request_dialogs.h"
#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"

extern char** environ;

namespace tessaline {
namespace {
namespace line_runner_test {

using std::chrono::steady_clock;

// `tessaline --headless` with its standard input and output on pipes of the
// test's, HOME in a temporary directory: lines of any length are read back
// without scanning what was read before, and a write to a runner that has
// gone fails instead of ending the test. Killed and reaped when it goes.
class Runner {
 public:
  // What the runner's standard output is; `shared`: the test keeps a copy
  // of the runner's end of it (the same open file description), as a
  // sibling writing into the same output does.
  enum class Output { pipe, socket, terminal };
  explicit Runner(const std::filesystem::path& home, Output kind = Output::pipe,
                  bool shared = false)
      : kind_(kind) {
    previous_sigpipe_ = std::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || !open_output(kind, out)) return;
    if (shared) shared_output_ = ::fcntl(out[1], F_DUPFD_CLOEXEC, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = test_support::binary_path("tessaline");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!std::string_view(*entry).starts_with("HOME=")) environment.emplace_back(*entry);
    environment.push_back("HOME=" + home.string());
    std::vector<char*> env;
    for (std::string& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    char headless[] = "--headless";
    char* argv[] = {const_cast<char*>(program.c_str()), headless, nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Runner() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
    if (shared_output_ >= 0) ::close(shared_output_);
    std::signal(SIGPIPE, previous_sigpipe_);
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  pid_t pid() const { return pid_; }
  int input() const { return input_; }
  // The test's copy of the runner's end of its output (see Runner()), or -1.
  int shared_output() const { return shared_output_; }
  // Reads at most `bytes` of the output as they are, waiting at most
  // `limit`: how many were read (0 at the time limit or the end).
  std::size_t read_raw(std::size_t bytes, std::chrono::milliseconds limit) {
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return 0;
    std::string chunk(bytes, '\0');
    const ssize_t got = ::read(output_, chunk.data(), chunk.size());
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  // Ends a runner that did not end by itself, so that a writer waiting on
  // its input fails instead of waiting for good.
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Sizes the pipe to the runner (a page at least; at most the system's
  // pipe-max-size).
  void size_input_pipe(int bytes) { ::fcntl(input_, F_SETPIPE_SZ, bytes); }
  // Whether the runner's output is full: it then waits for the client. (A
  // socket's, from the writer's end: the test's copy of it.)
  bool output_full() const {
    if (kind_ == Output::socket) {
      int queued = 0;
      int room = 0;
      socklen_t length = sizeof room;
      return shared_output_ >= 0 && ::ioctl(shared_output_, SIOCOUTQ, &queued) == 0 &&
             ::getsockopt(shared_output_, SOL_SOCKET, SO_SNDBUF, &room, &length) == 0 &&
             queued >= room;
    }
    int unread = 0;
    return ::ioctl(output_, FIONREAD, &unread) == 0 && unread >= ::fcntl(output_, F_GETPIPE_SZ);
  }

  // False once the runner no longer reads.
  bool write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t put = ::write(input_, text.data(), text.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The next line, waiting at most `limit`; nothing at the time limit or at
  // the end of the output.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      const std::size_t at = buffer_.size();
      buffer_.resize(at + 1024 * 1024);
      const ssize_t got = ::read(output_, buffer_.data() + at, 1024 * 1024);
      buffer_.resize(at + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
    }
  }

  // The exit status once the runner ends within `limit` (-1: by a signal);
  // nothing when it is still running then.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // The output's two ends, the test's first, close-on-exec: a terminal's
  // are its master and its raw slave.
  static bool open_output(Output kind, int out[2]) {
    switch (kind) {
      case Output::pipe:
        return ::pipe2(out, O_CLOEXEC) == 0;
      case Output::socket:
        return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) == 0;
      case Output::terminal: {
        out[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out[0] < 0 || ::grantpt(out[0]) != 0 || ::unlockpt(out[0]) != 0) return false;
        out[1] = ::open(::ptsname(out[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (out[1] < 0 || ::tcgetattr(out[1], &mode) != 0) return false;
        ::cfmakeraw(&mode);
        return ::tcsetattr(out[1], TCSANOW, &mode) == 0;
      }
    }
    return false;
  }

  Output kind_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int shared_output_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no newline
  void (*previous_sigpipe_)(int) = SIG_DFL;
};

// Writes `text` to the runner's input on a thread of its own, and joins it
// when it goes; a writer the runner holds up then is let go by ending the
// runner, so a test that fails (or throws) reports it instead of waiting.
class Writer {
 public:
  Writer(Runner& runner, std::string text, bool then_close = false)
      : runner_(runner), thread_([this, text = std::move(text), then_close] {
          runner_.write(text);
          if (then_close) runner_.close_input();
          done_ = true;
        }) {}
  ~Writer() {
    if (!done_) runner_.kill();
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

 private:
  Runner& runner_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// The reader test's bound on the runner's memory: its own few tens of
// megabytes (some 160 MB under AddressSanitizer, whose quarantine keeps up
// to 256 MB of freed memory), with room.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kBoundKib = 640 * 1024;
#else
constexpr std::uint64_t kBoundKib = 128 * 1024;
#endif

// A plan export request of `bytes` bytes ('a's, a valid CSV plan), its
// line written without a JSON tree (three bytes of text each).
std::string export_line(int id, std::size_t bytes, const std::string& file_name) {
  std::string line = R"({"id":)" + std::to_string(id) +
                     R"(,"window":"main","cmd":"save_plan_export","args":{"fileName":")" +
                     file_name + R"(","bytes":[)";
  line.reserve(line.size() + bytes * 3 + 8);
  for (std::size_t i = 0; i < bytes; ++i) line.append(i == 0 ? "97" : ",97");
  line.append("]}}\n");
  return line;
}

std::string answer_line(int id, int request, const std::filesystem::path& path) {
  return Json{{"id", id}, {"request", request}, {"dialog", {{"save", path.string()}}}}.dump() +
         "\n";
}

const Json kSaved3{{"status", "saved"}, {"file_bytes", 3}};
const Json kCancelled{{"status", "cancelled"}};

// Through the program: a request far larger than the bound on the lines
// waiting (4.5 MB of plan export, within the 80 MiB line limit), with its
// dialog line right after it, is answered at once and saves where that line
// says, while the client keeps its input open.
TEST(LineRunner, ALargeRequestsDialogLineRightAfterItIsRead) {
  test_support::TempDir dir;
  Runner runner(dir.path());
  ASSERT_GT(runner.pid(), 0);
  const std::filesystem::path saved = dir.path() / "plan.csv";
  const std::string input =
      export_line(1, 1'500'000, "varex-works-plan.csv") + answer_line(2, 1, saved);
  ASSERT_GT(input.size(), 4'500'000u);
  std::map<int, Json> answers;
  std::vector<std::string> others;  // lines with no id of a request (a cancelled dialog's)
  {
    Writer writer(runner, input);
    while (answers.size() < 2) {
      const auto line = runner.read_line(std::chrono::seconds(30));
      if (!line) break;
      const Json parsed = Json::parse(*line, nullptr, false);
      if (parsed.is_object() && parsed["id"].is_number_integer()) {
        answers[parsed["id"].get<int>()] = parsed;
      } else {
        others.push_back(*line);
      }
    }
    if (answers.size() < 2) runner.kill();
  }
  EXPECT_EQ(others, std::vector<std::string>());
  EXPECT_EQ(answers[2], (Json{{"id", 2}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(answers[1]["value"], (Json{{"status", "saved"}, {"file_bytes", 1'500'000}}))
      << answers[1].dump();
  EXPECT_EQ(std::filesystem::exists(saved) ? std::filesystem::file_size(saved) : 0, 1'500'000u);
  runner.close_input();
  EXPECT_EQ(runner.wait_exit(std::chrono::seconds(30)), 0);
}

// Through the program, a client that reads every answer: more exports than
// the bound lets wait, with their answers only after all of them, or the
// answers first (1,024 are held; the 476 that waited longest are let go).
// Every request is answered exactly once, saved where its answer says or
// cancelled (a dialog whose answer lies behind lines the bound keeps out is
// cancelled, and says so), and every dialog line is acknowledged once.
TEST(LineRunner, ManyExportsAndTheirAnswersInEitherOrderAreEachAnsweredOnce) {
  struct Shape {
    const char* name;
    bool answers_first;
    int exports;
    std::optional<int> saved;  // nothing: saved or cancelled, as the bound falls
  };
  for (const Shape& shape : {Shape{"exports, then their answers", false, 1'200, std::nullopt},
                             Shape{"answers, then their exports", true, 1'500, 1'024}}) {
    SCOPED_TRACE(shape.name);
    test_support::TempDir dir;
    Runner runner(dir.path());
    ASSERT_GT(runner.pid(), 0);
    const int n = shape.exports;
    const auto path_of = [&](int id) {
      return dir.path() / ("plan-" + std::to_string(id) + ".json");
    };
    std::string exports;
    std::string answers;
    for (int id = 1; id <= n; ++id) {
      exports += Json{{"id", id},
                      {"window", "main"},
                      {"cmd", "save_plan_export"},
                      {"args", {{"fileName", "varex-works-plan.json"}, {"bytes", {91, 49, 93}}}}}
                     .dump() +
                 "\n";
      answers += answer_line(n + id, id, path_of(id));
    }
    const std::string input = shape.answers_first ? answers + exports : exports + answers;
    std::thread writer([&] {
      runner.write(input);
      runner.close_input();
    });
    std::map<int, std::vector<Json>> by_id;  // answers and acknowledgements
    std::map<std::string, int> reports;      // "<outcome> <reason>"
    for (;;) {
      const auto line = runner.read_line(std::chrono::seconds(30));
      if (!line) break;
      const Json parsed = Json::parse(*line);
      if (parsed.contains("dialog")) {
        ++reports[parsed["dialog"].get<std::string>() + " " + parsed["reason"].get<std::string>()];
      } else {
        by_id[parsed["id"].get<int>()].push_back(parsed);
      }
    }
    const auto status = runner.wait_exit(std::chrono::seconds(30));
    if (!status) runner.kill();
    writer.join();
    EXPECT_EQ(status, 0);
    int saved = 0;
    int cancelled = 0;
    int answered_once = 0;
    int acknowledged_once = 0;
    for (int id = 1; id <= n; ++id) {
      const std::vector<Json>& lines = by_id[id];
      if (lines.size() != 1) continue;
      ++answered_once;
      if (lines[0]["value"] == kSaved3 && std::filesystem::exists(path_of(id))) ++saved;
      if (lines[0]["value"] == kCancelled && !std::filesystem::exists(path_of(id))) ++cancelled;
      const std::vector<Json>& acknowledgements = by_id[n + id];
      if (acknowledgements.size() == 1 &&
          acknowledgements[0] == Json{{"id", n + id}, {"ok", true}, {"value", nullptr}})
        ++acknowledged_once;
    }
    EXPECT_EQ(answered_once, n);
    EXPECT_EQ(saved + cancelled, n);
    EXPECT_EQ(acknowledged_once, n);
    if (shape.saved) {
      EXPECT_EQ(saved, *shape.saved);
      EXPECT_EQ(reports["dropped " + std::string(shell::kAnswerLetGo)], n - *shape.saved);
    }
  }
}

// Through the program: an exit signal ends the runner in its usual time
// while a dialog waits for an answer that has not come (after a request
// past the bound, while the client streams blank lines), and the dialog is
// answered as cancelled.
TEST(LineRunner, AnExitSignalEndsTheRunnerWhileADialogWaits) {
  test_support::TempDir dir;
  Runner runner(dir.path());
  ASSERT_GT(runner.pid(), 0);
  runner.size_input_pipe(1024 * 1024);
  const std::string request = export_line(1, 1'500'000, "varex-works-plan.csv");
  std::atomic<std::size_t> blank_bytes{0};
  std::thread writer([&] {
    if (!runner.write(request)) return;
    const std::string blanks(64 * 1024, '\n');
    while (runner.write(blanks)) blank_bytes += blanks.size();
  });
  // The runner has read past the request once it takes the blank lines
  // (a runner that reads nothing more gets the signal all the same).
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (blank_bytes.load() < 8 * 1024 * 1024 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::kill(runner.pid(), SIGTERM), 0);
  std::vector<std::string> lines;
  while (const auto line = runner.read_line(std::chrono::seconds(10))) lines.push_back(*line);
  const auto status = runner.wait_exit(std::chrono::seconds(10));
  // The writer's next write fails once the runner has gone.
  if (!status) runner.kill();
  writer.join();
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0]), (Json{{"id", 1}, {"ok", true}, {"value", kCancelled}}));
}

// Through the program, a client that stops reading while answers are
// still to be written (one answer larger than the output pipe, or refusals
// past the bound on the lines waiting, their writer held up too) and then
// sends SIGTERM: the runner drops what its client did not take within its
// drain time and ends through its shutdown, with status 1 (output lost).
// The runner is ended by the test if it does not end by itself.
TEST(LineRunner, AnExitSignalEndsTheRunnerWhoseClientReadsNothing) {
  const std::string long_id(70'000, 'x');
  std::string refusals;
  for (int line = 0; line < 200; ++line)
    refusals += R"({"id":")" + std::string(64 * 1024, 'r') + std::to_string(line) +
                R"(","window":5,"cmd":"x"})"
                "\n";
  const struct {
    const char* name;
    std::string input;
    Runner::Output output = Runner::Output::pipe;
  } cases[] = {
      {"an answer larger than the pipe", R"({"id":")" + long_id +
                                             R"(","window":5,"cmd":"x"})"
                                             "\n"},
      {"200 refusals of 64 KiB ids", refusals},
      {"200 refusals of 64 KiB ids to a socket", refusals, Runner::Output::socket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    Runner runner(dir.path(), c.output, c.output == Runner::Output::socket);
    ASSERT_GT(runner.pid(), 0);
    Writer writer(runner, c.input);
    const auto full_by = steady_clock::now() + std::chrono::seconds(30);
    while (!runner.output_full() && steady_clock::now() < full_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(runner.output_full());
    ASSERT_EQ(::kill(runner.pid(), SIGTERM), 0);
    // The drain time, and room for the shutdown on a loaded machine.
    const auto status = runner.wait_exit(shell::LineRunner::kDrainTime + std::chrono::seconds(10));
    if (!status) runner.kill();
    EXPECT_EQ(status, 1) << "still running " << shell::LineRunner::kDrainTime.count() + 10
                         << " s after SIGTERM";
  }
}

// Through the program: the runner writes without waiting for its client,
// yet the mode of the output it was handed stays as it was, for whoever else
// holds that output (the same open file description): a sibling's blocking
// writes into the same pipe wait for room instead of failing, and a runner
// killed with SIGKILL, which gets no chance to give anything back, leaves
// the mode as it found it, on a pipe, a socket and a terminal alike.
TEST(LineRunner, TheOutputsModeStaysWithItsOtherHolders) {
  const struct {
    const char* name;
    Runner::Output output;
  } cases[] = {
      {"a pipe", Runner::Output::pipe},
      {"a socket", Runner::Output::socket},
      {"a terminal", Runner::Output::terminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    Runner runner(dir.path(), c.output, true);
    ASSERT_GT(runner.pid(), 0);
    const int shared = runner.shared_output();
    ASSERT_GE(shared, 0);
    const int mode = ::fcntl(shared, F_GETFL);
    ASSERT_EQ(mode & O_NONBLOCK, 0);
    // Once it answers, the runner writes its output.
    ASSERT_TRUE(runner.write(R"({"id":1,"window":"main","cmd":"no_such_command"})"
                             "\n"));
    ASSERT_TRUE(runner.read_line(std::chrono::seconds(20)));
    EXPECT_EQ(::fcntl(shared, F_GETFL), mode) << "while the runner runs";
    if (c.output == Runner::Output::pipe) {
      // The sibling writes 1 MiB, 16 times what the pipe holds; the client
      // reads only once the pipe is full, so the sibling meets it full.
      constexpr std::size_t kSibling = 1024 * 1024;
      std::atomic<std::size_t> put{0};
      std::atomic<int> failed{0};
      std::thread sibling([&] {
        const std::string block(4096, 's');
        while (put.load() < kSibling) {
          const ssize_t n = ::write(shared, block.data(), block.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            failed = errno;
            return;
          }
          put += static_cast<std::size_t>(n);
        }
      });
      const auto full_by = steady_clock::now() + std::chrono::seconds(10);
      while (!runner.output_full() && failed.load() == 0 && steady_clock::now() < full_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::size_t taken = 0;
      const auto read_by = steady_clock::now() + std::chrono::seconds(30);
      while (taken < kSibling && failed.load() == 0 && steady_clock::now() < read_by)
        taken += runner.read_raw(16 * 1024, std::chrono::milliseconds(100));
      if (failed.load() == 0 && taken < kSibling) runner.kill();
      sibling.join();
      EXPECT_EQ(failed.load(), 0) << "the sibling's write failed after " << put.load()
                                  << " bytes: " << std::strerror(failed.load());
      EXPECT_EQ(put.load(), kSibling);
    }
    ASSERT_EQ(::kill(runner.pid(), SIGKILL), 0);
    ASSERT_EQ(runner.wait_exit(std::chrono::seconds(10)), -1);
    EXPECT_EQ(::fcntl(shared, F_GETFL), mode) << "after the runner was killed";
  }
}

// Through the program: a request's id counts against the bound on what the
// runner holds. 80 requests with an 8 MiB id each, every answer read, keep
// the runner within the reader test's bound: it keeps no id of the
// requests that ended, and reads no further while one such line waits.
TEST(LineRunner, LongIdsStayWithinTheBound) {
  test_support::TempDir dir;
  Runner runner(dir.path());
  ASSERT_GT(runner.pid(), 0);
  constexpr int kRequests = 80;
  const std::string id(8 * 1024 * 1024, 'i');
  std::thread writer([&] {
    for (int request = 0; request < kRequests; ++request) {
      const std::string line = R"({"id":")" + id + std::to_string(request) +
                               R"(","window":"main","cmd":"no_such_command"})"
                               "\n";
      if (!runner.write(line)) return;
    }
    runner.close_input();
  });
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    const auto line = runner.read_line(std::chrono::seconds(60));
    if (!line) break;
    const std::string tail =
        R"(","ok":false,"error":"Command no_such_command not allowed by ACL"})";
    EXPECT_TRUE(line->ends_with(tail)) << line->substr(line->size() - 100);
  }
  const std::uint64_t peak = test_support::process_status_kib(runner.pid(), "VmHWM");
  if (answered < kRequests) runner.kill();
  writer.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_LT(peak, kBoundKib);
  EXPECT_EQ(runner.wait_exit(std::chrono::seconds(30)), 0);
}

// Through the program: refusals hold their ids too. A client that sends
// long-id lines the runner refuses and reads none of the answers holds it
// within the bound while its pipes are full; once it reads, each line is
// answered once.
TEST(LineRunner, RefusalsOfLongIdsStayWithinTheBound) {
  test_support::TempDir dir;
  Runner runner(dir.path());
  ASSERT_GT(runner.pid(), 0);
  constexpr int kRequests = 100;
  const std::string id(4 * 1024 * 1024, 'r');
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int request = 0; request < kRequests; ++request) {
      const std::string line = R"({"id":")" + id + std::to_string(request) +
                               R"(","window":5,"cmd":"terminal_host"})"
                               "\n";
      if (!runner.write(line)) return;
      written = request + 1;
    }
    runner.close_input();
  });
  // Steady: nothing more is written for a while, the runner's memory as it
  // was.
  std::uint64_t resident = 0;
  int last_written = -1;
  int steady = 0;
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while (steady < 20 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t now = test_support::process_status_kib(runner.pid(), "VmRSS");
    steady = written.load() == last_written && now <= resident + 256 ? steady + 1 : 0;
    last_written = written.load();
    resident = std::max(resident, now);
    if (resident >= kBoundKib) break;
  }
  EXPECT_LT(resident, kBoundKib) << written.load() << " lines written";
  EXPECT_LT(written.load(), kRequests);
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    const auto line = runner.read_line(std::chrono::seconds(60));
    if (!line ||
        !line->ends_with(R"(","ok":false,"error":"invalid request line: window is not a string"})"))
      break;
  }
  if (answered < kRequests) runner.kill();
  writer.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(runner.wait_exit(std::chrono::seconds(30)), 0);
}

}  // namespace line_runner_test
}  // namespace
}  // namespace tessaline
