// The file layer: every durable write and every checked read of the program
// goes through one FileIo, so that the rules live in one place (links are
// not followed unless the caller asks, FIFOs and devices never block an
// open, new files are 0600 and new directories 0700, interrupted calls are
// retried) and crash tests have one seam that reaches every step.
//
// Failures are returned as a FileError (a kind and the errno behind it), not
// as text: each caller answers with its own sentence.
//
// The fault seam: a FileIo made with a StepSeam asks it before each step
// (one system call of the layer, or one operation such as a rename). The
// seam lets the step run, fails it with an errno, lets a write put part of
// its bytes into the file before it fails, or kills the process. A caller
// that wants its steps reachable takes a FileIo (defaulting to
// system_file_io()); nothing here is global mutable state.
//
// Thread-safety: a FileIo is immutable after construction and may be used
// from any thread as long as its seam may be; the handles it returns belong
// to one owner at a time. Everything blocks on the file system.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "platform/unique_fd.h"

namespace tessaline::platform::file_io {

enum class FileErrorKind {
  missing,        // nothing at the path (ENOENT)
  exists,         // something is already there (EEXIST)
  link,           // a symbolic link where links are not followed
  not_regular,    // a directory, FIFO, socket or device where a regular file is required
  not_directory,  // something other than a real directory where one is required
  too_large,      // a file over the caller's size bound
  other,          // any other failure; `code` says which
};

struct FileError {
  FileErrorKind kind = FileErrorKind::other;
  int code = 0;  // the errno behind the failure, 0 when the layer found it itself
};

template <class T>
using FileResult = std::expected<T, FileError>;

// The value, or the caller's sentence for any failure of the layer.
template <class T>
Result<T> or_fail(FileResult<T> result, std::string_view sentence) {
  if (!result) return fail(std::string(sentence));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

enum class FileOp {
  status,            // the metadata of a path, links not followed
  open_read,         // open_regular_for_read
  open_or_create,    // open_or_create_regular
  create_exclusive,  // create_exclusive
  read,              // one read request on an open file
  write,             // write_all, and each piece of an append
  truncate,          // the cut of a failed append
  sync_file,         // fsync of an open file
  close,             // the close of sync_file_and_close
  lock,              // try_lock_exclusive
  sync_directory,    // fsync of a directory
  rename,            // replace_by_rename
  link,              // link_new
  remove_file,       // unlink
  make_directory,    // one directory, its parent must exist
  make_directories,  // a directory and its missing parents
  remove_directory,  // rmdir
  list_directory,    // the opening of a listing
};

std::string_view op_name(FileOp op);

// What the seam sees of a step. Steps on a path name it; steps on an open
// file name the descriptor (a test that wants the file's name reads it from
// /proc/self/fd).
struct FileStep {
  FileOp op = FileOp::status;
  const std::filesystem::path* path = nullptr;
  const std::filesystem::path* target = nullptr;  // the new name of a rename
  int fd = -1;
  std::uint64_t size = 0;  // the bytes a read or write asks for; the length a truncate cuts to
};

// The seam's answer: `error` 0 lets the step run; otherwise the step fails
// with that errno, and a write first puts `written` of its bytes (at most
// all of them) into the file, as a disk that fills up part-way does.
struct Fault {
  int error = 0;
  std::uint64_t written = 0;
};
using StepSeam = std::function<Fault(const FileStep&)>;

enum class PathKind { absent, regular, directory, link, other };

struct PathStatus {
  PathKind kind = PathKind::absent;
  std::uint64_t size = 0;
  mode_t mode = 0;  // the whole st_mode; 0 when absent
};

enum class Links { refuse, follow };

// Which file an open descriptor is: two opens of one file are equal, by
// whatever name either was opened.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class FileIo;

// A regular file open for reading, with its size as the open saw it. Its
// reads are steps of the FileIo that opened it, which must outlive it.
class ReadableFile {
 public:
  ReadableFile(UniqueFd fd, std::uint64_t size, const FileIo& io, FileIdentity identity = {})
      : fd_(std::move(fd)), size_(size), identity_(identity), io_(&io) {}

  // One read request: the bytes read, 0 at the end of the file.
  FileResult<std::size_t> read_some(std::span<std::uint8_t> out);
  // Reads until `out` is full or the file ends: the bytes read.
  FileResult<std::size_t> read_up_to(std::span<std::uint8_t> out);

  // From now on, reads smaller than `capacity` are served from a buffer of
  // that size filled by one read request, so a reader of many small pieces
  // (a frame's length, then its payload) costs one system call per buffer,
  // not one per piece. Larger reads still go straight to the caller's bytes.
  void read_ahead(std::size_t capacity);

  std::uint64_t size() const { return size_; }
  // The file as the open found it (empty for a file handed in without one).
  const FileIdentity& identity() const { return identity_; }
  int fd() const { return fd_.get(); }

 private:
  FileResult<std::size_t> read_file(std::span<std::uint8_t> out);

  UniqueFd fd_;
  std::uint64_t size_ = 0;
  FileIdentity identity_;
  const FileIo* io_;                 // not owned
  std::vector<std::uint8_t> ahead_;  // read but not yet handed out: [ahead_at_, ahead_end_)
  std::size_t ahead_at_ = 0;
  std::size_t ahead_end_ = 0;
};

// The entries of one directory, "." and ".." left out, closed when it goes.
// The entries are read straight from the kernel in batches (getdents64)
// into a buffer of the listing's own: a DIR stream would first fstat the
// descriptor and set its flags again, and the recording writer lists its
// directory on every event.
class DirectoryListing {
 public:
  // The next entry's name (valid until the next call), nothing at the end.
  FileResult<std::optional<std::string_view>> next();
  // The status of an entry of this directory, links not followed.
  FileResult<PathStatus> status_of(std::string_view name) const;

 private:
  friend class FileIo;
  static constexpr std::size_t kBatchBytes = 32 * 1024;
  DirectoryListing(UniqueFd dir, std::filesystem::path path, const FileIo& io)
      : dir_(std::move(dir)), batch_(new char[kBatchBytes]), path_(std::move(path)), io_(&io) {}

  UniqueFd dir_;                   // the directory, opened by the listing
  std::unique_ptr<char[]> batch_;  // entries read but not yet handed out:
  std::size_t batch_at_ = 0;       // [batch_at_, batch_end_)
  std::size_t batch_end_ = 0;
  std::filesystem::path path_;  // for the seam's view of status_of
  const FileIo* io_;            // not owned
};

class FileIo {
 public:
  FileIo() = default;
  explicit FileIo(StepSeam seam) : seam_(std::move(seam)) {}

  // What is at the path itself (a link is not followed); an absent path is
  // a status, not a failure.
  FileResult<PathStatus> status(const std::filesystem::path& path) const;

  // Opens a regular file of at most `size_bound` bytes for reading. A FIFO
  // or device is opened without blocking and then refused as not regular;
  // with Links::refuse a link at the path itself is refused as `link`.
  FileResult<ReadableFile> open_regular_for_read(const std::filesystem::path& path,
                                                 std::uint64_t size_bound,
                                                 Links links = Links::refuse) const;
  // Opens a regular file for reading and writing, creating it (`mode`) when
  // missing and never truncating it; links refused, never blocks.
  FileResult<UniqueFd> open_or_create_regular(const std::filesystem::path& path,
                                              mode_t mode = 0600) const;
  // The same, then empties the file (a truncate step of its own): a file
  // that an interrupted write left behind is written over from its start.
  FileResult<UniqueFd> create_or_truncate_regular(const std::filesystem::path& path,
                                                  mode_t mode = 0600) const;
  // Creates a new file for writing; anything already at the path (a link
  // included) is `exists`.
  FileResult<UniqueFd> create_exclusive(const std::filesystem::path& path,
                                        mode_t mode = 0600) const;
  // The identity of an open file. Not a step of the seam: it reads the
  // descriptor's own metadata, which cannot fail for a descriptor that is
  // open, and changes nothing.
  FileResult<FileIdentity> identity_of(int fd) const;

  FileResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) const;
  FileResult<void> write_all(int fd, std::string_view bytes) const;
  // Writes the pieces at the end of a file of `previous_length` bytes. When a
  // write fails, part-way or not, the file is cut back to `previous_length`
  // before the write's failure is returned (a failed cut leaves it as the
  // write left it), so the file never ends inside what was appended.
  FileResult<void> append(int fd, std::uint64_t previous_length,
                          std::initializer_list<std::string_view> pieces) const;
  // Data and metadata to stable storage.
  FileResult<void> sync_file(int fd) const;
  // The same, then the close, whose failure is reported too.
  FileResult<void> sync_file_and_close(UniqueFd file) const;
  // True when the exclusive whole-file lock was taken, false while another
  // open file description holds it.
  FileResult<bool> try_lock_exclusive(int fd) const;

  // Makes a finished rename survive a power cut.
  FileResult<void> sync_directory(const std::filesystem::path& directory) const;
  // Renames `from` over `to` in one step (replacing what `to` named).
  FileResult<void> replace_by_rename(const std::filesystem::path& from,
                                     const std::filesystem::path& to) const;
  // Gives the file at `from` the second name `to`, failing with `exists`
  // when anything is there: a finished temporary file takes its final name
  // in one step that can never replace another file.
  FileResult<void> link_new(const std::filesystem::path& from,
                            const std::filesystem::path& to) const;
  FileResult<void> remove_file(const std::filesystem::path& path) const;

  // One new directory (0700) whose parent exists; `exists` when anything is
  // there already, which is what makes lock directories work.
  FileResult<void> make_directory(const std::filesystem::path& path) const;
  // The directory with every missing parent, each created 0700; existing
  // ones are left as they are. The path itself must then be a real
  // directory (not a link): `not_directory` otherwise.
  FileResult<void> make_directories(const std::filesystem::path& path) const;
  FileResult<void> remove_directory(const std::filesystem::path& path) const;
  // Lists a real directory; a link at the path is refused as `link`.
  FileResult<DirectoryListing> list_directory(const std::filesystem::path& path) const;

 private:
  friend class ReadableFile;
  friend class DirectoryListing;

  // The seam's answer for a step; no fault when there is no seam.
  Fault ask(const FileStep& step) const;
  // A step that is one system call answering 0 on success and setting errno.
  template <class Call>
  FileResult<void> simple_step(const FileStep& step, Call call) const;
  FileResult<void> write_piece(int fd, std::string_view bytes) const;

  StepSeam seam_;  // empty outside tests
};

// The layer without a seam, for callers that are given none.
const FileIo& system_file_io();

// The one wait of every lock file the program shares with other instances
// of itself: the lock is tried at once, then every 20 ms until 3 s have
// passed on the steady clock. Another instance holds such a lock only for
// one short store operation, so a longer wait means it is stuck or busy
// with something the user should finish first.
inline constexpr std::chrono::milliseconds kLockRetryInterval{20};
inline constexpr std::chrono::seconds kLockWaitLimit{3};

// True once the exclusive lock on `fd` is taken; false when another holder
// kept it for the whole wait. The clock decides the deadline (the sleeps
// between tries are real).
FileResult<bool> wait_for_exclusive_lock(const FileIo& io, int fd,
                                         const Clock& clock = system_clock());
// The same tries until `deadline` on `clock`, for a wait that began earlier.
FileResult<bool> wait_for_exclusive_lock_until(const FileIo& io, int fd, const Clock& clock,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace tessaline::platform::file_io
