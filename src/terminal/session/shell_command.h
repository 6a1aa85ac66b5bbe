// The command a local terminal session spawns: the user's shell with no
// arguments, a cleared environment holding only the allow-listed variables
// plus TERM=xterm-256color, and USERPROFILE as working directory when set.
//
// The shell is COMSPEC when set (it must then be an absolute path of this
// platform); otherwise this platform's default shell: $SHELL when it is an
// absolute path, else /bin/sh.
//
// Thread-safety: pure functions over an Environment; the process
// environment must not be changed while it is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/pty/pseudo_terminal.h"

namespace tessaline::terminal {

// What the launcher spawns for a session.
using ShellCommand = platform::pty::Command;

// Where the variables come from: the application's own environment in the
// program, a fixed table in tests.
class Environment {
 public:
  virtual ~Environment() = default;
  // The value exactly as the operating system holds it, or nothing when unset.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

const Environment& process_environment();

// The variables a session's shell may see, in the order they are copied.
inline constexpr std::string_view kShellEnvironmentAllowList[] = {
    "PATH",       "HOME",   "USER",        "LOGNAME", "LANG", "LC_ALL", "TMPDIR",
    "SystemRoot", "WINDIR", "USERPROFILE", "COMSPEC", "TEMP", "TMP"};

// A drive or UNC prefix and a root: "C:\x", "C:/x", "\\server\share",
// "\\?\C:\x", "\\.\pipe\x". "C:x", "\x" and "cmd.exe" are not.
bool is_absolute_windows_path(std::string_view path);

// Absolute on this platform (POSIX: starts with "/").
bool is_absolute_local_path(std::string_view path);

// Fails with "Local shell must use an absolute path." when COMSPEC names a
// relative path.
Result<ShellCommand> build_local_shell_command(const Environment& environment);
Result<ShellCommand> build_local_shell_command();

}  // namespace tessaline::terminal
