// The pipe readers' limits, end-of-stream and read-error rules, and the
// runtime flag clearing, over real pipes and a real pseudo terminal.
#include "platform/pipe_readers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace tessaline::terminal::pipe_readers {
namespace {
namespace pipe_readers_test {

// A pipe whose writer thread sends `count` bytes and then closes its end
// (or keeps it open until the reader has gone, when the reader stops at its
// limit first).
struct FedPipe {
  explicit FedPipe(std::size_t count) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = platform::UniqueFd(fds[0]);
    writer = std::thread([fd = fds[1], count] {
      const std::string chunk(8192, 'x');
      std::size_t left = count;
      while (left > 0) {
        const ssize_t put = ::write(fd, chunk.data(), std::min(left, chunk.size()));
        if (put <= 0) break;  // the reader closed its end at its limit
        left -= static_cast<std::size_t>(put);
      }
      ::close(fd);
    });
  }
  ~FedPipe() { writer.join(); }
  platform::UniqueFd read_end;
  std::thread writer;
};

TEST(PipeReaders, ClientStreamStopsOneByteAboveWhatTheProbeAccepts) {
  ::signal(SIGPIPE, SIG_IGN);
  const struct {
    std::size_t written;
    std::size_t returned;
  } cases[] = {{0, 0}, {1, 1}, {16'384, 16'384}, {16'385, 16'385}, {100'000, 16'385}};
  for (const auto& c : cases) {
    FedPipe pipe(c.written);
    const std::string bytes = collect_client_stream(std::move(pipe.read_end));
    EXPECT_EQ(bytes.size(), c.returned) << c.written;
  }
}

TEST(PipeReaders, StatusPipeStopsOneByteAboveTheStatusLimit) {
  ::signal(SIGPIPE, SIG_IGN);
  const struct {
    std::size_t written;
    std::size_t returned;
  } cases[] = {{0, 0}, {1'048'576, 1'048'576}, {1'048'577, 1'048'577}, {3'000'000, 1'048'577}};
  for (const auto& c : cases) {
    FedPipe pipe(c.written);
    const auto bytes = collect_status_pipe(std::move(pipe.read_end));
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(bytes->size(), c.returned) << c.written;
  }
}

// A pseudo terminal's master reads the bytes its slave wrote, then fails
// with EIO once the slave is closed: a read error after some bytes.
platform::UniqueFd master_after_output(const std::string& output) {
  int master = -1;
  int slave = -1;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  EXPECT_EQ(::write(slave, output.data(), output.size()), static_cast<ssize_t>(output.size()));
  ::close(slave);
  return platform::UniqueFd(master);
}

TEST(PipeReaders, ReadErrorEndsAClientStreamButFailsTheStatusPipe) {
  EXPECT_EQ(collect_client_stream(master_after_output("partial")), "partial");
  const auto status = collect_status_pipe(master_after_output("{\"partial\":"));
  ASSERT_FALSE(status);
  EXPECT_FALSE(status.error().message.empty());
  // A descriptor that cannot be read at all.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(collect_status_pipe(platform::UniqueFd(fds[1])));
  EXPECT_EQ(collect_client_stream(platform::UniqueFd(::open("/", O_RDONLY | O_DIRECTORY))), "");
}

TEST(PipeReaders, ReadersCloseWhatTheyAreHanded) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  (void)collect_client_stream(platform::UniqueFd(fds[0]));
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  (void)collect_status_pipe(platform::UniqueFd(fds[0]));
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

TEST(PipeReaders, TheStatusPipeIsReadOnlyUntilItsDeadline) {
  // A writer that keeps its end open after "{}" holds the reader until the
  // deadline, which fails the read; one that closes it in time does not.
  for (const bool closed : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    platform::UniqueFd write_end(fds[1]);
    ASSERT_EQ(::write(write_end.get(), "{}", 2), 2);
    if (closed) write_end.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    const auto bytes = collect_status_pipe(platform::UniqueFd(fds[0]), deadline);
    EXPECT_EQ(bytes.has_value(), closed) << closed;
    if (closed) {
      EXPECT_EQ(bytes.value(), "{}");
    } else {
      EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    }
    // The reader closed its end either way.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  }
}

TEST(PipeReaders, ClearRuntimeFlagClearsThenCountsItselfOut) {
  for (const bool poisoned : {false, true}) {
    auto flag = std::make_shared<PoisonableMutex<bool>>(std::in_place, true);
    if (poisoned) flag->lock_through_poison().poison();
    auto pending = std::make_shared<std::atomic<std::uint64_t>>(2);
    std::thread clearing(clear_runtime_flag, flag, pending);
    clearing.join();
    EXPECT_FALSE(*flag->lock_through_poison()) << poisoned;
    EXPECT_EQ(pending->load(), 1u);
    // The thread released its handles.
    EXPECT_EQ(flag.use_count(), 1);
    EXPECT_EQ(pending.use_count(), 1);
  }
}

TEST(PipeReaders, ARaisedWakeEndsAClientStreamHeldOpen) {
  // The writer keeps its end open and sends nothing more after "ab": only
  // the wake ends the reading, raised before or after it starts; what was
  // already in the pipe is still read.
  for (bool raise_first : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    platform::UniqueFd write_end(fds[1]);
    ASSERT_EQ(::write(write_end.get(), "ab", 2), 2);
    auto wake = platform::WakeSignal::create();
    ASSERT_TRUE(wake);
    if (raise_first) wake->raise();
    std::string bytes;
    std::thread reader([&] { bytes = collect_client_stream(platform::UniqueFd(fds[0]), *wake); });
    if (!raise_first) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      wake->raise();
    }
    reader.join();
    EXPECT_EQ(bytes, "ab");
  }
}

}  // namespace pipe_readers_test
}  // namespace
}  // namespace tessaline::terminal::pipe_readers
