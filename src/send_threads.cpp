#include "src/send_threads.h"

#include <system_error>
#include <utility>

namespace tessaline::terminal::send_threads {

namespace {

void join_all(std::list<std::thread>& threads) {
  for (std::thread& thread : threads)
    if (thread.joinable()) thread.join();
}

}  // namespace

SendThreads::~SendThreads() {
  stop();
}

bool SendThreads::start(std::function<void()> body, std::function<void()> abandon) {
  std::list<std::thread> ended;
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      // Sends that have ended are joined below, outside the lock, so the
      // list holds no more than the sends still running.
      for (auto it = running_.begin(); it != running_.end();) {
        if (it->finished->load()) {
          ended.push_back(std::move(it->thread));
          it = running_.erase(it);
        } else {
          ++it;
        }
      }
      started = launch(std::move(body), std::move(abandon));
    }
  }
  join_all(ended);
  return started;
}

bool SendThreads::launch(std::function<void()> body, std::function<void()> abandon) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Running running{std::thread(), std::move(abandon), finished};
  try {
    // Started under the lock, so that a stop coming in meanwhile finds it.
    running.thread = std::thread([body = std::move(body), finished]() mutable {
      try {
        body();
      } catch (...) {
        // A send answers its own failure; nothing more to do here.
      }
      body = nullptr;  // what the send captured goes before it counts as ended
      finished->store(true);
    });
  } catch (const std::system_error&) {
    return false;
  }
  running_.push_back(std::move(running));
  return true;
}

void SendThreads::stop() {
  std::list<Running> stopping;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stopping.swap(running_);
  }
  for (Running& running : stopping)
    if (running.abandon) running.abandon();
  std::list<std::thread> threads;
  for (Running& running : stopping) threads.push_back(std::move(running.thread));
  join_all(threads);
}

std::size_t SendThreads::held() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

}  // namespace tessaline::terminal::send_threads
