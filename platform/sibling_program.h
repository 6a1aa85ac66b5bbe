// A program installed beside the running one (in the directory that
// /proc/self/exe names), run in this process's place. The program is found
// only there: never through PATH, LD_LIBRARY_PATH or the working directory,
// which whoever starts us controls. It is refused unless it is a regular
// file (not a link), owned by the user who runs us or by root, and writable
// by its owner alone, so no one else could have put their code in it. The
// check and the exec use one open descriptor: the file that was checked is
// the file that runs.
//
// Thread-safety: run_sibling_program replaces the whole process; call it
// before any other thread exists.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "platform/file_io.h"

namespace tessaline::platform {

// `name` in the directory of the running program.
[[nodiscard]] Result<std::filesystem::path> sibling_program_path(std::string_view name);

// The program at `path` opened for running, once it has passed the checks
// above.
[[nodiscard]] Result<file_io::ReadableFile> open_trusted_program(
    const std::filesystem::path& path, const file_io::FileIo& io = file_io::system_file_io());

// Runs the program `name` beside this one in place of this process, with
// `argv` and this process's environment (the pid and the open descriptors
// stay). Returns only when it could not: the sentence says why.
[[nodiscard]] Result<void> run_sibling_program(std::string_view name, char* const* argv);

}  // namespace tessaline::platform
