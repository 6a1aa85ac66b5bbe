// The provider response reader: the body of the response the diagnosis
// transport returned, read as one JSON document or as a stream of
// server-sent events within its wire bound and a read deadline, and handed
// to the protocol's answer checks. While a streamed answer arrives the
// review is checked after every chunk; when it is no longer current the
// reader cancels the whole diagnosis request. Whatever way the read ends,
// what it buffered is zeroed before it is released.
//
// Runs on the send's task; no lock is held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "src/terminal/diagnosis/diagnosis_transport.h"
#include "src/terminal_provider/records/completion_stream.h"
#include "src/terminal_provider/records/protocol.h"

namespace tessaline::terminal_provider {

inline constexpr std::uint64_t kJsonAnswerWireBound = 131'072;
inline constexpr std::uint64_t kStreamAnswerWireBound = kStreamWireLimit;

inline constexpr std::string_view kResponseCancelled =
    "AI response cancelled. No diagnosis was accepted.";
inline constexpr std::string_view kResponseTimedOut =
    "AI response timed out. Retry explicitly with a fresh review.";
inline constexpr std::string_view kResponseUnreadable =
    "AI response disconnected or could not be read. No diagnosis was accepted.";
inline constexpr std::string_view kResponseTooLarge = "AI response exceeds its wire bound.";

struct ResponseReadInputs {
  bool stream = false;
  std::chrono::steady_clock::time_point read_deadline;
  // The caller's parser of a streamed answer; unused for a JSON one.
  CompletionStream* parser = nullptr;
  std::string_view model_id;
  std::string_view payload;  // the local AI payload sent, for the citations
  bool live = false;
  ReviewContext review;
  const Clock* clock = &system_clock();  // monotonic; not owned
};

// The accepted completion, or the first failure's sentence.
[[nodiscard]] Result<DiagnosisCandidate> read_provider_diagnosis_response(
    ProviderResponse response, const ResponseReadInputs& inputs);

}  // namespace tessaline::terminal_provider
