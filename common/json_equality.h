// Equality of two JSON values as signed and reviewed records compare them:
// the same kind and the same content. Integers compare by value whether the
// value model holds them signed or unsigned, but a number written with a
// fraction or an exponent never equals an integer (1.0 is not 1); strings
// compare byte for byte, arrays item by item in order, objects by member
// name in any order. The value model's own operator== equates 1 and 1.0 and
// compares object members in order, so it cannot serve here.
//
// Pure functions; safe from any thread.
#pragma once

#include "common/json.h"

namespace tessaline {

bool json_equal(const Json& a, const Json& b);

// A JSON integer from 0 to 2^64-1 written without fraction or exponent.
bool is_unsigned_integer(const Json& value);

}  // namespace tessaline
