// The recorder every local session owns: it turns the output a session
// accepts into one encrypted recording once the user consents.
//
// Every accepted chunk passes `record_output` before anything else sees it,
// whether or not a recording is active, so the positions kept here are
// always those of the whole stream and a chunk out of transport order is
// caught in every state. When the user starts a recording it is armed: the
// file does not exist until its first event, and that event is the
// before-consent gap (the bytes accepted before the start) or the first
// output. Output accepted while paused is left out and later named by a
// "paused" gap. The recording keeps its own screen, fed with recorded output
// only, and writes a "consented_output_only" snapshot of it after every
// 262,144 bytes of stream and before its end event. The screen is drawn on
// a worker of its own; a snapshot first waits for it to draw every chunk
// recorded, so it shows exactly the recorded stream up to its offset.
//
// A session has at most one recording: once it ended or failed no new start
// is taken. Any failed write marks the recording failed for good; the file
// keeps the events written before, without an end event.
//
// Thread-safety: none of its own; a session's recorder is used only under
// that session's recording lock, which is taken before its state lock. The
// worker of its screen touches nothing but that screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/file_io.h"
#include "src/terminal/recording/capture_records.h"
#include "src/terminal/recording/capture_writer.h"
#include "src/terminal/screen/flow_frames.h"
#include "src/terminal/screen/screen_worker.h"

namespace tessaline::terminal::capture_runtime {

// A snapshot is due once more than this many bytes passed since the last.
inline constexpr std::uint64_t kSnapshotInterval = 262'144;
inline constexpr std::uint64_t kMinQuota = 4'096;
inline constexpr std::uint64_t kMaxQuota = 10'737'418'240;

// The identity written into every event header: the session's binding
// without its device (held by the session, never written). The recording
// id is filled in by each arming.
using RecorderIdentity = capture_records::WrapBinding;

class SessionRecorder final : public flow::OutputRecorder {
 public:
  // `clock` gives the wall time and the monotonic origin of every event; it
  // must outlive the recorder.
  explicit SessionRecorder(RecorderIdentity identity, const Clock& clock = system_clock());

  // Arms a recording of `recording_id` into `path` (created at the first
  // event, under `quota_bytes`, written through `files`, which must outlive
  // the recording), with a screen of the session's `cols` x `rows`. A
  // refusal drops the path and wipes the key.
  Result<void> arm(std::filesystem::path path, SecretBytes scope_key, std::uint64_t quota_bytes,
                   std::string recording_id, std::uint16_t cols, std::uint16_t rows,
                   const platform::file_io::FileIo& files = platform::file_io::system_file_io());
  Result<void> pause();
  Result<void> resume();
  // Ends an open recording (final snapshot, end event); drops an armed one.
  Result<void> finish();

  // The recording step of output acceptance.
  Result<void> record_output(const flow::OutputChunk& chunk) override;

  // A recording that keeps its own screen follows the console's size.
  void resize(std::uint16_t rows, std::uint16_t cols);
  // Draws what the recording's screen has queued and joins its worker;
  // called once the session's reader has ended.
  void stop_screen();

  // "off", "armed", "recording", "paused", "stopped" or "failed".
  std::string_view state_text() const;
  // A resume would be taken: paused, and not failed.
  bool resumable() const { return paused_ && !failed_; }

  std::uint64_t last_sequence() const { return last_sequence_; }
  std::uint64_t last_end_offset() const { return last_end_offset_; }
  const std::optional<std::string>& recording_id() const { return recording_id_; }

 private:
  // The armed recording whose file does not exist yet.
  struct PendingStart {
    std::filesystem::path path;
    SecretBytes scope_key;  // wiped when dropped
    std::uint64_t quota_bytes = 0;
    std::uint64_t start_sequence = 0;
    std::uint64_t start_offset = 0;
    const platform::file_io::FileIo* files = nullptr;  // not owned
  };

  Result<capture_records::RecordHeader> build_header(capture_records::RecordKind kind,
                                                     std::optional<capture_records::GapReason> gap,
                                                     std::uint64_t sequence, std::uint64_t start,
                                                     std::uint64_t end);
  // Creates the file from the pending start or appends to the open one;
  // every failure marks the recording failed.
  Result<void> write_event(capture_records::RecordKind kind,
                           std::optional<capture_records::GapReason> gap, std::uint64_t sequence,
                           std::uint64_t start, std::uint64_t end,
                           std::span<const std::uint8_t> payload);
  Result<void> write_snapshot();
  // The before-consent gap, when the recording was armed after byte 0 and
  // its file does not exist yet.
  Result<void> write_consent_gap();

  RecorderIdentity identity_;
  const Clock* clock_;
  std::chrono::steady_clock::time_point clock_origin_;
  std::uint64_t next_event_index_ = 1;
  std::uint64_t last_sequence_ = 0;
  std::uint64_t last_end_offset_ = 0;
  std::uint64_t last_snapshot_offset_ = 0;  // not reset by a start
  std::optional<PendingStart> pending_start_;
  std::optional<std::string> recording_id_;
  std::optional<capture_writer::RecordingWriter> writer_;
  // Recorded output only, drawn on a worker of its own (started by the
  // arming); dropped, and its worker joined, by a pause or the end.
  std::optional<ScreenWorker> screen_;
  std::optional<std::uint64_t> pause_boundary_;
  bool failed_ = false;
  bool stopped_ = false;
  bool paused_ = false;
};

}  // namespace tessaline::terminal::capture_runtime
