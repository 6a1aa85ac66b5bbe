// The Google sign-in loopback callback's copies of the authorization code
// and the state: the request buffer, the query's pairs and the code handed
// back are released wiped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include "src/desktop_google/callback.h"
#include "tests/secret_wipe/release_recorder.h"

namespace tessaline::test_support {
namespace {
namespace google_callback_test {

constexpr std::string_view kCode = "4/0Ab32j91code7f3e6d2c1b0a99887766554433221100ffeeddccbbaa";
constexpr std::string_view kState = "state-1c9e7a3f5b2d40866e4a";

// The browser's one request, written from storage of the test's own.
void browser_request(std::uint16_t port) {
  // Static storage is not released during the test, so this copy of both secrets stays out of the
  // recorder's counts; a std::string would free a block that still holds them.
  static char request[1'024];
  // snprintf returns the full formatted length, which send uses as it is, so the request has to
  // stay below 1,024 bytes.
  const int size =
      std::snprintf(request, sizeof request,
                    "GET /google/callback?state=%.*s&code=%.*s&scope=email HTTP/1.1\r\n"
                    "Host: 127.0.0.1:%u\r\n\r\n",
                    static_cast<int>(kState.size()), kState.data(), static_cast<int>(kCode.size()),
                    kCode.data(), port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    (void)::send(fd, request, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    char answer[512];
    // Reads until the other side closes or fails, so the socket is not closed while the answer is
    // still arriving.
    while (::recv(fd, answer, sizeof answer, 0) > 0) {
    }
  }
  ::close(fd);
}

TEST(SecretWipe, GoogleCallbackCodeAndState) {
  // Watching starts before the first copy is made, and the inner block ends before the counts are
  // read, so its locals' releases are included.
  ReleaseWatch watch({kCode, kState});
  {
    auto listener = desktop_google::bind_google_callback_listener();
    ASSERT_TRUE(listener);
    // Read before the listener is moved away below; the thread then captures the number by value.
    const std::uint16_t port = listener->port;
    auto counter = std::make_shared<const std::atomic<std::uint64_t>>(0);
    desktop_google::GoogleSignInAttempt attempt{
        0, 0, counter, counter, std::chrono::steady_clock::now() + std::chrono::seconds(10)};
    std::thread browser([port] { browser_request(port); });
    auto code =
        desktop_google::serve_google_callback(std::move(*listener), SecretString(kState), attempt);
    // Joined ahead of the assertion, which returns on failure: destroying a thread that is still
    // joinable ends the whole process.
    browser.join();
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->view(), kCode);
  }
  // Without a release seen, zero unwiped blocks would prove nothing.
  EXPECT_GT(watch.released(), 0u);
  EXPECT_EQ(watch.unwiped(), 0u);
}

}  // namespace google_callback_test
}  // namespace
}  // namespace tessaline::test_support
