// The job that contains a session's process tree and kills all of it: the
// stand-in for a kill-on-close Windows job object.
//
// On Linux the shell leads its own session and process group (the launcher
// makes it so); the job remembers that id. Terminating sends SIGKILL to the
// group and then to every process still in the shell's session, so that a
// background job an interactive shell moved into a group of its own dies
// too. Releasing the job terminates it. A process that left the session
// (setsid, a daemon) is out of reach, as it would be outside a cgroup.
// Once the shell has been reaped its number may be another program's, so
// the job then signals nothing: whoever reaps the shell terminates the job
// first (an ended shell is a zombie that holds the number until then). The
// job knows of the reap from the child's handle, and also from a pidfd of
// the shell where the kernel offers pidfd_open and waitid(P_PIDFD); where
// it refuses them (an old kernel, a seccomp profile) the handle alone
// tells, so every reap of the shell goes through its handle.
//
// Thread-safety: a job is used under its owner's lock, the lock the
// child's handle is reaped under; `terminate` may be repeated.
#pragma once

#include <memory>

#include "common/result.h"
#include "platform/pty/pseudo_terminal.h"

namespace tessaline::platform::pty {

class ProcessJob {
 public:
  virtual ~ProcessJob() = default;
  // Puts the child's tree into the job. The child must lead its own session
  // and process group (every child of the launcher does), and its handle
  // must outlive the job.
  virtual Result<void> assign(const Child& child) = 0;
  // Kills every process in the job; `exit_code` is the code the processes
  // report where the platform lets the job choose it (not on Linux, where
  // they die of SIGKILL).
  virtual Result<void> terminate(std::uint32_t exit_code) = 0;
};

Result<std::unique_ptr<ProcessJob>> create_process_job();

}  // namespace tessaline::platform::pty
