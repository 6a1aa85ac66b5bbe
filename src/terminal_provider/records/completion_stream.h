// The reader of a streamed diagnosis answer: server-sent events carrying
// `chat.completion.chunk` objects, fed in pieces as they arrive (split
// anywhere, also between a carriage return and its line feed, or inside a
// UTF-8 sequence). It keeps every bound of the stream, holds the response
// identity and routing fixed from the first chunk that gives them, accepts
// one assistant choice whose only output is text, and hands the assembled
// text to `verify_structured_diagnosis` at the end. The first violation
// closes the stream; nothing partial is accepted.
//
// The line, the event's data and the content are answer text about the
// user's terminal: they live in wiping buffers, each ended line and each
// dispatched event is zeroed once used, and closing zeroes all three over
// their whole capacity.
//
// Part of the diagnosis protocol. One stream belongs to one request task
// and is used by it alone; it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "src/terminal_provider/records/protocol.h"

namespace tessaline::terminal_provider {

inline constexpr std::uint64_t kStreamWireLimit = 2'097'152;
inline constexpr std::size_t kStreamLineLimit = 131'072;
inline constexpr std::size_t kStreamEventLimit = 131'072;
inline constexpr std::uint64_t kStreamEventCount = 4'096;
inline constexpr std::size_t kStreamContentLimit = 65'536;

struct StreamProgress {
  std::size_t content_bytes = 0;
  std::uint64_t events = 0;
  bool done = false;
  friend bool operator==(const StreamProgress&, const StreamProgress&) = default;
};

class CompletionStream {
 public:
  CompletionStream(CompletionStream&&) noexcept = default;
  CompletionStream& operator=(CompletionStream&&) noexcept = default;
  ~CompletionStream() { clear_buffers(); }

  std::size_t content_bytes() const { return content_.size(); }
  std::uint64_t events() const { return events_; }
  bool done() const { return done_; }
  bool finished() const { return finished_; }
  bool closed() const { return closed_; }
  const std::optional<std::string>& response_id() const { return response_id_; }
  const std::optional<std::string>& routing() const { return routing_; }

 private:
  CompletionStream(bool live, std::string model) : model_(std::move(model)), live_(live) {}

  friend Result<CompletionStream> open_completion_stream(bool live, std::string_view model);
  friend Result<StreamProgress> parse_chat_completion_stream(CompletionStream& stream,
                                                             std::string_view bytes);
  friend Result<DiagnosisCandidate> finish_diagnosis_stream(CompletionStream& stream,
                                                            std::string_view payload);

  void clear_buffers() noexcept {
    line_.wipe();
    event_data_.wipe();
    content_.wipe();
  }
  Result<void> fail_closed(Error error);
  Result<void> feed(std::string_view bytes);
  Result<void> end_line();
  Result<void> process_line(std::string_view line);
  Result<void> dispatch_event();
  Result<void> handle_event(std::string_view data);
  Result<void> handle_chunk(Chunk& chunk);

  std::string model_;
  SecretString line_;
  SecretString event_data_;
  SecretString content_;
  std::optional<std::string> response_id_;
  std::optional<std::string> routing_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t events_ = 0;
  bool live_ = false;
  bool pending_cr_ = false;
  bool finished_ = false;
  bool done_ = false;
  bool closed_ = false;
};

// A stream for the requested model, or "AI model identity invalid.".
[[nodiscard]] Result<CompletionStream> open_completion_stream(bool live, std::string_view model);

// Feeds the next piece of the body; a failure closes the stream.
[[nodiscard]] Result<StreamProgress> parse_chat_completion_stream(CompletionStream& stream,
                                                                  std::string_view bytes);

// The body has ended: the assembled answer verified against the request's
// evidence payload. The stream is closed afterwards in every case.
[[nodiscard]] Result<DiagnosisCandidate> finish_diagnosis_stream(CompletionStream& stream,
                                                                 std::string_view payload);

}  // namespace tessaline::terminal_provider
