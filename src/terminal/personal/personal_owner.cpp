#include "src/terminal/personal/personal_owner.h"

#include <utility>

namespace tessaline::terminal::personal_owner {

// ---- CancelToken -----------------------------------------------------------

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void CancelToken::Registration::reset() {
  if (owner_ == nullptr) return;
  std::lock_guard<std::mutex> hold(owner_->mutex_);
  owner_->callbacks_.erase(id_);
  owner_ = nullptr;
}

void CancelToken::WakeAll::notify_all() {
  std::lock_guard<std::mutex> hold(mutex_);
  condition_.notify_all();
  for (auto& [id, wake] : callbacks_) wake();
}

void CancelToken::cancel() {
  cancelled.store(true);
  waiters.notify_all();
}

void CancelToken::expire() {
  // Before the flag: whoever sees the cancel sees its cause.
  lifetime_ended.store(true);
  cancel();
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> wake) {
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> hold(waiters.mutex_);
    id = waiters.next_id_++;
    waiters.callbacks_.emplace(id, wake);
  }
  // Registered first, tested second: a cancel between the two has either
  // seen the callback or set the flag this test reads.
  if (is_cancelled()) wake();
  return Registration(&waiters, id);
}

bool CancelToken::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(waiters.mutex_);
  return waiters.condition_.wait_until(hold, deadline, [this] { return is_cancelled(); });
}

namespace {

using State = PersonalOwnerState;

// The same binding: the six texts and the same account session.
bool same_selected_binding(const session::Binding& a, const session::Binding& b) {
  return session::same_identity(a, b) && a.account_generation == b.account_generation;
}

bool is_selected(const State& state, const session::Binding& binding,
                 std::string_view attachment_id) {
  return state.selected_binding && same_selected_binding(*state.selected_binding, binding) &&
         state.selected_attachment_id == attachment_id;
}

// With the owner lock held; the store's lock is taken inside, after it.
// The request in flight is cancelled before its connection is let go, so
// that a poll which sees the changed connection also sees the cancel (its
// checks look at the cancel again then): a save or a restart stops a send
// as a cancel.
void invalidate(PersonalOwner& owner, State& state, bool lifetime_ended = false) {
  if (lifetime_ended) {
    state.cancel->expire();
  } else {
    state.cancel->cancel();
  }
  personal_ai::lock_personal_connections(owner.connections);
  state.cancel = std::make_shared<CancelToken>();
  ++state.generation;
  state.preview.reset();  // its text and projection are wiped buffers (personal_preview)
}

}  // namespace

// ---- Operations ------------------------------------------------------------

bool snapshot_current(const PersonalOwnerState& state, const PersonalSelection& selection) {
  return state.generation == selection.generation && selection.cancel != nullptr &&
         !selection.cancel->is_cancelled();
}

void reset_personal_ai_owner(PersonalOwner& owner) {
  auto state = owner.state.lock_through_poison();
  invalidate(owner, *state);
  state->selected_binding.reset();
  state->selected_attachment_id.clear();
  personal_ai::clear_personal_connections(owner.connections);
}

void select_personal_terminal(PersonalOwner& owner, const session::Binding& binding,
                              std::string_view attachment_id) {
  auto state = owner.state.lock();
  if (!state) return;
  if (is_selected(**state, binding, attachment_id)) return;
  invalidate(owner, **state);
  (*state)->selected_binding = binding;
  (*state)->selected_attachment_id = std::string(attachment_id);
}

void cancel_personal_analysis(PersonalOwner& owner, const session::Binding& binding,
                              std::string_view attachment_id) {
  auto state = owner.state.lock();
  if (!state) return;
  if (is_selected(**state, binding, attachment_id)) invalidate(owner, **state);
}

void cancel_if_selection_current(PersonalOwner& owner, const PersonalSelection& selection) {
  auto state = owner.state.lock();
  if (!state) return;
  if ((*state)->generation == selection.generation &&
      is_selected(**state, selection.binding, selection.attachment_id)) {
    invalidate(owner, **state, true);
  }
}

bool personal_selection_current(PersonalOwner& owner, const PersonalSelection& selection) {
  auto state = owner.state.lock();
  if (!state) return false;
  return is_selected(**state, selection.binding, selection.attachment_id) &&
         snapshot_current(**state, selection);
}

Result<PersonalSelection> snapshot_personal_selection(PersonalOwner& owner,
                                                      const session::Binding& binding,
                                                      std::string_view attachment_id,
                                                      bool restart) {
  auto state = owner.state.lock();
  if (!state || !is_selected(**state, binding, attachment_id)) {
    return fail(std::string(kSelectTerminalFirst));
  }
  if (restart) invalidate(owner, **state);
  return PersonalSelection{.owner = owner.weak_from_this(),
                           .binding = *(*state)->selected_binding,
                           .attachment_id = (*state)->selected_attachment_id,
                           .cancel = (*state)->cancel,
                           .generation = (*state)->generation,
                           .connection_generation = owner.connections.generation()};
}

}  // namespace tessaline::terminal::personal_owner
