#include "platform/shell/request_dialogs.h"

#include <utility>

namespace tessaline::shell {
namespace {

// How many ended request ids are remembered; an answer for an older one
// waits for a request of that id until the input ends.
constexpr std::size_t kRememberedEnds = 1'024;

std::string key_of(const Json& request_id) {
  return request_id.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<DialogAnswer> read_dialog_answer(std::string_view text) {
  const Json answer = Json::parse(text, nullptr, false);
  if (!answer.is_object() || answer.size() != 1) return std::nullopt;
  const auto member = answer.begin();
  const std::string& kind = member.key();
  const Json& value = member.value();
  if (kind == "confirm" && value.is_boolean())
    return DialogAnswer{DialogAnswer::Kind::confirm, value.get<bool>(), {}};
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
  Bound(std::shared_ptr<DialogAnswers> answers, Json request_id)
      : answers_(std::move(answers)),
        request_id_(std::move(request_id)),
        key_(key_of(request_id_)) {}

  bool message(const MessageDialog& dialog) override { return *try_message(dialog); }
  std::optional<bool> try_message(const MessageDialog&) override {
    const auto held = answers_->take(key_, true);
    return held ? *held->answer.confirm : false;
  }
  std::optional<ChosenLocation> pick_file(const OpenDialog&) override {
    return answers_->take_location(key_, request_id_, DialogAnswer::Kind::open);
  }
  std::optional<ChosenLocation> save_file(const SaveDialog&) override {
    return answers_->take_location(key_, request_id_, DialogAnswer::Kind::save);
  }

 private:
  const std::shared_ptr<DialogAnswers> answers_;
  const Json request_id_;
  const std::string key_;
};

void DialogAnswers::request_started(const Json& request_id) {
  const std::string key = key_of(request_id);
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[key];
  slot.request_id = request_id;
  ++slot.running;
  slot.answering = false;
  if (ended_.erase(key) > 0) std::erase(ended_order_, key);
}

void DialogAnswers::request_ended(const Json& request_id) {
  const std::string key = key_of(request_id);
  std::deque<Drop> drops;
  {
    std::lock_guard lock(mutex_);
    const auto found = slots_.find(key);
    if (found == slots_.end() || --found->second.running > 0) return;
    for (auto* held : {&found->second.confirms, &found->second.locations}) {
      for (Held& unused : *held)
        drops.push_back({std::move(unused.answer_id), request_id, kAnswerUnused});
    }
    held_ -= drops.size();
    slots_.erase(found);
    remember_ended(key);
  }
  report(std::move(drops));
}

DialogAnswers::Given DialogAnswers::give(Json answer_id, const Json& request_id,
                                         DialogAnswer answer,
                                         std::shared_ptr<Acknowledgement> acknowledgement,
                                         std::optional<LetGo>& let_go) {
  const std::string key = key_of(request_id);
  const std::string own_key = key_of(answer_id);
  std::lock_guard lock(mutex_);
  if (own_key == key) return Given::id_in_flight;
  if (const auto same = slots_.find(own_key); same != slots_.end() && same->second.running > 0)
    return Given::id_in_flight;
  const auto found = slots_.find(key);
  const bool running = found != slots_.end() && found->second.running > 0;
  if (!running && ended_.contains(key)) return Given::unused;
  if (found != slots_.end() && found->second.answering) return Given::unused;
  if (held_ >= kMaxHeld && !let_go_oldest_waiting(let_go)) return Given::full;
  Slot& slot = slots_[key];
  slot.request_id = request_id;
  (answer.kind == DialogAnswer::Kind::confirm ? slot.confirms : slot.locations)
      .push_back({std::move(answer_id), std::move(answer), ++given_});
  if (acknowledgement) slot.acknowledgements.push_back(std::move(acknowledgement));
  ++held_;
  changed_.notify_all();
  return Given::kept;
}

std::vector<std::shared_ptr<Acknowledgement>> DialogAnswers::take_acknowledgements(
    const Json& request_id) {
  const std::string key = key_of(request_id);
  std::lock_guard lock(mutex_);
  const auto found = slots_.find(key);
  if (found == slots_.end()) return {};
  if (found->second.running == 1) found->second.answering = true;
  return std::exchange(found->second.acknowledgements, {});
}

bool DialogAnswers::let_go_oldest_waiting(std::optional<LetGo>& let_go) {
  Slot* oldest_slot = nullptr;
  std::deque<Held>* oldest_queue = nullptr;
  for (auto& [key, slot] : slots_) {
    if (slot.running > 0) continue;
    for (auto* held : {&slot.confirms, &slot.locations}) {
      if (!held->empty() && (!oldest_queue || held->front().given < oldest_queue->front().given)) {
        oldest_slot = &slot;
        oldest_queue = held;
      }
    }
  }
  if (!oldest_queue) return false;
  let_go = LetGo{std::move(oldest_queue->front().answer_id), oldest_slot->request_id};
  oldest_queue->pop_front();
  --held_;
  if (oldest_slot->confirms.empty() && oldest_slot->locations.empty()) {
    slots_.erase(key_of(oldest_slot->request_id));
  }
  return true;
}

void DialogAnswers::set_input_waiting(bool waiting) {
  std::lock_guard lock(mutex_);
  input_waiting_ = waiting;
  if (waiting) changed_.notify_all();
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
      for (auto* held : {&it->second.confirms, &it->second.locations}) {
        for (Held& unused : *held)
          drops.push_back(
              {std::move(unused.answer_id), it->second.request_id, kAnswerWithoutRequest});
      }
      it = slots_.erase(it);
    }
    held_ -= drops.size();
  }
  report(std::move(drops));
}

std::shared_ptr<Dialogs> DialogAnswers::dialogs_for(const Json& request_id) {
  return std::make_shared<Bound>(shared_from_this(), request_id);
}

std::optional<ChosenLocation> DialogAnswers::take_location(const std::string& key,
                                                           const Json& request_id,
                                                           DialogAnswer::Kind dialog) {
  auto held = take(key, false);
  if (!held) return std::nullopt;
  if (held->answer.kind == dialog) return std::move(held->answer.location);
  const std::string_view reason =
      dialog == DialogAnswer::Kind::save ? kAnswerForOpenDialog : kAnswerForSaveDialog;
  std::deque<Drop> refused;
  refused.push_back({std::move(held->answer_id), request_id, reason, kAnswerRefused});
  report(std::move(refused));
  return std::nullopt;
}

std::optional<DialogAnswers::Held> DialogAnswers::take(const std::string& key, bool confirm) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto found = slots_.find(key);
    if (found == slots_.end() || found->second.running == 0) return std::nullopt;
    auto& held = confirm ? found->second.confirms : found->second.locations;
    if (!held.empty()) {
      Held answer = std::move(held.front());
      held.pop_front();
      --held_;
      return answer;
    }
    if (input_waiting_ || input_ended_) return std::nullopt;
    changed_.wait(lock);
  }
}

void DialogAnswers::report(std::deque<Drop> drops) const {
  for (const Drop& drop : drops)
    report_(drop.answer_id, drop.request_id, drop.outcome, drop.reason);
}

void DialogAnswers::remember_ended(const std::string& key) {
  if (!ended_.insert(key).second) return;
  ended_order_.push_back(key);
  if (ended_order_.size() > kRememberedEnds) {
    ended_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
}

}  // namespace tessaline::shell
