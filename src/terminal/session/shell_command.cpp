#include "src/terminal/session/shell_command.h"

#include <cstdlib>

#include "common/utf8.h"

namespace tessaline::terminal {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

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
    command.program =
        shell && is_absolute_local_path(*shell) ? std::move(*shell) : std::string(kDefaultShell);
  }
  for (const std::string_view name : kShellEnvironmentAllowList) {
    const std::string key(name);
    if (std::optional<std::string> value = environment.get(key)) {
      command.environment.emplace_back(key, std::move(*value));
    }
  }
  command.environment.emplace_back("TERM", "xterm-256color");
  command.working_directory = environment.get("USERPROFILE");
  return command;
}

Result<ShellCommand> build_local_shell_command() {
  return build_local_shell_command(process_environment());
}

}  // namespace tessaline::terminal
