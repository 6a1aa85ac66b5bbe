// What the diagnosis request, local AI slot and review task tests share: one
// signed-in terminal binding, the sentence of a result and a runtime
// platform double that really starts a runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "src/terminal/diagnosis/context_local_setup.h"
#include "src/terminal/records/session_binding.h"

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

// A platform that really starts a runtime: an object with its own lock and
// active flag whose stop is counted; its identity holds while it is active.
class RuntimeDouble final : public context_local_setup::LocalAiRuntimePlatform {
 public:
  Result<std::shared_ptr<context_local_setup::OwnedLocalRuntime>> create_runtime(
      const std::filesystem::path& storage_directory) const override {
    directories.push_back(storage_directory);
    if (during_create) during_create();
    if (refuse) return fail("The runtime would not launch.");
    created->fetch_add(1);
    return std::make_shared<context_local_setup::OwnedLocalRuntime>(
        [stopped = stopped] { stopped->fetch_add(1); });
  }
  Result<void> check_runtime_identity(
      const std::weak_ptr<context_local_setup::OwnedLocalRuntime>& runtime) const override {
    if (during_identity_check) during_identity_check();
    const auto held = runtime.lock();
    if (!held || !held->active())
      return fail(std::string(context_local_setup::kOwnedRuntimeIdentityUnavailable));
    return {};
  }

  std::function<void()> during_create;          // runs inside the creation, lock free
  std::function<void()> during_identity_check;  // runs first in each identity check
  bool refuse = false;
  std::shared_ptr<std::atomic<int>> created = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> stopped = std::make_shared<std::atomic<int>>(0);
  mutable std::vector<std::filesystem::path> directories;
};

}  // namespace tessaline::terminal::testing
