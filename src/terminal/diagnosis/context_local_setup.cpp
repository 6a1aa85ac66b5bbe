/*
 * Keeps one selected terminal view and at most one owned runtime in a shared slot, and hands out
 * owner records that are later compared with that slot. A changed selection gets a new counter
 * value, and a running start or an owner record is current only while that value still matches.
 * Starting needs a selection, and an owner record needs a stored runtime. A runtime displaced by a
 * new selection or a release leaves the slot under the lock but is stopped after it, counted
 * meanwhile so that no new start overlaps the stop.
 */
#include "src/terminal/diagnosis/context_local_setup.h"

#include <limits>
#include <system_error>
#include <thread>

namespace tessaline::terminal::context_local_setup {

namespace {

constexpr std::string_view kOwnerUnavailable = "Local AI owner unavailable.";
constexpr std::string_view kSelectionChanged = "Local AI selection changed.";
constexpr std::uint64_t kLargestCount = std::numeric_limits<std::uint64_t>::max();

// This platform launches no local model runtime, so none is ever proven.
class UnavailableRuntime final : public LocalAiRuntimePlatform {
 public:
  Result<std::shared_ptr<OwnedLocalRuntime>> create_runtime(
      const std::filesystem::path&) const override {
    return fail(std::string(kOwnedRuntimeIdentityUnavailable));
  }
  Result<void> check_runtime_identity(const std::weak_ptr<OwnedLocalRuntime>&) const override {
    return fail(std::string(kOwnedRuntimeIdentityUnavailable));
  }
};

// The binding includes the account generation, so the same view under a newer sign-in does not
// count as selected.
bool selects(const LocalAiSelection& selection, const LocalRecordingAuthority& authority,
             std::string_view attachment_id) {
  return session::same_binding(selection.authority, authority) &&
         selection.attachment_id == attachment_id;
}

// False when no thread could start: the caller still holds the runtime.
bool start_stop_thread(LocalAiSlot& slot, const std::shared_ptr<OwnedLocalRuntime>& runtime) {
  try {
    // The thread gets its own runtime reference and the shared count, never the slot, so it may
    // outlive the slot. The init-capture yields a non-const copy, which reset() needs.
    slot.start_stop_thread([runtime = runtime, pending = slot.pending_stops]() mutable {
      // Stopped explicitly because the caller may still hold a reference, in which case reset()
      // alone would not end the runtime.
      runtime->mark_inactive();
      runtime.reset();
      // Lowered last, so a count of zero means the stops have finished, not merely begun.
      pending->fetch_sub(1);
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::shared_ptr<const LocalAiRuntimePlatform> unavailable_local_ai_runtime() {
  static const std::shared_ptr<const LocalAiRuntimePlatform> platform =
      std::make_shared<const UnavailableRuntime>();
  return platform;
}

void start_detached_thread(std::function<void()> body) {
  // Nobody joins this thread; for a runtime stop, the pending count is what shows that it has
  // ended.
  std::thread(std::move(body)).detach();
}

Result<bool> select_local_ai_terminal(LocalAiSlot& slot, const LocalRecordingAuthority& authority,
                                      std::string_view attachment_id) {
  PendingRuntimeStop stop(slot);
  auto guard = slot.state.lock();
  if (!guard) return fail(std::string(kOwnerUnavailable));
  LocalAiSlotState& state = **guard;
  // An unchanged selection keeps its counter value and runtime, so existing owner records and a
  // running start stay valid.
  if (state.selection && selects(*state.selection, authority, attachment_id)) return false;
  // Refused before anything is modified; a wrapped counter could hand out a generation that an old
  // owner record still carries.
  if (state.selection_counter == kLargestCount) return fail("Local AI selection exhausted.");
  // With view A at generation 4, selecting B gives 5 and returning to A gives 6, so a record made
  // at 4 fails although its view matches again.
  ++state.selection_counter;
  state.selection =
      LocalAiSelection{authority, std::string(attachment_id), state.selection_counter};
  // While a start is still launching there is no runtime to take; that start notices the new
  // generation itself and discards its result.
  stop.take(state.runtime);
  return true;
}

// The answer holds only while the lock is held here, so callers that go on to use the slot compare
// the selection again under their own lock.
Result<void> require_local_ai_terminal_selection(LocalAiSlot& slot,
                                                 const LocalRecordingAuthority& authority,
                                                 std::string_view attachment_id) {
  auto guard = slot.state.lock();
  if (!guard) return fail(std::string(kOwnerUnavailable));
  const LocalAiSlotState& state = **guard;
  if (!state.selection || !selects(*state.selection, authority, attachment_id))
    return fail("Select this terminal again before local analysis.");
  return {};
}

Result<void> start_owned_local_ai_runtime(
    LocalAiSlot& slot, const std::filesystem::path& runtime_storage_directory,
    const LocalRecordingAuthority& authority, std::string_view attachment_id,
    const std::shared_ptr<const std::atomic<std::uint64_t>>& account_generation_counter) {
  TRY(require_local_ai_terminal_selection(slot, authority, attachment_id));
  LocalAiSelection started_for;
  {
    auto guard = slot.state.lock();
    if (!guard) return fail(std::string(kOwnerUnavailable));
    LocalAiSlotState& state = **guard;
    // A stop still running blocks the start too, so the previous runtime has ended before another
    // is launched.
    if (state.starting || slot.pending_stops->load() != 0)
      return fail("Local AI startup or shutdown is still finishing.");
    if (state.runtime) return fail("Local AI runtime is already started.");
    if (!state.selection || !selects(*state.selection, authority, attachment_id))
      return fail(std::string(kSelectionChanged));
    // Copied in the same locked step that sets `starting`, giving the later comparison a fixed
    // point to measure changes against.
    started_for = *state.selection;
    state.starting = true;
  }

  // Launching may take long: the lock is free meanwhile, and `starting`
  // keeps a second start out.
  auto created = slot.runtime_platform->create_runtime(runtime_storage_directory);

  // Anything the slot still held is dropped outside the lock, as it ends.
  std::shared_ptr<OwnedLocalRuntime> replaced;
  bool current = false;
  {
    // Goes on through a poisoned lock because `starting` must be cleared; left set, it would
    // refuse later starts and keep the slot reported as active.
    auto state = slot.state.lock_through_poison();
    // The generation reveals a selection that moved away and came back, while the counter reveals
    // an account change that never touched the slot.
    current = state->selection && state->selection->generation == started_for.generation &&
              selects(*state->selection, started_for.authority, started_for.attachment_id) &&
              account_generation_counter->load() == authority.account_generation;
    if (current) {
      // Cleared under the same lock that stores the runtime, so no other start can slip in
      // between. A failed launch clears it too and stores nothing.
      state->starting = false;
      if (created) replaced = std::exchange(state->runtime, *created);
    }
  }
  if (current) {
    if (!created) return std::unexpected(created.error());
    return {};
  }
  // A select, a release or an account change came in while the runtime
  // was launched: what was created ends here, unstored, outside the lock.
  if (created) created->reset();
  // Cleared only after the reset above, so the slot reads as busy until the unwanted runtime is
  // dropped. A launch error is not reported on this path; the caller hears of the cancellation
  // instead.
  slot.state.lock_through_poison()->starting = false;
  return fail("Local AI startup cancelled by a changed terminal or account.");
}

Result<LocalAiOwner> require_started_local_ai_runtime(
    const std::shared_ptr<LocalAiSlot>& slot, const LocalRecordingAuthority& authority,
    std::string_view attachment_id,
    std::shared_ptr<const std::atomic<std::uint64_t>> account_generation_counter) {
  TRY(require_local_ai_terminal_selection(*slot, authority, attachment_id));
  LocalAiOwner owner;
  {
    auto guard = slot->state.lock();
    if (!guard) return fail(std::string(kOwnerUnavailable));
    const LocalAiSlotState& state = **guard;
    if (!state.selection || !selects(*state.selection, authority, attachment_id))
      return fail(std::string(kSelectionChanged));
    if (!state.runtime) return fail("Start the owned local AI runtime first.");
    const std::weak_ptr<OwnedLocalRuntime> runtime = state.runtime;
    // Checked under the slot lock, so the runtime proven here is the one written into the record.
    TRY(slot->runtime_platform->check_runtime_identity(runtime));
    owner = LocalAiOwner{state.selection->authority,
                         state.selection->attachment_id,
                         state.selection->generation,
                         slot,
                         std::move(account_generation_counter),
                         runtime};
  }
  // Runs after the block because it takes the slot lock itself. It adds the account comparison not
  // made above, so a null or advanced counter is refused here.
  TRY(check_local_ai_owner(owner));
  return owner;
}

Result<void> check_local_ai_owner(const LocalAiOwner& owner) {
  std::shared_ptr<const LocalAiRuntimePlatform> platform;
  {
    // The slot is kept alive only for this comparison; the platform is copied out so that the
    // identity check runs without the slot or its lock.
    const std::shared_ptr<LocalAiSlot> slot = owner.slot.lock();
    if (!slot) return fail("Local AI owner closed.");
    bool matches = false;
    {
      auto guard = slot->state.lock();
      if (!guard) return fail(std::string(kOwnerUnavailable));
      const LocalAiSlotState& state = **guard;
      matches = state.selection && state.selection->generation == owner.generation &&
                selects(*state.selection, owner.authority, owner.attachment_id);
    }
    if (!matches || !owner.account_generation_counter ||
        owner.account_generation_counter->load() != owner.authority.account_generation)
      return fail("Local AI terminal or account changed.");
    platform = slot->runtime_platform;
  }
  return platform->check_runtime_identity(owner.runtime);
}

OwnedRuntimeIdentity owned_runtime_identity(const LocalAiOwner& owner) {
  const std::shared_ptr<LocalAiSlot> slot = owner.slot.lock();
  return {slot ? slot->runtime_platform : nullptr, owner.runtime};
}

Result<void> check_owned_local_runtime_identity(const OwnedRuntimeIdentity& identity) {
  // An identity built from an owner whose slot is gone has a null platform and ends here.
  if (!identity.platform) return fail(std::string(kOwnedRuntimeIdentityUnavailable));
  return identity.platform->check_runtime_identity(identity.runtime);
}

void release_owned_slot(LocalAiSlot& slot) {
  PendingRuntimeStop stop(slot);
  auto state = slot.state.lock_through_poison();
  state->selection.reset();
  // At the largest value the counter stays put: the empty selection already fails the checks, and
  // a later select is refused as exhausted.
  if (state->selection_counter != kLargestCount) ++state->selection_counter;
  stop.take(state->runtime);
}

void PendingRuntimeStop::take(std::shared_ptr<OwnedLocalRuntime>& held) {
  // A second runtime is left with the caller; overwriting the first would raise the count twice
  // with only one lowering to follow.
  if (!held || runtime_) return;
  // Raised before the thread exists, so its lowering can never come first.
  slot_.pending_stops->fetch_add(1);
  runtime_ = std::move(held);
  held.reset();
}

PendingRuntimeStop::~PendingRuntimeStop() {
  if (!runtime_) return;
  // Once the thread has started, lowering the count is its job; doing it here as well would lower
  // it twice.
  if (start_stop_thread(slot_, runtime_)) return;
  // No thread: the stop runs here, and the count falls again, so the exit
  // wait does not wait for a thread that never started.
  runtime_->mark_inactive();
  runtime_.reset();
  slot_.pending_stops->fetch_sub(1);
}

bool local_ai_slot_active(LocalAiSlot& slot) {
  // Emptying the slot and raising the stop count happen under this lock, so a runtime on its way
  // out is seen either as held or as pending.
  auto state = slot.state.lock_through_poison();
  if (state->starting) return true;
  if (state->runtime) return true;
  return slot.pending_stops->load() != 0;
}

}  // namespace tessaline::terminal::context_local_setup
