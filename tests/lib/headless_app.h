// A started application on the headless shell for tests: start-up as the
// program does it, the event loop on a thread of its own, and calls that
// wait for their answers.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "platform/shell/headless.h"
#include "src/lib/hooks.h"
#include "src/lib/run.h"

namespace tessaline::test_support {

struct Answer {
  bool ok = false;
  Json value;
};

class HeadlessApp {
 public:
  using RunObserver = std::function<void(const shell::AppHandle&, shell::RunEvent&)>;
  explicit HeadlessApp(lib::StartupParts parts = {}, RunObserver observer = {})
      : on_run_event_(std::move(observer)) {
    auto started = lib::start(builder_, parts);
    if (!started) throw std::runtime_error(started.error().message);
    app_.reset(static_cast<shell::HeadlessApplication*>(started->release()));
    loop_ = std::thread([this] {
      status_ = app_->run([this](const shell::AppHandle& handle, shell::RunEvent& event) {
        if (on_run_event_) on_run_event_(handle, event);
        lib::on_run_event(handle, event);
      });
    });
  }
  ~HeadlessApp() {
    if (loop_.joinable()) {
      app_->request_exit(0);
      loop_.join();
    }
  }

  shell::HeadlessApplication& app() { return *app_; }
  shell::AppHandle handle() { return app_->handle(); }

  std::future<Answer> send(std::string command, std::string args,
                           std::optional<std::string> window = "main") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    app_->invoke(std::move(command), shell::InvokePayload(args), std::move(window),
                 shell::Responder([promise](bool ok, Json value) {
                   promise->set_value(Answer{ok, std::move(value)});
                 }));
    return future;
  }
  Answer call(std::string command, std::string args, std::optional<std::string> window = "main") {
    auto future = send(std::move(command), std::move(args), std::move(window));
    // Only a hang detector: a passphrase key derivation under the
    // sanitizers on a loaded machine can take well over ten seconds.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("no answer within 60 s");
    }
    return future.get();
  }
  // Waits for the event loop to end; the exit status.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!exited()) return -1;
    loop_.join();
    return status_;
  }
  bool exited() { return app_->has_exited(); }
  // Waits until the event loop has handled everything queued before.
  void drain() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    app_->post([done] { done->set_value(); });
    future.wait();
  }

 private:
  RunObserver on_run_event_;
  shell::HeadlessBuilder builder_;
  std::unique_ptr<shell::HeadlessApplication> app_;
  std::thread loop_;
  int status_ = -1;
};

}  // namespace tessaline::test_support
