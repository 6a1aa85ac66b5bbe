// The thread contract check: silent on its owner's thread, fatal with the
// check's own file and line on any other, and taken over by the thread
// that rebinds it.
#include "common/thread_check.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace tessaline::thread_check {
namespace {
namespace thread_check_test {

TEST(ThreadCheck, AnotherThreadEndsTheProgramAtTheCheck) {
  const ThreadOwner owner;
  owner.check();
  EXPECT_TRUE(owner.on_owner_thread());
  // The check on the next line, as the program prints it.
  const int check_line = __LINE__ + 1;
  auto check_elsewhere = [&] { std::thread([&] { owner.check(); }).join(); };
  EXPECT_EXIT(check_elsewhere(), ::testing::KilledBySignal(SIGABRT),
              "thread contract broken at .*thread_check_test\\.cpp:" + std::to_string(check_line));
}

TEST(ThreadCheck, TheThreadThatRebindsItOwnsIt) {
  ThreadOwner owner;
  bool owned_there = false;
  std::thread taker([&] {
    owner.bind_to_current_thread();
    owner.check();
    owned_there = owner.on_owner_thread();
  });
  taker.join();
  EXPECT_TRUE(owned_there);
  EXPECT_FALSE(owner.on_owner_thread());
}

}  // namespace thread_check_test
}  // namespace
}  // namespace tessaline::thread_check
