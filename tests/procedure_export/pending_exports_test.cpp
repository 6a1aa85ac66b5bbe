// The pending procedure export registry: registration, cancellation, the
// sweep of old cancelled entries, the entry limit and the locked save.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "src/procedure_export.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::procedure_export {
namespace {
namespace pending_exports_test {

// Drives a PendingExportRegistry through registering, cancelling, saving and forgetting an
// identity, on a clock that moves only when a test moves it. An entry is either pending or
// cancelled, and a save writes its file only while the entry is pending. The tests check both the
// returned message and what is left behind: the number of entries and the file in the fixture's
// temporary directory. The last test adds real threads to show that a cancel and a running save
// exclude each other.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Time stands still until a test adds to `seconds`, so ages such as 600 and 601 seconds are exact
// and need no sleeping.
class StepClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(seconds);
  }
  std::chrono::seconds seconds{1'000};
};

// The 24-character prefix and 12 zero-padded digits make 36 characters, and the 37th byte holds
// the terminator. For example, 5 ends in -000000000005.
std::string id_number(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "0f8fad5b-d9cb-469f-a165-%012d", n);
  return text;
}

// Ten bytes, the number the saved outcome reports as file_bytes.
std::vector<std::uint8_t> content() {
  return {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'};
}

class PendingExports : public ::testing::Test {
 protected:
  // Success becomes the empty string, so one comparison checks both that a call succeeded and, if
  // not, which sentence it gave.
  std::string message(const Result<void>& result) { return result ? "" : result.error().message; }

  StepClock clock;
  // Built from `clock`, which therefore has to be declared before it.
  PendingExportRegistry registry{clock};
  test_support::TempDir dir;
};

TEST_F(PendingExports, IdentityForms) {
  for (const char* id : {"0f8fad5bd9cb469fa16570867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                         "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                         "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(message(registry.register_export(id)), "") << id;
  }
  // Empty, one digit short, not a UUID at all, and full length with a last character that is not
  // hexadecimal.
  for (const char* id : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "not-a-uuid",
                         "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
    EXPECT_EQ(message(registry.register_export(id)), "Invalid export identity.") << id;
    EXPECT_EQ(message(registry.cancel(id)), "Invalid export identity.") << id;
  }
  // Two spellings of one UUID are two entries: cancelling one leaves the
  // other pending.
  EXPECT_EQ(message(registry.cancel("{0f8fad5b-d9cb-469f-a165-70867728950e}")), "");
  EXPECT_TRUE(registry.is_pending("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(registry.is_pending("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
}

// Cancelling an unknown identity leaves a cancelled entry, and a later registration does not make
// it pending again. The save then succeeds as a call but reports "cancelled" and writes no file;
// the entry stays until forget.
TEST_F(PendingExports, ACancelBeforeTheSaveStaysCancelled) {
  ASSERT_EQ(message(cancel_procedure_export(shell::Window{"main"}, kId, registry)), "");
  ASSERT_EQ(message(registry.register_export(kId)), "");
  EXPECT_FALSE(registry.is_pending(kId));
  const auto destination = dir.path() / "tessaline-procedure-a.sh";
  const auto outcome = registry.save_if_pending(kId, destination, content());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(plan_export::serialize_save_outcome(*outcome), R"({"status":"cancelled"})");
  EXPECT_FALSE(std::filesystem::exists(destination));
  registry.forget(kId);
  EXPECT_EQ(registry.size_for_test(), 0u);
}

TEST_F(PendingExports, APendingSaveWritesAndAForgottenOneIsCancelled) {
  ASSERT_EQ(message(registry.register_export(kId)), "");
  EXPECT_TRUE(registry.is_pending(kId));
  const auto destination = dir.path() / "tessaline-procedure-a.sh";
  const auto saved = registry.save_if_pending(kId, destination, content());
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(plan_export::serialize_save_outcome(*saved), R"({"status":"saved","file_bytes":10})");
  // A second save with the same identity after the first command removed
  // the entry.
  registry.forget(kId);
  // Removes the first save's file, so that the check at the end shows the second save wrote
  // nothing.
  std::filesystem::remove(destination);
  EXPECT_EQ(registry.save_if_pending(kId, destination, content())->status,
            SaveOutcome::Status::cancelled);
  EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(PendingExports, OnlyTheMainWindowCancels) {
  EXPECT_EQ(message(cancel_procedure_export(shell::Window{"Main"}, kId, registry)),
            "Procedure export requires the main window.");
  EXPECT_EQ(message(cancel_procedure_export(std::nullopt, kId, registry)),
            "Procedure export requires the main window.");
  // kId is a valid identity, so a refused cancel that had still reached the registry would have
  // left an entry here.
  EXPECT_EQ(registry.size_for_test(), 0u);
}

TEST_F(PendingExports, TheEntryLimit) {
  // Numbers 0 to 127 fill the 128 places, so number 128 is the first one too many. Its cancel is
  // refused as well, since cancelling an unknown identity would need a new entry.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(message(registry.register_export(id_number(i))), "");
  const char* full = "Too many pending exports. Close existing Save dialogs.";
  EXPECT_EQ(message(registry.register_export(id_number(128))), full);
  EXPECT_EQ(message(registry.cancel(id_number(128))), full);
  // A present identity is still accepted, and may be cancelled.
  EXPECT_EQ(message(registry.register_export(id_number(5))), "");
  EXPECT_EQ(message(registry.cancel(id_number(5))), "");
  // Pending entries are never swept, however old.
  clock.seconds += std::chrono::seconds(100'000);
  // Number 5 is the one cancelled entry; forgetting and registering it again makes all 128
  // pending. The other 127 are now 100,000 seconds old, yet none gives up its place.
  registry.forget(id_number(5));
  ASSERT_EQ(message(registry.register_export(id_number(5))), "");
  EXPECT_EQ(message(registry.register_export(id_number(128))), full);
}

TEST_F(PendingExports, CancelledEntriesGoAfterMoreThan600Seconds) {
  ASSERT_EQ(message(registry.cancel(id_number(1))), "");
  ASSERT_EQ(message(registry.register_export(id_number(2))), "");
  clock.seconds += std::chrono::seconds(600);
  // Registering is also what runs the sweep here, so each step of the clock is followed by a
  // registration before the entries are counted.
  ASSERT_EQ(message(registry.register_export(id_number(3))), "");
  EXPECT_EQ(registry.size_for_test(), 3u);  // exactly 600 s old: kept
  clock.seconds += std::chrono::seconds(1);
  ASSERT_EQ(message(registry.register_export(id_number(3))), "");
  EXPECT_EQ(registry.size_for_test(), 2u);  // 601 s: swept; the pending one stays
  EXPECT_TRUE(registry.is_pending(id_number(2)));
  // A later cancel renews the entry's time.
  ASSERT_EQ(message(registry.cancel(id_number(2))), "");
  clock.seconds += std::chrono::seconds(600);
  ASSERT_EQ(message(registry.register_export(id_number(4))), "");
  // Number 2 was registered 1,201 seconds ago but cancelled only 600 seconds ago, so it is kept
  // beside 3 and 4. Counted from its registration it would have been swept, leaving 2.
  EXPECT_EQ(registry.size_for_test(), 3u);
}

TEST_F(PendingExports, APoisonedRegistry) {
  ASSERT_EQ(message(registry.register_export(kId)), "");
  registry.poison_for_test();
  EXPECT_EQ(message(registry.register_export(kId)), "Export state unavailable.");
  EXPECT_EQ(message(registry.cancel(kId)), "Export state unavailable.");
  EXPECT_FALSE(registry.is_pending(kId));
  // Returns nothing, so the test only asks that it comes back without throwing on a poisoned
  // registry.
  registry.forget(kId);
  EXPECT_EQ(registry.save_if_pending(kId, dir.path() / "a", content()).error().message,
            "Export state unavailable.");
}

TEST_F(PendingExports, ACancelDuringTheWriteWaitsForTheFile) {
  ASSERT_EQ(message(registry.register_export(kId)), "");
  std::promise<void> writing;
  std::promise<void> release;
  auto released = release.get_future().share();
  plan_export::SaveFileOptions options;
  // The write is held open until the test has started the cancel.
  const platform::file_io::FileIo slow([&](const platform::file_io::FileStep& step) {
    if (step.op == platform::file_io::FileOp::write) {
      // A promise can be set only once, so this relies on the ten bytes going out in a single
      // write step.
      writing.set_value();
      released.wait();
    }
    return platform::file_io::Fault{};
  });
  options.io = &slow;
  const auto destination = dir.path() / "tessaline-procedure-a.sh";
  auto save = std::async(std::launch::async, [&] {
    return registry.save_if_pending(kId, destination, content(), options);
  });
  // Once the write has begun, the save is past its pending check, so the cancel started next
  // cannot turn it into a cancelled save.
  writing.get_future().wait();
  auto cancel = std::async(std::launch::async, [&] { return registry.cancel(kId); });
  // Still waiting after 100 ms shows the cancel is held back by the save. std::launch::async
  // matters: a deferred call would report deferred, not timeout.
  EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Must come before save.get(), which would otherwise wait for ever on the held write.
  release.set_value();
  const auto outcome = save.get();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->status, SaveOutcome::Status::saved);
  // The late cancel succeeds and marks the entry cancelled, but the file already written stays.
  EXPECT_TRUE(cancel.get());
  EXPECT_FALSE(registry.is_pending(kId));
  EXPECT_TRUE(std::filesystem::exists(destination));
}

}  // namespace pending_exports_test
}  // namespace
}  // namespace tessaline::procedure_export
