// The command a local terminal session spawns: the user's shell with no
// arguments, a cleared environment holding only the allow-listed variables
// plus TERM=xterm-256color and COLORTERM=truecolor, started in the user's
// home directory.
//
// HOME is this platform's USERPROFILE: the start directory when it names a
// directory the shell can enter. A HOME that is unset, relative or not such
// a directory leaves the start directory unset (the launcher's default, this
// process's own), as an unset USERPROFILE does, so a broken HOME never stops
// a shell from starting. The allow-list is the one the Windows program
// copies, then the variables of a Linux desktop session that programs run in
// a terminal rely on (the display, the runtime directory, the session bus,
// the ssh agent, the locale categories, the editor and pager), and nothing
// else: whatever else the program was started with (tokens, LD_PRELOAD,
// LD_BIND_NOW) stays out of the shell.
//
// The shell is COMSPEC when set (it must then be an absolute path of this
// platform); otherwise this platform's default shell: $SHELL when it is an
// absolute path, else the account's login shell from the user database (as
// other terminals of this platform choose it: a program started by a
// service or a desktop launcher often has no SHELL), else /bin/sh.
//
// Thread-safety: functions over an Environment (and, for HOME, a look at
// the file system); the process environment must not be changed while it
// is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/pty/pseudo_terminal.h"

namespace tessaline::terminal {

// What the launcher spawns for a session.
using ShellCommand = platform::pty::Command;

// Where the variables and the account's login shell come from: the
// application's own environment and the user database in the program, a
// fixed table in tests.
class Environment {
 public:
  virtual ~Environment() = default;
  // The login shell the user database names for this process's user, when
  // it is one a login may use: absolute, executable and listed in
  // /etc/shells (so an account whose shell is nologin gets /bin/sh, not a
  // terminal that closes at once).
  virtual std::optional<std::string> login_shell() const = 0;
  // The value exactly as the operating system holds it, or nothing when unset.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

const Environment& process_environment();

// The variables a session's shell may see, in the order they are copied;
// the locale categories (kShellLocaleCategories) follow them, then TERM and
// COLORTERM.
inline constexpr std::string_view kShellEnvironmentAllowList[] = {
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "LANG",
    "LC_ALL",
    "TMPDIR",
    "SystemRoot",
    "WINDIR",
    "USERPROFILE",
    "COMSPEC",
    "TEMP",
    "TMP",
    // The Linux desktop session.
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE",
    "XDG_CURRENT_DESKTOP",
    "DBUS_SESSION_BUS_ADDRESS",
    "SSH_AUTH_SOCK",
    "SHELL",
    "EDITOR",
    "VISUAL",
    "PAGER",
};

// The C library's locale categories other than LC_ALL (which comes with
// the list above), in the byte order of their names, each copied when set.
// Nothing else named LC_ is a locale setting, so nothing else is copied.
inline constexpr std::string_view kShellLocaleCategories[] = {
    "LC_ADDRESS",  "LC_COLLATE", "LC_CTYPE",   "LC_IDENTIFICATION", "LC_MEASUREMENT", "LC_MESSAGES",
    "LC_MONETARY", "LC_NAME",    "LC_NUMERIC", "LC_PAPER",          "LC_TELEPHONE",   "LC_TIME",
};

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
