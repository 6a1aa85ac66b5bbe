// Releasing the registrations of a run's dispatched targets: the flag
// first, the child registry entry after it, nothing removed through a
// poisoned lock.
#include "src/governed/batch_broker/registration.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessaline::terminal_batch_broker {
namespace {
namespace registration_test {

// Stores a fresh, unraised flag under `key` and returns the same shared flag, so a test can still
// read it after the registration and its entry are gone. The lock is dereferenced unchecked, so
// call this before poisoning the registry.
Flag enter(ChildRegistry& registry, std::uint64_t key) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (**registry.lock())[key] = flag;
  return flag;
}

// Looks through a poisoned lock as well, so the answer is usable after a test has poisoned the
// registry.
bool has(ChildRegistry& registry, std::uint64_t key) {
  return (*registry.lock_through_poison()).contains(key);
}

TEST(BatchRegistration, ReleaseRaisesFlagAndRemovesEntry) {
  ChildRegistry registry;
  const Flag flag = enter(registry, 1);
  // A second entry shows that a release takes out its own key and nothing else.
  enter(registry, 2);
  { Registration registration(1, registry, flag); }
  // The registration died at the end of the block above, so its destructor has already run here.
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(has(registry, 1));
  EXPECT_TRUE(has(registry, 2));
}

TEST(BatchRegistration, KeyNotInRegistryOnlyRaisesFlag) {
  ChildRegistry registry;
  enter(registry, 7);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  { Registration registration(9, registry, flag); }
  EXPECT_TRUE(flag->load());
  // Key 7 is still the one entry: releasing the absent key 9 neither removed nor inserted
  // anything.
  EXPECT_EQ((*registry.lock())->size(), 1u);
}

TEST(BatchRegistration, PoisonedRegistryKeepsEntryButFlagIsRaised) {
  ChildRegistry registry;
  const Flag flag = enter(registry, 3);
  registry.lock()->poison();
  ASSERT_TRUE(registry.is_poisoned());
  { Registration registration(3, registry, flag); }
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(has(registry, 3));
}

TEST(BatchRegistration, MovedRegistrationReleasesOnce) {
  ChildRegistry registry;
  const Flag flag = enter(registry, 3);
  Registration first(3, registry, flag);
  Registration second(std::move(first));
  // Both `first` and `second` are still alive, so this checks that moving alone releases nothing.
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(has(registry, 3));
  // Holds key 7, which was never entered, so that the move assignment has a registration to
  // replace.
  Registration third(7, registry, std::make_shared<std::atomic<bool>>(false));
  third = std::move(second);
  EXPECT_FALSE(flag->load());
  { Registration gone(std::move(third)); }
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(has(registry, 3));
}

TEST(BatchRegistration, RemoveChildReleasesEveryPairWithTheIdentifier) {
  ChildRegistry registry;
  Children children;
  std::vector<Flag> flags;
  // Two pairs of one index, as a target registered again after its first
  // registration could not be taken out of the list.
  const std::uint64_t ids[] = {10, 11, 10, 12};
  for (std::uint64_t i = 0; i < 4; ++i) {
    // The registry key is the position `i`, while the child identifier is `ids[i]`: identifier 10
    // sits at keys 0 and 2.
    flags.push_back(enter(registry, i));
    children.emplace_back(ids[i], Registration(i, registry, flags.back()));
  }
  remove_batch_child(children, 99);
  EXPECT_EQ(children.size(), 4u);
  remove_batch_child(children, 10);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].first, 11u);
  EXPECT_EQ(children[1].first, 12u);
  EXPECT_EQ(children[0].second.index(), 1u);
  EXPECT_TRUE(flags[0]->load());
  EXPECT_FALSE(flags[1]->load());
  EXPECT_TRUE(flags[2]->load());
  EXPECT_FALSE(flags[3]->load());
  EXPECT_FALSE(has(registry, 0));
  EXPECT_TRUE(has(registry, 1));
  EXPECT_FALSE(has(registry, 2));
}

TEST(BatchRegistration, ReleasesFromManyThreads) {
  ChildRegistry registry;
  std::vector<Registration> registrations;
  std::vector<Flag> flags;
  for (std::uint64_t i = 0; i < 64; ++i) {
    flags.push_back(enter(registry, i));
    registrations.emplace_back(i, registry, flags.back());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<Registration> share;
    // Thread `t` takes every fourth registration, so thread 1 gets 1, 5, 9 up to 61, sixteen in
    // all.
    for (int i = t; i < 64; i += 4) share.push_back(std::move(registrations[i]));
    // The lambda owns its share and must be mutable to clear it; clearing destroys the
    // registrations on that thread, against one shared registry.
    threads.emplace_back([share = std::move(share)]() mutable { share.clear(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE((*registry.lock())->empty());
  for (const Flag& flag : flags) EXPECT_TRUE(flag->load());
}

}  // namespace registration_test
}  // namespace
}  // namespace tessaline::terminal_batch_broker
