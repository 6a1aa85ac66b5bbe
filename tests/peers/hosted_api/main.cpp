// The hosted API stand-in as a program, so the desktop can be tried by hand:
//   build/tests/peers/hosted_api [--port N] [--host H] [--sign-in-file PATH]
// It knows one account, operator@example.test with the password
// "correct horse battery staple" (test data only), prints its address and
// that account on standard output once it listens (scripts/run waits for
// the first line and shows both), and serves until it is interrupted. It
// serves the development records of every session registered with it and
// logs on standard error each request that no route answers. With
// --sign-in-file its sign-ins are kept in that file between runs (scripts/run
// keeps them in the program's data directory).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/peers/peer_program.h"

namespace {

constexpr const char* kUsage = "usage: hosted_api [--port N] [--host H] [--sign-in-file PATH]\n";

}  // namespace

int main(int argc, char** argv) {
  tessaline::test_support::hosted_api::Peer::Options options;
  options.development = true;
  // The file option is this peer's own; the rest are every peer's.
  std::vector<char*> shared{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--sign-in-file") {
      if (i + 1 == argc || *argv[i + 1] == '\0') {
        std::fputs(kUsage, stderr);
        return 2;
      }
      options.sign_in_file = argv[++i];
      continue;
    }
    shared.push_back(argv[i]);
  }
  if (!tessaline::test_support::peer_program::read_options(
          static_cast<int>(shared.size()), shared.data(), kUsage, options.port, options.host))
    return 2;
  const tessaline::test_support::peer_program::EndSignals end;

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
  end.wait();
  peer.stop();
  return 0;
}
