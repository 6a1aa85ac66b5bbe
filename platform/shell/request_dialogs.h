// The dialog answers of the headless line runner, each bound to the request
// whose dialogs it answers. A line {"id":N,"request":M,"dialog":{...}} gives
// one answer for the dialogs of request M: it may come before M's request
// line or after it, and only M's dialogs take it (confirm answers by message
// dialogs, location answers by open and save dialogs, each in the order
// given). A dialog of M without an answer waits while the runner still has
// input it has not read, so an answer that follows its request line closely
// is not missed; once the runner waits for more input, or the input has
// ended, such a dialog is cancelled. An answer whose request ends (or had
// ended) without taking it, or whose request never came before the end of
// input, is dropped and reported.
//
// Thread-safety: every member may be called from any thread. Dialogs block
// on the blocking pool; the reader thread gives answers and reports its
// input; the report of a dropped answer runs outside the lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/shell/shell.h"

namespace tessaline::shell {

// One answer as a line gives it: {"confirm": true|false}, or {"save": path}
// / {"open": path} (null: the user cancels).
struct DialogAnswer {
  std::optional<bool> confirm;             // set: an answer for a message dialog
  std::optional<ChosenLocation> location;  // for an open or save dialog; nothing: cancelled
};

// The answer `text` holds, or nothing when it is not one.
std::optional<DialogAnswer> read_dialog_answer(std::string_view text);

// The reasons a dropped answer is reported with.
inline constexpr std::string_view kAnswerUnused =
    "the request ended without opening a dialog for this answer";
inline constexpr std::string_view kAnswerWithoutRequest =
    "no request with this id came before the end of input";

class DialogAnswers : public std::enable_shared_from_this<DialogAnswers> {
 public:
  // Told of each dropped answer: its own line's id, its request's id, why.
  using DropReport =
      std::function<void(const Json& answer_id, const Json& request_id, std::string_view reason)>;

  // The most answers held at once; a further one is refused.
  static constexpr std::size_t kMaxHeld = 1'024;

  explicit DialogAnswers(DropReport report) : report_(std::move(report)) {}

  // The request's line was read and its call is about to be delivered.
  void request_started(const Json& request_id);
  // The request's call has been answered: what it left unused is dropped.
  void request_ended(const Json& request_id);
  // An answer line: kept for its request, unused (its request has ended:
  // the caller reports it as dropped, after acknowledging the line), or
  // refused because kMaxHeld answers are held.
  enum class Given { kept, unused, full };
  Given give(Json answer_id, const Json& request_id, DialogAnswer answer);
  // The reader has read every line it received and waits for more (true),
  // or has received more (false).
  void set_input_waiting(bool waiting);
  // No more lines come: every answer still held is dropped.
  void input_ended();

  // The dialogs that the request's own dialogs open through.
  std::shared_ptr<Dialogs> dialogs_for(const Json& request_id);

 private:
  class Bound;
  struct Held {
    Json answer_id;
    DialogAnswer answer;
  };
  // One request id's answers and calls.
  struct Slot {
    Json request_id;
    int running = 0;  // calls of this id delivered and not yet answered
    std::deque<Held> confirms;
    std::deque<Held> locations;
  };
  struct Drop {
    Json answer_id;
    Json request_id;
    std::string_view reason;
  };

  // The next answer of the kind for the request, waiting as the header
  // says; nothing: the dialog is cancelled.
  std::optional<DialogAnswer> take(const std::string& key, bool confirm);
  void report(std::deque<Drop> drops) const;
  void remember_ended(const std::string& key);

  const DropReport report_;
  mutable std::mutex mutex_;  // guards every member below; a leaf lock
  std::condition_variable changed_;
  std::map<std::string, Slot> slots_;  // by the request id's JSON text
  std::size_t held_ = 0;
  // Ids of requests that have ended, the latest ones only, so that an
  // answer coming after its request is dropped at once.
  std::set<std::string> ended_;
  std::deque<std::string> ended_order_;
  bool input_waiting_ = false;
  bool input_ended_ = false;
};

}  // namespace tessaline::shell
