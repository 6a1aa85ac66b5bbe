#include "platform/shell/keyed_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/asio.h"

namespace tessaline {
namespace {
namespace keyed_queue_test {

struct Item {
  std::string key;
  int sequence = 0;  // within its key, in the order handed over
  std::string_view order_key() const { return key; }
};

// What the queue did: each item served to its end, in the order it was.
class Record {
 public:
  void done(const Item& item) {
    std::lock_guard lock(mutex_);
    order_[item.key].push_back(item.sequence);
  }
  std::map<std::string, std::vector<int>> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  std::size_t done_count(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = order_.find(key);
    return found == order_.end() ? 0 : found->second.size();
  }

 private:
  mutable std::mutex mutex_;  // guards order_; a leaf lock
  std::map<std::string, std::vector<int>> order_;
};

bool wait_for(const std::function<bool()>& state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!state()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A key held busy (its session's state taken elsewhere) keeps its items,
// in their order, while every other key's items are served; once it is
// free its items are served in the order handed over, each once, and the
// rounds' counts add up to every item.
TEST(KeyedQueue, ABusyKeyWaitsInItsOrderWhileTheOthersGoOn) {
  Record record;
  std::atomic<bool> busy{true};
  std::atomic<int> busy_tries{0};
  std::atomic<std::size_t> counted{0};
  {
    shell::KeyedQueue<Item> lane(
        [&](Item& item) {
          if (item.key == "held" && busy.load()) {
            ++busy_tries;
            return false;
          }
          record.done(item);
          return true;
        },
        [&](std::size_t done) { counted += done; });
    constexpr int kEach = 200;
    for (int sequence = 0; sequence < kEach; ++sequence) {
      for (const char* key : {"held", "a", "b"}) lane.hand_over(Item{key, sequence});
    }
    ASSERT_TRUE(wait_for([&] { return record.done_count("a") == kEach; }));
    ASSERT_TRUE(wait_for([&] { return record.done_count("b") == kEach; }));
    // Tried again while busy, and never done.
    ASSERT_TRUE(wait_for([&] { return busy_tries.load() >= 2; }));
    EXPECT_EQ(record.done_count("held"), 0u);
    busy = false;
    ASSERT_TRUE(wait_for([&] { return record.done_count("held") == kEach; }));
  }
  std::vector<int> in_order(200);
  for (int i = 0; i < 200; ++i) in_order[i] = i;
  const auto order = record.order();
  for (const char* key : {"held", "a", "b"}) EXPECT_EQ(order.at(key), in_order) << key;
  EXPECT_EQ(counted.load(), 600u);
}

// Many seeds of keys each busy for a random number of tries before an
// item is done, served on the queue's own thread and on a pool of three:
// per key, every item is done once, in the order handed over, whatever the
// pattern of busy keys, and never two of one key at once; on its own thread
// the items still kept when the queue ends are served by its end.
TEST(KeyedQueue, RandomBusySpellsKeepEachKeysOrderAndServeEachItemOnce) {
  for (const bool on_pool : {false, true}) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(testing::Message()
                   << (on_pool ? "on a pool, seed " : "own thread, seed ") << seed);
      std::mt19937 random(seed);
      Record record;
      std::mutex tries_mutex;                                 // guards tries_left; a leaf lock
      std::map<std::pair<std::string, int>, int> tries_left;  // busy tries before the item is done
      std::map<std::string, int> next_sequence;
      std::vector<Item> items;
      const int keys = 1 + static_cast<int>(random() % 6);
      for (int i = 0; i < 400; ++i) {
        const std::string key = "k" + std::to_string(random() % keys);
        const int sequence = next_sequence[key]++;
        items.push_back({key, sequence});
        tries_left[{key, sequence}] = random() % 4 == 0 ? static_cast<int>(random() % 5) : 0;
      }
      std::set<std::string> serving;  // guarded by tries_mutex: keys inside a serve
      bool overlapped = false;        // guarded by tries_mutex
      const auto serve = [&](Item& item) {
        {
          std::lock_guard lock(tries_mutex);
          overlapped |= !serving.insert(item.key).second;
          int& left = tries_left[{item.key, item.sequence}];
          if (left > 0) {
            --left;
            serving.erase(item.key);
            return false;
          }
        }
        record.done(item);
        std::lock_guard lock(tries_mutex);
        serving.erase(item.key);
        return true;
      };
      const auto hand_over_all = [&](shell::KeyedQueue<Item>& queue) {
        for (const Item& item : items) {
          queue.hand_over(item);
          if (random() % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      };
      if (on_pool) {
        asio::io_context pool;
        auto work = asio::make_work_guard(pool);
        std::vector<std::thread> threads;
        {
          shell::KeyedQueue<Item> queue(pool.get_executor(), serve);
          for (int i = 0; i < 3; ++i) threads.emplace_back([&pool] { pool.run(); });
          hand_over_all(queue);
          // The pool runs out of work once every item is done.
          work.reset();
          for (std::thread& thread : threads) thread.join();
        }
      } else {
        shell::KeyedQueue<Item> queue(serve);
        hand_over_all(queue);
      }
      EXPECT_FALSE(overlapped) << "two items of one key were served at once";
      const auto order = record.order();
      for (const auto& [key, count] : next_sequence) {
        std::vector<int> expected(count);
        for (int i = 0; i < count; ++i) expected[i] = i;
        EXPECT_EQ(order.contains(key) ? order.at(key) : std::vector<int>(), expected) << key;
      }
    }
  }
}

}  // namespace keyed_queue_test
}  // namespace
}  // namespace tessaline
