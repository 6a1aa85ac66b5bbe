/*
 * Decides equality recursively: integers are compared by sign and value, everything else must
 * first agree in kind. Containers compare sizes before descending, and the first mismatch ends the
 * walk.
 */
#include "common/json_equality.h"

#include <cstdint>

namespace tessaline {
namespace {

bool is_integer(const Json& value) {
  return value.is_number_integer();  // signed or unsigned, never a float
}

bool integers_equal(const Json& a, const Json& b) {
  // An unsigned value is never read as signed here: 2^63 would come out negative.
  const bool a_negative = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
  const bool b_negative = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
  if (a_negative != b_negative) return false;
  if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

bool is_unsigned_integer(const Json& value) {
  if (value.is_number_unsigned()) return true;
  // A 7 held as signed passes, -7 and 7.0 do not.
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

bool json_equal(const Json& a, const Json& b) {
  // One integer side is enough to decide here, so 1 against 1.0 is false and signed against
  // unsigned never reaches the kind test.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  // Only scalars of one kind arrive here, so the library's mixing of integers and floats cannot
  // apply.
  return a == b;
}

}  // namespace tessaline
