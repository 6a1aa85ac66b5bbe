/*
 * Runs a command on a pseudo terminal and gathers its output in the background. After start has
 * opened the terminal and spawned the command, the pump thread appends to output_ under mutex_ and
 * signals changed_; the waiting methods sleep on that signal until their condition holds, the
 * output ends or the time is up. The destructor stops the thread before it kills and reaps the
 * child.
 */
#include "tests/support/pty_console.h"

#include <gtest/gtest.h>

namespace tessaline::test_support {

using platform::pty::IoResult;
using platform::pty::IoStatus;
using platform::pty::open_pseudo_terminal;

std::unique_ptr<Console> Console::start(const platform::pty::Command& command,
                                        platform::pty::TerminalSize size) {
  auto pair = open_pseudo_terminal(size);
  if (!pair) {
    ADD_FAILURE() << pair.error().message;
    return nullptr;
  }
  std::unique_ptr<Console> console(new Console());
  console->master_ = std::move(pair->master);
  auto reader = console->master_->take_reader();
  auto writer = console->master_->take_writer();
  if (!reader || !writer) {
    ADD_FAILURE() << "reader or writer unavailable";
    return nullptr;
  }
  console->reader_ = std::move(*reader);
  console->writer_ = std::move(*writer);
  auto child = pair->slave->spawn(command);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return nullptr;
  }
  console->child_ = std::move(*child);
  // While the parent holds the slave side open, the master does not see the end of output when the
  // child exits.
  pair->slave.reset();
  // Started last, because the thread uses reader_ without a lock. Its plain pointer stays valid
  // since the destructor joins the thread before the members go.
  console->pump_thread_ = std::thread([raw = console.get()] { raw->pump(); });
  return console;
}

Console::~Console() {
  if (pump_thread_.joinable()) {
    // Wakes a read that is waiting for output; with a silent child the join would otherwise hang.
    reader_->canceller()->cancel();
    pump_thread_.join();
  }
  if (child_) {
    (void)child_->kill();
    (void)child_->wait();
  }
}

void Console::pump() {
  std::uint8_t buffer[4096];
  for (;;) {
    const IoResult result = reader_->read(buffer);
    if (result.status == IoStatus::interrupted || result.status == IoStatus::would_block) continue;
    // Taken only after the read returns, so tests can look at the output while the thread waits
    // for more.
    std::lock_guard lock(mutex_);
    if (result.status == IoStatus::transferred) {
      output_.append(reinterpret_cast<const char*>(buffer), result.bytes);
    } else {
      // A cancelled read comes from the destructor and is not the end of the output; the other
      // statuses that get here, errors included, count as the end.
      ended_ = result.status != IoStatus::cancelled;
      changed_.notify_all();
      return;
    }
    changed_.notify_all();
  }
}

bool Console::wait_for(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Asked again after the wait, which also returns when the output ends: text that arrived just
  // before the end still counts, and its absence gives false without using up the timeout. done
  // runs with mutex_ held, so it must not call output().
  return changed_.wait_for(lock, timeout, [&] { return done(output_) || ended_; }) && done(output_);
}

bool Console::wait_for_text(std::string_view needle, std::chrono::milliseconds timeout) {
  return wait_for([&](const std::string& out) { return out.find(needle) != std::string::npos; },
                  timeout);
}

bool Console::wait_for_end(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

void Console::type(std::string_view text) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // A write may take only part of the text, so the rest is offered again, at most 100 times.
  for (int attempt = 0; !bytes.empty() && attempt < 100; ++attempt) {
    const IoResult result = writer_->write(bytes, std::chrono::milliseconds(100));
    if (result.status == IoStatus::transferred) bytes = bytes.subspan(result.bytes);
  }
  EXPECT_TRUE(bytes.empty()) << "console did not take the input";
}

std::string Console::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

}  // namespace tessaline::test_support
