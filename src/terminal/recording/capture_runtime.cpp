#include "src/terminal/recording/capture_runtime.h"

#include <utility>

#include "common/uuid.h"
#include "src/terminal/screen/session_view.h"

namespace tessaline::terminal::capture_runtime {
namespace {

using capture_records::GapReason;
using capture_records::RecordHeader;
using capture_records::RecordKind;

constexpr std::string_view kIncomplete = "Recording failed and is incomplete.";
constexpr std::string_view kNotPaused = "Recording is not paused.";
constexpr std::string_view kClock = "Recording clock unavailable.";
constexpr std::string_view kUnavailable = "Recording unavailable.";

}  // namespace

SessionRecorder::SessionRecorder(RecorderIdentity identity, const Clock& clock)
    : identity_(std::move(identity)), clock_(&clock), clock_origin_(clock.steady_now()) {
  identity_.recording_id.clear();
}

std::string_view SessionRecorder::state_text() const {
  if (failed_) return "failed";
  if (paused_) return "paused";
  if (writer_) return "recording";
  if (pending_start_) return "armed";
  if (stopped_) return "stopped";
  return "off";
}

Result<void> SessionRecorder::arm(std::filesystem::path path, SecretBytes scope_key,
                                  std::uint64_t quota_bytes, std::string recording_id,
                                  std::uint16_t cols, std::uint16_t rows,
                                  const platform::file_io::FileIo& files) {
  // On a refusal `path` and `scope_key` go out of scope here; the key's
  // buffer wipes itself.
  if (failed_ || stopped_ || pending_start_ || writer_)
    return fail("Recording is already active or unavailable.");
  if (quota_bytes < kMinQuota || quota_bytes > kMaxQuota) return fail("Recording quota invalid.");
  if (!uuid::is_uuid(recording_id)) return fail("Recording identity invalid.");
  if (cols < 10 || cols > 500 || rows < 4 || rows > 300)
    return fail("Terminal dimensions must be 10\u2013500 columns and 4\u2013300 rows.");
  recording_id_ = std::move(recording_id);
  screen_.emplace(rows, cols);
  // Without a thread of its own the screen is drawn on the reader's thread:
  // slower, never different, so a failed start is no reason to refuse.
  (void)screen_->start("capture-screen");
  pending_start_.emplace(PendingStart{std::move(path), std::move(scope_key), quota_bytes,
                                      last_sequence_, last_end_offset_, &files});
  return {};
}

Result<void> SessionRecorder::pause() {
  if (failed_ || stopped_ || paused_ || (!pending_start_ && !writer_))
    return fail("Recording cannot be paused.");
  paused_ = true;
  pause_boundary_ = last_end_offset_;
  // A paused recording writes no snapshots any more: its screen would miss
  // the output left out.
  screen_.reset();
  return {};
}

Result<void> SessionRecorder::resume() {
  if (!resumable()) return fail(std::string(kNotPaused));
  if (!pause_boundary_) {
    failed_ = true;
    return fail("Recording pause boundary missing.");
  }
  TRY(write_consent_gap());
  TRY(write_event(RecordKind::gap, GapReason::paused, last_sequence_, *pause_boundary_,
                  last_end_offset_, {}));
  pause_boundary_.reset();
  paused_ = false;
  return {};
}

Result<void> SessionRecorder::finish() {
  if (failed_) return fail(std::string(kIncomplete));
  if (paused_) TRY(resume());
  if (writer_) {
    if (screen_ && last_snapshot_offset_ != last_end_offset_) TRY(write_snapshot());
    // The writer leaves the recorder whatever the outcome: after its end
    // event (or a failed one) the file takes no more events.
    auto ended = write_event(RecordKind::end, std::nullopt, last_sequence_, last_end_offset_,
                             last_end_offset_, {});
    writer_.reset();
    screen_.reset();
    if (!ended) return ended;
    stopped_ = true;
    return {};
  }
  if (pending_start_) {
    // Nothing was written: the start is undone and a new one may follow.
    pending_start_.reset();
    screen_.reset();
  }
  return {};
}

Result<void> SessionRecorder::record_output(const flow::OutputChunk& chunk) {
  if (failed_) return fail(std::string(kIncomplete));
  if (chunk.sequence <= last_sequence_ || chunk.start_offset != last_end_offset_) {
    failed_ = true;
    return fail("Recording transport order invalid.");
  }
  if (chunk.bytes.size() > UINT64_MAX - chunk.start_offset) {
    failed_ = true;
    return fail("Recording output range invalid.");
  }
  const std::uint64_t end = chunk.start_offset + chunk.bytes.size();
  if (!paused_ && (pending_start_ || writer_)) {
    TRY(write_consent_gap());
    TRY(write_event(RecordKind::output, std::nullopt, chunk.sequence, chunk.start_offset, end,
                    chunk.bytes.span()));
    if (screen_) screen_->feed(chunk.bytes);
  }
  last_sequence_ = chunk.sequence;
  last_end_offset_ = end;
  const std::uint64_t since = end > last_snapshot_offset_ ? end - last_snapshot_offset_ : 0;
  if (screen_ && writer_ && since >= kSnapshotInterval) TRY(write_snapshot());
  return {};
}

void SessionRecorder::resize(std::uint16_t rows, std::uint16_t cols) {
  if (screen_) screen_->resize(rows, cols);
}

void SessionRecorder::stop_screen() {
  if (screen_) screen_->stop();
}

Result<RecordHeader> SessionRecorder::build_header(RecordKind kind, std::optional<GapReason> gap,
                                                   std::uint64_t sequence, std::uint64_t start,
                                                   std::uint64_t end) {
  // The clock reads 0 for any time before the epoch.
  const std::uint64_t wall_time_ms = clock_->now_unix_millis();
  if (wall_time_ms == 0) return fail(std::string(kClock));
  const auto elapsed = clock_->steady_now() - clock_origin_;
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (!recording_id_) return fail(std::string(kUnavailable));
  RecordHeader header = capture_records::binding_header(identity_);
  header.recording_id = *recording_id_;
  header.event_index = next_event_index_;
  header.sequence = sequence;
  header.kind = kind;
  header.gap_reason = gap;
  header.wall_time_ms = wall_time_ms;
  header.monotonic_ns = nanoseconds > 0 ? static_cast<std::uint64_t>(nanoseconds) : 0;
  header.start_offset = start;
  header.end_offset = end;
  return header;
}

Result<void> SessionRecorder::write_event(RecordKind kind, std::optional<GapReason> gap,
                                          std::uint64_t sequence, std::uint64_t start,
                                          std::uint64_t end,
                                          std::span<const std::uint8_t> payload) {
  auto written = [&]() -> Result<void> {
    const RecordHeader header = TRY(build_header(kind, gap, sequence, start, end));
    if (pending_start_) {
      // The recording is no longer armed from here on, whatever follows;
      // the key is wiped when `start` goes.
      const PendingStart start_record = std::move(*pending_start_);
      pending_start_.reset();
      writer_.emplace(TRY(capture_writer::create_recording_file(
          start_record.path, start_record.scope_key, header, payload, start_record.quota_bytes,
          system_random(), *start_record.files)));
    } else if (writer_) {
      TRY(capture_writer::append_recording_event(*writer_, header, payload));
    } else {
      return fail(std::string(kUnavailable));
    }
    ++next_event_index_;
    return {};
  }();
  if (!written) failed_ = true;
  return written;
}

Result<void> SessionRecorder::write_snapshot() {
  if (!screen_ || !writer_) return {};
  std::string payload;
  try {
    Json value = Json::object();
    value["basis"] = "consented_output_only";
    // The worker draws every chunk recorded so far first: the image is the
    // screen after exactly the recorded stream up to last_end_offset_.
    value["image"] =
        session::serialize_snapshot_to_value(screen_->snapshot(last_sequence_, last_end_offset_));
    payload = value.dump();
  } catch (const Json::exception&) {
    // Not a failure of the file: the recording stays usable.
    return fail("Recording snapshot unavailable.");
  }
  TRY(write_event(
      RecordKind::snapshot, std::nullopt, last_sequence_, last_end_offset_, last_end_offset_,
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())));
  last_snapshot_offset_ = last_end_offset_;
  return {};
}

Result<void> SessionRecorder::write_consent_gap() {
  if (!pending_start_ || pending_start_->start_offset == 0) return {};
  return write_event(RecordKind::gap, GapReason::before_consent, pending_start_->start_sequence, 0,
                     pending_start_->start_offset, {});
}

}  // namespace tessaline::terminal::capture_runtime
