// One argument of one command read through the application's command table,
// as the command's body would receive it (written back as JSON), or the
// text the call is answered with when it cannot be read.
//
// Test support; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tessaline::test_support {

// From a payload that holds only `value` under `key`.
Result<Json> read_through_table(std::string_view command, std::string_view key, const Json& value);
// From the whole payload text of a call.
Result<Json> read_payload_through_table(std::string_view command, std::string_view key,
                                        const std::string& payload);

}  // namespace tessaline::test_support
