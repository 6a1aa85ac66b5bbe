// The process environment as a fixture found it, put back when the fixture
// is done: tests that point HOME or TMPDIR at their own temporary
// directories (which are deleted afterwards) or plant variables must leave
// the next test of the same program the environment it started with.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tessaline::test_support {

class SavedEnvironment {
 public:
  SavedEnvironment() : saved_(entries()) {}
  ~SavedEnvironment() { restore(); }
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;

  // Removes what was added and sets again what was changed or removed.
  void restore() const {
    for (const std::string& entry : entries()) {
      const std::string name = entry.substr(0, entry.find('='));
      ::unsetenv(name.c_str());
    }
    for (const std::string& entry : saved_) {
      const std::size_t equals = entry.find('=');
      if (equals == std::string::npos) continue;
      ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
  }

 private:
  static std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) out.emplace_back(*entry);
    return out;
  }

  std::vector<std::string> saved_;
};

}  // namespace tessaline::test_support
