/*
 * Wraps the Linux file calls so that a failure comes back as a FileError value, with a kind and an
 * errno code, and callers need not read errno. Operations that take part in the seam put a
 * FileStep to ask() first: a Fault with a non-zero error ends them with that error, in place of
 * the system call. Openers and listings return objects that own their descriptor, and those put
 * their own later steps to the same FileIo. Locks are tried without blocking, and the wait
 * functions at the end repeat the try until a deadline.
 */
#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

// TRY for the layer's own results.
#define TRY_FILE(expr)                                                                      \
  ({                                                                                        \
    auto&& tessaline_file_try = (expr);                                                     \
    if (!tessaline_file_try) return std::unexpected(std::move(tessaline_file_try).error()); \
    std::move(tessaline_file_try).value();                                                  \
  })

namespace tessaline::platform::file_io {

namespace {

// Only ENOENT and EEXIST get a kind of their own. Any other code, EACCES for one, becomes `other`
// and is told apart by the code that errno_failure keeps beside the kind.
FileErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return FileErrorKind::missing;
    case EEXIST:
      return FileErrorKind::exists;
    default:
      return FileErrorKind::other;
  }
}

std::unexpected<FileError> errno_failure(int code) {
  return std::unexpected(FileError{kind_of_errno(code), code});
}

// To be called straight after the failed call, since another library call in between may overwrite
// errno.
std::unexpected<FileError> last_errno_failure() {
  return errno_failure(errno);
}

// For refusals decided here rather than by a failed system call: the code is 0 because there is no
// errno to report.
std::unexpected<FileError> found_failure(FileErrorKind kind) {
  return std::unexpected(FileError{kind, 0});
}

// The link kind can only come out of a stat that did not follow links, so callers that want links
// told apart must fill `info` with lstat or AT_SYMLINK_NOFOLLOW.
PathStatus status_from(const struct stat& info) {
  PathStatus status;
  status.size = static_cast<std::uint64_t>(info.st_size);
  status.mode = info.st_mode;
  if (S_ISREG(info.st_mode)) {
    status.kind = PathKind::regular;
  } else if (S_ISDIR(info.st_mode)) {
    status.kind = PathKind::directory;
  } else if (S_ISLNK(info.st_mode)) {
    status.kind = PathKind::link;
  } else {
    status.kind = PathKind::other;
  }
  return status;
}

// The opened object must be a regular file; then the descriptor goes back
// to blocking reads and writes (O_NONBLOCK only kept a FIFO from stalling
// the open). `open_flags` are the flags it was opened with: F_SETFL changes
// only the status flags among them, so no F_GETFL is needed to keep the
// others.
struct OpenedRegular {
  // The size at the time of the open; the file may grow or shrink afterwards.
  std::uint64_t size = 0;
  // Device and inode name the object itself, whatever happens to its path later.
  FileIdentity identity;
};
FileResult<OpenedRegular> check_opened_regular(int fd, int open_flags) {
  struct stat info {};
  // Asked of the descriptor and not of the path, so that the object checked is the one opened even
  // if the path is replaced in between.
  if (::fstat(fd, &info) != 0) return last_errno_failure();
  if (!S_ISREG(info.st_mode)) return found_failure(FileErrorKind::not_regular);
  if (::fcntl(fd, F_SETFL, open_flags & ~O_NONBLOCK) != 0) return last_errno_failure();
  return OpenedRegular{static_cast<std::uint64_t>(info.st_size), {info.st_dev, info.st_ino}};
}

// An open that refused a link at the path itself says ELOOP.
std::unexpected<FileError> open_failure(int code, bool links_refused) {
  // Without O_NOFOLLOW, ELOOP means that resolving the path met too many links, so it then stays
  // an ordinary errno failure.
  if (links_refused && code == ELOOP) return found_failure(FileErrorKind::link);
  return errno_failure(code);
}

}  // namespace

// The switch has no default, so that a compiler warning for unhandled enumerators points here when
// FileOp grows. The return after it serves a value outside the enum.
std::string_view op_name(FileOp op) {
  switch (op) {
    case FileOp::status:
      return "status";
    case FileOp::open_read:
      return "open_read";
    case FileOp::open_or_create:
      return "open_or_create";
    case FileOp::create_exclusive:
      return "create_exclusive";
    case FileOp::read:
      return "read";
    case FileOp::write:
      return "write";
    case FileOp::truncate:
      return "truncate";
    case FileOp::sync_file:
      return "sync_file";
    case FileOp::close:
      return "close";
    case FileOp::lock:
      return "lock";
    case FileOp::sync_directory:
      return "sync_directory";
    case FileOp::rename:
      return "rename";
    case FileOp::link:
      return "link";
    case FileOp::remove_file:
      return "remove_file";
    case FileOp::make_directory:
      return "make_directory";
    case FileOp::make_directories:
      return "make_directories";
    case FileOp::remove_directory:
      return "remove_directory";
    case FileOp::list_directory:
      return "list_directory";
  }
  return "unknown";
}

Fault FileIo::ask(const FileStep& step) const {
  if (!seam_) return {};
  return seam_(step);
}

// One read at the descriptor's position. It may give fewer bytes than asked, and 0 at the end of
// the file. Bytes still in the read-ahead buffer come before those read here, so read_some turns
// to it only once they are used up.
FileResult<std::size_t> ReadableFile::read_file(std::span<std::uint8_t> out) {
  if (const Fault fault = io_->ask({.op = FileOp::read, .fd = fd_.get(), .size = out.size()});
      fault.error != 0)
    return errno_failure(fault.error);
  // Only the system call is repeated after an interruption; the seam is asked once for each
  // read_file call.
  for (;;) {
    const ssize_t count = ::read(fd_.get(), out.data(), out.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return last_errno_failure();
  }
}

// Sets how much read_some fetches at a time. A capacity of 0 turns buffering off, since a request
// is then never smaller than the buffer.
void ReadableFile::read_ahead(std::size_t capacity) {
  if (ahead_at_ == ahead_end_) ahead_.resize(capacity);  // a buffer in use keeps its size
}

// With a buffer of 4096 bytes and requests of 100, the first call reads up to 4096 and hands out
// 100, and the following ones copy from memory. A request for 5000 while 3996 are left gives those
// 3996: callers must expect short counts.
FileResult<std::size_t> ReadableFile::read_some(std::span<std::uint8_t> out) {
  if (ahead_at_ == ahead_end_) {
    // A request at least as large as the buffer gains nothing from a copy through it, so it is
    // read straight into `out`.
    if (out.size() >= ahead_.size()) return read_file(out);
    ahead_at_ = 0;
    ahead_end_ = TRY_FILE(read_file(ahead_));
  }
  // When the refill found the end of the file, both marks are 0 and so is the count: the caller
  // sees 0, as from read itself.
  const std::size_t count = std::min(out.size(), ahead_end_ - ahead_at_);
  std::memcpy(out.data(), ahead_.data() + ahead_at_, count);
  ahead_at_ += count;
  return count;
}

// Carries on over short reads, so a count below out.size() means that the file ended: with room
// for 10 and 7 bytes left, it reads 7, then 0, and returns 7. On a failure the count of bytes
// already placed in `out` is not reported.
FileResult<std::size_t> ReadableFile::read_up_to(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::size_t count = TRY_FILE(read_some(out.subspan(filled)));
    if (count == 0) break;
    filled += count;
  }
  return filled;
}

// The view returned points into batch_ and holds only until a later call refills it, so a name to
// be kept must be copied. Names come in the order the kernel gives them, unsorted; nothing means
// the end of the directory.
FileResult<std::optional<std::string_view>> DirectoryListing::next() {
  for (;;) {
    if (batch_at_ == batch_end_) {
      ssize_t count = 0;
      do {
        count = ::getdents64(dir_.get(), batch_.get(), kBatchBytes);
      } while (count < 0 && errno == EINTR);
      if (count < 0) return last_errno_failure();
      if (count == 0) return std::nullopt;
      batch_at_ = 0;
      batch_end_ = static_cast<std::size_t>(count);
    }
    const auto* entry = reinterpret_cast<const struct dirent64*>(batch_.get() + batch_at_);
    // Records differ in length, so each one tells where the next begins. The step is taken before
    // the name is looked at, or a skipped "." would be met again for ever.
    batch_at_ += entry->d_reclen;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return name;
  }
}

// Looks the name up relative to the open directory, so the answer stays right if the directory's
// path is renamed during the listing. An entry removed since it was listed gives a default
// PathStatus, not a failure.
FileResult<PathStatus> DirectoryListing::status_of(std::string_view name) const {
  // The full path serves only the seam; without one, joining it for each entry would be wasted
  // work.
  if (io_->seam_) {
    const std::filesystem::path path = path_ / name;
    if (const Fault fault = io_->ask({.op = FileOp::status, .path = &path}); fault.error != 0)
      return errno_failure(fault.error);
  }
  // An entry name fits NAME_MAX; copied to the stack for its terminator,
  // since a listing of recordings asks this of every file on every event.
  char entry[NAME_MAX + 1];
  // Must come before the copy: on Linux NAME_MAX is 255, so a name of 255 bytes fills the array
  // with its terminator, and one of 256 would run past it.
  if (name.size() > NAME_MAX) return errno_failure(ENAMETOOLONG);
  std::memcpy(entry, name.data(), name.size());
  entry[name.size()] = '\0';
  struct stat info {};
  if (::fstatat(dir_.get(), entry, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return PathStatus{};
    return last_errno_failure();
  }
  return status_from(info);
}

FileResult<PathStatus> FileIo::status(const std::filesystem::path& path) const {
  if (const Fault fault = ask({.op = FileOp::status, .path = &path}); fault.error != 0)
    return errno_failure(fault.error);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing path is an answer here, not a failure. Other errors still fail, such as ENOTDIR
    // when a parent is a file.
    if (errno == ENOENT) return PathStatus{};
    return last_errno_failure();
  }
  return status_from(info);
}

FileResult<ReadableFile> FileIo::open_regular_for_read(const std::filesystem::path& path,
                                                       std::uint64_t size_bound,
                                                       Links links) const {
  if (const Fault fault = ask({.op = FileOp::open_read, .path = &path}); fault.error != 0)
    return errno_failure(fault.error);
  const bool refuse = links == Links::refuse;
  // O_NOFOLLOW concerns only the last component; links among the directories before it are
  // followed either way.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return open_failure(errno, refuse);
  const OpenedRegular opened = TRY_FILE(check_opened_regular(fd.get(), flags));
  // A size equal to the bound passes. The check holds for the moment of the open only, so a reader
  // of a file that may grow must limit what it reads as well.
  if (opened.size > size_bound) return found_failure(FileErrorKind::too_large);
  return ReadableFile(std::move(fd), opened.size, *this, opened.identity);
}

FileResult<UniqueFd> FileIo::open_or_create_regular(const std::filesystem::path& path,
                                                    mode_t mode) const {
  if (const Fault fault = ask({.op = FileOp::open_or_create, .path = &path}); fault.error != 0)
    return errno_failure(fault.error);
  // An existing file keeps its contents and its permissions, as `mode` applies only to one made
  // here. There is no O_APPEND: the position starts at 0, and a caller that means to append must
  // move it to the end.
  constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) return open_failure(errno, true);
  TRY_FILE(check_opened_regular(fd.get(), flags));
  return fd;
}

FileResult<UniqueFd> FileIo::create_exclusive(const std::filesystem::path& path,
                                              mode_t mode) const {
  // A path already taken fails with the kind `exists`. No check for a regular file follows, since
  // a successful open has just made one.
  if (const Fault fault = ask({.op = FileOp::create_exclusive, .path = &path}); fault.error != 0)
    return errno_failure(fault.error);
  // O_EXCL with O_CREAT never follows a link and never opens what exists.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return last_errno_failure();
  return fd;
}

// Equal pairs from two open descriptors mean the same file, even when it was reached by different
// names.
FileResult<FileIdentity> FileIo::identity_of(int fd) const {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return last_errno_failure();
  return FileIdentity{info.st_dev, info.st_ino};
}

FileResult<void> FileIo::write_piece(int fd, std::string_view bytes) const {
  std::uint64_t allowed = bytes.size();
  const Fault fault = ask({.op = FileOp::write, .fd = fd, .size = bytes.size()});
  // A fault can tear a write: with 10 bytes and fault.written at 4, the first 4 really reach the
  // file, and the fault's error is returned after the loop. The minimum keeps a larger `written`
  // from reading past the bytes.
  if (fault.error != 0) allowed = std::min<std::uint64_t>(fault.written, bytes.size());
  std::size_t done = 0;
  // A write may take only part: if 6 of 10 bytes went, the next call starts at byte 6.
  while (done < allowed) {
    const ssize_t count =
        ::write(fd, bytes.data() + done, static_cast<std::size_t>(allowed) - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      return last_errno_failure();
    }
    // A regular file never takes nothing without an error; do not spin.
    if (count == 0) return errno_failure(EIO);
    done += static_cast<std::size_t>(count);
  }
  if (fault.error != 0) return errno_failure(fault.error);
  return {};
}

FileResult<void> FileIo::write_all(int fd, std::span<const std::uint8_t> bytes) const {
  return write_piece(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

FileResult<void> FileIo::write_all(int fd, std::string_view bytes) const {
  return write_piece(fd, bytes);
}

// Adds all pieces or tries to return the file to its former length. The descriptor must already
// stand at `previous_length`, which must be the file's true length, since the undo cuts there.
// With a length of 100 and pieces of 8 and 20 bytes, a failure 5 bytes into the second leaves 113,
// which is cut back to 100.
FileResult<void> FileIo::append(int fd, std::uint64_t previous_length,
                                std::initializer_list<std::string_view> pieces) const {
  for (const std::string_view piece : pieces) {
    auto written = write_piece(fd, piece);
    if (written) continue;
    const Fault fault = ask({.op = FileOp::truncate, .fd = fd, .size = previous_length});
    if (fault.error == 0 && ::ftruncate(fd, static_cast<off_t>(previous_length)) == 0) {
      // The next append then starts at the end again, not past a hole.
      (void)::lseek(fd, static_cast<off_t>(previous_length), SEEK_SET);
    }
    // The caller gets the write's error even when the cut failed too; the partial bytes may then
    // still be in the file.
    return written;
  }
  return {};
}

// For steps made of one system call. `call` must return 0 on success and otherwise leave its
// reason in errno; it is not run at all when the seam gives a fault, and not repeated on EINTR.
template <class Call>
FileResult<void> FileIo::simple_step(const FileStep& step, Call call) const {
  if (const Fault fault = ask(step); fault.error != 0) return errno_failure(fault.error);
  if (call() != 0) return last_errno_failure();
  return {};
}

// Empties the file in place: the inode and its permissions stay, and the old contents are gone
// before anything new is written. Where a reader must never see that gap, write another file and
// use replace_by_rename.
FileResult<UniqueFd> FileIo::create_or_truncate_regular(const std::filesystem::path& path,
                                                        mode_t mode) const {
  UniqueFd fd = TRY_FILE(open_or_create_regular(path, mode));
  // Emptied only once it is known to be a regular file: a FIFO or device
  // at the path is refused before anything is done to it.
  TRY_FILE(simple_step({.op = FileOp::truncate, .fd = fd.get(), .size = 0},
                       [&] { return ::ftruncate(fd.get(), 0); }));
  return fd;
}

FileResult<void> FileIo::sync_file(int fd) const {
  return simple_step({.op = FileOp::sync_file, .fd = fd}, [&] { return ::fsync(fd); });
}

// Takes the descriptor over, so the caller cannot use it afterwards, whatever the result. Closing
// by hand lets the close's own error be reported, and release() comes first so that the same
// number is not closed a second time.
FileResult<void> FileIo::sync_file_and_close(UniqueFd file) const {
  TRY_FILE(sync_file(file.get()));
  if (const Fault fault = ask({.op = FileOp::close, .fd = file.get()}); fault.error != 0)
    return errno_failure(fault.error);
  // Not retried on EINTR: on Linux the descriptor is gone either way, and
  // the failure still means the data may not have been written.
  if (::close(file.release()) != 0) return last_errno_failure();
  return {};
}

// True when taken, false when another holder has it, an error for the rest. A flock belongs to the
// open file description, so a second open of the same file conflicts even within this process, and
// the lock lasts until it is unlocked or the last descriptor for that description is closed.
FileResult<bool> FileIo::try_lock_exclusive(int fd) const {
  if (const Fault fault = ask({.op = FileOp::lock, .fd = fd}); fault.error != 0)
    return errno_failure(fault.error);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return last_errno_failure();
  }
}

// Makes changes to the directory's entries durable: syncing a new or renamed file does not by
// itself guarantee that its name survives a crash.
FileResult<void> FileIo::sync_directory(const std::filesystem::path& directory) const {
  if (const Fault fault = ask({.op = FileOp::sync_directory, .path = &directory}); fault.error != 0)
    return errno_failure(fault.error);
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return last_errno_failure();
  return {};
}

// An existing file at `to` is replaced atomically, so others find the old one or the new one
// there. Both paths must lie on the same file system.
FileResult<void> FileIo::replace_by_rename(const std::filesystem::path& from,
                                           const std::filesystem::path& to) const {
  return simple_step({.op = FileOp::rename, .path = &from, .target = &to},
                     [&] { return ::rename(from.c_str(), to.c_str()); });
}

// Unlike a rename, this never replaces: a taken `to` fails with the kind `exists`. Afterwards both
// names lead to the same file until one is removed.
FileResult<void> FileIo::link_new(const std::filesystem::path& from,
                                  const std::filesystem::path& to) const {
  return simple_step({.op = FileOp::link, .path = &from, .target = &to},
                     [&] { return ::link(from.c_str(), to.c_str()); });
}

// A file already gone is a failure of kind `missing`, left to the caller to accept. A link is
// removed itself, not what it points to.
FileResult<void> FileIo::remove_file(const std::filesystem::path& path) const {
  return simple_step({.op = FileOp::remove_file, .path = &path},
                     [&] { return ::unlink(path.c_str()); });
}

FileResult<void> FileIo::make_directory(const std::filesystem::path& path) const {
  return simple_step({.op = FileOp::make_directory, .path = &path},
                     [&] { return ::mkdir(path.c_str(), 0700); });
}

FileResult<void> FileIo::make_directories(const std::filesystem::path& path) const {
  if (const Fault fault = ask({.op = FileOp::make_directories, .path = &path}); fault.error != 0)
    return errno_failure(fault.error);
  // Component by component, so that each one made gets 0700 (the library's
  // create_directories would give the umask's wider mode).
  std::filesystem::path built;
  // For "/a/b" the parts are "/", "a" and "b", so "/", "/a" and "/a/b" are tried in turn. Those
  // that exist answer EEXIST and keep their mode.
  for (const std::filesystem::path& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return last_errno_failure();
  }
  struct stat info {};
  // EEXIST told only that something has the name, so the end result is checked here. As lstat does
  // not follow, a path ending in a link's name is refused even when the link leads to a directory.
  if (::lstat(path.c_str(), &info) != 0) return last_errno_failure();
  if (!S_ISDIR(info.st_mode)) return found_failure(FileErrorKind::not_directory);
  return {};
}

// Removes an empty directory only; one that still has entries stays, and the call fails.
FileResult<void> FileIo::remove_directory(const std::filesystem::path& path) const {
  return simple_step({.op = FileOp::remove_directory, .path = &path},
                     [&] { return ::rmdir(path.c_str()); });
}

FileResult<DirectoryListing> FileIo::list_directory(const std::filesystem::path& path) const {
  if (const Fault fault = ask({.op = FileOp::list_directory, .path = &path}); fault.error != 0)
    return errno_failure(fault.error);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Saved at once, because the lstat below may overwrite errno.
    const int code = errno;
    // O_DIRECTORY with O_NOFOLLOW says ENOTDIR for a link as for a file.
    if (code != ENOTDIR && code != ELOOP) return errno_failure(code);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      return found_failure(FileErrorKind::link);
    return found_failure(FileErrorKind::not_directory);
  }
  return DirectoryListing(std::move(fd), path, *this);
}

// Built on first use, which the language makes thread-safe, and shared by all callers from then
// on.
const FileIo& system_file_io() {
  static const FileIo files;
  return files;
}

}  // namespace tessaline::platform::file_io

namespace tessaline::platform::file_io {

// The deadline is fixed once, before the first try, so the retries do not extend it.
FileResult<bool> wait_for_exclusive_lock(const FileIo& io, int fd, const Clock& clock) {
  return wait_for_exclusive_lock_until(io, fd, clock, clock.steady_now() + kLockWaitLimit);
}

FileResult<bool> wait_for_exclusive_lock_until(const FileIo& io, int fd, const Clock& clock,
                                               std::chrono::steady_clock::time_point deadline) {
  // The lock is tried before the clock is read, so a deadline already past still gets one try. The
  // sleep blocks the calling thread and is not shortened near the end, so the wait can overrun by
  // about one interval. It runs in real time while the deadline follows `clock`: a clock that
  // stands still would never end the wait for a lock that stays taken.
  for (;;) {
    const bool taken = TRY_FILE(io.try_lock_exclusive(fd));
    if (taken) return true;
    if (clock.steady_now() >= deadline) return false;
    std::this_thread::sleep_for(kLockRetryInterval);
  }
}

}  // namespace tessaline::platform::file_io
