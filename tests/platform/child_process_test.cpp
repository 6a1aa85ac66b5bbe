// Outside programs started through posix_spawn: the environment they are
// handed. A real child (/usr/bin/env) prints what it got.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/software_rasterizer.h"
#include "tests/support/saved_environment.h"

namespace tessaline::platform {
namespace {
namespace child_process_test {

// What the child wrote on its standard output, to its end.
std::string read_all(UniqueFd output) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(output.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::string environment_of(const ChildCommand& command) {
  auto child = spawn_child(command);
  if (!child) return "spawn failed: " + child.error().message;
  std::string printed = read_all(child->take_standard_output());
  child->reap();
  return "\n" + printed;
}

// LD_BIND_NOW is the program's own (it binds its libraries at start); an
// outside program inherits the rest of the environment less what the
// caller removes, and an environment given whole is taken as it is.
TEST(ChildProcess, InheritedEnvironmentLosesLdBindNowAndTheRemovedNames) {
  test_support::SavedEnvironment saved;
  ::setenv("LD_BIND_NOW", "1", 1);
  ::setenv("TESSALINE_CHILD_MARK", "kept", 1);
  ::setenv("TESSALINE_CHILD_TOKEN", "secret", 1);
  ChildCommand command;
  command.program = "/usr/bin/env";
  command.removed_variables = {"TESSALINE_CHILD_TOKEN"};
  const std::string inherited = environment_of(command);
  EXPECT_EQ(inherited.find("\nLD_BIND_NOW="), std::string::npos) << inherited;
  EXPECT_EQ(inherited.find("TESSALINE_CHILD_TOKEN"), std::string::npos) << inherited;
  EXPECT_NE(inherited.find("\nTESSALINE_CHILD_MARK=kept\n"), std::string::npos) << inherited;

  command.environment = std::vector<std::pair<std::string, std::string>>{{"ONLY", "this"}};
  EXPECT_EQ(environment_of(command), "\nONLY=this\n");
}

// LP_NUM_THREADS paces the window's software renderer: a count the program
// set for it stays with the program, one the person set reaches the
// outside programs as set. GALLIUM_DRIVER=llvmpipe makes the renderer a
// software one whatever the machine has.
TEST(ChildProcess, RasterizerThreadsReachOutsideProgramsOnlyWhereThePersonSetThem) {
  struct Case {
    const char* what;
    const char* persons;    // the person's LP_NUM_THREADS, or none
    const char* inherited;  // what the child is handed, or none
  };
  const Case cases[] = {
      {"set by the program", nullptr, nullptr},
      {"set by the person", "3", "3"},
      {"set by the program again, after the person's", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    test_support::SavedEnvironment saved;
    ::setenv("GALLIUM_DRIVER", "llvmpipe", 1);
    if (c.persons) {
      ::setenv("LP_NUM_THREADS", c.persons, 1);
    } else {
      ::unsetenv("LP_NUM_THREADS");
    }
    pace_software_rasterizer();
    ASSERT_NE(std::getenv("LP_NUM_THREADS"), nullptr) << c.what;
    ChildCommand command;
    command.program = "/usr/bin/env";
    const std::string inherited = environment_of(command);
    const std::size_t at = inherited.find("\nLP_NUM_THREADS=");
    if (c.inherited) {
      EXPECT_NE(inherited.find("\nLP_NUM_THREADS=" + std::string(c.inherited) + "\n"),
                std::string::npos)
          << c.what << ": " << inherited;
    } else {
      EXPECT_EQ(at, std::string::npos) << c.what << ": " << inherited;
    }
  }
}

// What the program sets for its own processes alone (the accessibility
// bridge switched off for a silent bus) stays with it, even over the
// person's value; a value set after it is someone else's and is handed on.
TEST(ChildProcess, WhatTheProgramSetForItselfAloneStaysWithIt) {
  test_support::SavedEnvironment saved;
  ::setenv("NO_AT_BRIDGE", "0", 1);
  ASSERT_TRUE(set_for_this_program_alone("NO_AT_BRIDGE", "1", true));
  ChildCommand command;
  command.program = "/usr/bin/env";
  EXPECT_EQ(environment_of(command).find("\nNO_AT_BRIDGE="), std::string::npos);
  ::setenv("NO_AT_BRIDGE", "2", 1);
  EXPECT_NE(environment_of(command).find("\nNO_AT_BRIDGE=2\n"), std::string::npos);
}

}  // namespace child_process_test
}  // namespace
}  // namespace tessaline::platform
