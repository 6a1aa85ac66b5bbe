#include "src/terminal/context_local_setup.h"

#include <limits>
#include <system_error>
#include <thread>

namespace tessaline::terminal::context_local_setup {

namespace {

// False when no thread could start: the caller still holds the runtime.
bool start_stop_thread(LocalAiSlot& slot, const std::shared_ptr<OwnedLocalRuntime>& runtime) {
  try {
    slot.start_stop_thread([runtime = runtime, pending = slot.pending_stops]() mutable {
      runtime->mark_inactive();
      runtime.reset();
      pending->fetch_sub(1);
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

void start_detached_thread(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

void release_owned_slot(LocalAiSlot& slot) {
  std::shared_ptr<OwnedLocalRuntime> runtime;
  {
    auto state = slot.state.lock_through_poison();
    state->has_selection = false;
    if (state->selection_counter != std::numeric_limits<std::uint64_t>::max()) {
      ++state->selection_counter;
    }
    runtime = std::move(state->runtime);
  }
  if (!runtime) return;
  // Raised before the thread exists, so its lowering can never come first.
  // The stop may take a while (a runtime process ending); nobody waits for
  // it but the exit path, which watches the count instead of the thread.
  slot.pending_stops->fetch_add(1);
  if (start_stop_thread(slot, runtime)) return;
  // No thread: the stop runs here, and the count falls again, so the exit
  // wait does not wait for a thread that never started.
  runtime->mark_inactive();
  slot.pending_stops->fetch_sub(1);
}

bool local_ai_slot_active(LocalAiSlot& slot) {
  auto state = slot.state.lock_through_poison();
  if (state->starting) return true;
  if (state->runtime) return true;
  return slot.pending_stops->load() != 0;
}

}  // namespace tessaline::terminal::context_local_setup
