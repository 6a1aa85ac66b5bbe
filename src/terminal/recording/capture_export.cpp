/*
 * Builds a portable package from a finished recording and, as a separate step, writes a package to
 * a new file. The source is read into memory, validated as a whole, and then parsed again from the
 * same bytes to unwrap its data key and wrap it under the passphrase. Because the data key itself
 * stays the same, the event frames are copied as they are and need no new sealing. The two steps
 * share nothing but the package bytes, and the writer checks their size and magic, not their
 * frames.
 */
#include "src/terminal/recording/capture_export.h"

#include <algorithm>

#include "platform/file_io.h"
#include "src/terminal/recording/capture_crypto.h"
#include "src/terminal/recording/capture_file.h"
#include "src/terminal/recording/capture_writer.h"

namespace tessaline::terminal::capture_export {

namespace {

// Highest byte first, so a manifest of 300 bytes is announced as 00 00 01 2C.
void append_big_endian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

Result<std::vector<std::uint8_t>> export_portable_recording(
    const std::filesystem::path& path, std::span<const std::uint8_t> wrapping_key,
    const capture_records::WrapBinding& binding, std::string_view passphrase,
    RandomSource& random) {
  std::vector<std::uint8_t> source;
  capture_file::TornFrame torn = capture_file::TornFrame::refused;
  {
    platform::file_io::ReadableFile file =
        TRY(capture_file::open_checked_recording_file(path, kExportSourceLimit));
    torn = capture_file::torn_frame_rule(file);
    // Reads at most one byte past the limit, which tells a file that grew
    // after the open; the buffer starts at the size the open saw.
    constexpr std::size_t kReadLimit = kExportSourceLimit + 1;
    // The extra byte lets a file of 100 bytes meet a buffer of 101: the first read comes back
    // short and ends the loop without growing.
    source.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file.size() + 1, kReadLimit)));
    std::size_t count = 0;
    for (;;) {
      auto read = file.read_up_to(std::span<std::uint8_t>(source).subspan(count));
      if (!read) return fail("Recording read failed.");
      count += *read;
      // A short count means the file has ended. A buffer full at the read limit already holds one
      // byte too many and is refused below.
      if (count < source.size() || source.size() == kReadLimit) break;
      source.resize(std::min(source.size() * 2, kReadLimit));
    }
    if (count > kExportSourceLimit) return fail("Portable recording exceeds 64 MiB limit.");
    source.resize(count);
  }
  if (source.size() <= 7) return fail("Recording file truncated.");
  const capture_file::ScanOutcome outcome =
      TRY(capture_file::validate_recording_bytes(source, wrapping_key, binding, torn));
  if (!outcome.complete) return fail("Incomplete recordings cannot be exported.");

  // Validation moved a cursor of its own, so the key frame is parsed again here to find where the
  // events begin.
  capture_file::MemoryCursor cursor{source, capture_file::kRecordingMagic.size()};
  auto key_frame =
      TRY(capture_file::read_recording_frame_in_memory(cursor, capture_file::kKeyFrameLimit));
  if (!key_frame) return fail("Recording key missing.");
  auto dek = capture_records::read_wrapped_dek(*key_frame);
  if (!dek) return fail("Recording key invalid.");
  const capture_crypto::RecordingCipher cipher =
      TRY(capture_crypto::unwrap_recording_key(wrapping_key, binding, *dek, random));
  // The key frame lies before this position and stays out of the package; the manifest takes its
  // place.
  const std::size_t events_start = cursor.position;

  const capture_records::SealedManifest manifest =
      TRY(capture_crypto::wrap_portable_recording_key(cipher, binding, passphrase));
  const std::string manifest_text = TRY(capture_writer::encode_manifest_frame(manifest));

  std::vector<std::uint8_t> package;
  package.reserve(12 + manifest_text.size() + (source.size() - events_start));
  package.insert(package.end(), kExportMagic.begin(), kExportMagic.end());
  append_big_endian(package, static_cast<std::uint32_t>(manifest_text.size()));
  package.insert(package.end(), manifest_text.begin(), manifest_text.end());
  package.insert(package.end(), source.begin() + static_cast<std::ptrdiff_t>(events_start),
                 source.end());
  return package;
}

Result<void> write_export_package(const std::filesystem::path& destination,
                                  std::span<const std::uint8_t> package,
                                  const platform::file_io::FileIo& files) {
  // The size test has to come first, because the comparison reads the magic's full length from the
  // package.
  if (package.size() < kExportMagic.size() || package.size() > kExportPackageLimit ||
      !std::equal(kExportMagic.begin(), kExportMagic.end(), package.begin()))
    return fail("Encrypted export package invalid.");
  auto file = files.create_exclusive(destination, 0600);
  if (!file) return fail("Export destination unavailable; choose an unused filename.");
  // Syncing is tried only after a complete write. A failure in either leaves the new file in
  // place, hence the wording of the message.
  if (!files.write_all(file->get(), package) || !files.sync_file_and_close(std::move(*file)))
    return fail(
        "Encrypted export write failed; an incomplete package may remain at the chosen "
        "destination.");
  return {};
}

}  // namespace tessaline::terminal::capture_export
