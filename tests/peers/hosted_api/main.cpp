// The hosted API stand-in as a program, so the desktop can be tried by hand:
//   build/tests/peers/hosted_api [--port N] [--host H]
// It knows one account, operator@example.test with the password
// "correct horse battery staple" (test data only), prints its address and
// that account on standard output once it listens (scripts/run waits for
// the first line and shows both), and serves until it is interrupted. It
// serves the development records of every session registered with it and
// logs on standard error each request that no route answers.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/peers/hosted_api/hosted_api.h"

namespace {

constexpr const char* kUsage = "usage: hosted_api [--port N] [--host H]\n";

// A port number 0..65535 and nothing else (0: any free port).
bool read_port(std::string_view text, int& port) {
  int value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65'535)
    return false;
  port = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tessaline::test_support::hosted_api::Peer::Options options;
  options.development = true;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    const bool known = name == "--port" || name == "--host";
    if (!known || i + 1 >= argc || (name == "--port" && !read_port(argv[i + 1], options.port))) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (name == "--host") options.host = argv[i + 1];
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Block the signals before the server threads start so only sigwait
  // below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const tessaline::test_support::hosted_api::Account account{"user-1", "operator@example.test",
                                                             "correct horse battery staple"};
  tessaline::test_support::hosted_api::Peer peer(options);
  peer.add_account(account);
  if (!peer.start()) {
    std::fprintf(stderr, "hosted_api: cannot listen on %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  std::printf("hosted_api listening on %s\n", peer.base_url().c_str());
  std::printf(
      "hosted_api test account: %s (user id %s), password \"%s\"; any tenant and workspace\n",
      account.email.c_str(), account.id.c_str(), account.password.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  peer.stop();
  return 0;
}
