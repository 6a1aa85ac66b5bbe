// The serde oracle's texts for the command argument records
// (tests/records/fixtures/argument_errors.tsv, written by
// scripts/serde-fixtures), and the comparison every argument test makes:
// the record read through its command's argument reader, its failure with
// the invalid-argument wrapper taken off, or its written JSON.
//
// Test support; single-threaded use.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/records/record_reader.h"

namespace tessaline::test_support {

struct ArgumentCase {
  int line = 0;
  std::string type;
  Json input;
  std::string expected;  // "ok <json>" or "err <detail>"
};

std::vector<ArgumentCase> load_argument_fixture();

// The packaged serde_json prints an integral float without a fraction
// ("floating point `22`"); our readers show it as current serde does and as
// the reading rules require ("floating point `22.0`"). Applied to the
// oracle's texts before comparing.
std::string with_decimal_point(std::string text);

// "ok <written json>", "err <detail>" or "unwrapped <text>" when the failure
// lacks the wrapper the command's reader must add.
template <class T>
std::string argument_outcome(const Result<T>& result, std::string_view wrapper) {
  if (!result) {
    const std::string& message = result.error().message;
    if (!message.starts_with(wrapper)) return "unwrapped " + message;
    return "err " + message.substr(wrapper.size());
  }
  return "ok " + records::write_json(*result).dump();
}

using ArgumentReaders = std::map<std::string, std::function<std::string(const Json&)>>;

// Every fixture case of the given types through its reader; returns how
// many were compared (failures are reported as gtest failures).
int expect_argument_fixture(const ArgumentReaders& readers);

}  // namespace tessaline::test_support
