// Startup parts for tests that drive the program's command table directly:
// a generated context without the shell's access check, so a call from any
// window reaches the command's own rules as the check would hand it on.
//
// Pure; each call makes fresh parts.
#pragma once

#include "src/lib/run.h"

namespace tessaline::test_support {

inline lib::StartupParts without_access_check() {
  lib::StartupParts parts;
  parts.create_generated_context = []() -> Result<shell::AppContext> {
    return shell::AppContext{};
  };
  return parts;
}

}  // namespace tessaline::test_support
