// The audit archive registry: cancellation by canonical request id (new
// entries already cancelled, the 64-entry bound, a poisoned registry), the
// close of the shutdown, and the sweep of unused entries on a settable
// steady clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/clock.h"
#include "src/terminal_audit.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_audit {
namespace {
namespace audit_host_test {

using namespace std::chrono_literals;
using test_support::message;

// Steady time moved by hand; the wall clock is not read here.
class StepClock final : public Clock {
 public:
  // A fixed epoch value; ages in these tests come from steady time alone.
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override { return now; }
  // Public so that a test can move time with clock.now += 30s. Hosts are built on the clock
  // object, so they see the change at their next reading.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1h);
};

// The buffer holds the 36 characters of a canonical id and the terminating zero. Padding n to
// twelve digits keeps the length fixed: 7 ends in 000000000007.
std::string request_id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// Goes through poison so that the count can still be read after a test has poisoned the registry.
std::size_t entries(AuditHost& host) {
  return host.requests.lock_through_poison()->size();
}

// Registers ids 0 to count - 1, and later calls rely on that range: after 64, id 7 is known and id
// 64 is new. A failed ASSERT leaves only this helper, not the test that called it.
void fill(AuditHost& host, int count) {
  for (int n = 0; n < count; ++n)
    ASSERT_EQ(message(cancel_archive_request(host, request_id(n))), "ok");
}

// An entry made by cancel starts cancelled, is not active and carries the current steady time.
// Cancelling again after 30 seconds keeps the first registration time, so repeated cancels do not
// make an entry younger.
TEST(AuditHost, ANewRequestIsRegisteredAlreadyCancelled) {
  StepClock clock;
  AuditHost host(clock);
  ASSERT_EQ(message(cancel_archive_request(host, request_id(1))), "ok");
  {
    // The guard lives only in this block, so the lock is free again before the next cancel needs
    // it.
    auto registry = host.requests.lock();
    const ArchiveRequest& entry = (*registry)->at(request_id(1));
    EXPECT_TRUE(entry.cancelled->load());
    EXPECT_FALSE(entry.active);
    EXPECT_EQ(entry.registered_at, clock.now);
  }
  clock.now += 30s;
  ASSERT_EQ(message(cancel_archive_request(host, request_id(1))), "ok");
  EXPECT_EQ(entries(host), 1u);
  EXPECT_EQ(host.requests.lock_through_poison()->at(request_id(1)).registered_at, clock.now - 30s);
}

TEST(AuditHost, OnlyCanonicalRequestIdsAreTaken) {
  AuditHost host;
  const std::string id = "3f2b8c1e-9d4a-4e7b-a1c2-5d6e7f8091a2";
  // These are capitals, missing hyphens, surrounding braces and an empty id. The first three spell
  // the same id as the accepted one, so it is the form that is refused.
  for (const std::string& bad :
       {std::string("3F2B8C1E-9D4A-4E7B-A1C2-5D6E7F8091A2"),
        std::string("3f2b8c1e9d4a4e7ba1c25d6e7f8091a2"), "{" + id + "}", std::string("")}) {
    EXPECT_EQ(message(cancel_archive_request(host, bad)), "Invalid archive request identity.")
        << bad;
  }
  EXPECT_EQ(entries(host), 0u);
  EXPECT_EQ(message(cancel_archive_request(host, id)), "ok");
}

// Ids 0 to 63 fill the registry, and the clock stands still, so none grows old enough to be swept.
// The bound counts entries: a known id needs no new place and still succeeds.
TEST(AuditHost, The65thNewRequestIsRefused) {
  StepClock clock;
  AuditHost host(clock);
  fill(host, 64);
  EXPECT_EQ(message(cancel_archive_request(host, request_id(64))),
            "Archive request capacity unavailable.");
  EXPECT_EQ(entries(host), 64u);
  // One already registered is still cancelled.
  EXPECT_EQ(message(cancel_archive_request(host, request_id(7))), "ok");
}

TEST(AuditHost, APoisonedRegistryIsNeverChanged) {
  StepClock clock;
  AuditHost host(clock);
  fill(host, 2);
  // Cancel had set this flag; clearing it gives the close below something to change, so that a
  // write through the poison would show.
  host.requests.lock_through_poison()->at(request_id(1)).cancelled->store(false);
  {
    auto held = host.requests.lock();
    held->poison();
  }
  EXPECT_EQ(message(cancel_archive_request(host, request_id(9))),
            "Archive request state unavailable.");
  // Closing still raises the host's closing flag, but leaves the entries of a poisoned registry as
  // they are: flag 1 stays false and both entries remain.
  close_audit_archive_requests(host);
  EXPECT_TRUE(host.closing.load());
  EXPECT_FALSE(host.requests.lock_through_poison()->at(request_id(1)).cancelled->load());
  EXPECT_EQ(entries(host), 2u);
}

// Close cancels the active entry along with the idle ones and removes none, so three filled
// entries and the added one still make four. A second close changes nothing.
TEST(AuditHost, CloseFlagsEveryEntryAndRepeats) {
  AuditHost host;
  fill(host, 3);
  // The test keeps its own share of the flag, as the holder of a running request would, and sees
  // the cancellation through it without looking in the registry.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  host.requests.lock_through_poison()->emplace(request_id(10), ArchiveRequest{flag, {}, true});
  close_audit_archive_requests(host);
  EXPECT_TRUE(host.closing.load());
  EXPECT_TRUE(flag->load());
  close_audit_archive_requests(host);
  EXPECT_EQ(entries(host), 4u);
  // Cancel keeps working after the close.
  EXPECT_EQ(message(cancel_archive_request(host, request_id(11))), "ok");
}

// Age is counted in whole seconds, and an entry goes at 600 or more: 599.9 seconds counts as 599
// and stays, 600 goes. An active entry stays at any age, here 10,000 seconds, and one registered
// in the future stays too.
TEST(AuditSweep, UnusedEntriesGoAtSixHundredWholeSeconds) {
  StepClock clock;
  ArchiveRegistry registry;
  const auto at = clock.now;
  // The flags are null throughout, so the sweep must decide by time and the active mark without
  // reading a flag.
  registry.emplace("a-599.9", ArchiveRequest{nullptr, at - 599900ms, false});
  registry.emplace("b-600", ArchiveRequest{nullptr, at - 600s, false});
  registry.emplace("c-in-use", ArchiveRequest{nullptr, at - 10000s, true});
  registry.emplace("d-future", ArchiveRequest{nullptr, at + 5s, false});
  registry.emplace("e-599", ArchiveRequest{nullptr, at - 599s, false});
  registry.emplace("f-old", ArchiveRequest{nullptr, at - 3600s, false});
  extract_stale_archive_requests(registry, clock);
  std::vector<std::string> kept;
  for (const auto& [id, request] : registry) kept.push_back(id);
  // The list is compared in iteration order, which has to be key order; the letter prefixes follow
  // it.
  EXPECT_EQ(kept, (std::vector<std::string>{"a-599.9", "c-in-use", "d-future", "e-599"}));
  ArchiveRegistry empty;
  extract_stale_archive_requests(empty, clock);
  EXPECT_TRUE(empty.empty());
}

TEST(AuditSweep, ASweptFlagStaysValidForItsOtherHolder) {
  StepClock clock;
  AuditHost host(clock);
  fill(host, 1);
  // This copies the shared pointer, so the flag has two owners until the sweep removes the entry.
  const auto flag = host.requests.lock_through_poison()->at(request_id(0)).cancelled;
  clock.now += 600s;
  // Cancelling another id is what triggers the sweep: entry 0 is exactly 600 seconds old by now
  // and goes.
  ASSERT_EQ(message(cancel_archive_request(host, request_id(5))), "ok");
  EXPECT_FALSE(host.requests.lock_through_poison()->contains(request_id(0)));
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(flag.use_count(), 1);  // the registry's share went with the entry
}

TEST(AuditSweep, StaleEntriesDoNotCountAgainstTheBound) {
  StepClock clock;
  AuditHost host(clock);
  fill(host, 1);
  clock.now += 1s;
  for (int n = 1; n < 64; ++n)
    ASSERT_EQ(message(cancel_archive_request(host, request_id(n))), "ok");
  clock.now += 599s;  // the first entry is now 600 seconds old, the others 599
  // The sweep must run before the entries are counted, or this id would be refused. Entry 0 goes,
  // 63 remain, and id 100 brings the count back to 64, so id 101 finds nothing stale and no room.
  EXPECT_EQ(message(cancel_archive_request(host, request_id(100))), "ok");
  EXPECT_EQ(entries(host), 64u);
  EXPECT_FALSE(host.requests.lock_through_poison()->contains(request_id(0)));
  EXPECT_EQ(message(cancel_archive_request(host, request_id(101))),
            "Archive request capacity unavailable.");
}

}  // namespace audit_host_test
}  // namespace
}  // namespace tessaline::terminal_audit
