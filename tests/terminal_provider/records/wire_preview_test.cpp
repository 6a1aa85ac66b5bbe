// The wire preview as both forms write it: the variants' member sets, the
// byte length of the body, and required_body_bytes only for a body over its
// budget.
#include "src/terminal_provider/records/wire_preview.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto.h"

namespace tessaline::terminal_provider {
namespace {
namespace wire_preview_test {

// Text is put into the buffer first, so the result shows that the serializer appends to what is
// there and does not clear it. The return value is a copy, because the buffer and its view end
// with this function.
std::string text_of(const WirePreview& preview) {
  canonical_text::WipedText out;
  out.put("prefix:");
  EXPECT_TRUE(serialize_wire_preview_json(preview, out));
  return std::string(out.view());
}

WireRequest request(std::string_view body, std::uint64_t limit) {
  return WireRequest{"varex-openai-diagnosis-1",
                     "https://ai.example.test/v1/chat/completions",
                     "model-a",
                     true,
                     SecretString(body),
                     limit};
}

TEST(AssistantRecords, WirePreviewForms) {
  // The backslash and the n are two separate bytes here, an escape inside the body and not a line
  // break. The whole text is 17 characters but 19 bytes.
  const std::string body = "{\"q\":\"d\xc3\xa9j\xc3\xa0 vu\\n\"}";  // é and à are two bytes each
  struct Row {
    const char* what;
    WirePreview preview;
    std::string expected;
  };
  // A body of 19 bytes fits a limit of 19, while a limit of 18 makes the preview unavailable and
  // reports the 19 bytes needed. The router pin row sets 99, yet null is written, since the number
  // belongs to the budget code alone.
  const Row rows[] = {
      {"fits its budget", preview_wire_request(request(body, body.size())),
       R"({"state":"prepared_locally","protocol":"varex-openai-diagnosis-1",)"
       R"("request_url":"https://ai.example.test/v1/chat/completions","model_id":"model-a",)"
       R"("stream":true,"body":"{\"q\":\"déjà vu\\n\"}","body_bytes":)" +
           std::to_string(body.size()) + R"(,"body_digest":")" + crypto::sha256_hex(body) +
           R"(","wire_limit_bytes":)" + std::to_string(body.size()) + "}"},
      {"one byte over", preview_wire_request(request(body, body.size() - 1)),
       R"({"state":"unavailable","code":"wire_budget_exceeded","required_body_bytes":)" +
           std::to_string(body.size()) + "}"},
      {"router pin", UnavailableWirePreview{WireUnavailable::router_endpoint_pin_required, 99},
       R"({"state":"unavailable","code":"router_endpoint_pin_required",)"
       R"("required_body_bytes":null})"},
      {"json capability", UnavailableWirePreview{WireUnavailable::json_capability_unavailable},
       R"({"state":"unavailable","code":"json_capability_unavailable",)"
       R"("required_body_bytes":null})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text_of(row.preview), "prefix:" + row.expected) << row.what;
    // The text writer and the value writer must agree byte for byte, including member order and
    // the accented letters, which stay unescaped.
    EXPECT_EQ(serialize_wire_preview_to_value(row.preview).dump(), row.expected) << row.what;
  }
  // The byte length, not the character count, of a non-ASCII body.
  const auto* prepared = std::get_if<PreparedWirePreview>(&rows[0].preview);
  // Stops the test before the pointer is used if the first row holds the other variant.
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(prepared->body_bytes, 19u);
  EXPECT_EQ(serialize_wire_preview_to_value(rows[0].preview).size(), 9u);
  // Three members, because a null required_body_bytes is still written and counted.
  EXPECT_EQ(serialize_wire_preview_to_value(rows[2].preview).size(), 3u);
}

TEST(AssistantRecords, WirePreviewTextEscapes) {
  // The length 8 is given explicitly and counts a, tab, b, 0x1F, quote, backslash, slash and 0x7F.
  // The limit of 64 leaves room, so the body itself is written.
  const WirePreview preview =
      preview_wire_request(request(std::string("a\tb\x1f\"\\/\x7f", 8), 64));
  const std::string text = text_of(preview);
  EXPECT_NE(text.find(R"("body":"a\tb\u001f\"\\/)"
                      "\x7f\""),
            std::string::npos)
      << text;
  // Skips the 7 characters of "prefix:".
  EXPECT_EQ(text.substr(7), serialize_wire_preview_to_value(preview).dump());
}

}  // namespace wire_preview_test
}  // namespace
}  // namespace tessaline::terminal_provider
