// The local model runtime stand-in as a program, so the terminal's AI
// assistant can be tried by hand without a model installed:
//   build/tests/peers/local_runtime [--port N] [--host H]
// It serves Ollama's OpenAI-compatible routes ("/v1/models",
// "/v1/chat/completions") and its model metadata route ("/api/show") with
// one small canned model, "tessaline-canned", whose every answer is a fixed
// sentence followed by the question it was asked. It prints its endpoint on
// standard output once it listens (scripts/run waits for that line) and
// serves until it is interrupted.
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/peers/local_runtime/local_runtime.h"
#include "tests/peers/peer_program.h"

namespace {

constexpr const char* kUsage = "usage: local_runtime [--port N] [--host H]\n";
constexpr const char* kModel = "tessaline-canned";

}  // namespace

int main(int argc, char** argv) {
  int port = 11'434;  // Ollama's own port: the assistant's default endpoint
  std::string host = "127.0.0.1";
  if (!tessaline::test_support::peer_program::read_options(argc, argv, kUsage, port, host))
    return 2;
  const tessaline::test_support::peer_program::EndSignals end;

  namespace local_runtime = tessaline::test_support::local_runtime;
  local_runtime::Script script;
  script.model_ids = {kModel};
  script.echo_prefix =
      "This is the canned development model (tests/peers/local_runtime), not a real one: it "
      "answers every question alike. You asked: ";
  local_runtime::Peer peer;
  peer.set_script(std::move(script));
  if (!peer.start(port, host)) {
    std::fprintf(stderr, "local_runtime: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("local_runtime listening on %s\n", peer.endpoint().c_str());
  std::printf("local_runtime model: %s (canned answers)\n", kModel);
  std::fflush(stdout);
  end.wait();
  peer.stop();
  return 0;
}
