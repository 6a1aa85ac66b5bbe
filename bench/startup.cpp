// Start-up of the program, timed from the process's start:
//   BM_Version: `tessaline --version` until it has exited (the cost of
//     loading the program and the shared libraries it links, before and
//     just after main).
//   BM_HeadlessFirstAnswer: `tessaline --headless` until the answer to its
//     first request (a command that needs no network and no stored state)
//     has arrived on its standard output; the shutdown after it is not timed.
//   BM_BareStart: a C program that prints one line and exits, started and
//     read the same way: the anchor of the ratio lines, what any start of a
//     process costs on this machine in this run.
// Both run the program next to this benchmark's build tree (build/tessaline)
// with a private HOME and data directory. No goal: the figures say where a
// start's time goes, and the ratios (the bare start's time over ours,
// higher is better) how far each start is from the cheapest one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// This benchmark lives in build/bench/, the program in build/ and the
// anchor beside this benchmark.
std::filesystem::path program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tessaline";
}
std::filesystem::path bare_start_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bare_start";
}

// A private HOME and data directory for every start, removed at the end.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tessaline-startup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      if (text.starts_with("HOME=") || text.starts_with("TESSALINE_DATA_DIR=") ||
          text.starts_with("XDG_DATA_HOME="))
        continue;
      environment_.emplace_back(text);
    }
    environment_.push_back("HOME=" + root_.string());
    environment_.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    environment_.push_back("TESSALINE_DATA_DIR=" + (root_ / "data" / "tessaline").string());
    for (std::string& entry : environment_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  ~Sandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  char** environment() { return pointers_.data(); }

 private:
  std::filesystem::path root_;
  std::vector<std::string> environment_;
  std::vector<char*> pointers_;
};

struct Child {
  pid_t pid = -1;
  int input = -1;   // the child's standard input, our end
  int output = -1;  // the child's standard output, our end
};

// Starts the program with the arguments; standard input and output are
// pipes to us, standard error is discarded.
Child start(Sandbox& sandbox, const std::filesystem::path& path,
            std::vector<std::string> arguments) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string program = path.string();
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Child child;
  if (::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(),
                    sandbox.environment()) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  child.input = to_child[1];
  child.output = from_child[0];
  return child;
}

// Reads until a line feed has arrived (true) or the output ended (false).
bool read_line(int fd, std::string& line) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) return false;
    line.append(buffer, static_cast<std::size_t>(count));
    if (line.find('\n') != std::string::npos) return true;
  }
}

int finish(Child& child) {
  if (child.input >= 0) ::close(child.input);
  std::string rest;
  while (read_line(child.output, rest)) rest.clear();
  ::close(child.output);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_Version(benchmark::State& state) {
  Sandbox sandbox;
  for (auto _ : state) {
    const auto begin = Clock::now();
    Child child = start(sandbox, program_path(), {"--version"});
    std::string line;
    const bool answered = read_line(child.output, line);
    const int status = finish(child);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    if (!answered || status != 0 || !line.starts_with("tessaline ")) {
      state.SkipWithError("tessaline --version failed");
      return;
    }
  }
}
BENCHMARK(BM_Version)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BareStart(benchmark::State& state) {
  Sandbox sandbox;
  for (auto _ : state) {
    const auto begin = Clock::now();
    Child child = start(sandbox, bare_start_path(), {});
    std::string line;
    const bool answered = read_line(child.output, line);
    const int status = finish(child);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    if (!answered || status != 0) {
      state.SkipWithError("the bare C program did not answer");
      return;
    }
  }
}
BENCHMARK(BM_BareStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A command answered from the request alone: its argument check refuses the
// empty reference without touching the network or any stored state.
constexpr std::string_view kRequest =
    R"({"id":1,"window":"main","cmd":"terminal_recordings","args":{"reference":{}}})"
    "\n";

void BM_HeadlessFirstAnswer(benchmark::State& state) {
  Sandbox sandbox;
  for (auto _ : state) {
    const auto begin = Clock::now();
    Child child = start(sandbox, program_path(), {"--headless"});
    if (::write(child.input, kRequest.data(), kRequest.size()) !=
        static_cast<ssize_t>(kRequest.size())) {
      state.SkipWithError("the request could not be written");
      return;
    }
    std::string line;
    const bool answered = read_line(child.output, line);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    const int status = finish(child);
    if (!answered || status != 0 || !line.starts_with(R"({"id":1,)")) {
      state.SkipWithError(("no headless answer: " + line).c_str());
      return;
    }
  }
}
BENCHMARK(BM_HeadlessFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  return tessaline::bench::run_then(
      argc, argv, [](const tessaline::bench::RecordingReporter& reporter) {
        if (const auto* version = reporter.times("BM_Version/iterations:20/manual_time"))
          std::printf("startup_version: %.1f ms from start to exit of tessaline --version\n",
                      version->front() * 1e3);
        if (const auto* headless =
                reporter.times("BM_HeadlessFirstAnswer/iterations:20/manual_time"))
          std::printf(
              "startup_headless_first_answer: %.1f ms from start to the first answer of "
              "tessaline --headless\n",
              headless->front() * 1e3);
        const std::vector<double>* bare = reporter.times("BM_BareStart/iterations:20/manual_time");
        for (const tessaline::bench::Comparison& comparison :
             {tessaline::bench::Comparison{"startup_version_vs_bare_c",
                                           "BM_Version/iterations:20/manual_time",
                                           "BM_BareStart/iterations:20/manual_time"},
              tessaline::bench::Comparison{"startup_headless_first_answer_vs_bare_c",
                                           "BM_HeadlessFirstAnswer/iterations:20/manual_time",
                                           "BM_BareStart/iterations:20/manual_time"}}) {
          const std::vector<double>* ours = reporter.times(comparison.ours);
          if (ours != nullptr && bare != nullptr)
            tessaline::bench::print_ratio(comparison, *ours, *bare);
        }
      });
}
