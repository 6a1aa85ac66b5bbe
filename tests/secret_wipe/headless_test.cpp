// The headless runner's copies of a request line that carries a
// passphrase: the line buffer and the request text the call's payload
// shares are released wiped.
#include "platform/shell/headless.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "tests/secret_wipe/release_recorder.h"
#include "tests/support/memory_input.h"

namespace tessaline::test_support {
namespace {
namespace headless_test {

constexpr std::string_view kPassphrase = "passphrase-5e8b2d17c9a04f63";

class DiscardOutput : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

TEST(SecretWipe, HeadlessRequestLine) {
  // Two lines in storage of the test's own; the second outgrows the room
  // the reader reserves for a line, so a grown line buffer is released too.
  static char lines[16'384];
  std::size_t size = 0;
  auto put = [&](std::string_view text) {
    std::memcpy(lines + size, text.data(), text.size());
    size += text.size();
  };
  put(R"({"id":1,"window":"main","cmd":"terminal_recording_export","args":{"passphrase":")");
  put(kPassphrase);
  put("\"}}\n");
  put(R"({"id":2,"window":"main","cmd":"terminal_recording_export","args":{"note":")");
  for (int i = 0; i < 6'000; ++i) put("x");
  put(R"(","passphrase":")");
  put(kPassphrase);
  put("\"}}\n");
  ReleaseWatch watch({kPassphrase});
  int seen = 0;
  {
    shell::HeadlessBuilder builder;
    builder.invoke_handler([&seen](const shell::AppHandle&, shell::Invoke& call) {
      seen += call.payload.json().find(kPassphrase) != std::string_view::npos ? 1 : 0;
      call.responder.resolve(nullptr);
      return true;
    });
    auto app = builder.build({});
    ASSERT_TRUE(app);
    auto& headless = static_cast<shell::HeadlessApplication&>(**app);
    // An anonymous memory file holds the input outside the heap.
    MemoryInput input(std::string_view(lines, size));
    ASSERT_GE(input.fd(), 0);
    DiscardOutput output_buffer;
    std::ostream output(&output_buffer);
    headless.serve_lines(input.fd(), output);
    EXPECT_EQ(headless.run([](const shell::AppHandle&, shell::RunEvent&) {}), 0);
  }
  EXPECT_EQ(seen, 2);
  EXPECT_GT(watch.released(), 0u);
  EXPECT_EQ(watch.unwiped(), 0u);
}

}  // namespace headless_test
}  // namespace
}  // namespace tessaline::test_support
