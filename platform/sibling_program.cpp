/*
 * Finds a program in the running executable's own directory, checks it, and replaces this process
 * with it. The steps run in one order: the path is built from the /proc/self/exe link, the file
 * there is opened and examined, and the resulting descriptor is executed. A step that fails ends
 * the sequence with a sentence for the user, so nothing is executed after a refused check.
 */
#include "platform/sibling_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

extern char** environ;

namespace tessaline::platform {
namespace {

// Far above any build of the program (the sanitizer builds included); a
// bound only so that the open refuses nothing reasonable.
constexpr std::uint64_t kProgramSizeBound = std::uint64_t{4} << 30;

}  // namespace

Result<std::filesystem::path> sibling_program_path(std::string_view name) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("The running program's own path is unknown: " + error.message() + ".");
  // `name` must be relative: joining an absolute path would discard the directory. From
  // /opt/app/bin/main, "helper" gives /opt/app/bin/helper.
  return self.parent_path() / name;
}

Result<file_io::ReadableFile> open_trusted_program(const std::filesystem::path& path,
                                                   const file_io::FileIo& io) {
  const std::string shown = path.string();
  auto opened = io.open_regular_for_read(path, kProgramSizeBound, file_io::Links::refuse);
  if (!opened) {
    if (opened.error().kind == file_io::FileErrorKind::missing) return fail(shown + " is missing.");
    if (opened.error().kind == file_io::FileErrorKind::link)
      return fail(shown + " is a symbolic link, which is not run.");
    if (opened.error().kind == file_io::FileErrorKind::not_regular)
      return fail(shown + " is not a regular file.");
    return fail(shown + " cannot be opened: " + std::strerror(opened.error().code) + ".");
  }
  struct stat info {};
  // Asks the descriptor, not the path, which could name a different file by now.
  if (::fstat(opened->fd(), &info) != 0)
    return fail(shown + " cannot be examined: " + std::strerror(errno) + ".");
  if (info.st_uid != ::geteuid() && info.st_uid != 0)
    return fail(shown + " belongs to another user, so it is not run.");
  // Mode 0755 passes; 0775 has the group write bit and is refused.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(shown + " is writable by others than its owner, so it is not run.");
  return std::move(*opened);
}

Result<void> run_sibling_program(std::string_view name, char* const* argv) {
  const std::filesystem::path path = TRY(sibling_program_path(name));
  const file_io::ReadableFile program = TRY(open_trusted_program(path));
  ::fexecve(program.fd(), argv, environ);
  // Reached only when the exec failed, since a successful one never returns.
  return fail(path.string() + " could not be started: " + std::strerror(errno) + ".");
}

}  // namespace tessaline::platform
