#include "src/terminal/context_local_setup.h"

#include <limits>
#include <thread>

namespace tessaline::terminal::context_local_setup {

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
  slot.pending_stops->fetch_add(1);
  // The stop may take a while (a runtime process ending); nobody waits for
  // it but the exit path, which watches the count instead of the thread.
  std::thread([runtime = std::move(runtime), pending = slot.pending_stops]() mutable {
    runtime->mark_inactive();
    runtime.reset();
    pending->fetch_sub(1);
  }).detach();
}

bool local_ai_slot_active(LocalAiSlot& slot) {
  auto state = slot.state.lock_through_poison();
  if (state->starting) return true;
  if (state->runtime) return true;
  return slot.pending_stops->load() != 0;
}

}  // namespace tessaline::terminal::context_local_setup
