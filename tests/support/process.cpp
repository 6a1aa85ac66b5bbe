/*
 * Starts a program with its three standard streams on pipes, feeds and drains them from a single
 * poll loop so that neither side stalls on a full pipe, and then reaps it for its exit code. The
 * remaining functions build paths in the source and build trees and read one figure from /proc.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

extern char** environ;

namespace tessaline::test_support {

namespace {

// Owns both ends of a pipe. An end of -1 is closed or was never opened, so closing twice does
// nothing and the destructor closes only what is left.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the original descriptors out of the program, while the copies made by
    // adddup2 stay open. Otherwise the program would hold the write end of its own standard input
    // and never see its end.
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

}  // namespace

ProcessOutput run_program(const std::vector<std::string>& argv, const std::string& input) {
  ProcessOutput result;
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the program's ends. If it kept a write end of out or err, that pipe would
  // never reach end of file.
  in.close_read();
  out.close_write();
  err.close_write();
  if (spawned != 0) {
    result.err = std::string("spawn failed: ") + std::strerror(spawned);
    return result;
  }
  std::size_t written = 0;
  // With no input the program sees end of file at once instead of waiting for some.
  if (input.empty()) in.close_write();
  // Input larger than the pipe is then written in parts between reads; a blocking write could wait
  // for a program that is itself waiting for its output to be read.
  fcntl(in.write_end, F_SETFL, O_NONBLOCK);
  // The program's end, not the end of its output, ends the reading: a
  // daemon it started (a session bus's accessibility registry, say) may
  // keep the pipes open long after it. What the program and its waited-for
  // children wrote is in the pipes by the time it has ended.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  char buffer[65536];
  // Reads once and returns true if another read is worth trying. End of file or a real error
  // closes the pipe, which drops it from the poll set; EAGAIN leaves it open.
  const auto take = [&](Pipe& pipe, std::string& sink) {
    const ssize_t n = ::read(pipe.read_end, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) return true;  // read again
    if (n == 0 || errno != EAGAIN) pipe.close_read();
    return false;
  };
  while (out.read_end >= 0 || err.read_end >= 0) {
    pollfd fds[4];
    int count = 0;
    if (out.read_end >= 0) fds[count++] = {out.read_end, POLLIN, 0};
    if (err.read_end >= 0) fds[count++] = {err.read_end, POLLIN, 0};
    if (in.write_end >= 0) fds[count++] = {in.write_end, POLLOUT, 0};
    // Added last, so that fds[count - 1] is the process descriptor however many pipes are still
    // open. If none could be had, the reading goes on until both outputs close.
    if (ended >= 0) fds[count++] = {ended, POLLIN, 0};
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ended >= 0 && fds[count - 1].revents != 0) {
      for (Pipe* pipe : {&out, &err}) {
        if (pipe->read_end < 0) continue;
        // The drain then stops at EAGAIN once the buffered bytes are taken, even if a daemon still
        // holds the write end.
        fcntl(pipe->read_end, F_SETFL, O_NONBLOCK);
        std::string& sink = pipe == &out ? result.out : result.err;
        while (pipe->read_end >= 0 && take(*pipe, sink)) {
        }
        pipe->close_read();
      }
      break;
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0 || fds[i].fd == ended) continue;
      if (fds[i].fd == in.write_end) {
        const ssize_t n = ::write(in.write_end, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) in.close_write();
        if (written == input.size()) in.close_write();
        continue;
      }
      if (fds[i].fd == out.read_end)
        take(out, result.out);
      else
        take(err, result.err);
    }
  }
  if (ended >= 0) ::close(ended);
  int status = 0;
  // Collects the exit status and removes the zombie. If the loop ended because both outputs
  // closed, this also waits for the program to finish.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::string source_path(const std::string& relative) {
  return std::string(TESSALINE_SOURCE_DIR) + "/" + relative;
}

std::string binary_path(const std::string& relative) {
  return std::string(TESSALINE_BINARY_DIR) + "/" + relative;
}

std::string oracle_dir() {
  const std::string dir = source_path("tests/oracle");
  struct stat info {};
  if (::stat((dir + "/node_modules").c_str(), &info) != 0) return {};
  return dir;
}

std::uint64_t process_status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon must follow the name directly, so a mere prefix such as "Vm" matches nothing. For
    // "VmRSS:   1234 kB" stoull skips the blanks, stops at the unit and gives 1234.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

}  // namespace tessaline::test_support
