// The dialog answers of the headless line runner, each bound to the request
// whose dialogs it answers. A line {"id":N,"request":M,"dialog":{...}} gives
// one answer for the dialogs of request M: it may come before M's request
// line or after it, and only M's dialogs take it (confirm answers by message
// dialogs, location answers by open and save dialogs, each in the order
// given). A location answer names the dialog it is for: the first one a
// save dialog takes must be a "save" answer and one an open dialog takes an
// "open" answer; one of the other kind is refused (and reported) and that
// dialog is cancelled, so a path meant to be read is never written. A
// dialog of M without an answer waits while the runner reads on, so an
// answer that follows its request line closely is not missed; once the
// runner waits for more input, or the input has ended, such a dialog is
// cancelled. It is cancelled too while the runner holds a line it cannot
// take yet (set_input_held: too many lines wait for their answers), as its
// answer could only come after that line; that cancel is reported
// (kDialogCancelled with kDialogBehindBound), as nothing else would say why.
// An answer whose request ends (or had ended) without taking it, or whose
// request never came before the end of input, is dropped and reported. At
// most kMaxHeld answers (and kMaxHeldBytes of their lines) wait for
// requests not yet running: one more lets go the one that has waited
// longest (reported as dropped), so answers for requests that never come
// cannot disable the dialog lines that follow. The answers of running
// requests, which their dialogs have not taken yet, are held besides, up
// to kMaxHeldInAll answers (kMaxHeldBytesInAll) in all: as many requests
// as the runner lets run, each holding its answer, leave the next one's
// answer its room. Of the requests that have ended, the latest
// kRememberedEnds are remembered by their keys (see RequestId), so that an
// answer for one is dropped at once.
//
// A dialog line's acknowledgement is written once, by whichever comes
// first: the runner writing the lines read before it, or the answer of the
// request it names, which writes it before itself. Each claims it under
// the output's lock and writes it there, so a claim lost is a line written.
//
// Thread-safety: every member may be called from any thread. Dialogs block
// on the blocking pool; the reader thread gives answers and reports its
// input; the report of a dropped answer runs outside the lock.
#pragma once

#include <atomic>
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
#include <vector>

#include "common/json.h"
#include "platform/shell/shell.h"

namespace tessaline::shell {

// One answer as a line gives it: {"confirm": true|false}, or {"save": path}
// / {"open": path} (null: the user cancels).
struct DialogAnswer {
  enum class Kind { confirm, save, open };
  Kind kind = Kind::confirm;
  std::optional<bool> confirm;             // set: an answer for a message dialog
  std::optional<ChosenLocation> location;  // for an open or save dialog; nothing: cancelled
};

// The answer `text` holds, or nothing when it is not one.
std::optional<DialogAnswer> read_dialog_answer(std::string_view text);

// What a report says became of an answer that no dialog used as given.
inline constexpr std::string_view kAnswerDropped = "dropped";
inline constexpr std::string_view kAnswerRefused = "refused";

// The reasons a dropped or refused answer is reported with.
inline constexpr std::string_view kAnswerUnused =
    "the request ended without opening a dialog for this answer";
inline constexpr std::string_view kAnswerWithoutRequest =
    "no request with this id came before the end of input";
inline constexpr std::string_view kAnswerForOpenDialog =
    "a save dialog opened and this answer is for an open dialog; the dialog was cancelled";
inline constexpr std::string_view kAnswerForSaveDialog =
    "an open dialog opened and this answer is for a save dialog; the dialog was cancelled";

inline constexpr std::string_view kAnswerLetGo =
    "too many answers were waiting for requests that had not come; this one had waited longest";

// A dialog cancelled because its answer could only come after a line the
// runner cannot take yet, reported {"id":null,"dialog":"cancelled",...}.
inline constexpr std::string_view kDialogCancelled = "cancelled";
inline constexpr std::string_view kDialogBehindBound =
    "the dialog's answer could only come after lines the runner cannot read while so many "
    "answers are waiting; the dialog was cancelled";

// A dialog line's acknowledgement, which the first to claim it writes.
struct Acknowledgement {
  explicit Acknowledgement(std::string text) : line(std::move(text)) {}
  const std::string line;  // its text, without the newline
  std::atomic<bool> written{false};
  // True for the one caller that is to write it.
  bool claim() noexcept { return !written.exchange(true); }
};

// A request's id as the answers hold it: the id itself, shared by all that
// name the request (its answer, its slot, its dialogs), and the key it is
// found by, made once per request: the id's JSON text, or for a text longer
// than kKeyTextBytes a digest of it, so that what the answers keep of a
// request is small whatever the length of its id.
struct RequestId {
  std::shared_ptr<const Json> id;
  std::string key;
};
inline constexpr std::size_t kKeyTextBytes = 256;
RequestId request_id_of(Json id);

class DialogAnswers : public std::enable_shared_from_this<DialogAnswers> {
 public:
  // Told of each dropped or refused answer: its own line's id, its
  // request's id, what became of it (kAnswerDropped, kAnswerRefused), why.
  using DropReport = std::function<void(const Json& answer_id, const Json& request_id,
                                        std::string_view outcome, std::string_view reason)>;

  // The most answers waiting for requests not yet running: a further one
  // lets go the one that has waited longest.
  static constexpr std::size_t kMaxHeld = 1'024;
  static constexpr std::size_t kMaxHeldBytes = 4 * 1024 * 1024;
  // The most answers held at once, those of running requests counted: a
  // further one lets go the one that has waited longest for a request not
  // yet running or, when every one is held by a running request, is
  // refused. Room for as many running requests as the runner lets wait
  // (kMaxHeld), each holding one answer of a dialog line's greatest size
  // (16 KiB), besides the answers waiting.
  static constexpr std::size_t kMaxHeldInAll = 2 * kMaxHeld;
  static constexpr std::size_t kMaxHeldBytesInAll = kMaxHeldBytes + kMaxHeld * 16 * 1024;
  static constexpr std::size_t kRememberedEnds = 1'024;

  explicit DialogAnswers(DropReport report) : report_(std::move(report)) {}

  // The request's line was read and its call is about to be delivered.
  void request_started(const RequestId& request);
  // The request's call has been answered: what it left unused is dropped.
  void request_ended(const RequestId& request);
  // An answer line of `bytes` bytes: kept for its request, unused (its
  // request has ended: the caller reports it as dropped, after
  // acknowledging the line), or refused because kMaxHeldInAll answers (or
  // kMaxHeldBytesInAll) are held, or because the line's own id
  // is its request's id or that of a request in flight (its acknowledgement
  // would be a second answer line with that id).
  // A kept answer holds its line's `acknowledgement` for its request's
  // answer to claim; `let_go` gets the answers let go to make room (also
  // when there was still not enough), which the caller reports as dropped
  // with kAnswerLetGo.
  enum class Given { kept, unused, full, id_in_flight };
  struct LetGo {
    Json answer_id;
    Json request_id;
  };
  Given give(Json answer_id, const Json& request_id, DialogAnswer answer, std::size_t bytes,
             std::shared_ptr<Acknowledgement> acknowledgement, std::vector<LetGo>& let_go);
  // The acknowledgements of the dialog lines kept for the request, for its
  // answer to write before itself; an answer given for it after this call
  // counts as given after its end.
  std::vector<std::shared_ptr<Acknowledgement>> take_acknowledgements(const RequestId& request);
  // The reader has read every line it received and waits for more (true),
  // or has received more (false).
  void set_input_waiting(bool waiting);
  // The reader holds a line it cannot take yet, and reads nothing after it
  // (true), or has taken it (false).
  void set_input_held(bool held);
  // No more lines come: every answer still held is dropped.
  void input_ended();

  // The dialogs that the request's own dialogs open through.
  std::shared_ptr<Dialogs> dialogs_for(const RequestId& request);

 private:
  class Bound;
  struct Held {
    Json answer_id;
    DialogAnswer answer;
    std::uint64_t given = 0;  // the order answers were given in
    std::size_t bytes = 0;    // its line's, against kMaxHeldBytes and kMaxHeldBytesInAll
  };
  // One request id's answers and calls.
  struct Slot {
    std::shared_ptr<const Json> request_id;
    int running = 0;         // calls of this id delivered and not yet answered
    bool answering = false;  // its last call's answer is being written
    std::deque<Held> confirms;
    std::deque<Held> locations;
    std::vector<std::shared_ptr<Acknowledgement>> acknowledgements;
  };
  // Answers held, and the bytes of their lines.
  struct HeldCount {
    std::size_t answers = 0;
    std::size_t bytes = 0;
  };
  struct Drop {
    Json answer_id;
    Json request_id;
    std::string_view reason;
    std::string_view outcome = kAnswerDropped;
  };

  // The next answer of the kind for the request, waiting as the header
  // says; nothing: the dialog is cancelled.
  std::optional<Held> take(const RequestId& request, bool confirm);
  // The answer a location dialog takes, or nothing when it is cancelled;
  // an answer of the other kind is refused and reported.
  std::optional<ChosenLocation> take_location(const RequestId& request, DialogAnswer::Kind dialog);
  void report(std::deque<Drop> drops) const;
  void remember_ended(const std::string& key);
  // Counts the slot's answers in `to` instead of `from`.
  static void move_held(const Slot& slot, HeldCount& from, HeldCount& to);
  // Takes every answer of the slot off `from` and out of the slot, into
  // `drops` with `reason`.
  static void drop_held(Slot& slot, HeldCount& from, std::string_view reason,
                        std::deque<Drop>& drops);
  // Lets go the answer held longest for a request not running; false when
  // every held answer's request is running.
  bool let_go_oldest_waiting(std::vector<LetGo>& let_go);

  const DropReport report_;
  mutable std::mutex mutex_;  // guards every member below; a leaf lock
  std::condition_variable changed_;
  std::map<std::string, Slot> slots_;  // by the request id's key
  HeldCount waiting_;                  // the answers of requests not running
  HeldCount running_;                  // the answers of running requests, not yet taken
  std::uint64_t given_ = 0;
  // Ids of requests that have ended, the latest short ones only, so that an
  // answer coming after its request is dropped at once.
  std::set<std::string> ended_;
  std::deque<std::string> ended_order_;
  bool input_waiting_ = false;
  bool input_held_ = false;
  bool input_ended_ = false;
};

}  // namespace tessaline::shell
