// A view's acknowledgement of terminal output through the headless runner:
// the whole program's start-up, command table and access check, a real
// session on a pseudo terminal, the runner reading request lines from a
// pipe and writing its answers.
//   session_ack_allocations: heap allocations per acknowledgement in the
//     object form the front end sends, answered where the runner reads it
//     (goal: none), beside the same acknowledgement in the array form,
//     which takes the general way (request text, call, coroutine, blocking
//     pool, value tree).
//   session_ack_direct: the time per acknowledgement of the general way
//     over the direct one.
// The session's shell has written its last output and sleeps, so no other
// thread of the process allocates while the acknowledgements run; the
// count is every allocation of the process in that time.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "platform/credential_store_memory.h"
#include "platform/shell/headless.h"
#include "src/desktop_api.h"
#include "src/lib/hooks.h"
#include "src/lib/run.h"
#include "src/terminal/session/ipc.h"
#include "src/terminal/session/session.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Each block keeps room for a header, as bench_ipc_bytes's do, so that the
// pointer handed out is never the one malloc returned. Never inlined: the
// compiler would then pair the standard allocators' calls with free().
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  auto* block = static_cast<std::size_t*>(std::malloc(size + 16));
  if (block == nullptr) throw std::bad_alloc();
  *block = size;
  return reinterpret_cast<char*>(block) + 16;
}
[[gnu::noinline]] void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - 16);
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* pointer, std::size_t) noexcept {
  operator delete(pointer);
}

namespace tessaline::bench {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "https://api.example.test";
constexpr const char* kDevice = "6f1c2f4e-3b7a-4d2e-9a51-0c8b7d6e5f40";
constexpr const char* kSession = "9b2d7c1e-5a4f-4e3b-8c6d-1f0e2a3b4c5d";

// The runner's output: counts the answer lines and drops them, allocating
// nothing itself.
class AnswerCounter final : public std::streambuf {
 public:
  // Whether any answer was not a running session's diagnostics.
  bool refused() const { return refused_.load(); }
  // Waits until `count` answers in all have been written.
  void wait_for(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return lines_ >= count; });
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == '\n') count_line();
    return traits_type::not_eof(c);
  }
  // The runner writes each answer line in one piece.
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    const std::string_view text(data, static_cast<std::size_t>(size));
    if (text.find(R"("ok":true,"value":{"diagnostics":{"state":"running")") ==
        std::string_view::npos)
      refused_.store(true);
    for (const char c : text) {
      if (c == '\n') count_line();
    }
    return size;
  }

 private:
  void count_line() {
    {
      std::lock_guard lock(mutex_);
      ++lines_;
    }
    arrived_.notify_all();
  }
  std::mutex mutex_;  // guards lines_; a leaf lock
  std::condition_variable arrived_;
  std::uint64_t lines_ = 0;
  std::atomic<bool> refused_ = false;
};

// The view's end of the output channel: the output bytes and the last
// output event's position.
class QuietView final : public shell::Channel {
 public:
  std::uint32_t id() const override { return 1; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (!message.empty() && message[0] == 1) {
      output_.append(message.begin() + 1, message.end());
    } else if (!message.empty() && message[0] == 0) {
      const Json event = Json::parse(message.begin() + 1, message.end());
      if (event["kind"] == "output") {
        sequence_ = event["sequence"].get<std::uint64_t>();
        end_offset_ = event["end_offset"].get<std::uint64_t>();
      }
    }
    arrived_.notify_all();
    return {};
  }
  // The last output position once the output holds `text`.
  std::pair<std::uint64_t, std::uint64_t> wait_for(const std::string& text) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return output_.find(text) != std::string::npos; });
    return {sequence_, end_offset_};
  }

 private:
  std::mutex mutex_;  // guards the members below; a leaf lock
  std::condition_variable arrived_;
  std::string output_;
  std::uint64_t sequence_ = 0;
  std::uint64_t end_offset_ = 0;
};

struct Measured {
  double allocations_per_ack = 0;
  double seconds_per_ack = 0;
};

int run() {
  platform::MemoryCredentialStore store;
  lib::StartupParts parts;
  parts.new_desktop_api_client = [&store] {
    desktop_api::ClientOptions options;
    options.credential_store = &store;
    options.api_base_url = kOrigin;
    return desktop_api::DesktopApiClient::make(std::move(options));
  };
  shell::HeadlessBuilder builder;
  auto started = lib::start(builder, parts);
  if (!started) {
    std::printf("session_ack: start-up failed: %s\n", started.error().message.c_str());
    return 1;
  }
  auto& app = static_cast<shell::HeadlessApplication&>(**started);
  const shell::AppHandle handle = app.handle();
  std::thread loop([&] {
    (void)app.run(
        [](const shell::AppHandle& h, shell::RunEvent& event) { lib::on_run_event(h, event); });
  });

  auto& client = handle.state<desktop_api::DesktopApiClient>();
  auto& host = handle.state<terminal::session::Host>();
  const terminal::session::Binding binding{kOrigin,
                                           "tenant-1",
                                           "workspace-1",
                                           "owner-1",
                                           kDevice,
                                           kSession,
                                           client.account_generation()};
  auto session = terminal::session::start_local_session(
      host,
      {.binding = binding,
       .account = client.account_counter(),
       .command = platform::pty::Command{"/bin/sh",
                                         {"-c", "read go; printf 'rea''dy'; exec sleep 100000"},
                                         {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}},
                                         {}}});
  if (!session) {
    std::printf("session_ack: the session did not start: %s\n", session.error().message.c_str());
    return 1;
  }
  auto view = std::make_shared<QuietView>();
  auto attachment =
      terminal::ipc::attach_session(**session, false, terminal::ipc::channel_event_sender(view));
  if (!attachment) {
    std::printf("session_ack: no attachment: %s\n", attachment.error().message.c_str());
    return 1;
  }
  // The shell answers only once the view is attached: output from before
  // the attachment reaches it as the attachment's snapshot, never as an
  // output event whose position the acknowledgements could name.
  const std::uint8_t go[] = {'\n'};
  if (!terminal::session::write_session_input(**session, attachment->id, go)) {
    std::printf("session_ack: the session took no input\n");
    return 1;
  }
  const auto [sequence, end_offset] = view->wait_for("ready");

  int input[2];
  if (::pipe(input) != 0) return 1;
  AnswerCounter answers;
  std::ostream output(&answers);
  app.serve_lines(input[0], output);

  const Json reference = {{"origin", kOrigin},
                          {"scope", {{"tenant_id", "tenant-1"}, {"workspace_id", "workspace-1"}}},
                          {"device_id", kDevice},
                          {"session_id", kSession}};
  // The front end's line, and the same acknowledgement in the array form.
  const auto line = [&](std::uint64_t id, bool array_form) {
    Json control = array_form
                       ? Json::array({"ack", sequence, end_offset})
                       : Json{{"kind", "ack"}, {"sequence", sequence}, {"end_offset", end_offset}};
    return Json{{"id", id},
                {"window", "main"},
                {"cmd", "terminal_control"},
                {"args",
                 {{"reference", reference},
                  {"attachmentId", attachment->id},
                  {"control", std::move(control)}}}}
               .dump() +
           "\n";
  };
  std::uint64_t next_id = 0;
  const auto measure = [&](bool array_form, std::uint64_t count) {
    std::string text;
    for (std::uint64_t i = 0; i < count; ++i) text += line(++next_id, array_form);
    const std::uint64_t before = g_allocations.load();
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t wrote = ::write(input[1], text.data() + at, text.size() - at);
        if (wrote <= 0) std::abort();
        at += static_cast<std::size_t>(wrote);
      }
    });
    answers.wait_for(next_id);
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t allocated = g_allocations.load() - before;
    writer.join();
    return Measured{static_cast<double>(allocated) / static_cast<double>(count),
                    seconds / static_cast<double>(count)};
  };
  // The first calls size every kept buffer.
  (void)measure(false, 200);
  (void)measure(true, 200);
  const Measured direct = measure(false, 20'000);
  const Measured general = measure(true, 20'000);

  ::close(input[1]);
  loop.join();
  ::close(input[0]);
  if (answers.refused()) {
    std::printf("session_ack: an acknowledgement was refused\n");
    return 1;
  }
  std::printf(
      "session_ack_allocations: %.2f allocations per acknowledgement (goal 0; the general way: "
      "%.1f)\n",
      direct.allocations_per_ack, general.allocations_per_ack);
  std::printf(
      "session_ack_direct: general/direct = %.2f (%.2f us against %.2f us an "
      "acknowledgement)\n",
      general.seconds_per_ack / direct.seconds_per_ack, direct.seconds_per_ack * 1e6,
      general.seconds_per_ack * 1e6);
  return 0;
}

}  // namespace
}  // namespace tessaline::bench

int main() {
  return tessaline::bench::run();
}
