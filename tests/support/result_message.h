// The text a test compares a Result against: "ok" on success, else the
// error's sentence, so one EXPECT_EQ shows which failure came back.
//
// Pure; safe from any thread.
#pragma once

#include <string>

namespace tessaline::test_support {

inline std::string message(const auto& result) {
  return result ? std::string("ok") : result.error().message;
}

}  // namespace tessaline::test_support
