/*
 * Tests single values of received JSON records and turns a failed test into one fixed refusal. The
 * predicates check the JSON type first and the content second, so a value of the wrong type gives
 * false instead of an exception. The Result helpers wrap such tests with refuse(), while items_of
 * and member_or_null answer a wrong shape with an empty list or a null, which lets callers chain
 * lookups. The digest helpers pass on the canonical writer's own error instead of the shared
 * refusal.
 */
#include "src/governed/runbook/value_rules.h"

#include <optional>

#include "common/crypto.h"
#include "common/identifier.h"
#include "common/json_equality.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "src/governed/runbook/projections.h"
#include "src/records/canonical_json.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_runbook {
namespace {

// Borrows the text inside `value` without copying it; the pointer is good only while `value` lives
// unchanged.
const std::string* text_of(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

std::unexpected<Error> refuse() {
  return fail(std::string(kRunbookSourceRefusal));
}

}  // namespace

bool string_within_utf16_units(const Json& value, std::size_t maximum) {
  const std::string* text = text_of(value);
  if (!text) return false;
  const std::optional<std::size_t> units = utf16_length(*text);
  // A text whose length cannot be determined is refused, not taken as length zero.
  return units && *units <= maximum;
}

bool string_within_chars(const Json& value) {
  const std::string* text = text_of(value);
  if (!text || text->empty() || !string_within_utf16_units(value, 512)) return false;
  for (const char c : *text) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative: 0xC3 would
    // read as -61 and be refused as a control character without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

bool is_runbook_identifier(const Json& value) {
  const std::string* text = text_of(value);
  return text && is_terminal_identifier(*text);
}

bool is_sha256_hex(const Json& value) {
  const std::string* text = text_of(value);
  return text && policy::is_hex_digest_64(*text);
}

bool is_canonical_uuid_value(const Json& value) {
  const std::string* text = text_of(value);
  return text && uuid::is_canonical_uuid(*text);
}

bool all_distinct(std::span<const Json> items) {
  // Compares each item with those before it, whose type was already tested; the cost grows with
  // the square of the list, 3 comparisons for 3 items and 45 for 10.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_string()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (items[j] == items[i]) return false;
  }
  return true;
}

bool has_exactly_members(const Json& value, std::initializer_list<std::string_view> names) {
  // Equal counts plus every name present rule out an extra member, provided the names differ: with
  // "a" listed twice, an object of "a" and "x" would pass.
  if (!value.is_object() || value.size() != names.size()) return false;
  for (std::string_view name : names)
    if (!value.contains(name)) return false;
  return true;
}

Result<void> all_keys_present(const Json& value, std::initializer_list<std::string_view> names) {
  if (!has_exactly_members(value, names)) return refuse();
  return {};
}

Result<std::span<const Json>> manifest_conditions_error(const Json& value, std::size_t minimum,
                                                        std::size_t maximum) {
  if (!value.is_array() || value.size() < minimum || value.size() > maximum) return refuse();
  // The span points into the array held by `value`, so it must not outlive or survive a change of
  // that array.
  const auto& items = value.get_ref<const Json::array_t&>();
  return std::span<const Json>(items.data(), items.size());
}

Result<void> runbook_conditions_error(bool condition) {
  if (!condition) return refuse();
  return {};
}

bool is_safe_integer(const Json& value) {
  // The type test comes first so that a negative or fractional number is never converted to an
  // unsigned one.
  return is_unsigned_integer(value) && value.get<std::uint64_t>() <= kMaxSafeInteger;
}

bool is_integer_in(const Json& value, std::uint64_t minimum, std::uint64_t maximum) {
  return is_unsigned_integer(value) && value.get<std::uint64_t>() >= minimum &&
         value.get<std::uint64_t>() <= maximum;
}

Result<std::uint64_t> read_safe_integer(const Json& value) {
  if (!is_safe_integer(value)) return refuse();
  return value.get<std::uint64_t>();
}

std::span<const Json> items_of(const Json& value) {
  if (!value.is_array()) return {};
  const auto& items = value.get_ref<const Json::array_t&>();
  return {items.data(), items.size()};
}

const Json& member_or_null(const Json& object, std::string_view name) {
  // Static, so the reference returned for a missing member stays valid after the call; a found
  // member is borrowed from `object`.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

Result<std::string> bounded_canonical_sha256(const Json& value, std::uint64_t bound) {
  const std::string text = TRY(terminal_identity::canonical_json_bounded(value, bound));
  return crypto::sha256_hex(text);
}

Result<std::string> canonical_sha256_128k(const Json& value) {
  return bounded_canonical_sha256(value, 131'072);
}

}  // namespace tessaline::terminal_runbook
