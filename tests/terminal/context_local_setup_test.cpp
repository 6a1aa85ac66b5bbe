// The owned local AI runtime slot: a release stops a held runtime on a
// thread of its own, or on the caller's thread when no thread can start;
// either way the stop count falls back to zero and the slot goes idle.
#include "src/terminal/context_local_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

namespace tessaline::terminal::context_local_setup {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) for the slot to go idle.
bool settles(LocalAiSlot& slot) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (local_ai_slot_active(slot)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(LocalAiSlot, ReleaseStopsTheHeldRuntimeOnItsOwnThread) {
  LocalAiSlot slot;
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> stopped_elsewhere{false};
  auto runtime = std::make_shared<OwnedLocalRuntime>(
      [&] { stopped_elsewhere = std::this_thread::get_id() != caller; });
  {
    auto state = slot.state.lock_through_poison();
    state->runtime = runtime;
    state->has_selection = true;
  }
  release_owned_slot(slot);
  ASSERT_TRUE(settles(slot));
  EXPECT_FALSE(runtime->active());
  EXPECT_TRUE(stopped_elsewhere.load());
  EXPECT_EQ(slot.pending_stops->load(), 0u);
  auto state = slot.state.lock_through_poison();
  EXPECT_FALSE(state->has_selection);
  EXPECT_EQ(state->selection_counter, 1u);
  EXPECT_EQ(state->runtime, nullptr);
}

TEST(LocalAiSlot, ANoThreadStartStopsInlineAndLowersTheCount) {
  LocalAiSlot slot;
  int starts = 0;
  slot.start_stop_thread = [&](std::function<void()>) {
    ++starts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const auto caller = std::this_thread::get_id();
  bool stopped_here = false;
  auto runtime = std::make_shared<OwnedLocalRuntime>(
      [&] { stopped_here = std::this_thread::get_id() == caller; });
  slot.state.lock_through_poison()->runtime = runtime;

  release_owned_slot(slot);  // does not throw
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(stopped_here);
  EXPECT_FALSE(runtime->active());
  EXPECT_EQ(slot.pending_stops->load(), 0u);
  EXPECT_FALSE(local_ai_slot_active(slot));  // the exit wait ends
}

TEST(LocalAiSlot, ReleaseWithoutARuntimeStartsNoThreadAndTheCounterStaysAtItsLargest) {
  LocalAiSlot slot;
  slot.start_stop_thread = [](std::function<void()>) { FAIL() << "no runtime, no thread"; };
  slot.state.lock_through_poison()->selection_counter = std::numeric_limits<std::uint64_t>::max();
  release_owned_slot(slot);
  EXPECT_EQ(slot.state.lock_through_poison()->selection_counter,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(local_ai_slot_active(slot));
}

}  // namespace
}  // namespace tessaline::terminal::context_local_setup
