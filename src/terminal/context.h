// The context compiler's shared pieces that the source readers use before
// they build a context item: the requester a context request runs for and
// its owner comparison with a recording, the control-character escaping of
// extracted text (with the lossy UTF-8 decoding in front of it), the
// redaction summary record with its reader and writers, and the saved-context recheck walk: it asks
// the item source recheck (the compiler's reopening of one item against the current stores, passed
// in as a callable that has captured the store handles, the binding and the options) about each
// item and turns its answers into the availability list.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/records/record_reader.h"
#include "src/terminal/capture_records.h"

namespace tessaline::terminal::context {

inline constexpr std::size_t kProjectionLimit = 1'048'576;
inline constexpr std::string_view kSourceMemoryBudget = "source_memory_budget";

// Who a context request runs for.
struct RequesterIdentity {
  std::string origin;
  std::string tenant_id;
  std::string workspace_id;
  std::string owner_id;
};

// origin, owner_id, tenant_id and workspace_id equal, byte for byte; the
// session and recording ids are not compared.
bool binding_matches_requester(const RequesterIdentity& requester,
                               const capture_records::WrapBinding& binding);

// The redaction summary every projected item carries. The reader checks
// shape and types only (five members, none null); whether a summary fits
// its text is the consumers' check (check_live_redaction_profile).
struct Redaction {
  std::string profile;
  std::uint64_t masked_spans = 0;
  std::uint64_t removed_control_characters = 0;
  std::string projection_digest;
  std::string coverage;

  friend bool operator==(const Redaction&, const Redaction&) = default;
};

constexpr auto describe_record(records::RecordTag<Redaction>) {
  using records::field;
  using R = Redaction;
  return records::record<R>(
      "Redaction", field("profile", &R::profile), field("masked_spans", &R::masked_spans),
      field("removed_control_characters", &R::removed_control_characters),
      field("projection_digest", &R::projection_digest), field("coverage", &R::coverage));
}

Result<Redaction> deserialize_redaction(const Json& value);
Json serialize_redaction_to_value(const Redaction& redaction);
std::string serialize_redaction_json(const Redaction& redaction);

// Valid UTF-8 text with backslashes doubled and every C0 control, DEL, C1
// control and bidirectional mark written as "\u{xxxx}"; the error is the
// code "source_memory_budget" when the result would exceed 1,048,576 bytes
// (the partial output is wiped).
Result<SecretString> escape_context_control_characters(std::string_view text);

// The recheck found no item for the source (it is unavailable).
struct NoItem {
  friend bool operator==(NoItem, NoItem) = default;
};

// What the item source recheck answers for one item: the item as it reads
// now, no item, or a direct yes or no.
template <class Item>
using ItemRecheck = std::variant<Item, NoItem, bool>;

// One flag per item, in item order: a refreshed item is true (the item
// itself is dropped), no item false, a direct answer as given. The first
// failure of the recheck ends the walk and is returned unchanged; items
// after it are not rechecked.
template <class Item, class Recheck>
requires std::invocable<Recheck&, const Item&> Result<std::vector<bool>> recheck_each_item_source(
    std::span<const Item> items, Recheck&& recheck) {
  std::vector<bool> available;
  available.reserve(items.size());
  for (const Item& item : items) {
    Result<ItemRecheck<Item>> answer = recheck(item);
    if (!answer) return fail(std::move(answer.error()));
    if (const bool* direct = std::get_if<bool>(&*answer)) {
      available.push_back(*direct);
    } else {
      available.push_back(std::holds_alternative<Item>(*answer));
    }
  }
  return available;
}

}  // namespace tessaline::terminal::context
