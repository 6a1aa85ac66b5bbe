/*
 * Exercises the readers that turn JSON into request, body and multipart records, the writers that
 * turn responses and status records into compact JSON text, and the media type and charset
 * decoding beside them. Both directions are compared as exact text, because error messages, member
 * order and null handling are all part of what is fixed here. The tests call each function with
 * literal values and share no state.
 */
#include "src/desktop_api/records.h"

#include <gtest/gtest.h>

#include "src/desktop_api/text_decoding.h"

namespace tessaline::desktop_api {
namespace {
namespace records_test {

// Calls the reader without the command table, so the messages lack the wrapper prefix that the
// argument tests expect.
std::string read_error(const Json& value) {
  auto request = read_desktop_api_request(value);
  return request ? "" : request.error().message;
}

TEST(DesktopApiRecords, RequestForms) {
  const Json object = {{"url", "u"}, {"method", "GET"}, {"headers", Json::object()}};
  auto plain = read_desktop_api_request(object);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->body);
  // A null body means the same as none, and an undeclared member is skipped without an error.
  Json with_null = object;
  with_null["body"] = nullptr;
  with_null["ignored"] = 1;
  EXPECT_FALSE(read_desktop_api_request(with_null)->body);
  // The list form needs all four places, so the absent body is written as null; leaving it out
  // gives the length 3 error below. The inner `{{"a", "1"}}` builds an object, not a list of
  // lists.
  auto positional = read_desktop_api_request(Json::array({"u", "GET", {{"a", "1"}}, nullptr}));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->headers, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));

  EXPECT_EQ(read_error(Json::array({"u", "GET", Json::object()})),
            "invalid length 3, expected struct DesktopApiRequest with 4 elements");
  EXPECT_EQ(read_error(Json::array({"u", "GET", Json::object(), nullptr, 1})),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(read_error("text"), "invalid type: string \"text\", expected struct DesktopApiRequest");
  EXPECT_EQ(read_error({{"method", "GET"}, {"headers", Json::object()}}), "missing field `url`");
  EXPECT_EQ(read_error({{"url", "u"}, {"method", "GET"}, {"headers", {{"a", 5}}}}),
            "invalid type: integer `5`, expected a string");
}

// Byte values run from 0 to 255. An integer outside that range, such as 256 or -1, is an invalid
// value, while 1.5 is an invalid type, since it isn't an integer at all.
TEST(DesktopApiRecords, BodiesAndFields) {
  auto bytes = deserialize_desktop_request_body({{"kind", "bytes"}, {"bytes", {0, 255}}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<DesktopBodyBytes>(*bytes).bytes, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(deserialize_desktop_request_body({{"kind", "bytes"}, {"bytes", {256}}}).error().message,
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(deserialize_desktop_request_body({{"kind", "bytes"}, {"bytes", {-1}}}).error().message,
            "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(deserialize_desktop_request_body({{"kind", "bytes"}, {"bytes", {1.5}}}).error().message,
            "invalid type: floating point `1.5`, expected u8");
  EXPECT_EQ(deserialize_desktop_request_body({{"value", "x"}}).error().message,
            "missing field `kind`");
  EXPECT_EQ(deserialize_desktop_request_body({{"kind", "form"}}).error().message,
            "unknown variant `form`, expected one of `text`, `bytes`, `multipart`");
  EXPECT_EQ(deserialize_desktop_request_body({{"kind", "text"}}).error().message,
            "missing field `value`");
  // A multipart body with no fields is valid and gives an empty list, not an error.
  auto empty = deserialize_desktop_request_body({{"kind", "multipart"}, {"fields", Json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<DesktopBodyMultipart>(*empty).fields.empty());

  auto file = read_multipart_field({{"kind", "file"},
                                    {"name", "n"},
                                    {"file_name", "f"},
                                    {"bytes", {1}},
                                    {"content_type", nullptr}});
  ASSERT_TRUE(file);
  EXPECT_FALSE(std::get<DesktopMultipartFile>(*file).content_type);
  EXPECT_EQ(read_multipart_field({{"kind", "file"}, {"name", "n"}, {"bytes", {1}}}).error().message,
            "missing field `file_name`");
}

// The strings are compared byte for byte, so the order of members, the lack of spaces and the
// escapes for quotes and line breaks are all fixed. A missing tailnet is written as null and an
// empty peer list as `[]`; neither member is left out.
TEST(DesktopApiRecords, ResponseAndStatusWriters) {
  EXPECT_EQ(serialize_desktop_api_response({200, {}, "{}"}),
            R"({"status":200,"headers":{},"body":"{}"})");
  EXPECT_EQ(serialize_desktop_api_response({404, {{"content-type", "text/plain"}}, "a\"\n"}),
            R"({"status":404,"headers":{"content-type":"text/plain"},"body":"a\"\n"})");
  EXPECT_EQ(serialize_client_status({true, "connected"}),
            R"({"installed":true,"state":"connected"})");
  EXPECT_EQ(serialize_secure_network_status({true, "connected", std::nullopt, {}}),
            R"({"installed":true,"state":"connected","tailnet":null,"peers":[]})");
  EXPECT_EQ(
      serialize_secure_network_status({true, "connected", "corp", {{"p1", "box", {}, false}}}),
      R"({"installed":true,"state":"connected","tailnet":"corp","peers":[{"id":"p1","name":"box","ips":[],"online":false}]})");
  EXPECT_EQ(read_client("claude").value(), Client::claude);
  // A client can be given as a bare name or as an object with that name as its one key and null as
  // its value. Names are matched with their case, so `Claude` fails.
  EXPECT_EQ(read_client(Json{{"aws", nullptr}}).value(), Client::aws);
  EXPECT_FALSE(read_client("Claude"));
  EXPECT_EQ(
      take_tailscale_addresses({"100.64.0.1", "100.128.0.1", "10.0.0.1", 5, "fd7a:115c:a1e0::1",
                                "fd7a:115c:a1e1::1", "100.127.255.255", "x",
                                std::string("100.64.0.2\0 evil", 15), "100.64.0.3", "100.64.0.4"}),
      (std::vector<std::string>{"100.64.0.1", "fd7a:115c:a1e0::1", "100.127.255.255", "100.64.0.3",
                                "100.64.0.4"}));
}

// One element out of range fails the whole array, and no partial result is returned.
TEST(DesktopApiRecords, ByteArrayErrors) {
  EXPECT_EQ(read_byte_array(Json::array({1, 300})).error().message,
            "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read_byte_array(Json::object()).error().message,
            "invalid type: map, expected a sequence");
}

// Type, subtype and parameter names ignore case, while a value keeps its case and loses its
// quotes. Of two parameters with the same name the first wins, and a piece without `=` such as
// `bad` is passed over instead of failing the whole type.
TEST(DesktopApiRecords, MediaTypesAndLabels) {
  auto media = parse_media_type(" Text/HTML ; Charset=\"UTF-8\" ; x=1;x=2; bad");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->type, "text");
  EXPECT_EQ(media->subtype, "html");
  EXPECT_EQ(*media->parameter("charset"), "UTF-8");
  EXPECT_EQ(*media->parameter("x"), "1");
  EXPECT_FALSE(parse_media_type("noslash"));
  EXPECT_FALSE(parse_media_type("text/"));
  EXPECT_FALSE(parse_media_type("te xt/plain"));
  // Labels are trimmed, matched without case and mapped to the encoding that web decoding uses for
  // them: `latin1` means windows-1252, and plain `utf-16` means the little-endian form.
  EXPECT_EQ(encoding_for_label(" LATIN1 ").value(), "windows-1252");
  EXPECT_EQ(encoding_for_label("utf-16").value(), "UTF-16LE");
  EXPECT_FALSE(encoding_for_label("utf-32"));
  std::string content_type = "text/plain; charset=koi8-r";
  EXPECT_EQ(charset_of_content_type(&content_type), "KOI8-R");
  EXPECT_EQ(decode_text("\xc1", "KOI8-R"), "\xd0\xb0");  // Cyrillic a
  // These three bytes would encode the surrogate U+D800, which UTF-8 doesn't allow, so each byte
  // becomes its own replacement character. The literal is split before the `a` because the hex
  // escape would otherwise take it in as another digit.
  EXPECT_EQ(decode_text("\xed\xa0\x80"
                        "a",
                        "UTF-8"),
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
            "a");
  // The bytes 3D D8 read as the unit 0xD83D, the first half of a surrogate pair, and the single
  // byte after them can't complete it.
  EXPECT_EQ(decode_text("\x3d\xd8"
                        "A",
                        "UTF-16LE"),
            "\xef\xbf\xbd");  // lone lead and odd byte: one error
  // 0x81 has no printable character in windows-1252 and decodes to the control character U+0081,
  // not to an error.
  EXPECT_EQ(decode_text("\x81", "windows-1252"), "\xc2\x81");
}

}  // namespace records_test
}  // namespace
}  // namespace tessaline::desktop_api
