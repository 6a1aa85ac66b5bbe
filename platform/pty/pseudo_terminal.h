// The pseudo-console process launcher the terminal sessions run on: open a
// console of rows x cols cells, take a reader and a writer on its master
// side, spawn a program on its slave side, resize it, and watch the child.
//
// Every blocking operation here can be cancelled from another thread
// (IoCanceller), so that no session thread stays blocked for ever on the
// console. On Linux the layer is openpty + fork/execve (the child leads its
// own session with the slave as controlling terminal), TIOCSWINSZ and
// waitpid; a ConPTY layer would implement the same classes.
//
// Thread-safety: PtyMaster::resize may be called from any thread while the
// reader and writer are in use on others; a reader, a writer and a child are
// each used by one thread at a time (their owner's lock); IoCanceller::cancel
// is safe from any thread at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tessaline::platform::pty {

struct TerminalSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;

  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// What the launcher spawns: the program (an absolute path, never searched
// on PATH), its arguments after the program itself, the complete
// environment of the child (nothing is inherited) and its working directory
// (none: the child starts in the application's current directory).
struct Command {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> working_directory;

  friend bool operator==(const Command&, const Command&) = default;
};

// The end of a child as the launcher reports it. A child that died of a
// signal reports code 1 (the code a terminated console process has) and the
// signal's description ("Killed", "Terminated"); a normal exit reports its
// status and no signal.
struct ExitStatus {
  std::uint32_t code = 0;
  std::optional<std::string> signal;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// What one read or write on the console did. `transferred` carries the byte
// count; `cancelled` means IoCanceller::cancel woke the call; `end_of_output`
// means every slave handle is gone (reads only).
enum class IoStatus { transferred, end_of_output, cancelled, would_block, interrupted, failed };

struct IoResult {
  IoStatus status = IoStatus::failed;
  std::size_t bytes = 0;
  int system_error = 0;  // errno for `failed`, else 0
};

// Wakes the one blocked (or the next) read or write of the reader or
// writer it belongs to; that call returns IoStatus::cancelled. A cancel that
// finds no call in progress is kept until the next call, so a cancel can
// never be lost between a thread's last stop check and its next wait.
class IoCanceller {
 public:
  virtual ~IoCanceller() = default;
  virtual void cancel() = 0;
};

class PtyReader {
 public:
  virtual ~PtyReader() = default;
  // Waits until output is available, the output ends or the read is
  // cancelled, then reads at most `buffer.size()` bytes.
  virtual IoResult read(std::span<std::uint8_t> buffer) = 0;
  // While on, a read of a few lines that comes right after the last one
  // waits a moment for more, so a program that writes a line at a time
  // reaches a consumer that is slower than it in larger chunks; a read
  // after a pause returns at once. A reader that cannot gather ignores it.
  virtual void set_gathering(bool) {}
  // Shared so that a thread list can cancel a reader that is being released.
  virtual std::shared_ptr<IoCanceller> canceller() const = 0;
};

class PtyWriter {
 public:
  virtual ~PtyWriter() = default;
  // Writes what the console takes at once, waiting at most `wait` for room
  // first; no room within `wait` is IoStatus::would_block.
  virtual IoResult write(std::span<const std::uint8_t> bytes,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(0)) = 0;
  virtual std::shared_ptr<IoCanceller> canceller() const = 0;
};

class Child {
 public:
  virtual ~Child() = default;
  virtual std::uint32_t pid() const = 0;
  // Forcibly ends the child itself (not its descendants: that is the job's
  // work). Does nothing once the child has been reaped.
  virtual Result<void> kill() = 0;
  // Reaps the child if it has ended; nothing while it still runs. After the
  // first status every later call returns the same status.
  virtual Result<std::optional<ExitStatus>> try_wait() = 0;
  // The same without reaping: an ended child stays a zombie, which keeps its
  // process id, and so the ids of the group and session it leads, from
  // being given to another process until try_wait or wait reaps it.
  virtual Result<std::optional<ExitStatus>> ended() = 0;
  // Blocks until the child ends.
  virtual Result<ExitStatus> wait() = 0;
  // Whether this handle has reaped the child (try_wait or wait saw its
  // end): from then on its number may be another process's.
  virtual bool reaped() const = 0;
};

// The slave side: only used to spawn. Releasing it after the spawn leaves
// the child as the only holder, so that the reader sees the end of output
// once the child's whole session is gone.
class PtySlave {
 public:
  virtual ~PtySlave() = default;
  virtual Result<std::unique_ptr<Child>> spawn(const Command& command) = 0;
};

// The master side. Releasing it closes the console: a reader and writer
// taken earlier stay valid handles but the child's side sees a hang-up once
// they are released too.
class PtyMaster {
 public:
  virtual ~PtyMaster() = default;
  virtual Result<std::unique_ptr<PtyReader>> take_reader() = 0;
  virtual Result<std::unique_ptr<PtyWriter>> take_writer() = 0;
  virtual Result<void> resize(TerminalSize size) = 0;
  virtual Result<TerminalSize> size() const = 0;
};

struct PtyPair {
  std::unique_ptr<PtyMaster> master;
  std::unique_ptr<PtySlave> slave;
};

// Opens a console of `size` cells (pixel size 0 x 0).
Result<PtyPair> open_pseudo_terminal(TerminalSize size);

}  // namespace tessaline::platform::pty
