#include "platform/shell/keyed_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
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

// Places taken one after another (as calls arrive on one thread) and
// settled by several threads in any order (as their tasks finish reading
// them): handed over with an item, let go, or dropped. Each key's items are
// served in the order of their places, none before every place taken ahead
// of it is settled, and a place let go or dropped holds up nothing after
// it; a place that outlives its queue settles nothing.
TEST(KeyedQueue, ItemsKeepTheOrderOfTheirPlacesHoweverLateEachIsHandedOver) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    constexpr int kPlaces = 300;
    enum class Fate { hand_over, let_go, drop };
    struct Planned {
      std::string key;
      Fate fate = Fate::hand_over;
    };
    std::vector<Planned> plan;
    const int keys = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < kPlaces; ++i) {
      const unsigned roll = random() % 10;
      plan.push_back({"k" + std::to_string(random() % keys), roll == 0   ? Fate::let_go
                                                             : roll == 1 ? Fate::drop
                                                                         : Fate::hand_over});
    }
    std::vector<std::atomic<bool>> settled(kPlaces);
    std::atomic<int> served_early{0};
    Record record;
    std::optional<shell::QueuePlace> outliving;
    {
      asio::io_context pool;
      auto work = asio::make_work_guard(pool);
      std::vector<std::thread> threads;
      {
        shell::KeyedQueue<Item> queue(pool.get_executor(), [&](Item& item) {
          for (int before = 0; before < item.sequence; ++before)
            if (!settled[before].load()) ++served_early;
          record.done(item);
          return true;
        });
        for (int i = 0; i < 3; ++i) threads.emplace_back([&pool] { pool.run(); });
        std::vector<shell::QueuePlace> places;
        for (int i = 0; i < kPlaces; ++i) places.push_back(queue.take_place());
        std::vector<int> finishing(kPlaces);
        for (int i = 0; i < kPlaces; ++i) finishing[i] = i;
        std::shuffle(finishing.begin(), finishing.end(), random);
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r) {
          readers.emplace_back([&] {
            for (std::size_t at = next++; at < finishing.size(); at = next++) {
              const int i = finishing[at];
              settled[i] = true;
              switch (plan[i].fate) {
                case Fate::hand_over:
                  queue.hand_over(places[i], Item{plan[i].key, i});
                  break;
                case Fate::let_go:
                  places[i].let_go();
                  break;
                case Fate::drop:
                  break;
              }
              places[i] = shell::QueuePlace();
            }
          });
        }
        for (std::thread& reader : readers) reader.join();
        outliving = queue.take_place();
        work.reset();
        for (std::thread& thread : threads) thread.join();
      }
    }
    outliving.reset();
    EXPECT_EQ(served_early.load(), 0) << "items were served before a place ahead of them settled";
    std::map<std::string, std::vector<int>> expected;
    for (int i = 0; i < kPlaces; ++i)
      if (plan[i].fate == Fate::hand_over) expected[plan[i].key].push_back(i);
    EXPECT_EQ(record.order(), expected);
  }
}

}  // namespace keyed_queue_test
}  // namespace
}  // namespace tessaline
