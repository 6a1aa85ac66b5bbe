// What the development peers' programs share: their two options and their
// wait for the end. Header only, so each peer program stays one source.
#pragma once

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

namespace tessaline::test_support::peer_program {

// `[--port N] [--host H]`, in any order, each at most once or the last one
// kept; N is 0..65535 and nothing else (0: any free port). False, with
// `usage` printed on standard error, for anything else.
inline bool read_options(int argc, char** argv, const char* usage, int& port, std::string& host) {
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    const bool known = name == "--port" || name == "--host";
    bool read = known && i + 1 < argc;
    if (read && name == "--port") {
      const std::string_view text = argv[i + 1];
      int value = -1;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      read =
          error == std::errc() && end == text.data() + text.size() && value >= 0 && value <= 65'535;
      if (read) port = value;
    }
    if (!read) {
      std::fputs(usage, stderr);
      return false;
    }
    if (name == "--host") host = argv[i + 1];
  }
  return true;
}

// SIGINT and SIGTERM, blocked before the server threads start so that only
// the wait receives them.
class EndSignals {
 public:
  EndSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  void wait() const {
    int received = 0;
    sigwait(&signals_, &received);
  }

 private:
  sigset_t signals_{};
};

}  // namespace tessaline::test_support::peer_program
