#include "src/terminal/session/shell_command.h"

#include <gtest/gtest.h>

#include <map>

namespace tessaline::terminal {
namespace {
namespace shell_command_test {

using Variables = std::map<std::string, std::string>;

class FixedEnvironment final : public Environment {
 public:
  explicit FixedEnvironment(std::map<std::string, std::string> values)
      : values_(std::move(values)) {}
  std::optional<std::string> get(const std::string& name) const override {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

TEST(PtyLauncherShellCommand, RelativeComspecIsRefused) {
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
    std::string program;
  };
  const Case cases[] = {
      {{{"COMSPEC", "/usr/bin/zsh"}, {"SHELL", "/bin/bash"}}, "/usr/bin/zsh"},
      {{{"SHELL", "/bin/bash"}}, "/bin/bash"},
      {{{"SHELL", "bash"}}, "/bin/sh"},
      {{}, "/bin/sh"},
      // A COMSPEC that is not valid text counts as unset.
      {{{"COMSPEC", "/bin/\xff"}, {"SHELL", "/bin/bash"}}, "/bin/bash"},
  };
  for (const Case& c : cases) {
    const auto command = build_local_shell_command(FixedEnvironment(c.environment));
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
      {"TERM", "dumb"},
      {"HOME", ""},
  }));
  ASSERT_TRUE(command);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PATH", "/usr/bin"}, {"HOME", ""},
      {"LC_ALL", "C"},      {"USERPROFILE", "/home/operator"},
      {"TMP", "/tmp/t"},    {"TERM", "xterm-256color"}};
  EXPECT_EQ(command->environment, expected);
  EXPECT_EQ(command->working_directory, "/home/operator");

  const auto bare = build_local_shell_command(FixedEnvironment(Variables{}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->environment,
            (std::vector<std::pair<std::string, std::string>>{{"TERM", "xterm-256color"}}));
  EXPECT_EQ(bare->working_directory, std::nullopt);
}

TEST(PtyLauncherShellCommand, WindowsAbsolutePaths) {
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
  EXPECT_TRUE(is_absolute_local_path("/bin/sh"));
  EXPECT_FALSE(is_absolute_local_path("bin/sh"));
}

}  // namespace shell_command_test
}  // namespace
}  // namespace tessaline::terminal
