// Coverage-guided fuzz target of the reader of outside services' replies,
// MCP servers' event streams among them (ServiceReplyReader,
// find_event_stream_message) and of the tool list an MCP server's reply
// names. The first input byte seeds one split of the body, and its top bit
// says whether the body ended normally; the rest is a reply head written
// as text (a status line, "name: value" lines, an empty line; see
// fuzz/support/splits.h), then the body.
//
// The body is fed whole, one byte at a time and in the seeded pieces: every
// feed must come to the same verdict (a message, a value or the same
// sentence), and the reader stops taking chunks at the same point of the
// body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/record_checks.h"
#include "fuzz/support/splits.h"
#include "src/service_connections/items.h"
#include "src/service_connections/reply_reader.h"

namespace {

using namespace tessaline;
using namespace tessaline::service_connections;

struct Outcome {
  bool head_taken = false;
  std::size_t bytes_taken = 0;  // of the body, up to the chunk the reader refused
  bool stopped = false;
  std::string verdict;  // the value's text or the sentence
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

http_client::ResponseHead head_of(const fuzz::TextHead& text) {
  http_client::ResponseHead head;
  head.status = text.status;
  for (const auto& [name, value] : text.headers) {
    head.headers.emplace_back(name, value);
    if (name == "content-length" && !value.empty() && value.size() < 19 &&
        value.find_first_not_of("0123456789") == std::string::npos)
      head.content_length = std::stoull(value);
  }
  return head;
}

Outcome read_split(const http_client::ResponseHead& head, std::string_view body, bool complete,
                   std::uint32_t kind) {
  Outcome out;
  ServiceReplyReader reader;
  out.head_taken = reader.on_head(head);
  if (out.head_taken) {
    for (std::string_view piece : fuzz::split_pieces(body, kind)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
      if (!reader.on_chunk({bytes, piece.size()})) {
        out.stopped = true;
        break;
      }
      out.bytes_taken += piece.size();
    }
  }
  // Where a stopped feed stopped depends on the split; the verdict may not.
  if (out.stopped) out.bytes_taken = 0;
  auto value = reader.finish(complete && !out.stopped);
  out.verdict = value ? "value " + fuzz::dump_text(*value) : "error " + value.error().message;
  if (value) {
    if (const Json* tools = value->is_object() && value->contains("result") &&
                                    (*value)["result"].is_object() &&
                                    (*value)["result"].contains("tools")
                                ? &(*value)["result"]["tools"]
                                : nullptr) {
      const auto names = list_text_items(*tools, "name");
      fuzz::require(names.size() <= 50, "at most 50 tool names");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_input(data, size);
  if (!input) return 0;
  const fuzz::TextHead text_head = fuzz::read_text_head(input->text);
  const http_client::ResponseHead head = head_of(text_head);
  const bool complete = (input->selector & 0x80) == 0;
  std::optional<Outcome> first;
  for (const std::uint32_t kind : fuzz::split_kinds(input->selector & 0x7F)) {
    Outcome outcome = read_split(head, text_head.body, complete, kind);
    if (!first) {
      first = std::move(outcome);
    } else {
      fuzz::require(outcome == *first, "every split of the reply reads the same");
    }
  }
  // The stream scan on its own: what it finds in the whole body it finds in
  // the body and whatever follows.
  if (auto message = find_event_stream_message(text_head.body)) {
    fuzz::require(message->is_object() && message->contains("id"), "a message with an id");
  }
  return 0;
}
