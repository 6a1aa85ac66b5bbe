// The JSON string decoder of the argument scanner: a passphrase with an
// escape whose tail is then refused (a malformed escape, a lone surrogate,
// bytes that are not UTF-8) leaves no decoded part of it in freed memory.
#include "platform/shell/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/secret_wipe/release_recorder.h"

namespace tessaline::test_support {
namespace {
namespace json_scan_test {

constexpr std::string_view kPassphrase = "passphrase-prefix-7c1e94d2a05b38f6";

TEST(SecretWipe, ARefusedEscapedStringLeavesNoDecodedPrefix) {
  for (const std::string_view tail : {R"(\u12")", R"(\ud800")", R"(\q")", "\xff\""}) {
    // The text itself is not the heap's: only the decoder's copies count.
    static char text[256];
    const std::string_view parts[] = {"\"", kPassphrase, R"(\n)", tail};
    std::size_t size = 0;
    for (const std::string_view part : parts) {
      part.copy(text + size, part.size());
      size += part.size();
    }
    ReleaseWatch watch({kPassphrase});
    const auto decoded = shell::json_scan::decode_string(std::string_view(text, size));
    EXPECT_FALSE(decoded) << tail;
    EXPECT_GT(watch.released(), 0u) << tail;
    EXPECT_EQ(watch.unwiped(), 0u) << tail;
  }
}

}  // namespace json_scan_test
}  // namespace
}  // namespace tessaline::test_support
