// The owned local AI runtime slot: which terminal view of which signed-in
// account is selected for local analysis, whether the owned runtime is
// starting or held, the owner records that later steps carry to prove the
// selection, the account and the runtime are still the ones they began
// with, and the count of runtime stops still running on their own threads.
//
// Thread-safety: the slot state is behind its poisonable lock (taken after
// the LocalRequestOwner lock, never the other way round; a runtime's own
// lock is a leaf taken under it); the stop count is atomic and read without
// the lock. The runtime is created outside the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "src/desktop_api/session_owners.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context_local_setup {

inline constexpr std::string_view kOwnedRuntimeIdentityUnavailable =
    "Owned local AI runtime identity is unavailable or changed. Start a new local review.";

// The started runtime as the slot sees it. `stop` is the platform's stop of
// the runtime process, run once: by the stop thread, or when the last
// reference to a runtime that was never stopped is dropped.
class OwnedLocalRuntime {
 public:
  explicit OwnedLocalRuntime(std::function<void()> stop = {}) : stop_(std::move(stop)) {}
  OwnedLocalRuntime(const OwnedLocalRuntime&) = delete;
  OwnedLocalRuntime& operator=(const OwnedLocalRuntime&) = delete;
  ~OwnedLocalRuntime() { mark_inactive(); }

  // Stops the runtime once, however often and from however many threads it
  // is asked; the flag clears when the stop is done.
  void mark_inactive() {
    if (stop_claimed_.exchange(true)) return;
    if (stop_) stop_();
    std::lock_guard lock(mutex_);
    active_ = false;
  }
  bool active() const {
    std::lock_guard lock(mutex_);
    return active_;
  }

 private:
  std::function<void()> stop_;
  std::atomic<bool> stop_claimed_{false};
  mutable std::mutex mutex_;  // guards active_; a leaf lock
  bool active_ = true;
};

// The platform's side of the owned runtime: launching the local model
// runtime with its storage directory ("local-ai-runtime" in the
// application-data directory) and proving that a started runtime is still
// the one launched. The product's answers both with
// kOwnedRuntimeIdentityUnavailable: this platform has no owned runtime.
class LocalAiRuntimePlatform {
 public:
  virtual ~LocalAiRuntimePlatform() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<OwnedLocalRuntime>> create_runtime(
      const std::filesystem::path& storage_directory) const = 0;
  [[nodiscard]] virtual Result<void> check_runtime_identity(
      const std::weak_ptr<OwnedLocalRuntime>& runtime) const = 0;
};

std::shared_ptr<const LocalAiRuntimePlatform> unavailable_local_ai_runtime();

// The signed-in identity under which a terminal is used: the session
// binding's six texts and the account generation at which it was verified;
// equal only when all seven are (session::same_binding).
using LocalRecordingAuthority = session::Binding;

struct LocalAiSelection {
  LocalRecordingAuthority authority;
  std::string attachment_id;     // the selected terminal view
  std::uint64_t generation = 0;  // selection_counter right after this selection
};

struct LocalAiSlotState {
  std::optional<LocalAiSelection> selection;
  // Advanced by every selection change and every release; never wraps.
  std::uint64_t selection_counter = 0;
  // Only ever held together with a selection.
  std::shared_ptr<OwnedLocalRuntime> runtime;
  // A start is creating the runtime outside the lock.
  bool starting = false;
};

// Runs `body` on a new detached thread; throws std::system_error, as
// std::thread does, when no thread can start.
using StopThreadStarter = std::function<void(std::function<void()> body)>;
void start_detached_thread(std::function<void()> body);

struct LocalAiSlot {
  PoisonableMutex<LocalAiSlotState> state;
  // Creates and identifies runtimes; tests put a double here.
  std::shared_ptr<const LocalAiRuntimePlatform> runtime_platform = unavailable_local_ai_runtime();
  // Raised before each stop thread starts, lowered by it when its runtime
  // has stopped, or at once when the thread could not start: every raise
  // has exactly one lowering.
  std::shared_ptr<std::atomic<std::uint64_t>> pending_stops =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // How a stop thread starts; tests make it fail.
  StopThreadStarter start_stop_thread = start_detached_thread;
};

// The owner record later steps carry: plain copies and non-owning
// references, so holding one never keeps a released slot or runtime alive.
struct LocalAiOwner {
  LocalRecordingAuthority authority;
  std::string attachment_id;
  std::uint64_t generation = 0;
  std::weak_ptr<LocalAiSlot> slot;
  std::shared_ptr<const std::atomic<std::uint64_t>> account_generation_counter;
  std::weak_ptr<OwnedLocalRuntime> runtime;
};

// What proves the owned runtime's identity: the slot's platform and a weak
// reference to the runtime, so holding one keeps neither alive.
struct OwnedRuntimeIdentity {
  std::shared_ptr<const LocalAiRuntimePlatform> platform;
  std::weak_ptr<OwnedLocalRuntime> runtime;
};

// The identity an owner record proves: its runtime under its slot's
// platform (no platform once the slot is gone).
OwnedRuntimeIdentity owned_runtime_identity(const LocalAiOwner& owner);

// The runtime is still the one the platform launched; without a platform or
// a runtime, kOwnedRuntimeIdentityUnavailable.
[[nodiscard]] Result<void> check_owned_local_runtime_identity(const OwnedRuntimeIdentity& identity);

// Selects a terminal view for local analysis; true when the selection
// changed, which also stops a held runtime. The same view under the same
// authority changes nothing.
[[nodiscard]] Result<bool> select_local_ai_terminal(LocalAiSlot& slot,
                                                    const LocalRecordingAuthority& authority,
                                                    std::string_view attachment_id);

// This view is the one selected, under this authority.
[[nodiscard]] Result<void> require_local_ai_terminal_selection(
    LocalAiSlot& slot, const LocalRecordingAuthority& authority, std::string_view attachment_id);

// Starts the owned runtime for the selected view; the runtime is created
// outside the lock, and a start that the selection or the account moved
// under while it ran is cancelled and leaves nothing behind.
[[nodiscard]] Result<void> start_owned_local_ai_runtime(
    LocalAiSlot& slot, const std::filesystem::path& runtime_storage_directory,
    const LocalRecordingAuthority& authority, std::string_view attachment_id,
    const std::shared_ptr<const std::atomic<std::uint64_t>>& account_generation_counter);

// The owner record of the started runtime of the selected view.
[[nodiscard]] Result<LocalAiOwner> require_started_local_ai_runtime(
    const std::shared_ptr<LocalAiSlot>& slot, const LocalRecordingAuthority& authority,
    std::string_view attachment_id,
    std::shared_ptr<const std::atomic<std::uint64_t>> account_generation_counter);

// The owner's selection, account and runtime are still current.
[[nodiscard]] Result<void> check_local_ai_owner(const LocalAiOwner& owner);

// Drops the selection, advances the counter (staying at its largest value),
// takes a held runtime out and stops it through PendingRuntimeStop.
// Goes ahead through a poisoned lock: releasing is always safe, and it
// cannot fail. A start that is running finds the selection gone and ends as
// cancelled.
void release_owned_slot(LocalAiSlot& slot);

// A held runtime taken out of the slot and stopped once the slot lock is
// released: `take`, under the lock, raises the pending-stop count, so that
// neither a start nor the exit wait finds the slot idle while the stop
// still runs; the drop starts the stop thread, or stops the runtime on the
// dropping thread when no thread can start, since the platform's stop may
// take a while (a runtime process ending). Declared before the slot guard,
// it is dropped after the guard. Touches only the count and the thread
// seam, never the locked state.
class PendingRuntimeStop {
 public:
  explicit PendingRuntimeStop(LocalAiSlot& slot) : slot_(slot) {}
  PendingRuntimeStop(const PendingRuntimeStop&) = delete;
  PendingRuntimeStop& operator=(const PendingRuntimeStop&) = delete;
  ~PendingRuntimeStop();

  // Takes `held` out (nothing without a runtime); once per stop.
  void take(std::shared_ptr<OwnedLocalRuntime>& held);

 private:
  LocalAiSlot& slot_;
  std::shared_ptr<OwnedLocalRuntime> runtime_;
};

// Starting, held or still stopping, read under the slot lock even when an
// earlier holder failed while holding it.
bool local_ai_slot_active(LocalAiSlot& slot);

// The slot as the desktop API client holds it: the client is the one owner
// of this object; the commands and their stop threads share the slot
// behind it.
class ClientLocalAiSlot final : public desktop_api::LocalAiRuntimeSlot {
 public:
  explicit ClientLocalAiSlot(std::shared_ptr<LocalAiSlot> slot) : slot_(std::move(slot)) {}
  void release_owned_slot() override { context_local_setup::release_owned_slot(*slot_); }
  bool runtime_busy() override { return local_ai_slot_active(*slot_); }

 private:
  const std::shared_ptr<LocalAiSlot> slot_;  // never null
};

}  // namespace tessaline::terminal::context_local_setup
