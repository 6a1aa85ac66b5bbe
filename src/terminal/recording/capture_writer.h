// The recording writer: turns the events of one session recording into one
// recording file. The first event creates the file (after the quota check
// and the registration in the storage index, under the storage lock); every
// later event is sealed, checked against the quotas under the lock again,
// written as one frame and flushed to disk before the call returns. When an
// appended frame cannot be written (a full disk), the file is cut back to
// its last complete frame before the failure is reported, so the recording
// still reads as everything recorded before; only a failed cut leaves it
// ending inside the frame, and since a failed writer appends nothing more,
// readers then stop before that frame. Here are also the frame encoders of the system:
// the event frame and the manifest frame of the export package.
//
// Thread-safety: a RecordingWriter belongs to one session recording and is
// called only under that session's lock. Writers of different sessions, the
// storage commands and the clean-up meet at the storage lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "src/terminal/recording/capture_crypto.h"
#include "src/terminal/recording/capture_file.h"
#include "src/terminal/recording/capture_records.h"
#include "src/terminal/recording/capture_storage.h"

namespace tessaline::terminal::capture_writer {

using capture_records::EncryptedRecord;
using capture_records::RecordHeader;
using capture_records::WrapBinding;

inline constexpr std::uint64_t kDefaultFileQuota = 1'073'741'824;

class RecordingWriter {
 public:
  RecordingWriter(RecordingWriter&&) noexcept = default;
  RecordingWriter& operator=(RecordingWriter&&) noexcept = default;

  const WrapBinding& binding() const { return binding_; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint64_t file_quota() const { return file_quota_; }
  bool failed() const { return failed_; }
  bool ended() const { return ended_; }

 private:
  RecordingWriter(capture_crypto::RecordingCipher sealer, WrapBinding binding,
                  capture_storage::StorageContext storage, platform::UniqueFd file,
                  capture_file::WrittenRecording written, std::uint64_t bytes_written,
                  std::uint64_t file_quota)
      : sealer_(std::move(sealer)),
        binding_(std::move(binding)),
        storage_(std::move(storage)),
        file_(std::move(file)),
        written_(std::move(written)),
        bytes_written_(bytes_written),
        file_quota_(file_quota) {}

  friend Result<RecordingWriter> create_recording_file(const std::filesystem::path&,
                                                       std::span<const std::uint8_t>,
                                                       const RecordHeader&,
                                                       std::span<const std::uint8_t>, std::uint64_t,
                                                       RandomSource&,
                                                       const platform::file_io::FileIo&);
  friend Result<void> append_recording_event(RecordingWriter&, const RecordHeader&,
                                             std::span<const std::uint8_t>);
  Result<void> append(const RecordHeader& header, std::span<const std::uint8_t> plaintext);
  // `frame` is the length prefix and the payload, written as one piece.
  Result<void> append_frame(std::string_view frame);

  capture_crypto::RecordingCipher sealer_;
  WrapBinding binding_;
  capture_storage::StorageContext storage_;  // directory, wrapping key, scope digest, file layer
  platform::UniqueFd file_;                  // write access, kept open between events
  // Held while the writer may still append, so that a reader of this
  // process takes a frame it finds cut short for one being written; let go
  // once a failed append leaves the writer refusing every event.
  capture_file::WrittenRecording written_;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t file_quota_ = 0;
  bool failed_ = false;
  bool ended_ = false;
  // The last event's record and frame, kept so that the next event is
  // sealed and encoded into storage that already exists. Both hold only
  // ciphertext and header text.
  EncryptedRecord sealed_;
  std::string frame_;
};

// `path` is "<recording id>.vrec" in the scope's recordings directory.
// `files` serves the storage index and the recording file for the writer's
// whole life.
Result<RecordingWriter> create_recording_file(
    const std::filesystem::path& path, std::span<const std::uint8_t> wrapping_key,
    const RecordHeader& first_header, std::span<const std::uint8_t> plaintext,
    std::uint64_t file_quota = kDefaultFileQuota, RandomSource& random = system_random(),
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

Result<void> append_recording_event(RecordingWriter& writer, const RecordHeader& header,
                                    std::span<const std::uint8_t> plaintext);

// The 4-byte big-endian length, the payload, then a flush of data and
// metadata; "Recording disk write failed." on any error.
Result<void> write_recording_frame(const platform::file_io::FileIo& files, int fd,
                                   std::string_view payload);

// Compact JSON of the record: "Recording frame invalid." when it cannot be
// written, "Recording frame exceeds limit." when empty or over the limit
// (8,392,704 bytes for events, 4096 for manifests).
Result<std::string> encode_record_frame(const EncryptedRecord& record);
Result<std::string> encode_manifest_frame(const capture_records::SealedManifest& manifest);

}  // namespace tessaline::terminal::capture_writer
