// journal: reads a command journal directory, checks it as the program
// does before trusting it, and prints its chain, one event a line; a
// journal that fails prints the exact sentence of the first check it fails
// on standard error and exits 1.
//
// journal append-demo DIR opens a journal for a demonstration grant in DIR
// (made if missing) holding its received event, as a dispatch journal
// service does, then appends one consume_pending event through the
// journal's appender and prints the chain. Run it under strace to watch the
// commit: exclusive creation of "pending.json", fsync, rename over
// "current.json", fsync of the directory.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "common/uuid.h"
#include "src/governed/journal/dispatch_journal.h"
#include "src/governed/journal/storage.h"
#include "src/records/enum_vocab.h"

namespace {

namespace journal = tessaline::terminal_command_journal;
using tessaline::Result;

int usage() {
  std::fputs("usage: journal DIR | journal append-demo DIR\n", stderr);
  return 2;
}

int failed(const std::string& sentence) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  return 1;
}

void print_chain(const journal::State& state) {
  std::printf("grant %s%s\n", state.binding.grant_id.c_str(),
              state.runbook ? " (runbook step)" : "");
  for (const journal::Event& event : state.events) {
    const std::string phase(tessaline::records::enum_text(event.data.phase));
    std::printf("%llu %s at %llu %s\n", static_cast<unsigned long long>(event.data.sequence),
                phase.c_str(), static_cast<unsigned long long>(event.data.at), event.hash.c_str());
  }
}

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  TRY(tessaline::system_random().fill(out));
  return tessaline::hex_lower(out);
}

// A grant that passes every binding rule, issued now for five minutes.
Result<journal::Binding> demo_binding(std::uint64_t now) {
  auto& random = tessaline::system_random();
  return journal::Binding{"demo-tenant",
                          "demo-workspace",
                          "demo-user",
                          TRY(tessaline::uuid::random_v4(random)),
                          TRY(tessaline::uuid::random_v4(random)),
                          TRY(tessaline::uuid::random_v4(random)),
                          tessaline::crypto::sha256_hex("demo grant"),
                          tessaline::crypto::sha256_hex("demo review"),
                          tessaline::crypto::sha256_hex("demo command"),
                          "demo-key",
                          TRY(random_hex(64)),
                          now,
                          now + 300};
}

Result<journal::State> append_demo(const std::string& directory) {
  const std::uint64_t now = TRY(tessaline::current_unix_time(tessaline::system_clock()));
  journal::Binding binding = TRY(demo_binding(now));
  TRY(journal::check_dispatch_journal_request(binding, std::nullopt));
  auto opened =
      TRY(journal::begin_command_journal(directory, std::move(binding), std::nullopt, now));
  const std::string request_id = TRY(tessaline::uuid::random_v4(tessaline::system_random()));
  TRY(journal::append_consume_pending(opened, request_id, tessaline::crypto::sha256_hex(request_id),
                                      now));
  return opened.state;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) != "append-demo") {
    auto state = journal::load_command_journal(argv[1]);
    if (!state) return failed(state.error().message);
    print_chain(*state);
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "append-demo") {
    auto state = append_demo(argv[2]);
    if (!state) return failed(state.error().message);
    print_chain(*state);
    return 0;
  }
  return usage();
}
