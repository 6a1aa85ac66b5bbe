// The line runner of `tessaline --headless`: one JSON request per line of
// an input descriptor (read with read(2) into a wiping buffer),
// {"id":..,"window":"main","cmd":"..","args":{..}}; one JSON line per
// answer ({"id":..,"ok":true,"value":..} or {"id":..,"ok":false,"error":..},
// composed by answer_text.h) and per channel message
// ({"channel":N,"base64":".."}) on an output stream.
//
// A line {"id":N,"request":M,"dialog":{"save":"/path"}} (at most
// kMaxDialogLine bytes) is answered at once and keeps its answer for the
// dialogs of request M only ("save"/"open" with an absolute path or null
// for a cancel, "confirm" with a boolean), before or after M's line
// (request_dialogs.h says how long a dialog waits and when it is
// cancelled); N may be neither M nor the id of a request in flight. An
// answer M leaves unused is reported once M is answered,
// {"id":N,"dialog":"dropped","request":M,"reason":".."}, as is one whose
// request never came by the end of input; an answer of the wrong kind for
// the dialog that takes it ("open" for a save dialog) is reported
// {"id":N,"dialog":"refused",...} and that dialog is cancelled; a dialog
// cancelled because its answer could only come after a line the runner
// cannot read yet is reported {"id":null,"dialog":"cancelled","request":M,
// "reason":".."}. A dialog line's acknowledgement is written before M's
// answer. A line that cannot be read (longer than the line limit, not
// JSON, not UTF-8 where the runner reads it) or whose id cannot be echoed
// is answered {"id":null,"ok":false,"error":"<why>"} and not run.
//
// A short line in the plain form (DirectCall) for which the host's direct
// handler has a form (a view's acknowledgement) is read in place and
// handed to the runner's direct lane (keyed_queue.h), which answers such
// lines in the order read for each session and never behind another
// session's (the general way where the handler does not take one), and may
// so answer it before calls read earlier; every other line goes the
// general way at once: a call the host delivers on its event loop.
//
// The reading thread only reads, so no answer's wait (for the output, for
// a session) holds up a later line. Every line held counts its bytes
// (requests with the copies of their id, refusals, acknowledgements and
// reports alike): while the lines waiting for their answer are at their
// bound (kMaxWaitingLines or kMaxWaitingBytes) the reader takes no other
// line, but reads on the dialog lines that come next, within a bound of
// their own (kMaxDialogLinesPastBound, kMaxDialogBytesPastBound), and
// hands them to their dialogs; so a request's dialog line right after it is
// read whatever the request's size. The first line after them that is no
// such dialog line (it holds at most kMaxDialogLine bytes of it) waits for
// room, and while it waits every dialog without an answer is cancelled.
// close() (the exit signals, close_session) ends the reading whatever it
// waits for: the runner then ends as at the end of its input, except that
// what is still to be answered and written has kDrainTime from the close.
// A client that reads nothing holds no write past it: on a descriptor, a
// line not taken by then is dropped with everything after it, and so are
// the answers still to come.
//
// At the end of input, once every call is answered, the host's session
// ends with status 0; when the output cannot be written, or something is
// dropped at the drain deadline, one message goes to standard error and it
// ends with status 1.
//
// Thread-safety: construct, start, stop_writing and destroy on one thread;
// close and the channel sink from any thread. The reader thread is owned by
// the runner, which joins it when it goes (the reader owns the direct lane);
// the input stays the caller's and must outlive it, as must the output
// stream or descriptor, which channel sinks may still write after the
// runner is gone (a descriptor until stop_writing or the runner's end).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/shell/shell.h"

namespace tessaline::shell {

// Writes one channel message.
using ChannelSink = std::function<void(std::uint32_t, std::span<const std::uint8_t>)>;

// What the runner needs of the application whose calls it serves.
struct LineRunnerHost {
  // Hands a call to the event loop; from the reader thread and the lane.
  std::function<void(Invoke)> deliver;
  // Answers a call read in place, on the direct lane's thread.
  std::function<DirectAnswer(const DirectCall&, std::string& value)> deliver_direct;
  // The call's order key when deliver_direct may take it (nothing: the
  // general way); on the reader thread, allocating nothing.
  std::function<std::optional<std::string_view>(const DirectCall&)> direct_order_key;
  // Ends the session with a status, once; from any thread, also after the
  // runner is gone (a late answer's lost output).
  std::function<void(int status)> end_session;
};

class LineRunner {
 public:
  // The bound on the lines waiting for their answer, in lines and bytes.
  static constexpr std::size_t kMaxWaitingLines = 1'024;
  static constexpr std::size_t kMaxWaitingBytes = 4 * 1024 * 1024;
  // The longest dialog line, and the bound on the dialog lines read past
  // the bound above.
  static constexpr std::size_t kMaxDialogLine = 16 * 1024;
  static constexpr std::size_t kMaxDialogLinesPastBound = 1'024;
  static constexpr std::size_t kMaxDialogBytesPastBound = 1024 * 1024;
  // How long after close() the answers still to come and to be written
  // have: longer than a terminal's close may take (3 s), so that one under
  // way when the end comes is still answered.
  static constexpr std::chrono::seconds kDrainTime{5};

  // Writes to a stream of the caller's (an in-process host's)...
  LineRunner(int input, std::ostream& output, std::size_t max_request_line, LineRunnerHost host);
  // ...or to a descriptor of the caller's (the program's standard output),
  // written without waiting for its reader while its own mode stays as
  // handed over: through a non-blocking description of its own for a pipe or
  // a terminal, with non-blocking sends for a socket, as it is for a file.
  LineRunner(int input, int output, std::size_t max_request_line, LineRunnerHost host);
  ~LineRunner();
  LineRunner(const LineRunner&) = delete;
  LineRunner& operator=(const LineRunner&) = delete;

  // Writes the channel's messages as lines among the answers.
  ChannelSink channel_sink() const;
  // Starts the reader thread.
  void start();
  // No more lines are read (one only partly received is dropped): the
  // runner ends as at the end of its input, once every call is answered
  // or kDrainTime after this, whichever comes first.
  void close();
  // Nothing more is written to a descriptor (the process is about to end);
  // whether the output was lost before.
  bool stop_writing();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread reader_;  // started by start(), joined by the destructor
};

}  // namespace tessaline::shell
