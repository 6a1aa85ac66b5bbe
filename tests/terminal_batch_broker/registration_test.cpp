// Releasing batch work registrations: the flag first, the registry entry
// after it, nothing removed through a poisoned lock.
#include "src/terminal_batch_broker/registration.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessaline::terminal_batch_broker {
namespace {

// The registry and the caller share the flag, so a test can still read it after the entry has been
// removed. The lock is held only for the one statement.
Flag enter(Registry& registry, const std::string& key) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (**registry.lock())[key] = flag;
  return flag;
}

// Looks through poison, so it can also show that an entry survived in a poisoned registry, where
// an ordinary lock is refused.
bool has(Registry& registry, const std::string& key) {
  return (*registry.lock_through_poison()).contains(key);
}

TEST(BatchRegistration, ReleaseRaisesFlagAndRemovesEntry) {
  Registry registry;
  const Flag flag = enter(registry, "job/child-1");
  enter(registry, "job/child-2");
  { Registration registration("job/child-1", registry, flag); }
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(has(registry, "job/child-1"));
  EXPECT_TRUE(has(registry, "job/child-2"));
}

TEST(BatchRegistration, KeyNotInRegistryOnlyRaisesFlag) {
  Registry registry;
  enter(registry, "other");
  // This flag was never entered in the registry. The release must still raise it, and must leave
  // the unrelated entry "other" alone.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  { Registration registration("missing", registry, flag); }
  EXPECT_TRUE(flag->load());
  EXPECT_EQ((*registry.lock())->size(), 1u);
}

TEST(BatchRegistration, PoisonedRegistryKeepsEntryButFlagIsRaised) {
  Registry registry;
  const Flag flag = enter(registry, "k");
  // The guard is a temporary that ends with this statement, so the registry is poisoned but no
  // longer held when the registration is released.
  registry.lock()->poison();
  ASSERT_TRUE(registry.is_poisoned());
  { Registration registration("k", registry, flag); }
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(has(registry, "k"));
}

TEST(BatchRegistration, MovedRegistrationReleasesOnce) {
  Registry registry;
  const Flag flag = enter(registry, "k");
  Registration first("k", registry, flag);
  // Construction by move passes the duty to release on to the new object. Neither the move nor the
  // emptied source may raise the flag or drop the entry.
  Registration second(std::move(first));
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(has(registry, "k"));
  // The target of the move assignment already holds a registration of its own. After the
  // assignment it answers for "k", which stays entered until `gone` is destroyed.
  Registration third("other", registry, std::make_shared<std::atomic<bool>>(false));
  third = std::move(second);
  EXPECT_FALSE(flag->load());
  { Registration gone(std::move(third)); }
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(has(registry, "k"));
}

TEST(BatchRegistration, RemoveChildReleasesEveryPairWithTheIdentifier) {
  Registry registry;
  Children children;
  std::vector<Flag> flags;
  // "a" stands at positions 0 and 2, so removing it must release key-0 and key-2 and keep "b" with
  // key-1 and "c" with key-3, in their old order.
  const char* ids[] = {"a", "b", "a", "c"};
  for (int i = 0; i < 4; ++i) {
    const std::string key = std::string("key-").append(std::to_string(i));
    flags.push_back(enter(registry, key));
    children.emplace_back(ids[i], Registration(key, registry, flags.back()));
  }
  // An identifier that matches no pair changes nothing.
  remove_batch_child(children, "z");
  EXPECT_EQ(children.size(), 4u);
  remove_batch_child(children, "a");
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].first, "b");
  EXPECT_EQ(children[1].first, "c");
  EXPECT_EQ(children[0].second.key(), "key-1");
  EXPECT_TRUE(flags[0]->load());
  EXPECT_FALSE(flags[1]->load());
  EXPECT_TRUE(flags[2]->load());
  EXPECT_FALSE(flags[3]->load());
  EXPECT_FALSE(has(registry, "key-0"));
  EXPECT_TRUE(has(registry, "key-1"));
  EXPECT_FALSE(has(registry, "key-2"));
}

TEST(BatchRegistration, ReleasesFromManyThreads) {
  Registry registry;
  std::vector<Registration> registrations;
  std::vector<Flag> flags;
  for (int i = 0; i < 64; ++i) {
    const std::string key = std::string("k").append(std::to_string(i));
    flags.push_back(enter(registry, key));
    registrations.emplace_back(key, registry, flags.back());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<Registration> share;
    // Each thread gets every fourth registration: thread 0 takes k0, k4 and so on to k60, 16 in
    // all. The shares don't overlap, so the registry is the only thing the threads contend for.
    for (int i = t; i < 64; i += 4) share.push_back(std::move(registrations[i]));
    // clear() destroys the registrations inside the thread, which is where the releases run. The
    // lambda is mutable because clear() changes the captured vector.
    threads.emplace_back([share = std::move(share)]() mutable { share.clear(); });
  }
  // The checks below hold only once all 64 releases are done, so every thread is joined first.
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE((*registry.lock())->empty());
  for (const Flag& flag : flags) EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace tessaline::terminal_batch_broker
