// The hosted API stand-in as a program, so the desktop can be tried by hand:
//   build/tests/peers/hosted_api [--port N] [--host H]
// It knows one account, operator@example.test with the password
// "correct horse battery staple" (test data only), and serves until it is
// interrupted.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/peers/hosted_api/hosted_api.h"

int main(int argc, char** argv) {
  tessaline::testing::hosted_api::Peer::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0)
      options.port = std::stoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--host") == 0)
      options.host = argv[i + 1];
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Block the signals before the server threads start so only sigwait
  // below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tessaline::testing::hosted_api::Peer peer(options);
  peer.add_account({"user-1", "operator@example.test", "correct horse battery staple"});
  if (!peer.start()) {
    std::fprintf(stderr, "hosted_api: cannot listen on %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  std::printf("hosted_api listening on %s\n", peer.base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  peer.stop();
  return 0;
}
