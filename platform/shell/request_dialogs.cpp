/*
 * Matches dialog answers with the dialogs that calls open, through a map of slots found by the key
 * of the request's id. give puts an answer into its request's slot, and take, reached through the
 * object dialogs_for returns, removes it, sleeping on changed_ until an answer or a change of the
 * input's state settles the dialog. request_started and request_ended bracket a call: the first
 * start moves the slot's answers from the waiting_ total to running_, the last end drops what is
 * left and erases the slot. One mutex guards this state; drops are collected under it and reported
 * after it is released.
 */
#include "platform/shell/request_dialogs.h"

#include <utility>

#include "common/crypto.h"

namespace tessaline::shell {

RequestId request_id_of(Json id) {
  RequestId request;
  // The compact dump keeps types apart: the number 7 gives the key 7, the string "7" gives it with
  // its quotes. The replace handler substitutes invalid UTF-8 where the default one would throw.
  request.key = id.dump(-1, ' ', false, Json::error_handler_t::replace);
  // No JSON text starts with '#', so a digest never names a short id.
  if (request.key.size() > kKeyTextBytes) {
    const std::string digest = crypto::sha256_hex(request.key);
    request.key.assign(1, '#');
    request.key += digest;
  }
  // Moved only now, since the dump above still needed the id.
  request.id = std::make_shared<const Json>(std::move(id));
  return request;
}

std::optional<DialogAnswer> read_dialog_answer(std::string_view text) {
  // With exceptions off, text that is not JSON gives a discarded value, which fails the object
  // test below.
  const Json answer = Json::parse(text, nullptr, false);
  if (!answer.is_object() || answer.size() != 1) return std::nullopt;
  const auto member = answer.begin();
  const std::string& kind = member.key();
  const Json& value = member.value();
  if (kind == "confirm" && value.is_boolean())
    return DialogAnswer{DialogAnswer::Kind::confirm, value.get<bool>(), {}};
  // A confirm whose value is no boolean also ends here: {"confirm":1} fails the test above and
  // gives nothing.
  if (kind != "save" && kind != "open") return std::nullopt;
  const auto location_kind = kind == "save" ? DialogAnswer::Kind::save : DialogAnswer::Kind::open;
  if (value.is_null()) return DialogAnswer{location_kind, {}, {}};
  if (!value.is_string()) return std::nullopt;
  return DialogAnswer{location_kind, std::nullopt, ChosenLocation{true, value.get<std::string>()}};
}

// The dialogs of one request: each takes that request's next answer of its
// kind, or is cancelled.
class DialogAnswers::Bound final : public Dialogs {
 public:
  Bound(std::shared_ptr<DialogAnswers> answers, RequestId request)
      : answers_(std::move(answers)), request_(std::move(request)) {}

  // The dereference relies on try_message returning a value on every path, false standing for a
  // cancelled dialog.
  bool message(const MessageDialog& dialog) override { return *try_message(dialog); }
  std::optional<bool> try_message(const MessageDialog&) override {
    const auto held = answers_->take(request_, true);
    return held ? *held->answer.confirm : false;
  }
  std::optional<ChosenLocation> pick_file(const OpenDialog&) override {
    return answers_->take_location(request_, DialogAnswer::Kind::open);
  }
  std::optional<ChosenLocation> save_file(const SaveDialog&) override {
    return answers_->take_location(request_, DialogAnswer::Kind::save);
  }

 private:
  const std::shared_ptr<DialogAnswers> answers_;
  const RequestId request_;
};

void DialogAnswers::request_started(const RequestId& request) {
  const std::string& key = request.key;
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[key];
  // Set even when no answer came first, because drop_held and let_go_oldest_waiting dereference
  // it.
  slot.request_id = request.id;
  // Its answers now wait for its dialogs, no longer for its line.
  if (slot.running++ == 0) move_held(slot, waiting_, running_);
  slot.answering = false;
  // An id used again is live once more; left in ended_, it would make give turn away early answers
  // for a later call of this id once this one's slot is gone.
  if (ended_.erase(key) > 0) std::erase(ended_order_, key);
}

void DialogAnswers::request_ended(const RequestId& request) {
  const std::string& key = request.key;
  std::deque<Drop> drops;
  {
    std::lock_guard lock(mutex_);
    const auto found = slots_.find(key);
    // Calls may share an id: with two running, the first end only lowers the count to 1 and leaves
    // the answers for the other.
    if (found == slots_.end() || --found->second.running > 0) return;
    drop_held(found->second, running_, kAnswerUnused, drops);
    slots_.erase(found);
    // Done under the same lock as the erase, so that no give can come between and take the ended
    // request for one still to come.
    remember_ended(key);
  }
  report(std::move(drops));
}

DialogAnswers::Given DialogAnswers::give(Json answer_id, const Json& request_id,
                                         DialogAnswer answer, std::size_t bytes,
                                         std::shared_ptr<Acknowledgement> acknowledgement,
                                         std::vector<LetGo>& let_go) {
  const std::string key = request_id_of(request_id).key;
  const std::string own_key = request_id_of(answer_id).key;
  std::lock_guard lock(mutex_);
  // The named request need not be running yet, so the lookup below would miss a line that uses its
  // own request's id.
  if (own_key == key) return Given::id_in_flight;
  if (const auto same = slots_.find(own_key); same != slots_.end() && same->second.running > 0)
    return Given::id_in_flight;
  const auto found = slots_.find(key);
  const bool running = found != slots_.end() && found->second.running > 0;
  if (!running && ended_.contains(key)) return Given::unused;
  // The slot still exists while its last answer is being written, but its acknowledgements have
  // been collected, so one added now would miss that answer.
  if (found != slots_.end() && found->second.answering) return Given::unused;
  // An answer for a request still to come needs room among the answers
  // waiting for theirs, and every answer room among all held: the answers
  // of running requests count only in the second, so they cannot crowd out
  // those waiting (see kMaxHeldInAll).
  const auto fits = [&] {
    const bool fits_waiting =
        running || (waiting_.answers < kMaxHeld && waiting_.bytes + bytes <= kMaxHeldBytes);
    return fits_waiting && waiting_.answers + running_.answers < kMaxHeldInAll &&
           waiting_.bytes + running_.bytes + bytes <= kMaxHeldBytesInAll;
  };
  // Each pass removes one waiting answer, so the loop ends. A line larger than kMaxHeldBytes for a
  // request not running empties the waiting answers and still gives full.
  while (!fits())
    if (!let_go_oldest_waiting(let_go)) return Given::full;
  // Looked up afresh: the loop above may have erased the slot that found points to.
  Slot& slot = slots_[key];
  if (!slot.request_id) slot.request_id = std::make_shared<const Json>(request_id);
  (answer.kind == DialogAnswer::Kind::confirm ? slot.confirms : slot.locations)
      .push_back({std::move(answer_id), std::move(answer), ++given_, bytes});
  if (acknowledgement) slot.acknowledgements.push_back(std::move(acknowledgement));
  HeldCount& count = running ? running_ : waiting_;
  ++count.answers;
  count.bytes += bytes;
  // All requests' dialogs share one condition variable, so all are woken and each looks in its own
  // slot.
  changed_.notify_all();
  return Given::kept;
}

std::vector<std::shared_ptr<Acknowledgement>> DialogAnswers::take_acknowledgements(
    const RequestId& request) {
  std::lock_guard lock(mutex_);
  const auto found = slots_.find(request.key);
  if (found == slots_.end()) return {};
  // With another call of this id still running, its dialogs can still take answers, so the slot
  // stays open to them.
  if (found->second.running == 1) found->second.answering = true;
  return std::exchange(found->second.acknowledgements, {});
}

bool DialogAnswers::let_go_oldest_waiting(std::vector<LetGo>& let_go) {
  auto oldest_slot = slots_.end();
  std::deque<Held>* oldest_queue = nullptr;
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->second.running > 0) continue;
    for (auto* held : {&it->second.confirms, &it->second.locations}) {
      // Each queue is in the order given, so comparing fronts is enough: with fronts numbered 5
      // and 3, the answer numbered 3 goes.
      if (!held->empty() && (!oldest_queue || held->front().given < oldest_queue->front().given)) {
        oldest_slot = it;
        oldest_queue = held;
      }
    }
  }
  if (!oldest_queue) return false;
  // The request's id is copied, as the slot may keep other answers that need it. The byte count
  // below must be read before the pop.
  let_go.push_back({std::move(oldest_queue->front().answer_id), *oldest_slot->second.request_id});
  --waiting_.answers;
  waiting_.bytes -= oldest_queue->front().bytes;
  oldest_queue->pop_front();
  if (oldest_slot->second.confirms.empty() && oldest_slot->second.locations.empty())
    slots_.erase(oldest_slot);
  return true;
}

void DialogAnswers::set_input_waiting(bool waiting) {
  std::lock_guard lock(mutex_);
  input_waiting_ = waiting;
  // Only a change to true can end a dialog's wait, so false wakes nobody.
  if (waiting) changed_.notify_all();
}

void DialogAnswers::set_input_held(bool held) {
  std::lock_guard lock(mutex_);
  input_held_ = held;
  if (held) changed_.notify_all();
}

void DialogAnswers::input_ended() {
  std::deque<Drop> drops;
  {
    std::lock_guard lock(mutex_);
    input_ended_ = true;
    changed_.notify_all();
    // A running request keeps its answers: its dialogs may still take them.
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.running > 0) {
        ++it;
        continue;
      }
      drop_held(it->second, waiting_, kAnswerWithoutRequest, drops);
      it = slots_.erase(it);
    }
  }
  report(std::move(drops));
}

std::shared_ptr<Dialogs> DialogAnswers::dialogs_for(const RequestId& request) {
  // shared_from_this requires this object to be owned by a shared_ptr; the returned dialogs then
  // keep it alive.
  return std::make_shared<Bound>(shared_from_this(), request);
}

std::optional<ChosenLocation> DialogAnswers::take_location(const RequestId& request,
                                                           DialogAnswer::Kind dialog) {
  auto held = take(request, false);
  if (!held) return std::nullopt;
  // The kind is compared before the location, so {"open":null} is refused by a save dialog too. A
  // null of the right kind returns no location, which is a cancel.
  if (held->answer.kind == dialog) return std::move(held->answer.location);
  const std::string_view reason =
      dialog == DialogAnswer::Kind::save ? kAnswerForOpenDialog : kAnswerForSaveDialog;
  std::deque<Drop> refused;
  refused.push_back({std::move(held->answer_id), *request.id, reason, kAnswerRefused});
  report(std::move(refused));
  return std::nullopt;
}

std::optional<DialogAnswers::Held> DialogAnswers::take(const RequestId& request, bool confirm) {
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Found again after each wait, because the slot may have been erased while the lock was
      // released.
      const auto found = slots_.find(request.key);
      if (found == slots_.end() || found->second.running == 0) return std::nullopt;
      auto& held = confirm ? found->second.confirms : found->second.locations;
      // Looked at before the input flags, so an answer already held is used even after the input
      // has ended.
      if (!held.empty()) {
        Held answer = std::move(held.front());
        held.pop_front();
        --running_.answers;
        running_.bytes -= answer.bytes;
        return answer;
      }
      if (input_waiting_ || input_ended_) return std::nullopt;
      // Leaves the block, and so releases the lock, before the cancel is reported.
      if (input_held_) break;
      changed_.wait(lock);
    }
  }
  std::deque<Drop> cancelled;
  cancelled.push_back({Json(nullptr), *request.id, kDialogBehindBound, kDialogCancelled});
  report(std::move(cancelled));
  return std::nullopt;
}

void DialogAnswers::report(std::deque<Drop> drops) const {
  for (const Drop& drop : drops)
    report_(drop.answer_id, drop.request_id, drop.outcome, drop.reason);
}

void DialogAnswers::move_held(const Slot& slot, HeldCount& from, HeldCount& to) {
  for (const auto* held : {&slot.confirms, &slot.locations}) {
    for (const Held& answer : *held) {
      // The counts are unsigned: an answer not counted in `from` would wrap them round.
      --from.answers;
      from.bytes -= answer.bytes;
      ++to.answers;
      to.bytes += answer.bytes;
    }
  }
}

void DialogAnswers::drop_held(Slot& slot, HeldCount& from, std::string_view reason,
                              std::deque<Drop>& drops) {
  for (auto* held : {&slot.confirms, &slot.locations}) {
    for (Held& answer : *held) {
      --from.answers;
      from.bytes -= answer.bytes;
      drops.push_back({std::move(answer.answer_id), *slot.request_id, reason});
    }
    held->clear();
  }
}

void DialogAnswers::remember_ended(const std::string& key) {
  // The set answers lookups and the deque keeps the age; both must hold the same keys. The 1,025th
  // key pushes out the oldest.
  if (!ended_.insert(key).second) return;
  ended_order_.push_back(key);
  if (ended_order_.size() > kRememberedEnds) {
    ended_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
}

}  // namespace tessaline::shell
