// The status and control commands of a batch against the hosted API peer
// serving a frozen batch whose request the enrolled device signed: a live
// job's journal through the journal storage double, and the fallbacks of a
// batch without one on this platform's storage.
#include "src/governed/batch_broker/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "src/governed/batch_broker/tasks.h"
#include "src/records/record_reader.h"
#include "tests/desktop_api/hosted_api_fixture.h"
#include "tests/governed/batch_broker/frozen_batch_fixture.h"
#include "tests/support/batch_storage.h"
#include "tests/support/command_table.h"

namespace tessaline::terminal_batch_broker {
namespace {
namespace commands_test {

using namespace frozen_batch_fixture;
using json = nlohmann::json;

class FixedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
};

struct BatchCommandTest : desktop_api::HostedApiTest {
  FrozenEntry entry = freeze(sample_request());
  FixedClock clock;
  test_support::JournalBatchStorage journals{clock};
  Broker broker;
  std::filesystem::path data;
  BatchCall call;

  void SetUp() override {
    desktop_api::HostedApiTest::SetUp();
    char path[] = "/tmp/tessaline-batch-commands-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    data = path;
    peer.add_account({"user-1", "carol@example.test", "pw-carol"});
    peer.set_answer_editor([](const std::string& kind, json& answer) {
      if (kind != "devices") return;
      answer["devices"] = json::array({{{"owner_id", "user-1"},
                                        {"device_id", uuid(0xd)},
                                        {"tenant_id", "tenant"},
                                        {"workspace_id", "workspace"},
                                        {"status", "active"},
                                        {"public_key", public_key_text(7)}}});
    });
    peer.set_frozen_batch(uuid(0xb),
                          json::parse(Json{
                              {"record", terminal_batch::serialize_frozen_record(entry.record)},
                              {"digest", entry.digest},
                              {"status", entry.status},
                              {"approval_available", false},
                              {"dispatch_authorized",
                               false}}.dump()));
    ASSERT_TRUE(login("carol@example.test", "pw-carol"));
    call = {"main",
            desktop_api::kApiBase,
            {"tenant", "workspace"},
            {uuid(0xd), uuid(0xb), entry.digest}};
  }
  void TearDown() override { std::filesystem::remove_all(data); }

  BatchCommandServices services(const BatchStorage& storage = system_batch_storage()) {
    return {.client = *client,
            .broker = broker,
            .data_directory = [this]() -> std::optional<std::filesystem::path> { return data; },
            .storage = &storage,
            .clock = &clock};
  }
  std::string key() const {
    return batch_operation_key(call.origin, call.scope, "user-1", call.selection).value();
  }
  std::filesystem::path directory() const {
    return batch_storage_path(data, call.origin, call.scope, "user-1", call.selection).value();
  }
  // A live job of the batch, its journal opened by the storage double.
  std::shared_ptr<BatchJob> launch() {
    const auto binding = fetch_frozen_batch(*client, call.origin, call.scope, "user-1",
                                            call.selection, std::nullopt, clock)
                             .value();
    std::filesystem::create_directories(directory().parent_path());
    auto controller = batch_storage_open_worker(directory(), binding, journals).value();
    return launch_batch_job(broker, key(), std::move(controller)).value();
  }
  static std::string phase(const Json& status) {
    return status["observation"]["snapshot"]["phase"].get<std::string>();
  }
  std::string refusal(Result<Json> answer) {
    return answer ? "accepted: " + answer->dump() : answer.error().message;
  }
};

using BatchStatusCommand = BatchCommandTest;
using BatchControl = BatchCommandTest;

TEST_F(BatchStatusCommand, NoLiveJobAndNoStoredJournalIsNull) {
  const Json status = read_batch_status(services(), call).value();
  EXPECT_TRUE(status.is_null());
  EXPECT_FALSE(std::filesystem::exists(data / "batch-journals-v1")) << "status writes nothing";
}

TEST_F(BatchStatusCommand, AStoredJournalMeetsThisPlatformsAbsentStorage) {
  std::filesystem::create_directories(directory());
  std::ofstream(directory() / "current.json") << "{}";
  EXPECT_EQ(refusal(read_batch_status(services(), call)),
            "Finite command grant storage is unavailable on this platform.");
}

TEST_F(BatchStatusCommand, ALiveJobReportsItsJournal) {
  launch();
  const Json status = read_batch_status(services(), call).value();
  EXPECT_EQ(status["actor_id"], "user-1");
  EXPECT_EQ(status["batch_id"], uuid(0xb));
  EXPECT_EQ(status["review_digest"], entry.digest);
  EXPECT_EQ(status["plan"]["targets"].size(), 4u);
  EXPECT_FALSE(status["observation"]["recovered"]);
}

TEST_F(BatchStatusCommand, SelectionChecksComeFirst) {
  BatchCall bad = call;
  bad.window_label = "other";
  EXPECT_EQ(refusal(read_batch_status(services(), bad)),
            "Batch execution requires the main window.");
  bad = call;
  bad.selection.review_digest = std::string(64, 'A');
  EXPECT_EQ(refusal(read_batch_status(services(), bad)), "Invalid frozen batch selection.");
  bad = call;
  bad.scope.tenant_id = "";
  EXPECT_EQ(refusal(read_batch_status(services(), bad)), "Invalid terminal scope.");
  EXPECT_TRUE(peer.requests().empty() ||
              peer.requests().back().path.find("/batches/") == std::string::npos);
}

TEST_F(BatchControl, OnlyThreeWordsAreControls) {
  for (const char* word : {"stop", "Cancel", "PAUSE", ""})
    EXPECT_FALSE(test_support::read_through_table("terminal_batch_control", "control", word))
        << word;
  for (const char* word : {"pause", "resume", "cancel"})
    EXPECT_EQ(test_support::read_through_table("terminal_batch_control", "control", word).value(),
              word);
  EXPECT_EQ(test_support::read_through_table("terminal_batch_control", "control",
                                             json::parse(R"({"cancel":null})"))
                .value(),
            "cancel");
}

TEST_F(BatchControl, PauseResumeCancelOfALiveJob) {
  const auto job = launch();
  const Json paused = control_batch(services(), call, Control::pause).value();
  EXPECT_EQ(phase(paused), "paused");
  const Json resumed = control_batch(services(), call, Control::resume).value();
  EXPECT_NE(phase(resumed), "paused");
  const Json cancelled = control_batch(services(), call, Control::cancel).value();
  EXPECT_TRUE(job->stop.load());
  const std::uint64_t events = cancelled["observation"]["state_sequence"].get<std::uint64_t>();
  EXPECT_EQ(refusal(control_batch(services(), call, Control::resume)),
            "Stopped batches cannot resume.");
  const Json after = read_batch_status(services(), call).value();
  EXPECT_GE(after["observation"]["state_sequence"].get<std::uint64_t>(), events);
  EXPECT_EQ(broker.cancellations.lock().value()->count(key()), 1u);
}

TEST_F(BatchControl, WithoutALiveJob) {
  EXPECT_EQ(refusal(control_batch(services(), call, Control::pause)),
            "Recovered batches are read-only. Review new authorization for another run.");
  EXPECT_EQ(refusal(control_batch(services(), call, Control::resume)),
            "Recovered batches are read-only. Review new authorization for another run.");
  EXPECT_TRUE(broker.cancellations.lock().value()->empty());
  EXPECT_EQ(refusal(control_batch(services(), call, Control::cancel)),
            "Finite command grant storage is unavailable on this platform.");
  EXPECT_EQ(broker.cancellations.lock().value()->count(key()), 1u)
      << "the key stays registered though the stored journal could not be opened";
}

TEST_F(BatchControl, CancelAtTheRegistryCapacity) {
  {
    auto registry = broker.cancellations.lock().value();
    registry->insert(key());
    for (int i = 1; i < 256; ++i) registry->insert("key-" + std::to_string(i));
  }
  EXPECT_EQ(refusal(control_batch(services(), call, Control::cancel)),
            "Finite command grant storage is unavailable on this platform.");
  broker.cancellations.lock().value()->erase(key());
  broker.cancellations.lock().value()->insert("key-256");
  EXPECT_EQ(refusal(control_batch(services(), call, Control::cancel)),
            "Batch cancellation registry at capacity.");
}

// A clock and a storage that fault, as a blocking body that cannot run to
// its end does.
class FaultingClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    throw std::runtime_error("clock fault");
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    throw std::runtime_error("clock fault");
  }
};

class FaultingStorage final : public BatchStorage {
 public:
  Result<terminal_batch_controller::BatchController> open(
      const std::filesystem::path&, terminal_batch_controller::Binding) const override {
    throw std::runtime_error("storage fault");
  }
  Result<terminal_batch_controller::BatchController> load(const std::filesystem::path&,
                                                          terminal_batch_controller::Binding,
                                                          std::uint64_t) const override {
    throw std::runtime_error("storage fault");
  }
};

// The control command's task on a real runtime: the cancel recovery task's
// sentence belongs to a stored cancel only; a control whose own steps could
// not run answers as a faulted command does.
struct BatchControlTask : BatchCommandTest {
  shell::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
  FaultingClock faulting_clock;
  FaultingStorage faulting_storage;

  void TearDown() override {
    runtime.shutdown();
    BatchCommandTest::TearDown();
  }
  Result<Json> control(BatchCommandServices with, Control what) {
    return asio::co_spawn(
               runtime.workers(),
               run_batch_control(runtime, "terminal_batch_control", std::move(with), call, what),
               asio::use_future)
        .get();
  }
  // The services of a broker without the batch's live job.
  BatchCommandServices without_job(Broker& empty, const BatchStorage& storage) {
    BatchCommandServices with = services(storage);
    return {.client = with.client,
            .broker = empty,
            .data_directory = with.data_directory,
            .storage = with.storage,
            .clock = with.clock};
  }
};

TEST_F(BatchControlTask, AnswersAsTheControlOnOneThreadDoes) {
  launch();
  EXPECT_EQ(phase(control(services(), Control::pause).value()), "paused");
  EXPECT_NE(phase(control(services(), Control::resume).value()), "paused");
  Broker empty;
  EXPECT_EQ(refusal(control(without_job(empty, system_batch_storage()), Control::pause)),
            kRecoveredBatchesReadOnly);
  EXPECT_EQ(refusal(control(without_job(empty, system_batch_storage()), Control::cancel)),
            "Finite command grant storage is unavailable on this platform.");
  EXPECT_EQ(empty.cancellations.lock().value()->count(key()), 1u);
}

TEST_F(BatchControlTask, OnlyAStoredCancelAnswersTheRecoveryTasksSentence) {
  const std::string faulted = "command terminal_batch_control failed";
  const auto job = launch();
  BatchCommandServices faulting = services();
  faulting.clock = &faulting_clock;
  EXPECT_EQ(refusal(control(faulting, Control::pause)), faulted);
  EXPECT_EQ(refusal(control(faulting, Control::resume)), faulted);
  EXPECT_EQ(refusal(control(faulting, Control::cancel)), faulted);
  EXPECT_FALSE(job->stop.load());

  // Without a live job a cancel reaches the stored journal's own task.
  Broker empty;
  EXPECT_EQ(refusal(control(without_job(empty, faulting_storage), Control::cancel)),
            kCancellationObservationUnavailable);
  EXPECT_EQ(empty.cancellations.lock().value()->count(key()), 1u);
}

}  // namespace commands_test
}  // namespace
}  // namespace tessaline::terminal_batch_broker
