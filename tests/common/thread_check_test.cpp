// The thread contract check: silent on its owner's thread, fatal with the
// check's own file and line on any other, and taken over by the thread
// that rebinds it; and each contract of a thread that serves many callers
// fires where it is broken and stays silent where it holds.
#include "common/thread_check.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include "common/poisonable_mutex.h"

namespace tessaline::thread_check {
namespace {
namespace thread_check_test {

TEST(ThreadCheck, AnotherThreadEndsTheProgramAtTheCheck) {
  // The test's own thread creates the object and is thereby its owner, with no explicit bind.
  const ThreadOwner owner;
  owner.check();
  EXPECT_TRUE(owner.on_owner_thread());
  // The check on the next line, as the program prints it.
  const int check_line = __LINE__ + 1;
  // The call to check() has to stay on this one line, directly below check_line, or the expected
  // line number no longer fits. The join matters as well: destroying a thread that is still
  // joinable also ends in SIGABRT, but without the expected message.
  auto check_elsewhere = [&] { std::thread([&] { owner.check(); }).join(); };
  // The statement runs in a child process, so the abort does not end the test program. Both the
  // signal and the printed text must match.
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
  // The join orders the other thread's write to owned_there before the read below, so a plain bool
  // is enough.
  taker.join();
  EXPECT_TRUE(owned_there);
  // Rebinding moves the ownership rather than sharing it: the thread that created the object has
  // lost it.
  EXPECT_FALSE(owner.on_owner_thread());
}

TEST(ThreadCheck, EachContractOfASharedThreadEndsTheProgramWhereItIsBroken) {
  // Each act builds its own scopes and strands, so no row depends on what an earlier one left
  // behind. Most broken contracts have a neighbouring row that differs in one step and must stay
  // silent.
  const struct {
    const char* name;
    std::function<void()> act;
    const char* printed;  // empty: the contract holds and the act returns
  } cases[] = {
      {"a lock inside a NoWaitScope",
       [] {
         PoisonableMutex<int> mutex;
         const NoWaitScope no_wait;
         (void)mutex.lock();
       },
       "waits for a lock inside a NoWaitScope"},
      {"a lock after the NoWaitScope ended",
       [] {
         // The inner braces end the scope before the lock is taken; without them it would last to
         // the end of the act and the lock would be fatal.
         PoisonableMutex<int> mutex;
         { const NoWaitScope no_wait; }
         (void)mutex.lock();
       },
       ""},
      {"a strand's ticket run after a later one",
       [] {
         StrandCheck strand;
         const std::uint64_t first = strand.next_ticket();
         const std::uint64_t second = strand.next_ticket();
         strand.enter(second);
         // Leaving first makes sure that no item is running when the older ticket enters, so the
         // order is the only rule broken.
         strand.leave();
         strand.enter(first);
       },
       "a strand ran an item out of order"},
      {"a strand's second item while its first runs",
       [] {
         StrandCheck strand;
         const std::uint64_t first = strand.next_ticket();
         const std::uint64_t second = strand.next_ticket();
         // The tickets are in order here; what is missing is the leave() between them.
         strand.enter(first);
         strand.enter(second);
       },
       "a strand ran two items at once"},
      {"a strand's tickets in order",
       [] {
         StrandCheck strand;
         const std::uint64_t first = strand.next_ticket();
         const std::uint64_t second = strand.next_ticket();
         strand.enter(first);
         strand.leave();
         strand.enter(second);
         strand.leave();
       },
       ""},
      {"a store's lock waited for on a shared thread",
       [] {
         const SharedThreadScope shared;
         check_may_wait_for_store();
       },
       "waits for a store's lock on a thread that serves other callers"},
      {"a store's lock waited for inside a NoWaitScope",
       [] {
         // No SharedThreadScope is open, so the NoWaitScope alone is enough to forbid the wait,
         // with the same message.
         const NoWaitScope no_wait;
         check_may_wait_for_store();
       },
       "waits for a store's lock on a thread that serves other callers"},
      {"a store's lock waited for on a thread of its own",
       [] {
         { const SharedThreadScope shared; }
         check_may_wait_for_store();
       },
       ""},
      {"a device key read on a shared thread outside the keyring pool",
       [] {
         const SharedThreadScope shared;
         check_may_read_keyring();
       },
       "reads the keyring on a shared thread outside the keyring pool"},
      {"a device key read inside a NoWaitScope",
       [] {
         const NoWaitScope no_wait;
         check_may_read_keyring();
       },
       "reads the keyring on a shared thread outside the keyring pool"},
      {"a device key read on a keyring thread",
       [] {
         // Both scopes are open together: the keyring scope lifts the ban that the shared scope
         // alone brings.
         const SharedThreadScope shared;
         const KeyringThreadScope keyring;
         check_may_read_keyring();
       },
       ""},
      {"a device key read on a thread of its own", [] { check_may_read_keyring(); }, ""},
      {"the network asked for on a keyring thread",
       [] {
         const SharedThreadScope shared;
         // The scope that permits reading the keyring is also the one that forbids the network;
         // the next row shows that a shared thread without it may use the network.
         const KeyringThreadScope keyring;
         check_may_use_network();
       },
       "waits for the network on a keyring thread"},
      {"the network asked for on a shared thread after a keyring scope ended",
       [] {
         const SharedThreadScope shared;
         { const KeyringThreadScope keyring; }
         check_may_use_network();
       },
       ""},
  };
  for (const auto& c : cases) {
    // Acts that must stay silent run in the test process itself, so a contract that fires wrongly
    // aborts the whole program instead of failing one row.
    if (*c.printed == '\0') {
      c.act();
      continue;
    }
    EXPECT_EXIT(c.act(), ::testing::KilledBySignal(SIGABRT),
                std::string("thread contract broken at .*: ") + c.printed)
        << c.name;
  }
}

}  // namespace thread_check_test
}  // namespace
}  // namespace tessaline::thread_check
