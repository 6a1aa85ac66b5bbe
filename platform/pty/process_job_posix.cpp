// The Linux process job: the child's process group and session, killed with
// SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "platform/process_table.h"
#include "platform/pty/process_job.h"
#include "platform/unique_fd.h"

namespace tessaline::platform::pty {
namespace {

// Every process (other than this one) whose session is `session`.
std::set<pid_t> session_members(pid_t session) {
  std::set<pid_t> members;
  for (const ProcessEntry& process : running_processes()) {
    if (process.session == session) members.insert(process.pid);
  }
  return members;
}

// How a kernel or a seccomp profile refuses a call it does not offer.
bool refused(int error) {
  return error == ENOSYS || error == EPERM || error == EINVAL;
}

class PosixProcessJob final : public ProcessJob {
 public:
  // Releasing the job terminates it: a second caller of terminate, bound
  // by the same rule.
  ~PosixProcessJob() override { (void)terminate(1); }

  Result<void> assign(const Child& child) override {
    const auto pid = static_cast<pid_t>(child.pid());
    // A descriptor of the leader itself also tells whether someone other
    // than the child's handle reaped it. Where the call is refused, the
    // handle's own word is what the job goes by.
    UniqueFd leader(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!leader && !refused(errno))
      return fail("pidfd_open: " + std::system_category().message(errno));
    if (::getsid(pid) != pid || ::getpgid(pid) != pid) {
      return fail("The process does not lead its own session.");
    }
    child_ = &child;
    leader_ = pid;
    leader_fd_ = std::move(leader);
    return {};
  }

  Result<void> terminate(std::uint32_t) override {
    // The group's and session's id is the leader's number, ours only while
    // the leader, running or a zombie, is there to hold it. Its reap happens
    // under the same owner's lock as this call, so it cannot come between
    // the check and the signals.
    if (leader_ <= 0 || !leader_unreaped()) return {};
    if (::kill(-leader_, SIGKILL) != 0 && errno != ESRCH && errno != EPERM) {
      return fail("kill: " + std::system_category().message(errno));
    }
    // Processes that moved into other groups of the session (an interactive
    // shell's background jobs) are found by their session id. A pass can
    // race with a fork, so passes repeat until one finds nobody new.
    std::set<pid_t> killed;
    for (int pass = 0; pass < 8; ++pass) {
      bool found = false;
      for (const pid_t pid : session_members(leader_)) {
        if (!killed.insert(pid).second) continue;
        found = true;
        (void)::kill(pid, SIGKILL);
      }
      if (!found) break;
    }
    return {};
  }

 private:
  bool leader_unreaped() const {
    // The child's handle is the one reaper of this process; what it reaped
    // is gone whatever its number now names (another terminal's shell,
    // also our child, may hold it: a wait on the number cannot tell).
    if (child_->reaped()) return false;
    if (!leader_fd_) return true;
    siginfo_t info{};
    int result;
    do {
      result = ::waitid(P_PIDFD, static_cast<id_t>(leader_fd_.get()), &info,
                        WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    // ECHILD: reaped, by whoever waited for it. Any other failure (the
    // call refused) says nothing of the leader: the handle's word holds.
    return result == 0 || errno != ECHILD;
  }

  // The shell's handle, which outlives the job (its owner releases the job
  // first); null until a child is assigned.
  const Child* child_ = nullptr;
  // The shell's pid, which is also its session and process-group id; 0
  // until a child is assigned.
  pid_t leader_ = 0;
  UniqueFd leader_fd_;  // the leader's pidfd where the kernel gives one
};

}  // namespace

Result<std::unique_ptr<ProcessJob>> create_process_job() {
  return std::unique_ptr<ProcessJob>(std::make_unique<PosixProcessJob>());
}

}  // namespace tessaline::platform::pty
