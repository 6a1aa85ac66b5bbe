/*
 * Walks two JSON values in step and stops at the first difference. Integers are settled first,
 * then kinds, then contents, with objects and arrays recursing into their members.
 */
#include "common/json_compare.h"

#include <cstdint>

namespace tessaline {

bool json_values_differ(const Json& first, const Json& second) {
  using Kind = Json::value_t;
  const Kind a = first.type();
  const Kind b = second.type();
  const bool a_integer = a == Kind::number_integer || a == Kind::number_unsigned;
  const bool b_integer = b == Kind::number_integer || b == Kind::number_unsigned;
  // Comes before the kind test, which would report a 5 held signed and a 5 held unsigned as
  // different.
  if (a_integer && b_integer) {
    const bool a_negative = a == Kind::number_integer && first.get<std::int64_t>() < 0;
    const bool b_negative = b == Kind::number_integer && second.get<std::int64_t>() < 0;
    // Without this, -1 read as unsigned would match 18446744073709551615.
    if (a_negative != b_negative) return true;
    return a_negative ? first.get<std::int64_t>() != second.get<std::int64_t>()
                      : first.get<std::uint64_t>() != second.get<std::uint64_t>();
  }
  if (a != b) return true;
  switch (a) {
    case Kind::object: {
      if (first.size() != second.size()) return true;
      // With equal sizes and unique keys, looking up one side's keys in the other is enough.
      for (const auto& [key, value] : first.items()) {
        auto other = second.find(key);
        if (other == second.end() || json_values_differ(value, *other)) return true;
      }
      return false;
    }
    case Kind::array: {
      if (first.size() != second.size()) return true;
      for (std::size_t i = 0; i < first.size(); ++i) {
        if (json_values_differ(first[i], second[i])) return true;
      }
      return false;
    }
    case Kind::number_float:
      // NaN differs even from itself; 0.0 and -0.0 do not differ.
      return first.get<double>() != second.get<double>();
    default:
      return first != second;
  }
}

}  // namespace tessaline
