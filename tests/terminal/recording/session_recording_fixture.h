// Recording a real session: a shell on a real pseudo terminal, a view that
// acknowledges every frame from its own thread (so a long output flows),
// and the recording read back from the scope's directory.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/terminal/recording/recorder_fixture.h"
#include "tests/terminal/session/session_fixture.h"

namespace tessaline::terminal::testing {

// Acknowledges the last frame it was sent, every few milliseconds; keeps
// the bytes of every frame.
class AckingView {
 public:
  explicit AckingView(session::SessionHandle session) : session_(std::move(session)) {}
  ~AckingView() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  // Attaches as a writable view and starts acknowledging; the attachment id.
  std::string attach() {
    auto attached =
        ipc::attach_session(*session_, false, [seen = seen_](const ipc::SessionEvent& event) {
          if (const auto* output = std::get_if<ipc::OutputEvent>(&event)) {
            std::lock_guard lock(seen->mutex);
            if (seen->sequence == 0) seen->first_offset = output->end_offset - output->bytes.size();
            seen->sequence = output->sequence;
            seen->end_offset = output->end_offset;
            seen->bytes.insert(seen->bytes.end(), output->bytes.begin(), output->bytes.end());
          }
          return Result<void>{};
        });
    EXPECT_TRUE(attached) << message(attached);
    if (!attached) return {};
    attachment_ = *attached;
    thread_ = std::thread([this, id = attached->id] { acknowledge(id); });
    return attached->id;
  }

  // What the attach answered (its snapshot shows the output before the
  // first frame).
  const ipc::Attachment& attachment() const { return attachment_; }
  // The bytes of every frame sent, in order, and where the first began.
  std::string stream() const {
    std::lock_guard lock(seen_->mutex);
    return std::string(seen_->bytes.begin(), seen_->bytes.end());
  }
  std::uint64_t first_offset() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->first_offset;
  }

 private:
  struct Seen {
    std::mutex mutex;  // guards the members; a leaf lock taken under the state lock
    std::uint64_t sequence = 0;
    std::uint64_t end_offset = 0;
    std::uint64_t first_offset = 0;
    std::vector<std::uint8_t> bytes;
  };

  void acknowledge(const std::string& id) {
    std::uint64_t acked = 0;
    while (!stop_.load()) {
      std::uint64_t sequence = 0;
      std::uint64_t end_offset = 0;
      {
        std::lock_guard lock(seen_->mutex);
        sequence = seen_->sequence;
        end_offset = seen_->end_offset;
      }
      if (sequence != acked) {
        (void)flow::ack_session_output(*session_, id, sequence, end_offset);
        acked = sequence;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  session::SessionHandle session_;
  ipc::Attachment attachment_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SessionRecordingTest : public SessionTest {
 protected:
  void TearDown() override {
    view_.reset();
    session::shutdown_all_sessions(host_);
  }

  // A session of `script` under /bin/sh -c, with an acknowledging view.
  session::SessionHandle start_script(
      const std::string& script,
      std::string session_id = std::string(tessaline::test_support::kSessionId)) {
    auto started = start(binding(std::move(session_id)), shell_command({"-c", script}));
    EXPECT_TRUE(started) << message(started);
    if (!started) return nullptr;
    view_.emplace(*started);
    attachment_ = view_->attach();
    return *started;
  }
  session::Diagnostics diagnostics(session::LocalSession& session) {
    auto d = session::snapshot_session_state(session);
    EXPECT_TRUE(d) << message(d);
    return d ? *d : session::Diagnostics{};
  }
  // A hang detector, not a speed goal: a recorded session fsyncs every event,
  // so on a disk others are flushing its output can take far longer than
  // the usual bound; the wait fails only once the count stops growing.
  bool wait_accepted(session::LocalSession& session, std::uint64_t bytes) {
    std::uint64_t seen = 0;
    std::uint64_t accepted = 0;
    while (eventually([&] {
      accepted = diagnostics(session).accepted_bytes;
      return accepted >= bytes || accepted > seen;
    })) {
      if (accepted >= bytes) return true;
      seen = accepted;
    }
    return false;
  }
  std::string start_recording(session::LocalSession& session, std::uint64_t quota = 1'073'741'824) {
    EXPECT_TRUE(capture_store::open_terminal_data_dir(where_->directory()));
    return message(session::start_recording(session, attachment_, where_->file_of(kRecordingUuid),
                                            where_->key, quota, std::string(kRecordingUuid)));
  }
  std::string type(session::LocalSession& session, std::string_view text) {
    return message(session::write_session_input(
        session, attachment_,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
  Json events() {
    auto read = where_->events(kRecordingUuid);
    EXPECT_TRUE(read) << message(read);
    return read ? *read : Json::array();
  }

  std::unique_ptr<RecordingScope> where_ = std::make_unique<RecordingScope>();
  std::optional<AckingView> view_;
  std::string attachment_;
};

}  // namespace tessaline::terminal::testing
