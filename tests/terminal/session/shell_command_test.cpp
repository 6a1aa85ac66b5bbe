/*
 * Checks how build_local_shell_command turns an environment into a program, an argument list, the
 * shell's variables and an optional start directory, and which path spellings count as absolute.
 * The tests feed it a FixedEnvironment, so the variables of the process running them do not decide
 * the outcome. The program, the copied variables and the start directory are checked separately,
 * each from its own set of variables. Only the start directory test touches the file system, since
 * there the answer depends on what HOME points to.
 */
#include "src/terminal/session/shell_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/recording_fixture.h"

namespace tessaline::terminal {
namespace {
namespace shell_command_test {

using Variables = std::map<std::string, std::string>;

// Answers from the given map alone. A name that is missing gives nullopt, while a name mapped to
// "" gives an empty string; the tests rely on that difference, as an empty HOME is still copied to
// the shell but an unset one is not.
class FixedEnvironment final : public Environment {
 public:
  explicit FixedEnvironment(std::map<std::string, std::string> values,
                            std::optional<std::string> login_shell = std::nullopt)
      : values_(std::move(values)), login_shell_(std::move(login_shell)) {}
  std::optional<std::string> login_shell() const override { return login_shell_; }
  std::optional<std::string> get(const std::string& name) const override {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string> values_;
  std::optional<std::string> login_shell_;
};

TEST(PtyLauncherShellCommand, RelativeComspecIsRefused) {
  // A COMSPEC that is set but not absolute is an error, not a reason to try SHELL, and the empty
  // string counts as set. The drive path is refused too, because an absolute path here starts with
  // a slash.
  for (const char* comspec :
       {"cmd.exe", "bin/bash", "", "./sh", "C:\\Windows\\System32\\cmd.exe"}) {
    const auto command =
        build_local_shell_command(FixedEnvironment(Variables{{"COMSPEC", comspec}}));
    ASSERT_FALSE(command) << comspec;
    EXPECT_EQ(command.error().message, "Local shell must use an absolute path.");
  }
}

TEST(PtyLauncherShellCommand, ChoosesTheShell) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::string> login_shell;
    std::string program;
  };
  // The order is COMSPEC, then SHELL, then the login shell, then /bin/sh. Unlike COMSPEC, a
  // relative SHELL is passed over without an error: "bash" gives /usr/bin/fish when that is the
  // login shell and /bin/sh when there is none.
  const Case cases[] = {
      {{{"COMSPEC", "/usr/bin/zsh"}, {"SHELL", "/bin/bash"}}, "/bin/dash", "/usr/bin/zsh"},
      {{{"SHELL", "/bin/bash"}}, "/usr/bin/fish", "/bin/bash"},
      {{{"SHELL", "bash"}}, std::nullopt, "/bin/sh"},
      {{}, std::nullopt, "/bin/sh"},
      // No usable SHELL (a service or a launcher started the program): the
      // account's login shell.
      {{}, "/usr/bin/fish", "/usr/bin/fish"},
      {{{"SHELL", "bash"}}, "/usr/bin/fish", "/usr/bin/fish"},
      // A COMSPEC that is not valid text counts as unset.
      {{{"COMSPEC", "/bin/\xff"}, {"SHELL", "/bin/bash"}}, std::nullopt, "/bin/bash"},
  };
  for (const Case& c : cases) {
    const auto command = build_local_shell_command(FixedEnvironment(c.environment, c.login_shell));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, c.program);
    EXPECT_TRUE(command->arguments.empty());
  }
}

TEST(PtyLauncherShellCommand, CopiesOnlyTheAllowListInOrder) {
  const auto command = build_local_shell_command(FixedEnvironment(Variables{
      {"TMP", "/tmp/t"},
      {"PATH", "/usr/bin"},
      {"LC_ALL", "C"},
      {"USERPROFILE", "/home/operator"},
      {"API_TOKEN", "secret"},
      {"LD_PRELOAD", "/tmp/x.so"},
      {"LD_BIND_NOW", "1"},
      {"TERM", "dumb"},
      {"COLORTERM", "256"},
      {"HOME", ""},
      {"PAGER", "less"},
      {"VISUAL", "gvim"},
      {"EDITOR", "vi"},
      {"SHELL", "/bin/bash"},
      {"SSH_AUTH_SOCK", "/run/user/1000/ssh-agent"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"XDG_CURRENT_DESKTOP", "GNOME"},
      {"XDG_SESSION_TYPE", "wayland"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"XDG_CONFIG_HOME", "/home/operator/.config"},
      {"WAYLAND_DISPLAY", "wayland-0"},
      {"DISPLAY", ":0"},
      {"LC_TIME", "en_GB.UTF-8"},
      {"LC_CTYPE", "C.UTF-8"},
      {"LC_IDENTIFICATION", "en_GB.UTF-8"},
      {"LC_ADDRESS", "en_GB.UTF-8"},
      {"LCX", "not a category"},
      {"lc_time", "not a category"},
      // Named like a category but none: a program's own setting, or a
      // secret someone chose to name so.
      {"LC_API_TOKEN", "secret"},
      {"LC_TERMINAL", "iTerm2"},
      {"LC_", "empty name"},
  }));
  ASSERT_TRUE(command);
  // The input map is sorted by name, so this order has to come from the code under test: the fixed
  // names first, LC_ALL among them, then the other locale categories alphabetically, then TERM and
  // COLORTERM. Those last two are set rather than copied, so "dumb" becomes "xterm-256color" and
  // "256" becomes "truecolor".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PATH", "/usr/bin"},
      {"HOME", ""},
      {"LC_ALL", "C"},
      {"USERPROFILE", "/home/operator"},
      {"TMP", "/tmp/t"},
      {"DISPLAY", ":0"},
      {"WAYLAND_DISPLAY", "wayland-0"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"XDG_SESSION_TYPE", "wayland"},
      {"XDG_CURRENT_DESKTOP", "GNOME"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"SSH_AUTH_SOCK", "/run/user/1000/ssh-agent"},
      {"SHELL", "/bin/bash"},
      {"EDITOR", "vi"},
      {"VISUAL", "gvim"},
      {"PAGER", "less"},
      {"LC_ADDRESS", "en_GB.UTF-8"},
      {"LC_CTYPE", "C.UTF-8"},
      {"LC_IDENTIFICATION", "en_GB.UTF-8"},
      {"LC_TIME", "en_GB.UTF-8"},
      {"TERM", "xterm-256color"},
      {"COLORTERM", "truecolor"}};
  // Comparing whole vectors makes an extra, repeated or misplaced variable fail as well as a
  // missing one.
  EXPECT_EQ(command->environment, expected);
  // USERPROFILE is only copied: HOME names the start directory here.
  EXPECT_EQ(command->working_directory, std::nullopt);

  // With nothing to copy, unset names are left out instead of being added empty, and the two
  // terminal variables are still there.
  const auto bare = build_local_shell_command(FixedEnvironment(Variables{}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->environment, (std::vector<std::pair<std::string, std::string>>{
                                   {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}));
  EXPECT_EQ(bare->working_directory, std::nullopt);
}

// HOME is the start directory only when the shell can be started there;
// otherwise the start directory stays unset and the start goes ahead.
TEST(PtyLauncherShellCommand, StartsInHomeWhenItIsUsable) {
  test_support::TempDir root;
  const std::string home = (root.path() / "home").string();
  std::filesystem::create_directory(home);
  const std::string file = (root.path() / "file").string();
  std::ofstream(file) << "x";
  const std::string locked = (root.path() / "locked").string();
  std::filesystem::create_directory(locked);
  // Entering a directory needs its search permission, so this one exists and is a directory but
  // cannot be a start directory for an ordinary user.
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  // Root enters any directory: the locked case then says nothing.
  const bool locked_out = ::access(locked.c_str(), X_OK) != 0;
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> directory;
  };
  const Case cases[] = {
      {home, home},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"home", std::nullopt},
      {(root.path() / "missing").string(), std::nullopt},
      {file, std::nullopt},
      {locked, locked_out ? std::nullopt : std::optional<std::string>(locked)},
  };
  for (const Case& c : cases) {
    // USERPROFILE names a usable directory in every row, so the rows expecting no directory also
    // show that it never stands in for HOME.
    Variables variables{{"USERPROFILE", home}};
    if (c.home) variables["HOME"] = *c.home;
    const auto command = build_local_shell_command(FixedEnvironment(variables));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->working_directory, c.directory) << c.home.value_or("(unset)");
  }
  // Gives the owner access again before the temporary tree goes away: a recursive removal must
  // open a directory to list it, which an ordinary user cannot do without permissions.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST(PtyLauncherShellCommand, WindowsAbsolutePaths) {
  // A drive needs a letter, a colon and a separator of either kind: "C:cmd.exe" depends on the
  // drive's current directory and "\Windows\cmd.exe" on the current drive. A network path needs
  // both server and share, so "\\server\" is not enough.
  const std::pair<const char*, bool> cases[] = {
      {"C:\\Windows\\System32\\cmd.exe", true},
      {"c:/tools/sh.exe", true},
      {"C:\\", true},
      {"\\\\server\\share\\cmd.exe", true},
      {"\\\\server\\share", true},
      {"//server/share/x", true},
      {"\\\\?\\C:\\cmd.exe", true},
      {"\\\\?\\UNC\\server\\share", true},
      {"\\\\.\\pipe\\shell", true},
      {"C:cmd.exe", false},
      {"C:", false},
      {"\\Windows\\cmd.exe", false},
      {"/bin/sh", false},
      {"cmd.exe", false},
      {"\\\\server", false},
      {"\\\\server\\", false},
      {"1:\\x", false},
      {"", false},
  };
  for (const auto& [path, absolute] : cases) {
    EXPECT_EQ(is_absolute_windows_path(path), absolute) << path;
  }
  // The local rule accepts the slash path that the Windows rule above refuses.
  EXPECT_TRUE(is_absolute_local_path("/bin/sh"));
  EXPECT_FALSE(is_absolute_local_path("bin/sh"));
}

}  // namespace shell_command_test
}  // namespace
}  // namespace tessaline::terminal
