#include "src/terminal/recording/capture_writer.h"

#include <algorithm>
#include <array>

#include "src/terminal/recording/capture_file.h"

namespace tessaline::terminal::capture_writer {

namespace {

constexpr std::uint64_t kFramePrefix = 4;
constexpr std::string_view kDiskWriteFailed = "Recording disk write failed.";

std::array<char, kFramePrefix> frame_prefix(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

std::string_view text_of(const std::array<char, kFramePrefix>& prefix) {
  return {prefix.data(), prefix.size()};
}

// An event's frame whole, its length in front of its payload, so that an
// append is one write. The buffer is sized once for the worst case of the
// record's JSON (a byte list spends at most four characters a byte), since
// an output event's frame is some 14 KiB and doubling from 128 bytes would
// copy it seven times on every event. A frame buffer kept from the last
// event keeps its storage.
Result<void> encode_event_frame(const EncryptedRecord& record, std::string& frame) {
  frame.assign(kFramePrefix, '\0');
  frame.reserve(kFramePrefix + 1024 + 4 * record.ciphertext_and_tag.size());
  if (!capture_records::serialize_encrypted_record(frame, record))
    return fail("Recording frame invalid.");
  const std::string_view payload = std::string_view(frame).substr(kFramePrefix);
  if (payload.empty() || payload.size() > capture_file::kEventFrameLimit)
    return fail("Recording frame exceeds limit.");
  const auto prefix = frame_prefix(payload);
  std::copy(prefix.begin(), prefix.end(), frame.begin());
  return {};
}

}  // namespace

Result<void> write_recording_frame(const platform::file_io::FileIo& files, int fd,
                                   std::string_view payload) {
  const auto prefix = frame_prefix(payload);
  if (!files.write_all(fd, text_of(prefix)) || !files.write_all(fd, payload) ||
      !files.sync_file(fd))
    return fail(std::string(kDiskWriteFailed));
  return {};
}

Result<std::string> encode_record_frame(const EncryptedRecord& record) {
  std::string text;
  text.reserve(128);
  if (!capture_records::serialize_encrypted_record(text, record))
    return fail("Recording frame invalid.");
  if (text.empty() || text.size() > capture_file::kEventFrameLimit)
    return fail("Recording frame exceeds limit.");
  return text;
}

Result<std::string> encode_manifest_frame(const capture_records::SealedManifest& manifest) {
  std::string text;
  text.reserve(128);
  if (!capture_records::serialize_encrypted_manifest(text, manifest))
    return fail("Recording frame invalid.");
  if (text.empty() || text.size() > capture_file::kKeyFrameLimit)
    return fail("Recording frame exceeds limit.");
  return text;
}

Result<RecordingWriter> create_recording_file(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> wrapping_key,
                                              const RecordHeader& first_header,
                                              std::span<const std::uint8_t> plaintext,
                                              std::uint64_t file_quota, RandomSource& random,
                                              const platform::file_io::FileIo& files) {
  const std::filesystem::path directory = path.parent_path();
  if (directory.empty() || !path.has_filename()) return fail("Recording directory unavailable.");
  WrapBinding binding = capture_records::header_binding(first_header);
  const std::string scope = TRY(capture_storage::recording_scope_digest(binding));
  capture_storage::StorageContext storage =
      TRY(capture_storage::check_recording_storage_scope(directory, wrapping_key, scope, files));
  if (first_header.kind == capture_records::RecordKind::end || first_header.event_index != 1)
    return fail("Recording must start with a data event.");
  auto sealer = capture_crypto::new_recording_cipher(random);
  if (!sealer) return fail("Recording key unavailable.");
  const EncryptedRecord record =
      TRY(capture_crypto::seal_recording_event(*sealer, first_header, plaintext));
  const capture_records::WrappedDek wrapped =
      TRY(capture_crypto::wrap_recording_key(*sealer, wrapping_key, binding));
  std::string key_payload;
  key_payload.reserve(128);
  if (!capture_records::serialize_wrapped_dek(key_payload, wrapped))
    return fail("Recording frame invalid.");
  if (key_payload.empty() || key_payload.size() > capture_file::kKeyFrameLimit)
    return fail("Recording frame exceeds limit.");
  const std::string event_payload = TRY(encode_record_frame(record));
  // Both payloads are bounded far below 2^64, so the sum cannot wrap; the
  // check stands for the day those bounds change.
  const std::uint64_t fixed = capture_file::kRecordingMagic.size() + 2 * kFramePrefix;
  if (event_payload.size() > UINT64_MAX - fixed - key_payload.size())
    return fail("Recording file exceeds limit.");
  const std::uint64_t total = key_payload.size() + event_payload.size() + fixed;
  if (total > file_quota) return fail("Recording file quota reached.");

  capture_storage::LockedStorage store = TRY(capture_storage::open_recording_storage(storage));
  TRY(capture_storage::check_recording_quota(store, total, true, total));
  TRY(capture_storage::register_recording_metadata(store, binding, first_header.wall_time_ms));
  auto file = files.create_exclusive(path, 0600);
  if (!file) return fail("Recording file unavailable.");
  // Marked before its first byte, so no reader of this process ever takes
  // the frames still to come for torn ones.
  auto identity = files.identity_of(file->get());
  if (!identity) return fail("Recording file unavailable.");
  capture_file::WrittenRecording written(*identity);
  if (!files.write_all(file->get(), capture_file::kRecordingMagic))
    return fail(std::string(kDiskWriteFailed));
  TRY(write_recording_frame(files, file->get(), key_payload));
  TRY(write_recording_frame(files, file->get(), event_payload));
  return RecordingWriter(std::move(*sealer), std::move(binding), std::move(storage),
                         std::move(*file), std::move(written), total, file_quota);
}

Result<void> RecordingWriter::append(const RecordHeader& header,
                                     std::span<const std::uint8_t> plaintext) {
  TRY(capture_crypto::seal_recording_event_into(sealer_, header, plaintext, sealed_));
  TRY(encode_event_frame(sealed_, frame_));
  const std::string_view frame = frame_;
  const std::uint64_t growth = frame.size();
  if (bytes_written_ > UINT64_MAX - growth) return fail("Recording file exceeds limit.");
  const std::uint64_t new_size = bytes_written_ + growth;
  if (new_size > file_quota_) return fail("Recording file quota reached.");
  {
    const capture_storage::AppendStorage store =
        TRY(capture_storage::open_recording_storage_for_append(storage_));
    TRY(capture_storage::check_recording_quota(store, growth, false, new_size));
    TRY(append_frame(frame));
  }
  bytes_written_ = new_size;
  ended_ = header.kind == capture_records::RecordKind::end;
  return {};
}

Result<void> RecordingWriter::append_frame(std::string_view frame) {
  const platform::file_io::FileIo& files = *storage_.files;
  // A write that fails part-way (a full disk) is cut back to the end of the
  // last complete frame, so the recording still reads as the events written
  // before it; only a failed cut leaves the file ending inside the frame.
  if (!files.append(file_.get(), bytes_written_, {frame}) || !files.sync_file(file_.get()))
    return fail(std::string(kDiskWriteFailed));
  return {};
}

Result<void> append_recording_event(RecordingWriter& writer, const RecordHeader& header,
                                    std::span<const std::uint8_t> plaintext) {
  if (writer.failed_ || writer.ended_) return fail("Recording cannot accept more events.");
  if (!capture_records::header_has_binding(header, writer.binding_))
    return fail("Recording scope mismatch.");
  auto appended = writer.append(header, plaintext);
  if (!appended) {
    writer.failed_ = true;
    writer.written_.release();
  }
  return appended;
}

}  // namespace tessaline::terminal::capture_writer
