#include "src/terminal/session/shell_command.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <span>

#include "common/utf8.h"

namespace tessaline::terminal {
namespace {

// Whether /etc/shells, one shell a line, lists `shell`.
bool listed_login_shell(const std::string& shell) {
  std::ifstream shells("/etc/shells");
  for (std::string line; std::getline(shells, line);) {
    if (line == shell) return true;
  }
  return false;
}

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> login_shell() const override {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // An entry longer than the hint (a long GECOS field) asks for more room.
    while (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    }
    if (error != 0 || found == nullptr || found->pw_shell == nullptr) return std::nullopt;
    std::string shell(found->pw_shell);
    if (!shell.starts_with('/') || ::access(shell.c_str(), X_OK) != 0 ||
        !listed_login_shell(shell)) {
      return std::nullopt;
    }
    return shell;
  }
  std::optional<std::string> get(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

// A directory the shell can be started in: absolute, and one this process
// may enter (the shell runs as the same user). The spawn would otherwise
// fail on its change of directory, and the user would get no shell at all.
bool usable_start_directory(const std::string& path) {
  if (!path.starts_with('/')) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool is_separator(char c) {
  return c == '\\' || c == '/';
}
bool is_drive(std::string_view path) {
  return path.size() >= 2 &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':';
}

// The length of the next path component, up to a separator. Verbatim
// prefixes ("\\?\") only know the backslash.
std::size_t component_length(std::string_view path, bool verbatim) {
  std::size_t n = 0;
  while (n < path.size() && !(path[n] == '\\' || (!verbatim && path[n] == '/'))) ++n;
  return n;
}

constexpr std::string_view kDefaultShell = "/bin/sh";

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment environment;
  return environment;
}

bool is_absolute_windows_path(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    const std::string_view rest = path.substr(2);
    // "\\?\..." (verbatim) and "\\.\..." (device) carry an implicit root.
    if (rest.starts_with("?\\") || (rest.size() >= 2 && rest[0] == '.' && is_separator(rest[1]))) {
      return true;
    }
    // "\\server\share": both components present.
    const std::size_t server = component_length(rest, false);
    if (server == 0 || server >= rest.size()) return false;
    const std::string_view after_server = rest.substr(server + 1);
    return component_length(after_server, false) > 0;
  }
  // "C:" must be followed by a root; "C:x" is relative to the drive's directory.
  return is_drive(path) && path.size() >= 3 && is_separator(path[2]);
}

bool is_absolute_local_path(std::string_view path) {
  return path.starts_with('/');
}

Result<ShellCommand> build_local_shell_command(const Environment& environment) {
  ShellCommand command;
  std::optional<std::string> comspec = environment.get("COMSPEC");
  // A COMSPEC that is not valid text counts as unset, as it would on Windows.
  if (comspec && is_valid_utf8(*comspec)) {
    if (!is_absolute_local_path(*comspec)) return fail("Local shell must use an absolute path.");
    command.program = std::move(*comspec);
  } else {
    std::optional<std::string> shell = environment.get("SHELL");
    if (!shell || !is_absolute_local_path(*shell)) shell = environment.login_shell();
    command.program = shell ? std::move(*shell) : std::string(kDefaultShell);
  }
  const auto copy_set = [&](std::span<const std::string_view> names) {
    for (const std::string_view name : names) {
      const std::string key(name);
      if (std::optional<std::string> value = environment.get(key)) {
        command.environment.emplace_back(key, std::move(*value));
      }
    }
  };
  copy_set(kShellEnvironmentAllowList);
  copy_set(kShellLocaleCategories);
  command.environment.emplace_back("TERM", "xterm-256color");
  // The screen model and the view draw 24-bit colour.
  command.environment.emplace_back("COLORTERM", "truecolor");
  std::optional<std::string> home = environment.get("HOME");
  if (home && usable_start_directory(*home)) command.working_directory = std::move(*home);
  return command;
}

Result<ShellCommand> build_local_shell_command() {
  return build_local_shell_command(process_environment());
}

}  // namespace tessaline::terminal
