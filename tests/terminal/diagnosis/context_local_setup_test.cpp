// The owned local AI runtime slot: selection, start, owner records and their
// checks against a runtime double that really starts a runtime; the
// product's platform, which has none; and the stops, which run on a thread
// of their own, or on the caller's thread when no thread can start, and
// always bring the stop count back to zero.
#include "src/terminal/diagnosis/context_local_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/terminal/diagnosis/local_ai_fixture.h"

namespace tessaline::terminal::context_local_setup {
namespace {
namespace context_local_setup_test {

using namespace std::chrono_literals;

// Waits (bounded) for the slot to go idle.
bool settles(LocalAiSlot& slot) {
  // The steady clock keeps the limit at five seconds even if the wall clock is adjusted. A stop
  // that never finishes gives false, so the caller's assertion fails where an unbounded wait would
  // hang the whole run.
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
  // The test keeps its own shared pointer, so active() can still be asked after the slot has let
  // go of the runtime.
  auto runtime = std::make_shared<OwnedLocalRuntime>(
      [&] { stopped_elsewhere = std::this_thread::get_id() != caller; });
  {
    // The state is filled by hand without going through a selection, so selection_counter is still
    // 0 although the selection carries generation 1.
    auto state = slot.state.lock_through_poison();
    state->runtime = runtime;
    state->selection = LocalAiSelection{session::Binding{}, "view", 1};
  }
  release_owned_slot(slot);
  ASSERT_TRUE(settles(slot));
  EXPECT_FALSE(runtime->active());
  EXPECT_TRUE(stopped_elsewhere.load());
  EXPECT_EQ(slot.pending_stops->load(), 0u);
  auto state = slot.state.lock_through_poison();
  EXPECT_FALSE(state->selection.has_value());
  // Release moves the counter from 0 to 1 as well as clearing the selection, so a later selection
  // can't be given a generation already used up by the release.
  EXPECT_EQ(state->selection_counter, 1u);
  EXPECT_EQ(state->runtime, nullptr);
}

TEST(LocalAiSlot, ANoThreadStartStopsInlineAndLowersTheCount) {
  LocalAiSlot slot;
  int starts = 0;
  // Throws what std::thread itself throws when the system can't create another thread, so the slot
  // takes its inline path without real exhaustion.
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
  // The count is raised before the thread is started, so a failed start has to lower it too. Left
  // at 1, it would keep the slot active for good and refuse later starts.
  EXPECT_EQ(slot.pending_stops->load(), 0u);
  EXPECT_FALSE(local_ai_slot_active(slot));  // the exit wait ends
}

// Whether another thread takes the slot lock within a second; the prober
// is joined once the lock is free again.
class SlotLockProbe {
 public:
  SlotLockProbe() = default;
  SlotLockProbe(const SlotLockProbe&) = delete;
  SlotLockProbe& operator=(const SlotLockProbe&) = delete;
  // Destroying a joinable std::thread ends the program, so the join is required. The prober holds
  // a reference to the slot, so a probe must be declared after its slot: it is then destroyed
  // first, while the slot still exists.
  ~SlotLockProbe() {
    if (prober_.joinable()) prober_.join();
  }
  bool lock_free(LocalAiSlot& slot) {
    // Shared with the prober because lock_free may time out and return while that thread is still
    // blocked; the promise must outlive this call.
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> done = taken->get_future();
    prober_ = std::thread([&slot, taken] {
      (void)slot.state.lock_through_poison();
      taken->set_value();
    });
    // If the caller holds the slot lock, the prober blocks and this returns false after a second.
    // Joining here instead would deadlock, since the caller couldn't release the lock until the
    // join returned.
    return done.wait_for(1s) == std::future_status::ready;
  }

 private:
  std::thread prober_;
};

TEST(LocalAiSlot, AnInlineStopRunsWithTheSlotLockReleased) {
  const struct {
    const char* name;
    std::function<void(LocalAiSlot&)> take_runtime_out;
  } rows[] = {
      {"release", [](LocalAiSlot& slot) { release_owned_slot(slot); }},
      {"another selection",
       [](LocalAiSlot& slot) {
         // True means the selection changed, from "view" to "other view", and that change is what
         // takes the runtime out of the slot.
         EXPECT_TRUE(*select_local_ai_terminal(slot, session::Binding{}, "other view"));
       }},
  };
  for (const auto& row : rows) {
    LocalAiSlot slot;
    // With no thread to be had, the stop runs inside the call under test. A stop made while that
    // call still held the slot lock would then be caught by the probe.
    slot.start_stop_thread = [](std::function<void()>) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    SlotLockProbe probe;
    // Three outcomes stay apart: empty if the stop callback never ran, false if it ran with the
    // lock held, true if the lock was free. A plain bool would confuse the first two.
    std::optional<bool> free_during_stop;
    auto runtime =
        std::make_shared<OwnedLocalRuntime>([&] { free_during_stop = probe.lock_free(slot); });
    {
      auto state = slot.state.lock_through_poison();
      state->runtime = runtime;
      state->selection = LocalAiSelection{session::Binding{}, "view", 1};
    }
    row.take_runtime_out(slot);
    EXPECT_EQ(free_during_stop, std::optional<bool>(true)) << row.name;
    EXPECT_FALSE(runtime->active()) << row.name;
    EXPECT_EQ(slot.pending_stops->load(), 0u) << row.name;
    EXPECT_EQ(slot.state.lock_through_poison()->runtime, nullptr) << row.name;
  }
}

TEST(LocalAiSlot, ReleaseWithoutARuntimeStartsNoThreadAndTheCounterStaysAtItsLargest) {
  LocalAiSlot slot;
  // The starter fails the test if it is called at all, so the release must see that there is no
  // runtime before it asks for a thread.
  slot.start_stop_thread = [](std::function<void()>) { FAIL() << "no runtime, no thread"; };
  // One more step from the largest value would wrap to 0, and old generations would come round
  // again. Release has to succeed here without wrapping.
  slot.state.lock_through_poison()->selection_counter = std::numeric_limits<std::uint64_t>::max();
  release_owned_slot(slot);
  EXPECT_EQ(slot.state.lock_through_poison()->selection_counter,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(local_ai_slot_active(slot));
}

using testing::RuntimeDouble;

constexpr std::string_view kView = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";
constexpr std::string_view kOtherView = "0c1b2a3f-4e5d-4c6b-8a7f-8e9d0c1b2a3f";
const std::filesystem::path kRuntimeDirectory = "/data/local-ai-runtime";

session::Binding an_authority(std::uint64_t generation = 3) {
  return testing::local_ai_binding(generation);
}

using testing::message_of;

// Ties a slot to a runtime double, an account counter and a matching authority. Tests change one
// of these and see which check notices.
struct Slot {
  std::shared_ptr<RuntimeDouble> platform = std::make_shared<RuntimeDouble>();
  std::shared_ptr<LocalAiSlot> slot = std::make_shared<LocalAiSlot>();
  // The live account generation. It starts at 3, the default generation of an_authority(), because
  // a check fails once the two differ.
  std::shared_ptr<std::atomic<std::uint64_t>> counter =
      std::make_shared<std::atomic<std::uint64_t>>(3);
  session::Binding authority = an_authority();

  Slot() { slot->runtime_platform = platform; }
  // Releases and then waits, since a stop may still be running on its own thread. Every test using
  // this fixture therefore also checks that its slot can go idle.
  ~Slot() {
    release_owned_slot(*slot);
    EXPECT_TRUE(settles(*slot));
  }

  Result<void> start(std::string_view view = kView) {
    return start_owned_local_ai_runtime(*slot, kRuntimeDirectory, authority, view, counter);
  }
  // The order is fixed: a start needs a selected terminal, and an owner record needs a started
  // runtime. The first step that fails gives the answer.
  Result<LocalAiOwner> started(std::string_view view = kView) {
    TRY(select_local_ai_terminal(*slot, authority, view));
    TRY(start(view));
    return require_started_local_ai_runtime(slot, authority, view, counter);
  }
};

TEST(LocalAiSlot, TheProductPlatformHasNoRuntimeAndProvesNoIdentity) {
  const auto platform = unavailable_local_ai_runtime();
  auto created = platform->create_runtime(kRuntimeDirectory);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message, kOwnedRuntimeIdentityUnavailable);
  auto runtime = std::make_shared<OwnedLocalRuntime>();
  // The same message is expected for a live runtime, for one already destroyed and for an empty
  // pointer, so this platform never vouches for a runtime, whatever it is given.
  const std::weak_ptr<OwnedLocalRuntime> weak = runtime;
  EXPECT_EQ(message_of(platform->check_runtime_identity(weak)), kOwnedRuntimeIdentityUnavailable);
  runtime.reset();
  EXPECT_EQ(message_of(platform->check_runtime_identity(weak)), kOwnedRuntimeIdentityUnavailable);
  EXPECT_EQ(message_of(platform->check_runtime_identity({})), kOwnedRuntimeIdentityUnavailable);
}

TEST(LocalAiSlot, OnThisPlatformAStartPassesTheSlotChecksThenFailsAndLeavesTheSlotSelected) {
  auto slot = std::make_shared<LocalAiSlot>();  // the product's platform
  const auto counter = std::make_shared<std::atomic<std::uint64_t>>(3);
  ASSERT_TRUE(*select_local_ai_terminal(*slot, an_authority(), kView));
  // The selection is valid, so the start gets as far as creating the runtime and fails there.
  EXPECT_EQ(message_of(start_owned_local_ai_runtime(*slot, kRuntimeDirectory, an_authority(), kView,
                                                    counter)),
            kOwnedRuntimeIdentityUnavailable);
  {
    auto state = slot->state.lock_through_poison();
    // The flag must drop on the failure path as well; if it stayed up, every later start would be
    // told that a startup is still finishing.
    EXPECT_FALSE(state->starting);
    ASSERT_TRUE(state->selection.has_value());
    EXPECT_EQ(state->selection->generation, 1u);
    EXPECT_EQ(state->runtime, nullptr);
  }
  auto owner = require_started_local_ai_runtime(slot, an_authority(), kView, counter);
  ASSERT_FALSE(owner.has_value());
  EXPECT_EQ(owner.error().message, "Start the owned local AI runtime first.");
  EXPECT_FALSE(local_ai_slot_active(*slot));
}

TEST(LocalAiSlot, AStartedRuntimeGivesOwnerRecordsThatHoldUntilTheSelectionOrAccountMoves) {
  Slot s;
  auto owner = s.started();
  ASSERT_TRUE(owner.has_value()) << owner.error().message;
  EXPECT_EQ(s.platform->directories, std::vector<std::filesystem::path>{kRuntimeDirectory});
  EXPECT_EQ(owner->generation, 1u);
  EXPECT_EQ(owner->attachment_id, kView);
  EXPECT_EQ(message_of(check_local_ai_owner(*owner)), "ok");
  // The same terminal under the same authority: nothing changes.
  EXPECT_FALSE(*select_local_ai_terminal(*s.slot, s.authority, kView));
  EXPECT_EQ(message_of(check_local_ai_owner(*owner)), "ok");
  EXPECT_EQ(s.platform->stopped->load(), 0);
  // Holding an owner record does not keep the runtime alive.
  EXPECT_EQ(owner->runtime.use_count(), 1);
}

TEST(LocalAiSlot, ChangingTheSelectionStopsTheRuntimeAndEndsEveryOlderOwnerRecord) {
  struct Case {
    const char* name;
    std::function<void(Slot&)> change;
    // A new selection takes the next number, so the first selection's 1 becomes 2. Selections
    // count from 1, which leaves 0 free to mean none.
    std::uint64_t generation_after;  // the selection's; 0 when none is left
  };
  const Case cases[] = {
      {"another terminal",
       [](Slot& s) { EXPECT_TRUE(*select_local_ai_terminal(*s.slot, s.authority, kOtherView)); },
       2},
      {"the same terminal under a newer account generation",
       [](Slot& s) {
         // The counter and the authority move to 4 together, so the new selection is current and
         // only the older record is left behind.
         s.counter->store(4);
         EXPECT_TRUE(*select_local_ai_terminal(*s.slot, an_authority(4), kView));
       },
       2},
      {"a release", [](Slot& s) { release_owned_slot(*s.slot); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    auto owner = s.started();
    ASSERT_TRUE(owner.has_value()) << owner.error().message;
    // Taken before the change. Both records must fail afterwards, because validity is worked out
    // from the slot at each check and isn't stored in the record.
    const LocalAiOwner copy = *owner;
    c.change(s);
    ASSERT_TRUE(settles(*s.slot));
    EXPECT_EQ(s.platform->stopped->load(), 1);
    EXPECT_TRUE(owner->runtime.expired());
    EXPECT_EQ(message_of(check_local_ai_owner(*owner)), "Local AI terminal or account changed.");
    EXPECT_EQ(message_of(check_local_ai_owner(copy)), "Local AI terminal or account changed.");
    auto state = s.slot->state.lock_through_poison();
    EXPECT_EQ(state->runtime, nullptr);
    EXPECT_EQ(state->selection ? state->selection->generation : 0u, c.generation_after);
  }
}

TEST(LocalAiSlot, AnOwnerRecordFailsWhenTheAccountMovesTheRuntimeStopsOrTheSlotIsGone) {
  {
    Slot s;
    auto owner = s.started();
    ASSERT_TRUE(owner.has_value());
    // Moves the account from 3 to 4 while the selection, the runtime and the record stay as they
    // were; the counter alone is enough to end the record.
    s.counter->fetch_add(1);
    EXPECT_EQ(message_of(check_local_ai_owner(*owner)), "Local AI terminal or account changed.");
  }
  {
    Slot s;
    auto owner = s.started();
    ASSERT_TRUE(owner.has_value());
    // The slot still holds this runtime and the selection still matches, so the failure comes from
    // the identity check and carries its message.
    s.slot->state.lock_through_poison()->runtime->mark_inactive();
    EXPECT_EQ(message_of(check_local_ai_owner(*owner)), kOwnedRuntimeIdentityUnavailable);
  }
  {
    // Held by pointer so the whole fixture can be destroyed in the middle of the test while the
    // owner record lives on.
    auto s = std::make_unique<Slot>();
    auto owner = s->started();
    ASSERT_TRUE(owner.has_value());
    // A shared copy of the stop count, needed because the fixture's platform pointer is gone after
    // the reset.
    const auto stopped = s->platform->stopped;
    s.reset();  // releases, waits for the stop, and drops the slot
    EXPECT_EQ(stopped->load(), 1);
    EXPECT_EQ(message_of(check_local_ai_owner(*owner)), "Local AI owner closed.");
  }
  // A default record points at no slot, and is answered like one whose slot has been destroyed.
  EXPECT_EQ(message_of(check_local_ai_owner(LocalAiOwner{})), "Local AI owner closed.");
}

TEST(LocalAiSlot, TheRequireChecksNameTheFirstDifference) {
  struct Case {
    const char* name;
    std::function<void(Slot&)> set_up;
    session::Binding authority;
    std::string_view view;
    std::string selection_answer;
    std::string started_answer;
  };
  const std::string kSelectAgain = "Select this terminal again before local analysis.";
  auto selected = [](Slot& s) {
    ASSERT_TRUE(select_local_ai_terminal(*s.slot, s.authority, kView));
  };
  auto owner_id = an_authority();
  // Same generation, different owner: the comparison must cover the binding's members and not the
  // generation alone.
  owner_id.owner_id = "owner-2";
  // The first four rows fail at the selection, so both functions give the same answer. Only the
  // last gets past it, where the missing runtime becomes the first difference.
  const Case cases[] = {
      {"nothing selected", [](Slot&) {}, an_authority(), kView, kSelectAgain, kSelectAgain},
      {"another terminal", selected, an_authority(), kOtherView, kSelectAgain, kSelectAgain},
      {"another account generation", selected, an_authority(4), kView, kSelectAgain, kSelectAgain},
      {"another owner", selected, owner_id, kView, kSelectAgain, kSelectAgain},
      {"selected, not started", selected, an_authority(), kView, "ok",
       "Start the owned local AI runtime first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    c.set_up(s);
    EXPECT_EQ(message_of(require_local_ai_terminal_selection(*s.slot, c.authority, c.view)),
              c.selection_answer);
    auto owner = require_started_local_ai_runtime(s.slot, c.authority, c.view, s.counter);
    ASSERT_FALSE(owner.has_value());
    EXPECT_EQ(owner.error().message, c.started_answer);
  }
}

TEST(LocalAiSlot, AStartRefusesWhileAnotherStartOrAStopIsRunningOrARuntimeIsHeld) {
  struct Case {
    const char* name;
    std::function<void(Slot&)> set_up;
    std::string answer;
  };
  const Case cases[] = {
      {"starting", [](Slot& s) { s.slot->state.lock_through_poison()->starting = true; },
       "Local AI startup or shutdown is still finishing."},
      {"a stop still running", [](Slot& s) { s.slot->pending_stops->store(1); },
       "Local AI startup or shutdown is still finishing."},
      {"already started", [](Slot& s) { ASSERT_TRUE(s.start().has_value()); },
       "Local AI runtime is already started."},
      {"a failed creation", [](Slot& s) { s.platform->refuse = true; },
       "The runtime would not launch."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    ASSERT_TRUE(select_local_ai_terminal(*s.slot, s.authority, kView));
    c.set_up(s);
    // Read after set_up, because the "already started" row creates a runtime of its own there: the
    // count is 1 before the refused start and must still be 1 after it.
    const int created = s.platform->created->load();
    EXPECT_EQ(message_of(s.start()), c.answer);
    EXPECT_EQ(s.platform->created->load(), created);
    auto state = s.slot->state.lock_through_poison();
    EXPECT_TRUE(state->selection.has_value());  // the selection stays
    // Undoes the flags set by hand. No real start or stop would ever clear them, so the fixture's
    // destructor would wait its five seconds and fail. The guard is declared after the fixture, so
    // the lock is released before that destructor needs it.
    state->starting = false;
    s.slot->pending_stops->store(0);
  }
}

TEST(LocalAiSlot, AChangeWhileTheRuntimeIsCreatedCancelsTheStartAndEndsWhatWasCreated) {
  struct Case {
    const char* name;
    std::function<void(Slot&)> change;
  };
  const Case cases[] = {
      {"another terminal selected",
       [](Slot& s) { EXPECT_TRUE(*select_local_ai_terminal(*s.slot, s.authority, kOtherView)); }},
      {"the slot released", [](Slot& s) { release_owned_slot(*s.slot); }},
      {"the account changed", [](Slot& s) { s.counter->fetch_add(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    ASSERT_TRUE(select_local_ai_terminal(*s.slot, s.authority, kView));
    // The change comes from another thread while the creation runs outside
    // the slot lock; the start sees it when it takes the lock again.
    s.platform->during_create = [&] {
      EXPECT_TRUE(local_ai_slot_active(*s.slot));  // starting
      // The join makes the change complete before the creation returns. It also needs the start to
      // have released the slot lock: two of the changes take that lock, and would otherwise
      // deadlock here.
      std::thread([&] { c.change(s); }).join();
    };
    EXPECT_EQ(message_of(s.start()),
              "Local AI startup cancelled by a changed terminal or account.");
    EXPECT_EQ(s.platform->created->load(), 1);
    // Creation succeeded, so a runtime exists that no slot will hold. It must be stopped on this
    // path, or it would go on running with nobody to stop it.
    EXPECT_EQ(s.platform->stopped->load(), 1);  // dropped, not stored: it ended
    auto state = s.slot->state.lock_through_poison();
    EXPECT_FALSE(state->starting);
    EXPECT_EQ(state->runtime, nullptr);
  }
}

TEST(LocalAiSlot, AStartWaitsOutAStopThatIsStillRunning) {
  Slot s;
  std::function<void()> pending_body;
  // Keeps the body without running it, which freezes the stop halfway: the count is already 1 and
  // the runtime isn't stopped yet.
  s.slot->start_stop_thread = [&](std::function<void()> body) {
    EXPECT_EQ(s.slot->pending_stops->load(), 1u);  // raised before the thread starts
    pending_body = std::move(body);
  };
  ASSERT_TRUE(s.started().has_value());
  ASSERT_TRUE(*select_local_ai_terminal(*s.slot, s.authority, kOtherView));
  EXPECT_TRUE(local_ai_slot_active(*s.slot));
  // The new terminal is selected and the slot holds no runtime, so the unfinished stop is the only
  // reason for this refusal.
  EXPECT_EQ(message_of(s.start(kOtherView)), "Local AI startup or shutdown is still finishing.");
  // Running the kept body finishes the stop and lowers the count to 0, which clears the way for
  // the start below.
  std::thread(std::move(pending_body)).join();
  EXPECT_EQ(s.slot->pending_stops->load(), 0u);
  EXPECT_EQ(s.platform->stopped->load(), 1);
  // Puts the real starter back. The fixture's destructor stops the runtime started next, and the
  // test's lambda would only store that stop, in a local already destroyed by then.
  s.slot->start_stop_thread = start_detached_thread;
  EXPECT_EQ(message_of(s.start(kOtherView)), "ok");
}

TEST(LocalAiSlot, AnExhaustedSelectionCounterRefusesSelectsAndReleaseStillClears) {
  Slot s;
  ASSERT_TRUE(select_local_ai_terminal(*s.slot, s.authority, kView));
  // The selection keeps its generation 1; only the next number is exhausted. The refused select
  // must leave that selection in force, as the check below shows.
  s.slot->state.lock_through_poison()->selection_counter =
      std::numeric_limits<std::uint64_t>::max();
  auto refused = select_local_ai_terminal(*s.slot, s.authority, kOtherView);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Local AI selection exhausted.");
  EXPECT_EQ(message_of(require_local_ai_terminal_selection(*s.slot, s.authority, kView)), "ok");
  // Selecting the same terminal again needs no new generation, so the exhausted counter doesn't
  // matter; false reports that nothing changed.
  EXPECT_FALSE(*select_local_ai_terminal(*s.slot, s.authority, kView));  // unchanged: allowed
  release_owned_slot(*s.slot);
  auto state = s.slot->state.lock_through_poison();
  EXPECT_FALSE(state->selection.has_value());
  EXPECT_EQ(state->selection_counter, std::numeric_limits<std::uint64_t>::max());
}

TEST(LocalAiSlot, ReleaseWithNothingSelectedStillAdvancesTheCounter) {
  LocalAiSlot slot;
  release_owned_slot(slot);
  release_owned_slot(slot);
  EXPECT_EQ(slot.state.lock_through_poison()->selection_counter, 2u);
  ASSERT_TRUE(*select_local_ai_terminal(slot, an_authority(), kView));
  // The two releases used up 1 and 2, so the first selection gets 3.
  EXPECT_EQ(slot.state.lock_through_poison()->selection->generation, 3u);
}

TEST(LocalAiSlot, ABrokenSlotLockFailsEveryCheckButReleaseGoesAhead) {
  Slot s;
  auto owner = s.started();
  ASSERT_TRUE(owner.has_value());
  // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned, as if
  // a holder had failed halfway through a change.
  try {
    auto state = s.slot->state.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(s.slot->state.is_poisoned());
  const std::string kUnavailable = "Local AI owner unavailable.";
  auto selected = select_local_ai_terminal(*s.slot, s.authority, kOtherView);
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(selected.error().message, kUnavailable);
  EXPECT_EQ(message_of(require_local_ai_terminal_selection(*s.slot, s.authority, kView)),
            kUnavailable);
  EXPECT_EQ(message_of(s.start()), kUnavailable);
  EXPECT_EQ(require_started_local_ai_runtime(s.slot, s.authority, kView, s.counter).error().message,
            kUnavailable);
  EXPECT_EQ(message_of(check_local_ai_owner(*owner)), kUnavailable);
  // Release must work on the poisoned lock, or the runtime started above could never be stopped.
  release_owned_slot(*s.slot);
  ASSERT_TRUE(settles(*s.slot));
  EXPECT_EQ(s.platform->stopped->load(), 1);
}

TEST(LocalAiSlot, ConcurrentSelectsChecksAndReleasesLeaveOneConsistentSlot) {
  Slot s;
  ASSERT_TRUE(s.started().has_value());
  // Four parties: two selecting threads, one checking and one releasing. None begins before all
  // have arrived, so their loops overlap.
  std::latch go(4);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const std::string_view views[] = {kView, kOtherView};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        // The two threads ask for opposite views at the same step: at i = 0 thread 0 takes kView
        // and thread 1 kOtherView. A select must always succeed, but a start may rightly be
        // refused in this race, so its result is dropped.
        if (!select_local_ai_terminal(*s.slot, s.authority, views[(i + t) % 2]))
          failures.fetch_add(1);
        (void)s.start(views[(i + t) % 2]);
      }
    });
  }
  threads.emplace_back([&] {
    go.arrive_and_wait();
    for (int i = 0; i < 200; ++i) {
      // Having no owner is a normal answer here, and so is a record that fails its check; the
      // thread is there to run these reads against the changes.
      auto owner = require_started_local_ai_runtime(s.slot, s.authority, kView, s.counter);
      if (owner) (void)check_local_ai_owner(*owner);
    }
  });
  threads.emplace_back([&] {
    go.arrive_and_wait();
    for (int i = 0; i < 50; ++i) release_owned_slot(*s.slot);
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Takes out a runtime that the last start may have left in the slot. Without this release and
  // the wait after it, the created count could be ahead of the stopped count.
  release_owned_slot(*s.slot);
  ASSERT_TRUE(settles(*s.slot));
  // Every runtime created was stopped exactly once.
  EXPECT_EQ(s.platform->stopped->load(), s.platform->created->load());
}

}  // namespace context_local_setup_test
}  // namespace
}  // namespace tessaline::terminal::context_local_setup
