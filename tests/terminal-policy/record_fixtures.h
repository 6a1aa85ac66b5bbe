// Helpers shared by the policy record tests: the checked-in canonical
// payload fixtures and the canonical bytes of a record as the policy library
// writes them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/records/records.h"
#include "tests/support/process.h"

namespace tessaline::policy::testing {

inline std::string read_fixture(const std::string& name) {
  std::ifstream file(tessaline::test_support::source_path("tests/terminal-policy/fixtures/" + name),
                     std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

template <class Record>
std::string canonical_of(const Record& record) {
  return canonical_value_bytes(to_json(record)).value_or("<no canonical bytes>");
}

// Reads a record from text and fails the test when it does not read.
template <class Record>
Record must_read(std::string_view text) {
  Result<Record> record = read_payload_record<Record>(text);
  EXPECT_TRUE(record.has_value()) << (record ? "" : record.error().message) << "\n" << text;
  return record ? *std::move(record) : Record{};
}

template <class Record>
bool reads(std::string_view text) {
  return read_payload_record<Record>(text).has_value();
}

}  // namespace tessaline::policy::testing

namespace tessaline::policy::testing {

// The fixture as a JSON value to change member by member.
inline Json fixture_value(const std::string& name) {
  return Json::parse(read_fixture(name));
}

// The array form of an object: its members' values in the positions the
// record's matcher gives.
template <class Matcher>
Json array_form(const Json& object, Matcher match) {
  Json array = Json::array();
  for (const auto& [name, value] : object.items()) {
    const std::size_t position = match(name).value();
    while (array.size() <= position) array.push_back(nullptr);
    array[position] = value;
  }
  return array;
}

inline Json without(Json object, const std::string& member) {
  object.erase(member);
  return object;
}

inline Json with(Json object, const std::string& member, Json value) {
  object[member] = std::move(value);
  return object;
}

}  // namespace tessaline::policy::testing
