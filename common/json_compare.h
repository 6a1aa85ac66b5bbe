// Whether two JSON values are the same value: the value model keeps object
// members in their order, which two writers of one record need not share,
// so its own == is not the comparison of values.
//
// Pure functions; safe from any thread.
#pragma once

#include "common/json.h"

namespace tessaline {

// Objects compare by their member sets, in any order; arrays element by
// element; numbers by kind and value (an integer never equals a
// floating-point number, so 1 and 1.0 differ).
bool json_values_differ(const Json& first, const Json& second);

}  // namespace tessaline
