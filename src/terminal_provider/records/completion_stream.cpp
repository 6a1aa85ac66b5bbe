/*
 * Turns the raw bytes of a streamed answer into lines, lines into events and events into checked
 * chunks, and gathers the text of the one choice. Bytes enter through
 * `parse_chat_completion_stream`, which carries each completed line down to `handle_chunk` within
 * the same call; whatever must outlast a piece stays in the stream object. A failure on that path
 * closes the stream and wipes its buffers, so later calls are refused. A "stop" reason must come
 * before the done marker, and `finish_diagnosis_stream` needs both before it passes the text on
 * for verification.
 */
#include "src/terminal_provider/records/completion_stream.h"

#include <openssl/crypto.h>

#include "common/utf8.h"

namespace tessaline::terminal_provider {
namespace {

constexpr std::size_t kResponseIdLimit = 256;
constexpr std::size_t kRoutingLimit = 128;
constexpr std::string_view kDoneMarker = "[DONE]";

// A chunk's delta text is answer text too: zeroed before the chunk goes.
struct ChunkWipe {
  // A reference, so the chunk must outlive the guard: `handle_event` declares the guard after the
  // chunk, and destruction runs in reverse order.
  Chunk& chunk;
  ~ChunkWipe() {
    for (Choice& choice : chunk.choices)
      if (choice.delta.content)
        OPENSSL_cleanse(choice.delta.content->data(), choice.delta.content->size());
  }
};

bool usage_given(const Chunk& chunk) {
  return chunk.usage.has_value();
}

}  // namespace

Result<CompletionStream> open_completion_stream(bool live, std::string_view model) {
  if (!is_valid_model_id(model)) return fail("AI model identity invalid.");
  return CompletionStream(live, std::string(model));
}

Result<void> CompletionStream::fail_closed(Error error) {
  closed_ = true;
  clear_buffers();
  return fail(std::move(error));
}

Result<StreamProgress> parse_chat_completion_stream(CompletionStream& stream,
                                                    std::string_view bytes) {
  if (stream.closed_) return fail("AI stream is closed.");
  if (auto fed = stream.feed(bytes); !fed)
    return fail(stream.fail_closed(std::move(fed.error())).error());
  return StreamProgress{stream.content_.size(), stream.events_, stream.done_};
}

Result<void> CompletionStream::feed(std::string_view bytes) {
  // The total never passes the limit, so the subtraction cannot wrap. The piece is refused whole,
  // before a byte of it is read.
  if (bytes.size() > kStreamWireLimit - total_bytes_)
    return fail("AI stream exceeds its wire bound.");
  total_bytes_ += bytes.size();
  std::size_t i = 0;
  while (i < bytes.size()) {
    // A carriage return has already ended its line, so a line feed right after it belongs to the
    // same ending. For "data: x\r" and then "\n\n", the first line feed is skipped and the second
    // is the blank line that dispatches the event. The flag is a member because the pair may be
    // split between two calls.
    if (pending_cr_) {
      pending_cr_ = false;
      if (bytes[i] == '\n') {
        ++i;
        continue;
      }
    }
    const std::size_t end = bytes.find_first_of("\r\n", i);
    const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
    const std::string_view run = bytes.substr(i, stop - i);
    if (run.size() > kStreamLineLimit - line_.size())
      return fail("AI stream line exceeds its bound.");
    if (end == std::string_view::npos) {
      // No line ending yet: the tail waits here and the next piece continues it.
      line_.append(run);
      break;
    }
    pending_cr_ = bytes[end] == '\r';
    if (line_.empty()) {
      // The whole line is in this piece: processed where it lies.
      TRY(process_line(run));
    } else {
      line_.append(run);
      TRY(end_line());
    }
    i = end + 1;
  }
  return {};
}

Result<void> CompletionStream::end_line() {
  auto processed = process_line(line_.view());
  // Cleared before the result is returned, so a failed line does not stay behind either.
  line_.clear();
  return processed;
}

Result<void> CompletionStream::process_line(std::string_view line) {
  // Checked on the whole line, not on each piece, so a sequence split between two pieces is joined
  // again by now.
  if (!is_valid_utf8(line)) return fail("AI stream UTF-8 invalid.");
  // A blank line ends an event. With no data gathered, as after a comment line, it does nothing
  // and counts no event.
  if (line.empty()) return event_data_.empty() ? Result<void>() : dispatch_event();
  if (line.front() == ':') return {};
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "id" || name == "retry") return {};
  if (name == "event") {
    if (value.empty() || value == "message") return {};
    return fail("AI stream event type unsupported.");
  }
  if (name != "data") return fail("AI stream field unsupported.");
  // Only data is refused after the marker; blank lines and comments may still follow it.
  if (done_) return fail("AI stream sent data after DONE.");
  // The line feed after the value counts: the bound is inclusive of it.
  if (event_data_.size() + value.size() >= kStreamEventLimit)
    return fail("AI stream event exceeds its bound.");
  event_data_.append(value);
  // Each data line adds its own line feed, so "a" and "b" gather as "a\nb\n" and are dispatched as
  // "a\nb". Even an empty value leaves one byte, which lets `dispatch_event` drop the last byte
  // without a check.
  event_data_.append("\n");
  return {};
}

Result<void> CompletionStream::dispatch_event() {
  std::string_view data = event_data_.view();
  data.remove_suffix(1);  // the final line feed
  auto handled = [&]() -> Result<void> {
    if (++events_ > kStreamEventCount) return fail("AI stream exceeds its event bound.");
    return handle_event(data);
  }();
  event_data_.clear();
  return handled;
}

Result<void> CompletionStream::handle_event(std::string_view data) {
  if (data == kDoneMarker) {
    // The marker alone proves nothing: a "stop" and some text must have come before it.
    if (!finished_ || content_.empty())
      return fail("AI stream ended without a successful content completion.");
    done_ = true;
    return {};
  }
  auto chunk = records::read_json_text<Chunk>(data);
  if (!chunk) return fail("AI stream chunk schema invalid.");
  ChunkWipe wipe{*chunk};
  return handle_chunk(*chunk);
}

Result<void> CompletionStream::handle_chunk(Chunk& chunk) {
  if (chunk.error) return fail("AI provider reported a stream failure.");
  if (chunk.object != "chat.completion.chunk" || chunk.model != model_ ||
      !is_bounded_plain_text(chunk.id, kResponseIdLimit) ||
      (response_id_ && *response_id_ != chunk.id))
    return fail("AI stream response identity changed.");
  if (chunk.provider) {
    if (!is_bounded_plain_text(*chunk.provider, kRoutingLimit) ||
        (routing_ && *routing_ != *chunk.provider))
      return fail("AI provider-reported routing metadata changed.");
    if (!routing_) routing_ = std::move(chunk.provider);
  }
  // Taken only after the comparison above, which reads `chunk.id`; from here on each chunk must
  // repeat this id.
  if (!response_id_) response_id_ = std::move(chunk.id);

  if (chunk.choices.size() > 1 || (chunk.choices.size() == 1 && chunk.choices.front().index != 0))
    return fail("AI stream returned more than the single requested choice.");
  // A chunk without a choice is accepted only as the usage report that follows the "stop".
  if (chunk.choices.empty()) {
    if (finished_ && usage_given(chunk)) return {};
    return fail("AI stream empty choice is not terminal accounting.");
  }
  const Choice& choice = chunk.choices.front();
  TRY(check_assistant_delta(choice.delta));
  const std::string_view content =
      choice.delta.content ? std::string_view(*choice.delta.content) : std::string_view();
  // After the "stop", a chunk that still has a choice must repeat "stop", carry usage and add no
  // text.
  if (finished_) {
    if (!content.empty() || !usage_given(chunk) || choice.finish_reason != "stop")
      return fail("AI stream changed after its terminal completion.");
    return {};
  }
  if (content.size() > kStreamContentLimit - content_.size())
    return fail("AI response exceeds its content bound.");
  // The whole answer fits: reserving it up front keeps the content from
  // being copied as it grows.
  if (content_.empty() && !content.empty()) content_.reserve(kStreamContentLimit);
  // Appended before the finish reason is read, because one chunk may carry both the last text and
  // the "stop".
  content_.append(content);
  if (choice.finish_reason) {
    if (*choice.finish_reason != "stop") return fail("AI response did not finish successfully.");
    finished_ = true;
  }
  return {};
}

Result<DiagnosisCandidate> finish_diagnosis_stream(CompletionStream& stream,
                                                   std::string_view payload) {
  if (stream.closed_) return fail("AI stream is closed.");
  Result<DiagnosisCandidate> out = fail("AI stream is incomplete; no diagnosis was accepted.");
  // A leftover line or event means that the body broke off. A done marker without its closing
  // blank line was never dispatched, so `done_` is still false.
  if (stream.done_ && stream.finished_ && stream.line_.empty() && stream.event_data_.empty()) {
    std::optional<std::string_view> routing;
    if (stream.routing_) routing = *stream.routing_;
    // The answer holds views into the stream's members, so verification has to run before the
    // buffers are wiped below.
    out = verify_structured_diagnosis(
        AnswerToVerify{stream.live_, stream.model_, routing, stream.content_.view(), payload});
  }
  stream.closed_ = true;
  stream.clear_buffers();
  return out;
}

}  // namespace tessaline::terminal_provider
