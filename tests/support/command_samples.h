// A value of each record type a command argument is read as, one that its
// reader accepts: what the tests that call every command put under a key
// the command reads as a record.
//
// Test support; constant data, safe from any thread.
#pragma once

#include <string_view>

#include "common/json.h"

namespace tessaline::test_support {

// The sample of the record named `type_name` as the command table names it
// (`ParamInfo::type_name`); an empty object for a type not listed.
Json sample_record(std::string_view type_name);

}  // namespace tessaline::test_support
