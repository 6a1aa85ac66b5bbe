// The batch execution command against the hosted API peer: a batch the
// enrolled device prepared (through the preparation command with the printf
// adapter's double) and the peer froze, run through the grant flow of every
// target with the test doubles of the platform's absent services (batch
// storage, grant storage and state, dispatch journal, a command adapter that
// launches batch targets) on a real runtime; and the ends this platform and
// a wrong frozen batch reach.
#include "src/governed/batch_broker/execute.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <set>

#include "common/base64.h"
#include "common/crypto.h"
#include "src/governed/batch/frozen_plan.h"
#include "src/governed/batch_broker/frozen_batch.h"
#include "src/governed/batch_broker/prepare.h"
#include "src/governed/batch_controller/observation.h"
#include "src/lib/dispatch.h"
#include "terminal-policy/src/batch_plan.h"
#include "tests/governed/batch_broker/reviewed_batch.h"
#include "tests/governed/command_broker/governed_fixture.h"
#include "tests/lib/headless_app.h"
#include "tests/support/batch_adapter.h"
#include "tests/support/batch_storage.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_batch_broker {
namespace {
namespace execute_test {

namespace action = terminal_batch_controller::action;
using json = nlohmann::json;
using terminal_identity::kScope;
using test_support::message;

using reviewed_batch::numbered;

const std::string kBatchId = numbered(0xb, 1);

// A dispatch journal service that keeps each grant's journal in its own
// directory, as one journal a grant.
class GrantJournalOpener final : public terminal_command_journal::DispatchJournalOpener {
 public:
  explicit GrantJournalOpener(std::filesystem::path root) : root_(std::move(root)) {}
  Result<terminal_command_journal::CommandJournal> open(
      terminal_command_journal::Binding binding,
      std::optional<terminal_command_journal::RunbookContext> context) const override {
    TRY(terminal_command_journal::check_dispatch_journal_request(binding, context));
    const std::uint64_t at = TRY(current_unix_time(system_clock()));
    const std::filesystem::path directory = root_ / binding.grant_id;
    return terminal_command_journal::begin_command_journal(directory, std::move(binding),
                                                           std::move(context), at);
  }

 private:
  std::filesystem::path root_;
};

struct BatchExecute : terminal_command_broker::GovernedTest {
  shell::Runtime runtime{{.worker_threads = 2, .blocking_threads = 4}};
  std::unique_ptr<GrantJournalOpener> grant_journals;
  Broker batches;
  test_support::JournalBatchStorage storage{system_clock()};
  std::unique_ptr<test_support::BatchLaunchingAdapter> launcher;
  BatchCall call;

  void TearDown() override {
    runtime.shutdown();
    GovernedTest::TearDown();
  }

  // The review of target `i`: its own proposal, session, binding and asset
  // under the one accepted revision.
  review::Entry target_review(int i) const {
    return reviewed_batch::batch_target_review(review_entry(), i);
  }
  json target_of(const review::Entry& reviewed) const {
    return reviewed_batch::batch_session_target(reviewed, device_id, kScope);
  }

  // `count` reviewed targets served by the peer, prepared and signed by the
  // device, then frozen by the peer as it was signed (or, with `signer`, as
  // another key signed it). Sets `call` to the frozen batch's selection.
  void freeze_batch(int count, std::uint8_t concurrency,
                    std::optional<std::array<std::uint8_t, 32>> signer = std::nullopt) {
    terminal_batch::Selection selection;
    selection.schema_version = 1;
    selection.batch_id = kBatchId;
    selection.small_batch_size = count > 3 ? 2 : 1;
    selection.concurrency = concurrency;
    selection.stage_timeout_seconds = 120;
    for (int i = 0; i < count; ++i) {
      const review::Entry reviewed = target_review(i);
      serve_review(reviewed);
      peer.set_session_target(reviewed.record.proposal.session_id, target_of(reviewed));
      selection.proposals.push_back({reviewed.record.proposal.proposal_id,
                                     reviewed.record.proposal.revision, reviewed.digest});
    }
    peer.set_accepted_source(
        reviewed_batch::batch_accepted_source(target_review(0), count, kScope));
    const auto signed_request =
        prepare_batch_request(BatchPrepareServices{services(), &printf},
                              {desktop_api::kApiBase, kScope, device_id, selection});
    ASSERT_TRUE(signed_request) << signed_request.error().message;
    const Json& prepared = *signed_request;

    terminal_batch::FrozenRecord record;
    record.schema_version = 1;
    record.kind = terminal_batch::kFrozenRecordKind;
    record.tenant_id = kScope.tenant_id;
    record.workspace_id = kScope.workspace_id;
    record.request = terminal_batch::read_batch_request_value(prepared["request"]).value();
    record.request_digest = terminal_batch::canonical_digest_batch_request(record.request).value();
    record.plan_digest = policy::digest_batch_plan(record.request.plan).value();
    record.signature = prepared["signature"].get<std::string>();
    if (signer) {
      const std::string text = terminal_batch::frozen_batch_signing_text(record.request).value();
      record.signature = base64url_encode(
          crypto::ed25519_sign(
              *signer, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
              .value());
    }
    record.created_at = current_unix_time(system_clock()).value();
    terminal_batch::FrozenEntry frozen;
    frozen.digest = terminal_batch::canonical_digest_frozen_record(record).value();
    frozen.record = std::move(record);
    frozen.status = "frozen";
    peer.set_frozen_batch(kBatchId,
                          json::parse(Json{
                              {"record", terminal_batch::serialize_frozen_record(frozen.record)},
                              {"digest", frozen.digest},
                              {"status", frozen.status},
                              {"approval_available", false},
                              {"dispatch_authorized",
                               false}}.dump()));
    call = {"main", desktop_api::kApiBase, kScope, {device_id, kBatchId, frozen.digest}};
    launcher = std::make_unique<test_support::BatchLaunchingAdapter>(batches, run_key());
  }

  std::string run_key() const {
    return batch_operation_key(call.origin, call.scope, "user-1", call.selection).value();
  }
  std::filesystem::path journal_directory() const {
    return batch_storage_path(data / "app", call.origin, call.scope, "user-1", call.selection)
        .value();
  }

  BatchCommandServices batch_services(const BatchStorage& with, Broker& in) {
    return {
        .client = *client,
        .broker = in,
        .data_directory = [this]() -> std::optional<std::filesystem::path> { return data / "app"; },
        .storage = &with,
        .clock = &system_clock()};
  }
  // Every double behind the platform's interfaces, or (product) this
  // platform's batch storage and absent grant services.
  BatchExecuteServices execute_services(bool product = false) {
    return execute_services(product, batches);
  }
  BatchExecuteServices execute_services(bool product, Broker& in) {
    terminal_command_broker::GrantFlowServices grant = flow_services(product);
    if (!product) {
      if (!grant_journals) grant_journals = std::make_unique<GrantJournalOpener>(data / "journals");
      grant.platform.adapter = launcher.get();
      grant.platform.journals = grant_journals.get();
    }
    return {.batch = batch_services(product ? system_batch_storage() : storage, in),
            .grant = std::move(grant),
            .commands = broker,
            .runtime = runtime};
  }
  Result<Json> execute(BatchExecuteServices services) {
    return asio::co_spawn(runtime.workers(), execute_batch(std::move(services), call),
                          asio::use_future)
        .get();
  }

  // The run's journal once it has ended, read back from its storage.
  terminal_batch_controller::BatchController stored_journal() {
    auto binding =
        fetch_frozen_batch(*client, call.origin, call.scope, "user-1", call.selection, std::nullopt)
            .value();
    return terminal_batch_controller::read_batch_journal(journal_directory(), binding).value();
  }
  // The most targets of the journal that had a grant request begun and no
  // report yet at one time.
  static std::size_t most_in_flight(const terminal_batch_controller::State& journal,
                                    const policy::batch::Plan& plan) {
    std::set<std::string> open;
    std::size_t most = 0;
    for (const auto& event : journal.events) {
      if (const auto* begun = std::get_if<action::BeginGrant>(&event.data.action))
        open.insert(plan.targets.at(begun->index).target_id);
      if (const auto* finished = std::get_if<action::Finish>(&event.data.action))
        open.erase(finished->report.target_id);
      most = std::max(most, open.size());
    }
    return most;
  }
  bool command_broker_empty() {
    auto active = broker.active.lock();
    return active && (*active)->empty();
  }
};

TEST_F(BatchExecute, TheProductPathEndsAtTheBatchStorage) {
  freeze_batch(3, 1);
  EXPECT_EQ(message(execute(execute_services(true))),
            "Finite command grant storage is unavailable on this platform.");
  EXPECT_TRUE(peer.command_grant_log().empty());
  EXPECT_FALSE(std::filesystem::exists(journal_directory()));
  EXPECT_FALSE(find_batch_job(batches, run_key()).value()) << "nothing was launched";

  // Without provisioned command signing roots (what the product is built
  // with) it ends before any request.
  BatchExecuteServices unprovisioned = execute_services(true);
  unprovisioned.grant.signing_roots = "{}";
  peer.clear_requests();
  EXPECT_EQ(message(execute(std::move(unprovisioned))),
            "Command signing roots are not provisioned. Dispatch is unavailable.");
  EXPECT_TRUE(peer.requests().empty());
}

// The program's own command, through its command table on the headless
// shell: the delivered build has no command signing roots.
TEST_F(BatchExecute, TheProgramsCommandEndsAtTheSigningRoots) {
  const Json args = {
      {"origin", desktop_api::kApiBase},
      {"scope", {{"tenant_id", kScope.tenant_id}, {"workspace_id", kScope.workspace_id}}},
      {"selection",
       {{"device_id", device_id},
        {"batch_id", kBatchId},
        {"review_digest", std::string(64, 'a')}}}};
  lib::StartupParts parts;
  parts.new_desktop_api_client = [this] {
    return Result<std::unique_ptr<desktop_api::DesktopApiClient>>(new_client());
  };
  parts.command_handler = [](const shell::AppHandle& handle, shell::Invoke& invoke) {
    return lib::dispatch_with(lib::command_table(), handle, invoke);
  };
  test_support::HeadlessApp app(std::move(parts));
  peer.clear_requests();
  const auto answer = app.call("terminal_batch_execute", args.dump());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Command signing roots are not provisioned. Dispatch is unavailable.");
  EXPECT_TRUE(peer.requests().empty());
}

// Every event rewrites the whole journal, so under a sanitizer's slowdown
// on a loaded machine the 61-target last stage of a 64-target run can
// outlast the plan's longest stage timeout (120 s) and stop the run; there
// a 16-target batch walks the same three stages.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kLargestBatch = 16;
#else
constexpr std::size_t kLargestBatch = 64;
#endif

// The largest batch at concurrency 2 (64 targets): the canary, the small
// batch and the rest, each through its own grant request, consumption and
// launch, to the batch's completion with every gate passed.
TEST_F(BatchExecute, TheLargestBatchAtConcurrencyTwoRunsToItsEnd) {
  freeze_batch(kLargestBatch, 2);
  const Json status = execute(execute_services()).value();
  const Json& snapshot = status["observation"]["snapshot"];
  EXPECT_EQ(snapshot["phase"], "complete") << snapshot.dump();
  EXPECT_TRUE(snapshot["stop"].is_null());
  ASSERT_EQ(snapshot["targets"].size(), kLargestBatch);
  for (const Json& target : snapshot["targets"]) {
    EXPECT_EQ(target["outcome"], "succeeded") << target.dump();
    EXPECT_EQ(target["gate_passed"], true);
  }
  EXPECT_EQ(status["actor_id"], "user-1");
  EXPECT_EQ(status["batch_id"], kBatchId);
  EXPECT_EQ(launcher->runs(), kLargestBatch);
  EXPECT_LE(launcher->most_at_once(), 2u);
  EXPECT_EQ(consume_posts(), kLargestBatch);

  const auto stored = stored_journal();
  EXPECT_LE(most_in_flight(stored.journal, stored.replay.state.plan), 2u);
  EXPECT_TRUE(command_broker_empty()) << "every target's operation was released";
  const auto job = find_batch_job(batches, run_key()).value();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->finished.load());
  EXPECT_TRUE(job->children.lock().value()->empty());
  // A batch is never run twice: the next call finds the run's journal,
  // which cannot continue, and only reports it.
  const Json reported = execute(execute_services()).value();
  EXPECT_EQ(reported["observation"]["snapshot"]["phase"], "complete");
  EXPECT_EQ(reported["observation"]["recovered"], true);
  EXPECT_EQ(launcher->runs(), kLargestBatch);
}

TEST_F(BatchExecute, WithConcurrencyOneATargetWaitsForThePreviousReport) {
  freeze_batch(4, 1);
  const Json status = execute(execute_services()).value();
  EXPECT_EQ(status["observation"]["snapshot"]["phase"], "complete")
      << status["observation"]["snapshot"].dump();
  const auto stored = stored_journal();
  EXPECT_EQ(most_in_flight(stored.journal, stored.replay.state.plan), 1u);
  EXPECT_EQ(launcher->most_at_once(), 1u);
}

// A cancel in the middle of the run (during the third launch): the run stops
// at once, what is in flight is reported, nothing more is dispatched, and the
// reply is the stopped batch's status.
TEST_F(BatchExecute, ACancelDuringTheRunStopsItWithItsStatus) {
  freeze_batch(8, 2);
  launcher->during = [this](std::size_t number) {
    if (number != 3) return;
    const BatchCommandServices control = batch_services(storage, batches);
    const auto cancelled = control_batch(control, call, Control::cancel);
    ASSERT_TRUE(cancelled) << cancelled.error().message;
  };
  const Json status = execute(execute_services()).value();
  const Json& snapshot = status["observation"]["snapshot"];
  EXPECT_EQ(snapshot["phase"], "stopped") << snapshot.dump();
  EXPECT_EQ(snapshot["stop"]["reason"], "cancelled");
  std::size_t reported = 0;
  for (const Json& target : snapshot["targets"]) reported += !target["outcome"].is_null();
  EXPECT_LT(reported, 8u);
  EXPECT_LE(launcher->runs(), 4u);
  EXPECT_TRUE(command_broker_empty());
  // A cancelled batch never runs again: the next call only reports it.
  const std::size_t runs = launcher->runs();
  const Json again = execute(execute_services()).value();
  EXPECT_EQ(again["observation"]["snapshot"]["phase"], "stopped");
  EXPECT_EQ(launcher->runs(), runs);
}

TEST_F(BatchExecute, AFrozenBatchMustBeSignedByThisDevicesKey) {
  std::array<std::uint8_t, 32> other;
  other.fill(0x42);
  freeze_batch(3, 1, other);
  EXPECT_EQ(message(execute(execute_services())),
            "The original enrolled device did not sign this frozen batch.");
  EXPECT_TRUE(peer.command_grant_log().empty());
  EXPECT_FALSE(std::filesystem::exists(journal_directory()));
}

TEST_F(BatchExecute, TheEnrolledDeviceMustBeThisAppsKey) {
  freeze_batch(3, 1);
  // The workspace lists another key for this device.
  const std::string other_key =
      base64url_encode(crypto::ed25519_public_key(std::array<std::uint8_t, 32>{9}).value());
  peer.set_answer_editor([other_key](const std::string& kind, json& answer) {
    if (kind != "devices") return;
    for (json& device : answer["devices"]) device["public_key"] = other_key;
  });
  EXPECT_EQ(message(execute(execute_services())), "Original batch device does not match this app.");
  EXPECT_FALSE(std::filesystem::exists(journal_directory()));
}

TEST_F(BatchExecute, TheSelectionIsCheckedBeforeAnyRequest) {
  freeze_batch(3, 1);
  peer.clear_requests();
  call.window_label = "other";
  EXPECT_EQ(message(execute(execute_services())), "Batch execution requires the main window.");
  call.window_label = "main";
  call.selection.batch_id = "not-a-uuid";
  EXPECT_EQ(message(execute(execute_services())), "Invalid frozen batch selection.");
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace execute_test
}  // namespace
}  // namespace tessaline::terminal_batch_broker
