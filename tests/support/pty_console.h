// A program running on a real pseudo terminal for the platform tests: a
// pump thread collects everything the program writes, and tests wait,
// bounded, for the text they expect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/pty/pseudo_terminal.h"

namespace tessaline::test_support {

class Console {
 public:
  // Opens a console of `size`, spawns `command` on it and releases the slave
  // side; nullptr (with a gtest failure) when any step fails.
  static std::unique_ptr<Console> start(const platform::pty::Command& command,
                                        platform::pty::TerminalSize size = {24, 80});
  ~Console();

  // Waits up to `timeout` for the collected output to satisfy `done`.
  bool wait_for(const std::function<bool(const std::string&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_text(std::string_view needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void type(std::string_view text);
  std::string output();

  platform::pty::PtyMaster& master() { return *master_; }
  platform::pty::Child& child() { return *child_; }

 private:
  Console() = default;
  void pump();

  std::unique_ptr<platform::pty::PtyMaster> master_;
  std::unique_ptr<platform::pty::PtyReader> reader_;
  std::unique_ptr<platform::pty::PtyWriter> writer_;
  std::unique_ptr<platform::pty::Child> child_;
  // Guards output_ and ended_; the pump thread appends, tests read.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
  std::thread pump_thread_;  // joined by the destructor after a cancel
};

}  // namespace tessaline::test_support
