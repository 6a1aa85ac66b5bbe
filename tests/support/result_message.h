// The text a test compares a Result against: "ok" on success (or "<read>"
// for a reader's), else the error's sentence, so one EXPECT_EQ shows which
// failure came back.
//
// Pure; safe from any thread.
#pragma once

#include <string>

namespace tessaline::test_support {

inline std::string message(const auto& result) {
  return result ? std::string("ok") : result.error().message;
}

// A reader's Result as text: "<read>" when the value was read, else the
// error's sentence.
inline std::string error_of(const auto& result) {
  return result ? std::string("<read>") : result.error().message;
}

}  // namespace tessaline::test_support
