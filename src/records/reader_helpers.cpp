/*
 * Answers yes-or-no questions about lists of JSON values and texts, and finds or counts steps
 * among them. Three membership checks share one template walk and differ only in the container
 * searched and the test put to the entry found; the two step lookups share a helper that reads a
 * step's identifier. A value of the wrong type becomes an ordinary result, not an error. No call
 * depends on an earlier one, and the single static is a constant null.
 */
#include "src/records/reader_helpers.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/unicode_text.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "src/records/reading_rules.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::records {

SecretBytes new_copy_buffer() {
  return SecretBytes(1u << 20, 0);
}

namespace {

// Every item a string found in `lookup` whose entry passes `accepted`.
template <class Lookup, class Accepted>
bool every_string_found(std::span<const Json> items, const Lookup& lookup, Accepted accepted) {
  for (const Json& item : items) {
    // The type is tested before the text is taken by reference, which is valid only for a string.
    if (!item.is_string()) return false;
    const auto found = lookup.find(item.get_ref<const std::string&>());
    // The end test has to come first, because `accepted` dereferences the iterator.
    if (found == lookup.end() || !accepted(*found)) return false;
  }
  return true;
}

}  // namespace

bool all_dependencies_complete(std::span<const Json> dependencies,
                               const std::map<std::string, bool>& completed) {
  // A step recorded with false fails just as an unrecorded one does.
  return every_string_found(dependencies, completed,
                            [](const auto& entry) { return entry.second; });
}

bool all_strings_known(std::span<const Json> items,
                       const std::set<std::string, std::less<>>& known) {
  return every_string_found(items, known, [](const auto&) { return true; });
}

bool all_strings_listed(std::span<const Json> items, const StepFlags& steps) {
  // The blocked flag plays no part: a step stored as {true, true} still passes.
  return every_string_found(items, steps, [](const auto& entry) { return entry.second.first; });
}

bool all_statuses_met(std::span<const Json> items) {
  for (const Json& item : items) {
    // A non-object item yields its own end iterator, so the next test refuses it together with an
    // object lacking the member.
    const auto status = item.is_object() ? item.find("status") : item.end();
    if (status == item.end() || !status->is_string() ||
        status->get_ref<const std::string&>() != "met")
      return false;
  }
  return true;
}

bool all_lower_hex_digests(std::span<const Json> items) {
  for (const Json& item : items) {
    if (!item.is_string() || !policy::is_hex_digest_64(item.get_ref<const std::string&>()))
      return false;
  }
  return true;
}

bool any_dependency_blocked(std::span<const Json> dependencies, const StepFlags& steps) {
  for (const Json& dependency : dependencies) {
    if (!dependency.is_string()) return true;
    const auto found = steps.find(dependency.get_ref<const std::string&>());
    // An unevaluated step counts as blocked. With steps {"a": {false, false}}, the list ["a"]
    // gives false and ["a", "b"] gives true, so false here means unblocked, not completed.
    if (found == steps.end() || found->second.second) return true;
  }
  return false;
}

// Tests containment, not equal counts: two equal entries may both match one listed pair, and
// listed pairs left unmatched do not matter.
bool all_pairs_listed(std::span<const TextPair> entries, std::span<const TextPair> listed) {
  for (const TextPair& entry : entries) {
    bool found = false;
    for (const TextPair& pair : listed) {
      if (pair == entry) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool optional_texts_within_512(std::span<const std::string_view> names, const Json& object) {
  if (!object.is_object()) return false;
  for (std::string_view name : names) {
    const auto found = object.find(std::string(name));
    if (found == object.end() || found->is_null()) continue;
    if (!found->is_string()) return false;
    const std::optional<std::size_t> units = utf16_length(found->get_ref<const std::string&>());
    // A text for which no length comes back fails too. 256 characters above U+FFFF make 512 units
    // and pass; 257 make 514 and fail.
    if (!units || *units > 512) return false;
  }
  return true;
}

bool any_text_not_blank(std::span<const std::optional<std::string_view>> texts) {
  for (const std::optional<std::string_view>& text : texts) {
    if (text && !unicode_text::trim_whitespace(*text).empty()) return true;
  }
  return false;
}

bool all_canonical_uuids(std::span<const std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!uuid::is_canonical_uuid(text)) return false;
  }
  return true;
}

bool has_restricted_label(std::span<const std::string> labels) {
  return std::ranges::find(labels, std::string_view("restricted")) != labels.end();
}

bool all_known_labels(std::span<const std::string> labels) {
  constexpr std::array<std::string_view, 4> kKnown = {"public", "internal", "restricted",
                                                      "confidential"};
  return std::ranges::all_of(labels, [&](const std::string& label) {
    return std::ranges::find(kKnown, std::string_view(label)) != kKnown.end();
  });
}

bool is_strictly_ascending(std::span<const std::string> texts) {
  // Starting at 1 compares each text with its predecessor and needs no size() - 1, which would
  // wrap for an empty list.
  for (std::size_t i = 1; i < texts.size(); ++i) {
    if (!(texts[i - 1] < texts[i])) return false;
  }
  return true;
}

namespace {
// Returns a reference into `step` or to the static null, which outlives the call, so callers can
// compare without copying. A step that is not an object also reads as null.
const Json& step_id_of(const Json& step) {
  static const Json kNull;
  if (!step.is_object()) return kNull;
  const auto found = step.find("step_id");
  return found == step.end() ? kNull : *found;
}
}  // namespace

// A step without an identifier therefore matches the first candidate that has none either. The
// pointer refers into `steps` and is valid only as long as those elements are.
const Json* find_step_with_same_id(std::span<const Json> steps, const Json& step) {
  const Json& wanted = step_id_of(step);
  for (const Json& candidate : steps) {
    if (step_id_of(candidate) == wanted) return &candidate;
  }
  return nullptr;
}

const Json* find_step_by_id(std::span<const Json> steps, std::string_view step_id) {
  for (const Json& candidate : steps) {
    const Json& id = step_id_of(candidate);
    // Requiring a string keeps a missing identifier from matching, even when `step_id` is empty.
    if (id.is_string() && id.get_ref<const std::string&>() == step_id) return &candidate;
  }
  return nullptr;
}

std::size_t count_command_digests(std::span<const Json> steps) {
  std::size_t total = 0;
  for (const Json& step : steps) {
    const auto found = step.is_object() ? step.find("command_digests") : step.end();
    // Returns at once instead of adding the maximum to `total`, where a later addition would wrap
    // it to a small number.
    if (!step.is_object() || found == step.end() || !found->is_array())
      return std::numeric_limits<std::size_t>::max();
    total += found->size();
  }
  return total;
}

bool all_flags_false(const Json& object, std::span<const std::string_view> names) {
  if (!object.is_object()) return false;
  for (std::string_view name : names) {
    const auto found = object.find(std::string(name));
    // Only a real boolean false passes; null, 0 or a missing member fails.
    if (found == object.end() || !found->is_boolean() || found->get<bool>()) return false;
  }
  return true;
}

bool all_lowercase_sha256_hex(std::span<const std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!policy::is_hex_digest_64(text)) return false;
  }
  return true;
}

bool contains_flagged_char(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // One comparison covers the ASCII controls and the space; DEL lies apart at 0x7F.
      if (c <= 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    // Stopping at length 0 also keeps the loop finite, since `i` would not advance.
    if (len == 0) return true;
    if (cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
        cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000)
      return true;
    i += len;
  }
  return false;
}

}  // namespace tessaline::records
