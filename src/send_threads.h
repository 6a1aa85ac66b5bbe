// SendThreads: the owner of the threads the live sends run on. A send runs
// raced against its request's deadline, and one abandoned at the deadline
// goes on until it notices; its thread is kept here rather than detached,
// so that the ordered shutdown can end it and wait for it while the states
// it reaches (the API client, the session host, the dialogs) still exist.
//
// Thread-safety: safe from any thread. One leaf mutex guards the running
// threads and the stopped flag; it is never held while a send is abandoned
// or a thread is joined.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaline::terminal::send_threads {

class SendThreads {
 public:
  SendThreads() = default;
  SendThreads(const SendThreads&) = delete;
  SendThreads& operator=(const SendThreads&) = delete;
  // Stops what still runs: the last holder waits for every send.
  ~SendThreads();

  // Runs `body` on a thread of its own; `abandon` is what `stop` calls to
  // make it end early. False when stopped, or when no thread can start.
  [[nodiscard]] bool start(std::function<void()> body, std::function<void()> abandon);

  // Refuses every later start, abandons the sends still running and joins
  // all their threads. Returns once none is left; repeating it is harmless.
  void stop();

  // Sends started and not yet joined, finished or not.
  std::size_t held() const;

 private:
  struct Running {
    std::thread thread;
    std::function<void()> abandon;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // Starts one thread and keeps it; called with mutex_ held.
  bool launch(std::function<void()> body, std::function<void()> abandon);

  mutable std::mutex mutex_;  // guards stopped_ and running_; a leaf lock
  bool stopped_ = false;
  std::list<Running> running_;
};

}  // namespace tessaline::terminal::send_threads
