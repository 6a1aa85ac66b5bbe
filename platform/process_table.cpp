/*
 * Lists processes by walking the numeric names in /proc and parsing each one's stat line. The walk
 * reads one process at a time, so the result is no single snapshot: entries may already be out of
 * date when it returns. A process that can't be read or parsed is left out without an error.
 */
#include "platform/process_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace tessaline::platform {
namespace {

// The field after `rest`'s next `skip` fields, each led by spaces.
std::optional<pid_t> number_after(std::string_view rest, int skip) {
  // With " S 1 40 42 0", skip 1 passes over "S" and yields 1; skip 3 yields 42.
  for (int field = 0;; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest = rest.substr(start);
    if (field == skip) break;
    const std::size_t end = rest.find(' ');
    if (end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(end);
  }
  pid_t number = 0;
  // Parsing stops at the first character that is no digit, so the fields behind the number need
  // not be cut off.
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (error != std::errc()) return std::nullopt;
  return number;
}

}  // namespace

// "pid (name) state ppid pgrp session ...": the name is parenthesised and
// may itself hold spaces and parentheses, so the fields are counted from
// the last closing one.
std::optional<ProcessEntry> process_entry_of(pid_t pid, std::string_view stat) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  const std::string_view rest = stat.substr(close + 1);
  const auto parent = number_after(rest, 1);
  const auto session = number_after(rest, 3);
  if (!parent || !session) return std::nullopt;
  return ProcessEntry{pid, std::string(stat.substr(open + 1, close - open - 1)), *parent, *session};
}

std::optional<ProcessEntry> read_process(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  // The fields used stand at the start of the line, so a longer text may be cut off here.
  char buffer[1024];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  return process_entry_of(pid, std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::vector<ProcessEntry> running_processes() {
  std::vector<ProcessEntry> found;
  auto proc = file_io::system_file_io().list_directory("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid();
  // A listing error ends the loop just as the end does, and what was found so far is returned.
  for (auto entry = proc->next(); entry && *entry; entry = proc->next()) {
    pid_t pid = 0;
    const std::string_view name = **entry;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "42" passes, "self" and "4x" do not.
    if (error != std::errc() || end != name.data() + name.size() || pid == self) continue;
    if (auto process = read_process(pid)) found.push_back(std::move(*process));
  }
  return found;
}

}  // namespace tessaline::platform
