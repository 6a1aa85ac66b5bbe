// The `request` argument of desktop_api_request read as the front end sends
// it: both forms, the lenient skipping of undeclared members at every level
// and the reader texts inside the argument wrapper, read through the
// command table.
#include <gtest/gtest.h>

#include <string>

#include "src/desktop_api/records.h"
#include "tests/support/command_table.h"

namespace tessaline::desktop_api {
namespace {
namespace desktop_request_args_test {

// Gives "<read>" for a request that reads, so success can't be mistaken for an error whose message
// happens to be empty. On failure it returns the whole text from the command table, wrapper prefix
// included, which lets the cases compare complete messages.
std::string error_of(const Json& request) {
  auto read = test_support::read_through_table("desktop_api_request", "request", request);
  return read ? std::string("<read>") : read.error().message;
}

// The url, method and headers are valid here, so an error in a case built this way can come from
// the body alone. A new required request member would have to be added here, or the body cases
// would start to report that member instead.
Json with_body(Json body) {
  return Json{{"url", "https://api/x"},
              {"method", "POST"},
              {"headers", Json::object()},
              {"body", std::move(body)}};
}

// Body and field lengths in the messages leave out the leading tag. `["text", "a", "b"]` is
// reported as length 2, and `["file", "n", "f", "text/plain"]` as length 3 where 4 are expected,
// because the tag is taken off before the rest is counted.
TEST(DesktopRequestArgs, EdgeCases) {
  const std::string wrap = "invalid args `request` for command `desktop_api_request`: ";
  struct Case {
    Json request;
    std::string expected;  // "" = reads
  };
  // Json has to keep members in the order they are written. With `headers` before `body` the
  // faulty headers are reported, and with `body` first the integer `5` is; a type that sorted its
  // keys would give the same answer for both. In the brace lists, `{{"a", 1}}` builds an object
  // because its one element is a pair led by a string, while `{0, 255, 256}` builds an array.
  const Case cases[] = {
      {Json{{"url", "u"}, {"method", "GET"}, {"headers", Json::object()}, {"timeout", 5}}, ""},
      {Json{{"url", "u"}, {"method", "GET"}}, wrap + "missing field `headers`"},
      {Json::object(), wrap + "missing field `url`"},
      {Json{{"url", "u"}, {"method", "GET"}, {"headers", {{"a", 1}}}},
       wrap + "invalid type: integer `1`, expected a string"},
      {Json{{"url", "u"}, {"method", "GET"}, {"headers", Json::array()}},
       wrap + "invalid type: sequence, expected a map"},
      // Members are read in their order: a faulty header object fails
      // before a missing member or a later faulty body is looked at, and
      // after an earlier one.
      {Json{{"method", "GET"}, {"headers", Json::array()}},
       wrap + "invalid type: sequence, expected a map"},
      {Json{{"url", "u"}, {"method", "GET"}, {"headers", Json::array()}, {"body", 5}},
       wrap + "invalid type: sequence, expected a map"},
      {Json{{"body", 5}, {"url", "u"}, {"method", "GET"}, {"headers", Json::array()}},
       wrap + "invalid type: integer `5`, expected internally tagged enum DesktopRequestBody"},
      {Json::array({"u", "GET", Json::array(), 5}),
       wrap + "invalid type: sequence, expected a map"},
      {Json::array({"u", "GET", Json::array()}), wrap + "invalid type: sequence, expected a map"},
      {Json::array({"u", "GET", {{"a", 1}}, 5}),
       wrap + "invalid type: integer `1`, expected a string"},
      {with_body({{"kind", "text"}, {"value", "v"}, {"extra", 1}}), ""},
      {with_body({{"kind", "bytes"}, {"bytes", "AAE="}}),
       wrap + "invalid type: string \"AAE=\", expected a sequence"},
      {with_body({{"kind", "bytes"}, {"bytes", {0, 255, 256}}}),
       wrap + "invalid value: integer `256`, expected u8"},
      {with_body({{"kind", "bytes"}, {"bytes", Json::array()}}), ""},
      {with_body({{"kind", "Text"}}),
       wrap + "unknown variant `Text`, expected one of `text`, `bytes`, `multipart`"},
      {with_body(5),
       wrap + "invalid type: integer `5`, expected internally tagged enum DesktopRequestBody"},
      {with_body(Json::array({"text"})),
       wrap + "invalid length 0, expected struct variant DesktopRequestBody::Text with 1 element"},
      {with_body(Json::array({"text", "a", "b"})),
       wrap + "invalid length 2, expected 1 element in sequence"},
      {with_body({{"kind", "multipart"},
                  {"fields",
                   {{{"kind", 1}, {"name", "n"}, {"file_name", "f"}, {"bytes", {1}}, {"z", 0}}}}}),
       ""},
      {with_body({{"kind", "multipart"}, {"fields", {{{"kind", 2}}}}}),
       wrap + "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {with_body(
           {{"kind", "multipart"}, {"fields", {Json::array({"file", "n", "f", "text/plain"})}}}),
       wrap +
           "invalid length 3, expected struct variant DesktopMultipartField::File with 4 elements"},
      {with_body({{"kind", "multipart"}, {"fields", {Json::array({"text", "n", "v", "x"})}}}),
       wrap + "invalid length 3, expected 2 elements in sequence"},
      {with_body({{"kind", "multipart"}, {"fields", {{{"kind", "blob"}}}}}),
       wrap + "unknown variant `blob`, expected `text` or `file`"},
      {Json::array({"https://api/x", "POST", Json::object(), Json::array({"text", "hello"})}), ""},
      {Json::array({"https://api/x", "POST", Json::object()}),
       wrap + "invalid length 3, expected struct DesktopApiRequest with 4 elements"},
      {Json::array({"https://api/x", "POST", Json::object(), nullptr, 1}),
       wrap + "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.request);
    // An empty expectation is turned into the "<read>" that error_of gives for success. The dumped
    // request identifies the failing case, as the table has no names.
    EXPECT_EQ(got, c.expected.empty() ? "<read>" : c.expected) << c.request.dump();
  }
}

// Calls the readers directly instead of going through the command table, so the values they
// produce can be checked and not just their error texts.
TEST(DesktopRequestArgs, FileFieldPositions) {
  // After the tag the places are name, file name, content type and bytes. The content type
  // therefore sits at index 3 and the bytes at index 4, whatever order the object form uses.
  auto file = read_multipart_field(Json::array({"file", "n", "f", "text/plain", {7, 8}}));
  ASSERT_TRUE(file) << file.error().message;
  const auto& read = std::get<DesktopMultipartFile>(*file);
  EXPECT_EQ(read.content_type, "text/plain");
  EXPECT_EQ(read.bytes, (std::vector<std::uint8_t>{7, 8}));
  // A null content type reads as absent but must still hold its place, since a list one element
  // short is refused for its length. An empty byte list is accepted.
  auto untyped = read_multipart_field(Json::array({"file", "n", "f", nullptr, Json::array()}));
  ASSERT_TRUE(untyped);
  EXPECT_FALSE(std::get<DesktopMultipartFile>(*untyped).content_type);

  // Here a positional body sits inside a positional request: the outer list gives four members,
  // and the inner one gives the tag followed by the text.
  auto text_body = read_desktop_api_request(
      Json::array({"https://api/x", "POST", Json::object(), Json::array({"text", "hello"})}));
  ASSERT_TRUE(text_body);
  EXPECT_EQ(text_body->method, "POST");
  EXPECT_EQ(std::get<DesktopBodyText>(*text_body->body).value.view(), "hello");
}

}  // namespace desktop_request_args_test
}  // namespace
}  // namespace tessaline::desktop_api
