// The command broker: the 16-command bound, one entry per operation id,
// cancellation through the shared flag, the guard's release, the shutdown's
// close, a poisoned lock, and the operation id's key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/governed/command_broker/terminal_command_broker.h"
#include "tests/support/process.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_command_broker {
namespace {
namespace broker_test {

using test_support::message;

// Follows a command from registration to release. Registering yields a guard that owns one entry
// in the broker's map, and the guard, the map and other holders share one cancel flag. Cancelling
// and closing only raise flags; the entry goes when its guard does, which is why many tests keep
// guards in optionals and reset them at a chosen point. The last two tests cover the derived
// operation id, checked against an outside program.
constexpr const char* kRefused = "Command already in progress or broker at capacity.";
constexpr const char* kUnavailable = "Command broker unavailable.";
constexpr const char* kNoMatch = "No matching active command.";

std::string op(int n) {
  return "op-" + std::to_string(n);
}

// Looks through a poisoned lock, so entries can still be counted after poison.
std::size_t entries(Broker& broker) {
  return broker.active.lock_through_poison()->size();
}

void poison(Broker& broker) {
  // The lock is released when the helper returns, but the poisoned mark stays for later callers.
  auto held = broker.active.lock();
  held->poison();
}

TEST(CommandBrokerFlow, SixteenActiveThenRefusedUntilOneLeaves) {
  Broker broker;
  // Declared after the broker, so the guards are destroyed first and can still release their
  // entries.
  std::vector<std::optional<ActiveCommand>> guards(16);
  for (int n = 0; n < 16; ++n) {
    auto guard = register_active_command(broker, op(n));
    ASSERT_TRUE(guard) << n;
    // Ownership moves into the slot. The emptied local guard is destroyed at the end of each round
    // and must not release the entry, which the count of 16 confirms.
    guards[n].emplace(std::move(*guard));
  }
  EXPECT_EQ(message(register_active_command(broker, op(16))), kRefused);
  EXPECT_EQ(entries(broker), 16u);
  guards.front().reset();
  EXPECT_EQ(entries(broker), 15u);
  // The new guard is a temporary, so its entry leaves again when the statement ends.
  EXPECT_EQ(message(register_active_command(broker, op(16))), "ok");
}

TEST(CommandBrokerFlow, OneEntryPerOperationUntilItsGuardGoes) {
  Broker broker;
  std::optional<ActiveCommand> first(*register_active_command(broker, "same"));
  const CancelFlag flag = first->cancel_flag();
  EXPECT_EQ(message(register_active_command(broker, "same")), kRefused);
  // The refusal left the existing entry as it was.
  EXPECT_FALSE(flag->load());
  // Compares the shared pointers, not the values: the map must still hold the first guard's flag
  // and not a fresh one.
  EXPECT_EQ(broker.active.lock_through_poison()->at("same"), flag);
  first.reset();
  EXPECT_EQ(entries(broker), 0u);
  EXPECT_EQ(message(register_active_command(broker, "same")), "ok");
}

TEST(CommandBrokerFlow, ReleaseRaisesTheFlagForItsOtherHolders) {
  Broker broker;
  CancelFlag worker_copy;
  {
    auto guard = *register_active_command(broker, "op");
    worker_copy = guard.cancel_flag();
    EXPECT_FALSE(guard.cancelled());
    EXPECT_EQ(guard.operation_id(), "op");
  }
  // The copy keeps the flag alive after both guard and entry are gone, so a worker still learns
  // that it should stop.
  EXPECT_TRUE(worker_copy->load());
  EXPECT_EQ(entries(broker), 0u);
  EXPECT_EQ(message(cancel_active_command(broker, "op")), kNoMatch);
}

TEST(CommandBrokerFlow, CancelTwiceKeepsTheEntryAndUnknownIdsFail) {
  Broker broker;
  EXPECT_EQ(message(cancel_active_command(broker, "op")), kNoMatch);  // empty map
  auto guard = *register_active_command(broker, "op");
  EXPECT_EQ(message(cancel_active_command(broker, "other")), kNoMatch);
  EXPECT_EQ(message(cancel_active_command(broker, "op")), "ok");
  // The first cancel left the entry in place, so the second finds it and succeeds too.
  EXPECT_EQ(message(cancel_active_command(broker, "op")), "ok");
  EXPECT_TRUE(guard.cancelled());
  EXPECT_EQ(entries(broker), 1u);
}

TEST(CommandBrokerFlow, CloseFlagsEveryEntryAndRefusesNewOnes) {
  Broker broker;
  auto a = *register_active_command(broker, "a");
  auto b = *register_active_command(broker, "b");
  close_command_broker(broker);
  EXPECT_TRUE(broker.closing.load());
  EXPECT_TRUE(a.cancelled());
  EXPECT_TRUE(b.cancelled());
  EXPECT_TRUE(a.broker_closing());
  // Closing removes nothing; the entries wait for their guards, so cancelling "a" still finds a
  // match.
  EXPECT_EQ(entries(broker), 2u);
  // A closed broker answers with the same sentence as a full one or a repeated id.
  EXPECT_EQ(message(register_active_command(broker, "c")), kRefused);
  EXPECT_EQ(message(cancel_active_command(broker, "a")), "ok");
  close_command_broker(broker);  // again: nothing more to change
  EXPECT_EQ(entries(broker), 2u);
}

TEST(CommandBrokerFlow, APoisonedLockRefusesAndNeverRemoves) {
  Broker broker;
  std::optional<ActiveCommand> guard(*register_active_command(broker, "op"));
  const CancelFlag flag = guard->cancel_flag();
  poison(broker);
  EXPECT_EQ(message(register_active_command(broker, "new")), kUnavailable);
  EXPECT_EQ(message(cancel_active_command(broker, "op")), kUnavailable);
  EXPECT_FALSE(flag->load());
  // The closing mark is set even though the map cannot be entered, so a guard can still see the
  // shutdown while its own flag stays down.
  close_command_broker(broker);
  EXPECT_TRUE(broker.closing.load());
  EXPECT_FALSE(flag->load());  // the close leaves a poisoned map alone
  guard.reset();
  EXPECT_TRUE(flag->load());  // the release still raises its own flag
  // The release could not take the poisoned lock, so the entry outlives its guard.
  EXPECT_EQ(entries(broker), 1u);
}

// Either order is allowed: a registration after the close leaves its slot empty, one before it
// must end up flagged. Twenty rounds give the threads a chance to interleave differently.
TEST(CommandBrokerFlow, RegistrationsRacingTheCloseAreRefusedOrFlagged) {
  for (int round = 0; round < 20; ++round) {
    Broker broker;
    std::vector<std::optional<ActiveCommand>> guards(8);
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; ++n) {
      // Captures n by value because the loop moves on while the thread runs. Each thread writes
      // only its own slot, and the slots are read after all joins.
      threads.emplace_back([&, n] {
        auto guard = register_active_command(broker, op(n));
        if (guard) guards[n].emplace(std::move(*guard));
      });
    }
    close_command_broker(broker);
    for (auto& thread : threads) thread.join();
    for (const auto& guard : guards) {
      if (guard) {
        EXPECT_TRUE(guard->cancelled());
      }
    }
  }
}

std::string sha256sum(const std::string& text) {
  // Feeds the text on standard input with no newline added and keeps the 64 hex digits ahead of
  // the file name column. This checks the digest independently of the project's own hashing.
  return test_support::run_program({"sha256sum"}, text).out.substr(0, 64);
}

TEST(CommandBrokerFlow, OperationIdIsTheDigestOfTheFourElements) {
  const policy::Scope scope{"tenant-a", "ws.1"};
  const auto id = derive_command_operation_id("https://api.example", scope, "user-1", "sel");
  ASSERT_TRUE(id);
  // The hashed text is a compact JSON array of origin, scope object, user and selection, in that
  // order.
  EXPECT_EQ(*id, sha256sum(R"(["https://api.example",{"tenant_id":"tenant-a","workspace_id":)"
                           R"("ws.1"},"user-1","sel"])"));
  // Trailing slashes, one or several, are dropped from the origin before hashing.
  for (const char* origin : {"https://api.example/", "https://api.example///"}) {
    EXPECT_EQ(*derive_command_operation_id(origin, scope, "user-1", "sel"), *id) << origin;
  }
  // Each entry changes a single input: user, workspace, origin, then selection.
  const std::string others[] = {
      *derive_command_operation_id("https://api.example", scope, "user-2", "sel"),
      *derive_command_operation_id("https://api.example", {"tenant-a", "ws.2"}, "user-1", "sel"),
      *derive_command_operation_id("https://other.example", scope, "user-1", "sel"),
      *derive_command_operation_id("https://api.example", scope, "user-1", "sel2"),
  };
  for (const auto& other : others) EXPECT_NE(other, *id);
}

TEST(CommandBrokerFlow, OperationIdWithoutCanonicalText) {
  // A text that is not UTF-8 has no canonical form.
  EXPECT_EQ(
      message(derive_command_operation_id("https://api.example", {"t", "w"}, "user\xff", "sel")),
      "Invalid command scope.");
}

}  // namespace broker_test
}  // namespace
}  // namespace tessaline::terminal_command_broker
