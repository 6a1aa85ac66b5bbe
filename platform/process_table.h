// The process table as the kernel shows it under /proc: each process's
// name, parent and session, from its /proc/<pid>/stat.
//
// Thread-safety: plain functions over the kernel's table; no state of
// their own. A process may end, and its number be taken again, between a
// read and any use of what it said: a caller that acts on a process holds
// a descriptor of it (a pidfd) and reads again.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform {

struct ProcessEntry {
  pid_t pid = 0;
  std::string name;  // as the kernel keeps it: at most 15 bytes
  pid_t parent = 0;
  pid_t session = 0;
};

// What a /proc/<pid>/stat text says of process `pid`; nothing when the text
// is not of that form.
std::optional<ProcessEntry> process_entry_of(pid_t pid, std::string_view stat);

// Process `pid` as the table shows it now; nothing once it has gone.
std::optional<ProcessEntry> read_process(pid_t pid);

// Every process of the table but this one.
std::vector<ProcessEntry> running_processes();

}  // namespace tessaline::platform
