/*
 * Pulls a provider's response body part by part until it ends, fails, outgrows its wire bound, is
 * cancelled or passes the read deadline. A JSON body is gathered whole and judged at its end,
 * while a streamed one goes to the caller's parser chunk by chunk. A review found stale between
 * chunks only sets the request's cancel signal; the loop sees that signal on its next turn and
 * ends as cancelled.
 */
#include "src/terminal/diagnosis/response.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

namespace tessaline::terminal_provider {
namespace {

// Caps a single wait for a body part, so that the loop returns to its cancellation and deadline
// checks even while the provider sends nothing.
constexpr std::chrono::milliseconds kLongestWait{25};

struct ReadState {
  std::uint64_t received = 0;
  SecretString buffer;  // the JSON body; wiped when the read ends
};

bool cancelled(const ResponseReadInputs& inputs) {
  return inputs.review.request->state->cancel->cancelled();
}

// The streamed answer's review is still current; on the first failure the
// whole diagnosis request is cancelled (the failure's sentence is dropped:
// the read then ends as cancelled).
void recheck_stream_review(const ResponseReadInputs& inputs) {
  const ReviewContext& review = inputs.review;
  // The chain stops at the first failed check. A missing guard passes, while one that is set has
  // to return true.
  const bool current =
      terminal::diagnosis_request::check_diagnosis_request_current(*review.request,
                                                                   review.authority) &&
      review.request->request_id == review.review_id && (!review.guard || review.guard()) &&
      terminal::context_local_setup::check_owned_local_runtime_identity(review.identity) &&
      terminal::diagnosis_request::check_local_request_review_identity(
          *review.request, review.authority, review.review_id);
  if (!current) review.request->state->cancel->cancel();
}

Result<DiagnosisCandidate> finish(const ResponseReadInputs& inputs, ReadState& state) {
  if (!inputs.stream) {
    return check_completion_identity(inputs.live, inputs.model_id, state.buffer.view(),
                                     inputs.payload);
  }
  return finish_diagnosis_stream(*inputs.parser, inputs.payload);
}

Result<DiagnosisCandidate> read_loop(ProviderResponse& response, const ResponseReadInputs& inputs,
                                     ReadState& state) {
  const std::uint64_t bound = inputs.stream ? kStreamAnswerWireBound : kJsonAnswerWireBound;
  for (;;) {
    if (cancelled(inputs)) return fail(std::string(kResponseCancelled));
    const auto now = inputs.clock->steady_now();
    if (now >= inputs.read_deadline) return fail(std::string(kResponseTimedOut));
    // Rounds down to whole milliseconds: 0.4 ms left gives 0, which the clamp raises to 1, and 300
    // ms left is cut to 25.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(inputs.read_deadline - now);
    BodyPart part =
        response.next_part(std::clamp(left, std::chrono::milliseconds(1), kLongestWait));
    if (std::holds_alternative<BodyPending>(part)) continue;
    if (std::holds_alternative<BodyFailure>(part)) return fail(std::string(kResponseUnreadable));
    // The wait may have hidden a cancellation, which has to win over a body that ended meanwhile.
    if (cancelled(inputs)) return fail(std::string(kResponseCancelled));
    if (std::holds_alternative<BodyEnd>(part)) return finish(inputs, state);

    const SecretString& chunk = std::get<BodyChunk>(part).bytes;
    // With a bound of 131,072 and 131,000 bytes received, room is 72: a 72-byte chunk is taken, a
    // 73-byte one refused. Comparing with the room left avoids a sum that could overflow.
    const std::uint64_t room = state.received >= bound ? 0 : bound - state.received;
    // Refused before it is kept, even when the body would end right after.
    if (chunk.size() > room) return fail(std::string(kResponseTooLarge));
    state.received += chunk.size();
    if (!inputs.stream) {
      state.buffer.append(chunk.view());
      continue;
    }
    TRY(parse_chat_completion_stream(*inputs.parser, chunk.view()));
    recheck_stream_review(inputs);
  }
}

}  // namespace

Result<DiagnosisCandidate> read_provider_diagnosis_response(ProviderResponse response,
                                                            const ResponseReadInputs& inputs) {
  if (!inputs.review.request || !inputs.review.request->state ||
      (inputs.stream && inputs.parser == nullptr))
    return fail(std::string(kResponseCancelled));
  // The read state lives inside the lambda, so its buffer is already gone when the checks below
  // run on the kept result.
  Result<DiagnosisCandidate> result = [&]() -> Result<DiagnosisCandidate> {
    ReadState state;
    return read_loop(response, inputs, state);
  }();
  // A cancellation or the deadline after the body ended still wins.
  if (cancelled(inputs)) return fail(std::string(kResponseCancelled));
  if (inputs.clock->steady_now() >= inputs.read_deadline)
    return fail(std::string(kResponseTimedOut));
  return result;
}

}  // namespace tessaline::terminal_provider
