// A temporary HOME and TMPDIR for tests of the locally installed clients,
// with fake clients (shell scripts) installed under it, and a system root of
// its own that the searches read their absolute candidates under (empty
// unless the test installs there), so that what the host has installed
// never decides an answer. The environment the test found is put back when
// it ends, whatever its body set or removed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/installed_programs.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/saved_environment.h"

namespace tessaline::test_support {

class ClientHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home() / ".local/bin");
    std::filesystem::create_directories(temporary());
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("TMPDIR", temporary().c_str(), 1);
  }
  void TearDown() override { saved_environment.restore(); }
  std::filesystem::path home() const { return root.path() / "home"; }
  std::filesystem::path temporary() const { return root.path() / "tmp"; }
  std::filesystem::path system_root() const { return root.path() / "system"; }

  // An executable script at HOME/relative running `body` under /bin/sh.
  std::filesystem::path install(const std::string& relative,
                                const std::string& body = "exit 0") const {
    return write_script(home() / relative, body);
  }
  // The same at `absolute` under the system root.
  std::filesystem::path install_system(const std::string& absolute,
                                       const std::string& body = "exit 0") const {
    return write_script(system_root() / std::filesystem::path(absolute).relative_path(), body);
  }
  // The same at HOME/.local/bin/name, where every client is looked for.
  std::filesystem::path install_client(const std::string& name,
                                       const std::string& body = "exit 0") const {
    return install(".local/bin/" + name, body);
  }

  std::string read_home_file(const std::string& relative) const {
    std::ifstream file(home() / relative);
    return std::string((std::istreambuf_iterator<char>(file)), {});
  }

  static std::filesystem::path write_script(const std::filesystem::path& path,
                                            const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // Also restored when it goes, for fixtures whose tear-down replaces this one.
  SavedEnvironment saved_environment;
  TempDir root;
  platform::installed_programs::ScopedSearchRoot search_root{system_root()};
};

}  // namespace tessaline::test_support
