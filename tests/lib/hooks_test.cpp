/*
 * Checks what the window and run-event hooks do when the main window goes away or the program
 * exits. The first tests run the hooks against a recorder and compare the order of the steps; the
 * later ones start a whole headless application and look at the owners' state afterwards. The exit
 * has two paths: an idle runtime lets it through at once, while a busy one holds it back until a
 * wait has stopped the runtime and asked for the exit again. Hooks run on the application's loop
 * thread, so the tests drain that loop or wait for its end before they read results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "src/lib/app_owners.h"
#include "src/terminal/session/session.h"
#include "src/terminal_audit.h"
#include "tests/lib/headless_app.h"

namespace tessaline {
namespace {
namespace hooks_test {

using test_support::HeadlessApp;

// Records the order in which the hooks call the owners' operations.
class RecordingSteps final : public lib::ShutdownSteps {
 public:
  void note_main_window_closed() override { log.push_back("main_window"); }
  void cancel_pending_org_sign_in() override { log.push_back("org_sign_in"); }
  void cancel_pending_google_sign_in() override { log.push_back("google_sign_in"); }
  void shutdown_local_ai_owner() override { log.push_back("local_ai_owner"); }
  void release_owned_slot() override { log.push_back("owned_slot"); }
  void reset_personal_ai_owner() override { log.push_back("personal_ai_owner"); }
  void request_service_sign_in_cancel() override { log.push_back("service_sign_in"); }
  void stop_live_sends() override { log.push_back("live_sends"); }
  void shutdown_all_sessions() override { log.push_back("sessions"); }
  void close_command_broker() override { log.push_back("command_broker"); }
  void close_batch_broker() override { log.push_back("batch_broker"); }
  void close_audit_archive_requests() override { log.push_back("audit"); }
  // The two questions, this one and the claim below, leave no trace in the log, so the expected
  // sequences list just the actions.
  bool local_ai_runtime_busy() override { return busy; }
  // True on the first call and false from then on: exchange returns the old flag while setting it.
  bool claim_exit_wait() override { return !std::exchange(wait_claimed, true); }
  void start_exit_wait() override { log.push_back("start_wait"); }

  bool busy = false;
  bool wait_claimed = false;
  std::vector<std::string> log;
};

// The steps of an exit. Compared with the destroyed main window, the live sends are stopped here
// too, before the sessions, while the window note, the local AI owner and the owned slot are
// absent.
const std::vector<std::string> kShutdownSequence{
    "personal_ai_owner", "org_sign_in",  "google_sign_in",
    "service_sign_in",   "live_sends",   "sessions",
    "command_broker",    "batch_broker", "audit"};

TEST(Hooks, DestroyingMainStopsTheServicesInOrder) {
  RecordingSteps steps;
  lib::on_window_event(steps, shell::Window{"main"}, {shell::WindowEventKind::kDestroyed});
  // No "live_sends" entry: closing the main window leaves running sends alone, and they end with
  // the exit.
  EXPECT_EQ(steps.log, (std::vector<std::string>{"main_window", "org_sign_in", "google_sign_in",
                                                 "local_ai_owner", "owned_slot",
                                                 "personal_ai_owner", "service_sign_in", "sessions",
                                                 "command_broker", "batch_broker", "audit"}));
}

// The label must match exactly, so a different case or a trailing space makes it another window,
// and for "main" itself a close request is not yet the destruction that counts.
TEST(Hooks, OtherWindowsAndOtherEventsRunNothing) {
  const std::vector<std::pair<std::string, shell::WindowEventKind>> cases{
      {"other", shell::WindowEventKind::kDestroyed},
      {"Main", shell::WindowEventKind::kDestroyed},
      {"main ", shell::WindowEventKind::kDestroyed},
      {"main", shell::WindowEventKind::kCloseRequested},
      {"main", shell::WindowEventKind::kResized},
      {"main", shell::WindowEventKind::kFocused}};
  for (const auto& [label, kind] : cases) {
    RecordingSteps steps;
    lib::on_window_event(steps, shell::Window{label}, {kind});
    EXPECT_TRUE(steps.log.empty()) << label;
  }
}

// The nine steps run at the request and once more at the exit, 18 entries in all, so each step has
// to tolerate being repeated. The ready event adds nothing.
TEST(Hooks, AnIdleExitRunsTheShutdownOnRequestAndAgainOnExit) {
  RecordingSteps steps;
  shell::ExitControl control;
  shell::RunEvent requested{shell::RunEvent::Kind::kExitRequested, 0, &control};
  lib::on_run_event(steps, requested);
  EXPECT_FALSE(control.prevented());
  EXPECT_EQ(steps.log, kShutdownSequence);
  shell::RunEvent exit{shell::RunEvent::Kind::kExit, 0, nullptr};
  lib::on_run_event(steps, exit);
  EXPECT_EQ(steps.log.size(), 2 * kShutdownSequence.size());
  shell::RunEvent other{shell::RunEvent::Kind::kReady, 0, nullptr};
  lib::on_run_event(steps, other);
  EXPECT_EQ(steps.log.size(), 2 * kShutdownSequence.size());
}

// All three requests are held back, but the claim is granted to the first one alone, so the owner
// is shut down once and one wait starts. None of the ordinary shutdown steps run while the runtime
// is busy.
TEST(Hooks, ABusyRuntimePreventsTheExitAndStartsOneWait) {
  RecordingSteps steps;
  steps.busy = true;
  for (int request = 0; request < 3; ++request) {
    shell::ExitControl control;
    shell::RunEvent requested{shell::RunEvent::Kind::kExitRequested, 0, &control};
    lib::on_run_event(steps, requested);
    EXPECT_TRUE(control.prevented());
  }
  EXPECT_EQ(steps.log, (std::vector<std::string>{"local_ai_owner", "start_wait"}));
}

// A client whose slot holds a runtime that takes 25 ms to stop.
class CountingClient final : public desktop_api::DesktopApiClient {
 public:
  void release_owned_slot() override {
    // Counted before the base class does the real release; the counter is atomic because the test
    // thread reads what another thread may have written.
    ++releases;
    DesktopApiClient::release_owned_slot();
  }
  std::atomic<int> releases{0};
};

// The exit asked for with status 7 is held back while the runtime stops, and the program then
// leaves with 0, the status of the request that follows the wait.
TEST(Hooks, ABusyRuntimeDelaysTheExitThenItExitsZero) {
  CountingClient* client = nullptr;
  lib::StartupParts parts;
  parts.new_desktop_api_client = [&]() -> Result<std::unique_ptr<desktop_api::DesktopApiClient>> {
    auto made = std::make_unique<CountingClient>();
    // A plain pointer is kept for reading the count later; ownership leaves with the returned
    // unique_ptr.
    client = made.get();
    return made;
  };
  // Puts a runtime into the slot during start-up, so the runtime already counts as busy when the
  // first exit request arrives.
  parts.on_owners = [](const lib::AppOwners& owners) {
    owners.context.diagnosis.local_ai_slot->state.lock_through_poison()->runtime =
        std::make_shared<terminal::context_local_setup::OwnedLocalRuntime>(
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(25)); });
  };
  // The observer runs on the loop thread, hence the mutex. Both objects are declared before the
  // app so that they outlive its destructor, which joins that thread.
  std::mutex mutex;
  std::vector<std::pair<shell::RunEvent::Kind, bool>> events;  // kind, prevented
  HeadlessApp app(parts, [&](const shell::AppHandle&, shell::RunEvent& event) {
    std::lock_guard lock(mutex);
    events.emplace_back(event.kind, false);
  });
  const auto started = std::chrono::steady_clock::now();
  app.app().request_exit(7);
  app.app().request_exit(7);  // a second request while the wait runs
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(25));
  // Two requests met the busy runtime, yet the slot was released once.
  EXPECT_EQ(client->releases.load(), 1);
  // Once for the request that got through and once for the exit event; the requests that were held
  // back shut down no sessions.
  EXPECT_EQ(app.handle().state<terminal::session::Host>().shutdown_count(), 2u);
  std::lock_guard lock(mutex);
  std::vector<shell::RunEvent::Kind> kinds;
  for (const auto& [kind, prevented] : events) {
    // The ready event is left out because it has no part in the exit sequence.
    if (kind != shell::RunEvent::Kind::kReady) kinds.push_back(kind);
  }
  // Two requests come from the test and the third from the finished wait; the exit event follows
  // that one.
  EXPECT_EQ(kinds, (std::vector<shell::RunEvent::Kind>{
                       shell::RunEvent::Kind::kExitRequested, shell::RunEvent::Kind::kExitRequested,
                       shell::RunEvent::Kind::kExitRequested, shell::RunEvent::Kind::kExit}));
}

TEST(Hooks, TheBusyTestReadsThroughAPoisonedSlotLock) {
  desktop_api::DesktopApiClient client;
  const lib::AppOwners owners = lib::hand_session_owners(client);
  auto& slot = *owners.context.diagnosis.local_ai_slot;
  try {
    // The guard lives inside the try block, so the exception unwinds through it and leaves the
    // lock poisoned with the flag still set.
    auto state = slot.state.lock();
    (*state)->starting = true;
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(slot.state.is_poisoned());
  EXPECT_FALSE(slot.state.lock().has_value());
  // An ordinary lock fails now, but the busy test has to see the flag all the same; otherwise the
  // exit would go ahead over a runtime that is starting.
  EXPECT_TRUE(lib::local_ai_runtime_busy(client));
  slot.state.lock_through_poison()->starting = false;
  EXPECT_FALSE(lib::local_ai_runtime_busy(client));
  // Stops still pending count as busy on their own, even with the starting flag cleared.
  slot.pending_stops->store(1);
  EXPECT_TRUE(lib::local_ai_runtime_busy(client));
}

TEST(Hooks, TheManagedStepsReachEveryOwnerAndRepeatHarmlessly) {
  lib::AppOwners owners;
  lib::StartupParts parts;
  // Copies the owners out during start-up, so the test can look into the same slot later.
  parts.on_owners = [&](const lib::AppOwners& built) { owners = built; };
  HeadlessApp app(parts);
  auto handle = app.handle();
  auto& audit = handle.state<terminal_audit::AuditHost>();
  // An open archive request and, below, an active command are planted with their cancel flags, to
  // show that closing the brokers and the audit raises the flags of work already under way.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  (*audit.requests.lock())->emplace("req", terminal_audit::ArchiveRequest{cancelled, {}, true});
  auto command_cancel = std::make_shared<std::atomic<bool>>(false);
  (*handle.state<terminal_command_broker::Broker>().active.lock())->emplace("op", command_cancel);

  auto& client = handle.state<desktop_api::DesktopApiClient>();
  app.app().destroy_window("other");
  // The window event is handled on the loop thread. Without the drain, the check that nothing
  // happened could pass simply because the event was still queued.
  app.drain();
  EXPECT_FALSE(client.main_window_closed.load());
  app.app().destroy_window("main");
  app.drain();
  EXPECT_FALSE(app.exited());  // destroying a window does not exit
  EXPECT_TRUE(client.main_window_closed.load());
  EXPECT_TRUE(client.service_sign_in_cancel_requested.load());
  EXPECT_EQ(handle.state<terminal::session::Host>().shutdown_count(), 1u);
  EXPECT_TRUE(handle.state<terminal_command_broker::Broker>().closing.load());
  EXPECT_TRUE(command_cancel->load());
  EXPECT_TRUE(handle.state<terminal_batch_broker::Broker>().closing.load());
  EXPECT_TRUE(audit.closing.load());
  EXPECT_TRUE(cancelled->load());
  EXPECT_EQ(owners.context.diagnosis.local_ai_slot->state.lock_through_poison()->selection_counter,
            1u);

  // A live send still running at the exit is abandoned and joined by it.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The send loops until its second function raises the flag, so it can't end by itself: the exit
  // has to abandon it.
  ASSERT_TRUE(client.live_sends->start(
      [abandoned, ended] {
        while (!abandoned->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended->store(true);
      },
      [abandoned] { abandoned->store(true); }));
  EXPECT_EQ(client.live_sends->held(), 1u);

  app.app().request_exit(3);
  // Nothing is busy here, so the requested status survives, unlike in the exit that had to wait.
  EXPECT_EQ(app.wait_exit(), 3);
  // One from the destroyed window, one from the exit request and one from the exit event.
  EXPECT_EQ(handle.state<terminal::session::Host>().shutdown_count(), 3u);
  // Set by the send after it has seen the flag, so it shows that the send ran to its end and was
  // not merely told to stop.
  EXPECT_TRUE(ended->load());
  EXPECT_EQ(client.live_sends->held(), 0u);
}

}  // namespace hooks_test
}  // namespace
}  // namespace tessaline
