/*
 * Creates an encrypted recording file and appends sealed events to it. The file is a magic string,
 * then a frame with the wrapped data key, then one frame per event, each frame a 4-byte length and
 * its payload, synced to disk. Creation seals the first event, wraps the key, checks sizes and
 * quotas, and writes to the path last. The returned writer keeps the cipher, binding, storage
 * context, descriptor and byte count that later appends depend on. An append that fails closes the
 * writer to further events, and so does an end event.
 */
#include "src/terminal/capture_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "src/terminal/capture_file.h"

namespace tessaline::terminal::capture_writer {

namespace {

// Loops because write may take fewer bytes than asked: if 6 of 10 go out, the next call starts at
// offset 6 with 4 left. An interrupted call is repeated from the same offset; other errors end the
// loop with part of the data possibly on disk.
Result<void> write_all(int fd, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t count = ::write(fd, data + written, size - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail("Recording disk write failed.");
    }
    written += static_cast<std::size_t>(count);
  }
  return {};
}

// Must equal the size of the prefix array in write_recording_frame, since the quota sums count it
// for each frame.
constexpr std::uint64_t kFramePrefix = 4;

}  // namespace

// The length goes out high byte first, so 300 becomes 0, 0, 1, 44. It is cut to 32 bits without a
// check here; the callers in this file bound the payload beforehand. The fsync makes success mean
// that the frame, and whatever was written before it, has been handed to the disk.
Result<void> write_recording_frame(int fd, std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length)};
  TRY(write_all(fd, prefix, sizeof prefix));
  TRY(write_all(fd, payload.data(), payload.size()));
  if (::fsync(fd) != 0) return fail("Recording disk write failed.");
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

// Same steps as encode_record_frame, but held to the key frame limit instead of the event frame
// limit.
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
                                              std::uint64_t file_quota, RandomSource& random) {
  const std::filesystem::path directory = path.parent_path();
  if (directory.empty() || !path.has_filename()) return fail("Recording directory unavailable.");
  WrapBinding binding = capture_records::header_binding(first_header);
  const std::string scope = TRY(capture_storage::recording_scope_digest(binding));
  capture_storage::StorageContext storage =
      TRY(capture_storage::check_recording_storage_scope(directory, wrapping_key, scope));
  // Refused before a key is made: a recording opens with event 1, and that event cannot be the end
  // event.
  if (first_header.kind == capture_records::RecordKind::end || first_header.event_index != 1)
    return fail("Recording must start with a data event.");
  auto sealer = capture_crypto::new_recording_cipher(random);
  if (!sealer) return fail("Recording key unavailable.");
  // The event is sealed before the key is wrapped, yet the key frame is written first, so a reader
  // meets the wrapped key before the event it opens.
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
  // Payloads of 200 and 500 bytes give 708 plus the magic's length: two 4-byte prefixes are
  // included. This total becomes the writer's starting byte count, so it has to match what is
  // written below.
  const std::uint64_t total = key_payload.size() + event_payload.size() + fixed;
  if (total > file_quota) return fail("Recording file quota reached.");

  capture_storage::LockedStorage store = TRY(capture_storage::open_recording_storage(storage));
  TRY(capture_storage::check_recording_quota(store, total, true, total));
  TRY(capture_storage::register_recording_metadata(store, binding, first_header.wall_time_ms));
  // O_CREAT with O_EXCL fails if the path exists, so an earlier recording is not overwritten; mode
  // 0600 keeps the file to its owner.
  platform::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail("Recording file unavailable.");
  TRY(write_all(file.get(), capture_file::kRecordingMagic.data(),
                capture_file::kRecordingMagic.size()));
  TRY(write_recording_frame(file.get(), key_payload));
  TRY(write_recording_frame(file.get(), event_payload));
  return RecordingWriter(std::move(*sealer), std::move(binding), std::move(storage),
                         std::move(file), total, file_quota);
}

// Sealing moves the cipher on before the size and quota checks run, so a refusal here cannot
// simply be retried; append_recording_event marks the writer failed for that reason.
Result<void> RecordingWriter::append(const RecordHeader& header,
                                     std::span<const std::uint8_t> plaintext) {
  const EncryptedRecord record =
      TRY(capture_crypto::seal_recording_event(sealer_, header, plaintext));
  const std::string payload = TRY(encode_record_frame(record));
  const std::uint64_t growth = payload.size() + kFramePrefix;
  if (bytes_written_ > UINT64_MAX - growth) return fail("Recording file exceeds limit.");
  const std::uint64_t new_size = bytes_written_ + growth;
  if (new_size > file_quota_) return fail("Recording file quota reached.");
  {
    // The storage stays open from the quota check until the frame is written and synced, and is
    // released at the end of this block.
    const capture_storage::LockedStorage store =
        TRY(capture_storage::open_recording_storage(storage_));
    TRY(capture_storage::check_recording_quota(store, growth, false, new_size));
    TRY(write_recording_frame(file_.get(), payload));
  }
  // Updated after the frame is on disk, so the count covers complete frames and an end event
  // closes the writer once it is stored.
  bytes_written_ = new_size;
  ended_ = header.kind == capture_records::RecordKind::end;
  return {};
}

Result<void> append_recording_event(RecordingWriter& writer, const RecordHeader& header,
                                    std::span<const std::uint8_t> plaintext) {
  if (writer.failed_ || writer.ended_) return fail("Recording cannot accept more events.");
  // A header from another binding is turned away before anything is sealed or written, so the
  // writer stays usable after this error.
  if (!capture_records::header_has_binding(header, writer.binding_))
    return fail("Recording scope mismatch.");
  auto appended = writer.append(header, plaintext);
  if (!appended) writer.failed_ = true;
  return appended;
}

}  // namespace tessaline::terminal::capture_writer
