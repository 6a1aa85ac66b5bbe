#include "src/terminal/diagnosis/ipc_actions.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "common/hex.h"

namespace tessaline::terminal::ipc {
namespace {

constexpr std::uint64_t kMaxRegistryGeneration = 9'007'199'254'740'991;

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

using records::Content;

// A member of an action variant that holds a record of its own: by name in
// the object form, by position in the array form (the tag is position 0).
struct Holder {
  std::string_view tag;
  std::string_view member;
  std::size_t position;
  bool live_action;  // else a nested record
};

constexpr Holder kContextHolders[] = {
    {"local_ai", "action", 1, true},
    {"compile", "request", 1, false},
    {"prepare_inference", "request", 1, false},
    {"review_inference", "request", 1, false},
    {"cancel_inference_review", "ticket", 1, false},
    {"acknowledge_inference_review", "ticket", 1, false},
    {"read_inference_consent", "ticket", 1, false},
    {"revoke_inference_consent", "ticket", 1, false},
    {"check_inference_policy", "ticket", 1, false},
    {"read_inference_result", "ticket", 1, false},
    {"prepare_inference_proposal", "ticket", 1, false},
    {"prepare_inference_proposal", "selection", 2, false},
};

constexpr Holder kLiveHolders[] = {
    {"send", "ticket", 2, false},
    {"cancel", "ticket", 1, false},
    {"freshness", "ticket", 1, false},
};

// The variant a tagged value names, by its tag's text or, as buffered
// content may give it, its position; nothing for any other tag.
std::optional<std::string_view> variant_named(const Content& value,
                                              std::span<const std::string_view> variants) {
  const Content* tag = nullptr;
  if (const auto* members = std::get_if<Content::Map>(&value.value)) {
    for (const auto& [name, member] : *members) {
      if (name == "kind") tag = &member;
    }
  } else if (const auto* elements = std::get_if<Content::Sequence>(&value.value)) {
    if (!elements->empty()) tag = &elements->front();
  }
  if (tag == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&tag->value)) {
    if (std::ranges::find(variants, *text) != variants.end()) return *text;
  } else if (const auto* index = std::get_if<std::uint64_t>(&tag->value)) {
    if (*index < variants.size()) return variants[*index];
  }
  return std::nullopt;
}

// Every object of a tagged action keeps the last of a repeated member,
// except the records nested in it, whose readers are to meet the repeat.
void keep_last_outside_nested_records(Content& action, std::span<const Holder> holders,
                                      std::span<const std::string_view> variants) {
  if (auto* members = std::get_if<Content::Map>(&action.value))
    records::keep_last_of_each_member(*members);
  const std::optional<std::string_view> variant = variant_named(action, variants);
  const auto visit = [&](Content& member, auto&& holds) {
    const Holder* holder = nullptr;
    if (variant) {
      for (const Holder& candidate : holders) {
        if (candidate.tag == *variant && holds(candidate)) holder = &candidate;
      }
    }
    if (holder == nullptr) {
      records::keep_last_of_each_member_throughout(member);
    } else if (holder->live_action) {
      keep_last_outside_nested_records(member, kLiveHolders, records::kLiveActionVariants);
    }
  };
  if (auto* members = std::get_if<Content::Map>(&action.value)) {
    for (auto& [name, member] : *members)
      visit(member, [&name](const Holder& h) { return h.member == name; });
  } else if (auto* elements = std::get_if<Content::Sequence>(&action.value)) {
    for (std::size_t i = 0; i < elements->size(); ++i)
      visit((*elements)[i], [i](const Holder& h) { return h.position == i; });
  }
}

}  // namespace

Result<void> validate_preparation_request(const PreparationRequest& request) {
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

Result<ContextAction> read_context_action_tag(const Json& value) {
  return records::read_json_value<ContextAction>(value);
}

Result<ContextAction> read_context_action_buffered(const records::Content& value) {
  Content action = value;
  keep_last_outside_nested_records(action, kContextHolders, kContextActionVariants);
  return records::read_buffered<ContextAction>(action);
}

}  // namespace tessaline::terminal::ipc
