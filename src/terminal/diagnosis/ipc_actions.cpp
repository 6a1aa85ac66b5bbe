/*
 * Turns buffered or parsed values into the records of a context action, and separately judges
 * whether a destination choice is well formed. The readers delegate to the record layer and do not
 * call the validator, so a caller runs it on what was read.
 */
#include "src/terminal/diagnosis/ipc_actions.h"

#include <string>

#include "common/hex.h"

namespace tessaline::terminal::ipc {
namespace {

constexpr std::uint64_t kMaxRegistryGeneration = 9'007'199'254'740'991;

// Explicit ranges keep the answer independent of the locale and defined for negative char values,
// unlike std::isalnum.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool identifier_of(std::string_view text, std::string_view punctuation) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    if (!ascii_alnum(c) && punctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Result<void> validate_preparation_request(const PreparationRequest& request) {
  // Order matters: identifier_of refuses an empty model_id before front() reads it. "/m" passes
  // the alphabet but fails on its first character.
  const bool valid =
      is_lower_hex_text(request.context_id, 64) && identifier_of(request.provider_id, "-.:_") &&
      identifier_of(request.model_id, "-./:_") && ascii_alnum(request.model_id.front()) &&
      (request.capability == "json" || request.capability == "tools" ||
       request.capability == "stream") &&
      request.registry_generation >= 1 && request.registry_generation <= kMaxRegistryGeneration;
  if (!valid) return fail(std::string(kSelectionInvalid));
  return {};
}

Result<ContextRequest> read_context_request_value(const records::Content& value) {
  return records::read_buffered<ContextRequest>(value);
}

Result<PreparationRequest> read_preparation_request_value(const records::Content& value) {
  return records::read_buffered<PreparationRequest>(value);
}

Result<ReviewRequest> read_review_request_value(const records::Content& value) {
  return records::read_buffered<ReviewRequest>(value);
}

Result<ReviewTicket> read_review_ticket_value(const records::Content& value) {
  return records::read_buffered<ReviewTicket>(value);
}

Result<HumanSelection> read_human_selection_value(const records::Content& value) {
  return records::read_buffered<HumanSelection>(value);
}

// A successful read can still hold a request the validator refuses, such as registry_generation 0.
Result<ContextAction> read_context_action_tag(const Json& value) {
  return records::read_json_value<ContextAction>(value);
}

}  // namespace tessaline::terminal::ipc
