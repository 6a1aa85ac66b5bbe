// What the diagnosis request and local AI slot tests share: one signed-in
// terminal binding and the sentence of a result.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "src/terminal/session_binding.h"

namespace tessaline::terminal::testing {

// A terminal's binding under the given account generation.
inline session::Binding local_ai_binding(std::uint64_t account_generation) {
  return session::Binding{"https://api.example.test",
                          "tenant-1",
                          "workspace-1",
                          "owner-1",
                          "device-1",
                          "5b0c8a0e-8d64-4a4e-9d57-3c1c2f1d9e01",
                          account_generation};
}

// "ok", or the failure's sentence.
inline std::string message_of(const Result<void>& result) {
  return result ? std::string("ok") : result.error().message;
}

}  // namespace tessaline::terminal::testing
