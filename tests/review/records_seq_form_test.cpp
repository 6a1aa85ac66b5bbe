// Sequence forms of the command review reply: the reply, entry, record and
// its nested records as arrays, mixed with objects at any level; element
// counts with their expecting texts, optional elements that must still
// stand there, and integer widths.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/review/records.h"
#include "tests/review/review_values.h"

namespace tessaline::review {
namespace {
namespace records_seq_form_test {

using namespace sample;

// The entry in object form, with its members in declaration order so that positional() puts the
// record at index 0 and the digest, status and two flags at 1 to 4.
Json entry_value(const Json& record = record_value()) {
  return Json{{"record", record},
              {"digest", "rd"},
              {"status", "proposed"},
              {"approval_available", true},
              {"dispatch_authorized", false}};
}

// Every level in the array form: reply, entry, record and the records it
// holds.
Json all_arrays() {
  Json record = positional(record_value());
  // positional() is applied level by level, so the nested records are converted one at a time: 7
  // is the proposal, 10 the target and 11 the policy. The profile at 9 is handled apart because it
  // holds a record of its own.
  for (const std::size_t nested : {7, 10, 11}) record[nested] = positional(record[nested]);
  Json profile = positional(profile_value());
  // Index 5 is the config. The environment at index 4 stays an object, since it is a map and an
  // array in its place is refused.
  profile[5] = positional(profile[5]);
  record[9] = profile;
  Json entry = positional(entry_value());
  entry[0] = record;
  return Json::array({entry});
}

// Gives `<read>` for success, so a single expected column can hold accepted inputs as well as
// error messages.
template <class T>
std::string outcome(const Result<T>& read) {
  return read ? std::string("<read>") : read.error().message;
}

TEST(SeqForm, ReviewReplyAllArraysReadsTheObjectForm) {
  const auto from_objects = read_review_response(Json{{"entry", entry_value()}});
  const auto from_arrays = read_review_response_seq(all_arrays());
  ASSERT_TRUE(from_objects) << from_objects.error().message;
  ASSERT_TRUE(from_arrays) << from_arrays.error().message;
  EXPECT_EQ(*from_arrays, *from_objects);
  // Equality alone would also hold if both forms lost the environment, so one value is checked by
  // itself.
  EXPECT_EQ(from_arrays->entry.record.profile.environment.at("PATH"), "/bin");

  // The entry on its own, either form, as the runbook paths read it.
  const auto entry = read_review_entry_seq(all_arrays()[0]);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(*entry, from_objects->entry);
  EXPECT_EQ(*read_review_entry(entry_value()), from_objects->entry);
}

TEST(SeqForm, ReviewReplyElementsAndWidths) {
  // Each case changes one element of the all-array reply (reply[0] is the
  // entry, reply[0][0] the record).
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* expected;
  };
  // These helpers spell out `Json&` as the return type; without it the lambda would return a copy
  // and the case would change nothing in the reply.
  auto record = [](Json& reply) -> Json& { return reply[0][0]; };
  auto proposal = [&](Json& reply) -> Json& { return record(reply)[7]; };
  auto profile = [&](Json& reply) -> Json& { return record(reply)[9]; };
  // An integer outside the range is an invalid value, while a float or a string is an invalid
  // type, even `1.0`, which is whole. The u64 limit 18446744073709551615 reads, but 4294967296 is
  // one more than a u32 holds. A null passes for the credential handle at 15 and fails for the
  // config digest at 14 beside it.
  const Case cases[] = {
      {"empty reply", [](Json& r) { r = Json::array(); },
       "invalid length 0, expected struct Response with 1 element"},
      {"two elements", [](Json& r) { r.push_back(1); },
       "invalid length 2, expected fewer elements in array"},
      {"reply as an object",
       [](Json& r) {
         // The sequence reader wants an array at the top, although the same entry under its name
         // reads through read_review_response.
         r = Json{{"entry", r[0]}};
       },
       "invalid type: map, expected struct Response"},
      {"entry of four", [](Json& r) { r[0].erase(4); },
       "invalid length 4, expected struct Entry with 5 elements"},
      {"approval 0", [](Json& r) { r[0][3] = 0; }, "invalid type: integer `0`, expected a boolean"},
      {"approval 1", [](Json& r) { r[0][3] = 1; }, "invalid type: integer `1`, expected a boolean"},
      {"approval \"true\"", [](Json& r) { r[0][3] = "true"; },
       "invalid type: string \"true\", expected a boolean"},
      {"record of six",
       [&](Json& r) {
         while (record(r).size() > 6) record(r).erase(record(r).size() - 1);
       },
       "invalid length 6, expected struct Record with 12 elements"},
      {"previous digest given", [&](Json& r) { record(r)[6] = "prev"; }, "<read>"},
      {"credential handle null", [&](Json& r) { proposal(r)[15] = nullptr; }, "<read>"},
      {"config digest null", [&](Json& r) { proposal(r)[14] = nullptr; },
       "invalid type: null, expected a string"},
      {"proposal of 28, element 3 a number",
       [&](Json& r) {
         // Two faults at once show which is reported: elements are read in order, so the wrong
         // type at index 3 comes before the surplus 28th element. The next case has the surplus
         // alone and gets the length message.
         proposal(r)[3] = 3;
         proposal(r).push_back(true);
       },
       "invalid type: integer `3`, expected a string"},
      {"proposal of 28", [&](Json& r) { proposal(r).push_back(true); },
       "invalid length 28, expected fewer elements in array"},
      {"revision 1.0", [&](Json& r) { proposal(r)[5] = 1.0; },
       "invalid type: floating point `1.0`, expected u64"},
      {"revision -1", [&](Json& r) { proposal(r)[5] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"revision \"1\"", [&](Json& r) { proposal(r)[5] = "1"; },
       "invalid type: string \"1\", expected u64"},
      {"revision 2^64-1", [&](Json& r) { proposal(r)[5] = 18446744073709551615ULL; }, "<read>"},
      {"generation -1", [&](Json& r) { record(r)[11][1] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"generation 2^64-1", [&](Json& r) { record(r)[11][1] = 18446744073709551615ULL; }, "<read>"},
      {"schema version 2^32", [&](Json& r) { proposal(r)[0] = 4294967296ULL; },
       "invalid value: integer `4294967296`, expected u32"},
      {"environment empty", [&](Json& r) { profile(r)[4] = Json::object(); }, "<read>"},
      {"environment number", [&](Json& r) { profile(r)[4]["HOME"] = 7; },
       "invalid type: integer `7`, expected a string"},
      {"environment array", [&](Json& r) { profile(r)[4] = Json::array(); },
       "invalid type: sequence, expected a map"},
      {"config of two", [&](Json& r) { profile(r)[5].erase(2); },
       "invalid length 2, expected struct Config with 3 elements"},
      {"empty texts and lists",
       [&](Json& r) {
         // Empty strings for the digest, status and proposal kind and an empty argv all read, so a
         // caller can't take a successful read as proof that these hold anything.
         r[0][1] = "";
         r[0][2] = "";
         proposal(r)[1] = "";
         proposal(r)[10] = Json::array();
       },
       "<read>"},
  };
  for (const Case& c : cases) {
    // Built anew for each case because the change is made in place and would otherwise carry over
    // into the next one.
    Json reply = all_arrays();
    c.change(reply);
    EXPECT_EQ(outcome(read_review_response_seq(reply)), c.expected) << c.name;
  }
  EXPECT_EQ(outcome(read_review_entry_seq(entry_value())),
            "invalid type: map, expected struct Entry");
}

}  // namespace records_seq_form_test
}  // namespace
}  // namespace tessaline::review
