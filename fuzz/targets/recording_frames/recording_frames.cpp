// Coverage-guided fuzz target of recording files. The first input byte
// picks what the rest is read as:
//   0 the key frame (WrappedDek), 1 an event frame (EncryptedRecord),
//   2 an event header, 3 a recording key binding: read, checked by the
//     header rules and the binding check, written by the record writers and
//     read back (the written text is the associated data of the cipher, so
//     it must read back to the same record);
//   4 a whole recording file: the validation every scan runs, under the
//     fixed workspace key and binding of the seeds;
//   5 the plaintext of a snapshot event;
//   6 events to seal: header texts and payloads separated by NUL bytes,
//     sealed in order under a fresh cipher, wrapped, framed into a file and
//     validated, which must accept every event the cipher sealed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/secret.h"
#include "fuzz/support/require.h"
#include "src/terminal/recording/capture_crypto.h"
#include "src/terminal/recording/capture_file.h"
#include "src/terminal/recording/capture_records.h"
#include "src/terminal/recording/capture_storage.h"

namespace {

using namespace tessaline::terminal;
using capture_records::EncryptedRecord;
using capture_records::RecordHeader;
using capture_records::WrapBinding;
using capture_records::WrappedDek;
using tessaline::fuzz::require;

// The seeds' workspace wrapping key and recording binding.
tessaline::SecretBytes wrapping_key() {
  tessaline::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x11 + i * 7);
  return key;
}

WrapBinding seed_binding() {
  return WrapBinding{1,
                     "https://api.example.test",
                     "user-1",
                     "tenant-1",
                     "workspace-1",
                     "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                     "0a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9"};
}

// Distinct bytes on every draw, so that runs repeat exactly.
class CountingRandom final : public tessaline::RandomSource {
 public:
  tessaline::Result<void> fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& byte : out) {
      byte = static_cast<std::uint8_t>(counter_ >> (8 * (position_ % 8)));
      if (++position_ % 8 == 0) ++counter_;
    }
    return {};
  }

 private:
  std::uint64_t counter_ = 1;
  std::uint64_t position_ = 0;
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool same_dek(const WrappedDek& a, const WrappedDek& b) {
  return a.binding == b.binding && a.nonce == b.nonce &&
         a.ciphertext_and_tag == b.ciphertext_and_tag;
}

bool same_event(const EncryptedRecord& a, const EncryptedRecord& b) {
  return a.header == b.header && a.nonce == b.nonce && a.ciphertext_and_tag == b.ciphertext_and_tag;
}

void read_key_frame(std::string_view text) {
  auto dek = capture_records::read_wrapped_dek(text);
  if (!dek) return;
  (void)capture_crypto::check_wrap_binding(dek->binding);
  std::string written;
  if (!capture_records::serialize_wrapped_dek(written, *dek)) return;
  auto again = capture_records::read_wrapped_dek(written);
  require(again && same_dek(*again, *dek), "written key frame reads back");
}

void read_event_frame(std::string_view text) {
  auto event = capture_records::read_encrypted_record(text);
  if (!event) return;
  (void)capture_records::validate_record_header(event->header, std::nullopt);
  std::string written;
  if (!capture_records::serialize_encrypted_record(written, *event)) return;
  auto again = capture_records::read_encrypted_record(written);
  require(again && same_event(*again, *event), "written event frame reads back");
}

void read_header(std::string_view text) {
  auto header = capture_records::read_record_header(text);
  if (!header) return;
  const bool valid = capture_records::validate_record_header(*header, std::nullopt).has_value();
  std::string associated;
  auto encoded = capture_records::encode_record_header(*header, associated);
  if (!encoded) return;
  auto again = capture_records::read_record_header(associated);
  require(again && *again == *header, "a header's associated data reads back");
  // The in-memory value is written in the same member order.
  require(capture_records::record_header_to_json(*header).dump(
              -1, ' ', false, tessaline::Json::error_handler_t::strict) == associated,
          "a header's value and text agree");
  (void)valid;
}

void read_binding(std::string_view text) {
  auto binding = capture_records::read_wrap_binding(text);
  if (!binding) return;
  const bool valid = capture_crypto::check_wrap_binding(*binding).has_value();
  auto encoded = capture_crypto::encode_wrap_binding(*binding);
  if (valid) require(encoded.has_value(), "a valid binding encodes");
  if (!encoded) return;
  auto again = capture_records::read_wrap_binding(*encoded);
  require(again && *again == *binding, "a binding's associated data reads back");
  (void)capture_storage::recording_scope_digest(*binding);
}

void read_whole_file(std::span<const std::uint8_t> bytes) {
  const tessaline::SecretBytes key = wrapping_key();
  (void)capture_file::validate_recording_bytes(bytes, key, seed_binding());
  // As a file whose writer is gone reads: a torn last frame ends the frames.
  (void)capture_file::validate_recording_bytes(bytes, key, seed_binding(),
                                               capture_file::TornFrame::ends_frames);
  // The frame walk on its own, as the in-memory readers go.
  capture_file::MemoryCursor cursor{bytes, 0};
  for (int frames = 0; frames < 64; ++frames) {
    auto frame = capture_file::read_recording_frame_in_memory(
        cursor, frames == 0 ? capture_file::kKeyFrameLimit : capture_file::kEventFrameLimit);
    if (!frame || !*frame) break;
  }
}

void read_snapshot(std::span<const std::uint8_t> bytes) {
  (void)capture_file::read_stored_snapshot(bytes);
}

void append_frame(std::vector<std::uint8_t>& file, std::string_view payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    file.push_back(static_cast<std::uint8_t>(size >> shift));
  file.insert(file.end(), payload.begin(), payload.end());
}

void seal_events(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= text.size() && parts.size() < 64;) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  CountingRandom random;
  auto cipher = capture_crypto::new_recording_cipher(random);
  require(cipher.has_value(), "a cipher is made");
  std::vector<std::string> frames;
  std::optional<WrapBinding> binding;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    auto header = capture_records::read_record_header(parts[i]);
    if (!header) break;
    const WrapBinding header_scope = capture_records::header_binding(*header);
    auto sealed = capture_crypto::seal_recording_event(*cipher, *header, bytes_of(parts[i + 1]));
    if (!sealed) break;
    if (!binding) binding = header_scope;
    std::string frame;
    require(capture_records::serialize_encrypted_record(frame, *sealed), "a sealed event writes");
    frames.push_back(std::move(frame));
  }
  if (!binding) return;
  const tessaline::SecretBytes key = wrapping_key();
  auto dek = capture_crypto::wrap_recording_key(*cipher, key, *binding);
  if (!dek) return;
  std::string key_frame;
  require(capture_records::serialize_wrapped_dek(key_frame, *dek), "a wrapped key writes");
  // The file writer refuses a key frame over the limit, as the readers do.
  if (key_frame.size() > capture_file::kKeyFrameLimit) return;
  std::vector<std::uint8_t> file(capture_file::kRecordingMagic.begin(),
                                 capture_file::kRecordingMagic.end());
  append_frame(file, key_frame);
  for (const std::string& frame : frames) append_frame(file, frame);
  auto outcome = capture_file::validate_recording_bytes(file, key, *binding);
  require(outcome.has_value(), "a recording of sealed events validates");
  require(outcome->events == frames.size(), "validation sees every sealed event");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = tessaline::fuzz::split_input(data, size);
  if (!input) return 0;
  switch (input->selector % 7) {
    case 0:
      read_key_frame(input->text);
      break;
    case 1:
      read_event_frame(input->text);
      break;
    case 2:
      read_header(input->text);
      break;
    case 3:
      read_binding(input->text);
      break;
    case 4:
      read_whole_file(input->bytes);
      break;
    case 5:
      read_snapshot(input->bytes);
      break;
    default:
      seal_events(input->text);
      break;
  }
  return 0;
}
