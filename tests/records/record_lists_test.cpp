// Record lists on every shape, their all-or-nothing rule and their bounded
// reservation.
#include "src/records/record_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/records/mirrored_records.h"

namespace tessaline::records {
namespace {
namespace record_lists_test {

using namespace mirror;

// Reads lists of records from text, from a parsed value and from buffered content, and expects the
// same records from all three. Elements may be arrays or objects within one list, and one bad
// element fails the whole read. The text reader adds a line and column to its failures, while the
// other two give the bare sentence. The last tests cover a list read by hand on an open reader,
// and the memory set aside for large lists.
TEST(RecordList, ReadsEveryShape) {
  // The first record is an array with three values for four fields, the second an object with its
  // members in another order. The last field may be left out and then reads as an empty string.
  const char* text = R"([ ["m","u",["stream"]] ,
    {"capabilities":[],"upstream":"v","model_id":"n","router_endpoint_slug":"s"} ])";
  auto from_text = read_list_text<Model>(text);
  ASSERT_TRUE(from_text) << from_text.error().message;
  ASSERT_EQ(from_text->size(), 2u);
  EXPECT_EQ((*from_text)[0].router_endpoint_slug, "");
  EXPECT_EQ((*from_text)[1].router_endpoint_slug, "s");
  const Json value = Json::parse(text);
  auto from_value = read_list_value<Model>(value);
  auto from_buffered = read_list_buffered<Model>(content_from_json(value));
  ASSERT_TRUE(from_value);
  ASSERT_TRUE(from_buffered);
  EXPECT_EQ(write_json(*from_value), write_json(*from_text));
  EXPECT_EQ(write_json(*from_buffered), write_json(*from_text));
  EXPECT_TRUE(read_list_text<Model>(" [ ] ")->empty());
}

TEST(RecordList, FailuresOfEachShape) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // text and value take the error without testing for success, so they may only be given input
  // that fails; buffered answers "ok" for a list that was read.
  auto text = [](const char* t) { return read_list_text<Model>(t).error().message; };
  auto value = [](const char* t) { return read_list_value<Model>(Json::parse(t)).error().message; };
  auto buffered = [](const char* t) {
    const Content content = content_from_json(Json::parse(t));
    auto list = read_list_buffered<ProjectionRange>(content);
    return list ? std::string("ok") : list.error().message;
  };
  // Columns count from 1 and point at the byte where reading stopped: in the first case the commas
  // and brackets put the closing bracket at 15. Two values are too few for Model, although three
  // are enough.
  const std::vector<Case> cases = {
      {text(R"([["m","u",[]],])"), "trailing comma at line 1 column 15"},
      {text(R"([["m","u",[]] ["n","v",[]]])"), "expected `,` or `]` at line 1 column 15"},
      {text(R"([["m","u",[]])"), "EOF while parsing a list at line 1 column 13"},
      {text(R"([["m","u",[]],["n","v"]])"),
       "invalid length 2, expected struct Model with 4 elements at line 1 column 23"},
      {text(R"({})"), "invalid type: map, expected a sequence at line 1 column 0"},
      {value(R"([["m","u",[]],["n",1,[]]])"), "invalid type: integer `1`, expected a string"},
      {value(R"("models")"), "invalid type: string \"models\", expected a sequence"},
      {buffered(R"({"start":1,"end":2})"), "invalid type: map, expected a sequence"},
      {buffered(R"([[1,2],[3,4,5]])"), "invalid length 3, expected 2 elements in sequence"},
      {buffered(R"([[1,2],[3]])"),
       "invalid length 1, expected struct ProjectionRange with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(RecordList, ReaderInsideAnArray) {
  JsonTextReader reader(R"([{"tenant_id":"t","workspace_id":"w"},["u","v"]] )");
  ASSERT_TRUE(reader.enter());
  // The read sits between enter and leave, and only after leave is the end of the document
  // checked; the space behind the closing bracket is allowed.
  auto list = read_list_after_bracket<Scope>(reader);
  reader.leave();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(reader.end_document());
}

TEST(RecordList, ReservationIsBoundedToOneMebibyte) {
  std::vector<Model> models;
  reserve_bounded(models, std::size_t{1} << 40);
  // Capacity counts elements, so it is multiplied by the element size before it is held against
  // the byte limit. The request for 2^40 elements is cut down, not refused.
  EXPECT_LE(models.capacity() * sizeof(Model), kListReserveBytes);
  std::vector<std::uint8_t> bytes;
  reserve_bounded(bytes, 10);
  EXPECT_EQ(bytes.capacity(), 10u);
}

TEST(RecordList, HugeArraysReadWithoutBlowUp) {
  // 300k elements from text and from a parsed value: no up-front
  // reservation in text, a bounded one from the value.
  std::string text = "[";
  for (int i = 0; i < 300000; ++i) text += i == 0 ? "1" : ",1";
  text += "]";
  auto from_text = read_json_text<std::vector<std::uint8_t>>(text);
  ASSERT_TRUE(from_text);
  EXPECT_EQ(from_text->size(), 300000u);
  auto from_value = read_json_value<std::vector<std::uint8_t>>(Json::parse(text));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->size(), 300000u);
  // One bad element at the end fails the whole list.
  text.back() = ',';
  // The closing bracket has become a comma, so this adds one more element. 256 is the first number
  // that does not fit in a u8.
  text += "256]";
  // The column is that of the last digit, one before the final bracket: "[1,256]" has 7 characters
  // and would report column 6.
  EXPECT_EQ(read_json_text<std::vector<std::uint8_t>>(text).error().message,
            "invalid value: integer `256`, expected u8 at line 1 column " +
                std::to_string(text.size() - 1));
}

}  // namespace record_lists_test
}  // namespace
}  // namespace tessaline::records
