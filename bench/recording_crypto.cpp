// Sealing and opening 4096-byte recording events against raw EVP
// AES-256-GCM on the same buffers (one prepared context, the nonce and the
// associated data set per message, in place). Ours adds the header checks,
// the nonce draw and its duplicate test, the record kept from event to
// event as the writer keeps it (the payload is encrypted into its buffer,
// not copied first) and the header text (its binding members written once
// per recording); opening decrypts into a plaintext buffer kept the same
// way, as a scan keeps it. The goal is sealing and opening at no less than
// 0.8 of the raw throughput.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/recording_events.h"
#include "src/terminal/recording/capture_crypto.h"

namespace {

using namespace tessaline;
using terminal::capture_crypto::EncryptedRecord;
using terminal::capture_crypto::RecordingCipher;
using terminal::capture_records::RecordHeader;

using bench::kEventBytes;

RecordHeader event_header(std::uint64_t index) {
  return bench::output_header(bench::bench_binding(), index);
}

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(kEventBytes);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return out;
  }();
  return bytes;
}

std::string header_text(const RecordHeader& header) {
  std::string text;
  (void)terminal::capture_records::encode_record_header(header, text);
  return text;
}

RecordingCipher fresh_cipher() {
  auto cipher = terminal::capture_crypto::new_recording_cipher();
  if (!cipher) std::abort();
  return std::move(*cipher);
}

// The anchor: what a sealed event costs at the least, EVP on a prepared key.
struct RawGcm {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  RawGcm() {
    RAND_bytes(key.data(), key.size());
    EVP_CipherInit_ex2(context, EVP_aes_256_gcm(), key.data(), nullptr, 1, nullptr);
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(context); }
  void seal(const std::string& associated, std::uint8_t* text, std::size_t size,
            std::uint8_t* tag) {
    int written = 0;
    EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), 1, nullptr);
    EVP_CipherUpdate(context, nullptr, &written,
                     reinterpret_cast<const std::uint8_t*>(associated.data()),
                     static_cast<int>(associated.size()));
    EVP_CipherUpdate(context, text, &written, text, static_cast<int>(size));
    EVP_CipherFinal_ex(context, text + size, &written);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag);
  }
  bool open(const std::string& associated, const std::uint8_t* sealed, std::uint8_t* plain,
            std::size_t size, std::uint8_t* tag) {
    int written = 0;
    EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), 0, nullptr);
    EVP_CipherUpdate(context, nullptr, &written,
                     reinterpret_cast<const std::uint8_t*>(associated.data()),
                     static_cast<int>(associated.size()));
    EVP_CipherUpdate(context, plain, &written, sealed, static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag);
    return EVP_CipherFinal_ex(context, plain + size, &written) == 1;
  }
};

void BM_RawSeal(benchmark::State& state) {
  RawGcm raw;
  const std::string associated = header_text(event_header(1));
  std::vector<std::uint8_t> buffer(payload());
  std::array<std::uint8_t, 16> tag{};
  for (auto _ : state) {
    raw.nonce[0]++;
    raw.seal(associated, buffer.data(), buffer.size(), tag.data());
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEventBytes));
}

void BM_OursSeal(benchmark::State& state) {
  RecordingCipher cipher = fresh_cipher();
  std::uint64_t index = 1;
  RecordHeader header = event_header(1);
  EncryptedRecord record;
  for (auto _ : state) {
    // A recording file of at most 1 GiB holds about 65,000 frames of 4 KiB
    // events (a ciphertext byte takes up to 4 bytes of JSON), so a recording
    // ends and a new one starts there.
    if (index > 65'536) {
      state.PauseTiming();
      cipher = fresh_cipher();
      index = 1;
      state.ResumeTiming();
    }
    header.event_index = index;
    header.sequence = index;
    auto sealed =
        terminal::capture_crypto::seal_recording_event_into(cipher, header, payload(), record);
    if (!sealed) state.SkipWithError(sealed.error().message.c_str());
    benchmark::DoNotOptimize(record);
    ++index;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEventBytes));
}

void BM_RawOpen(benchmark::State& state) {
  RawGcm raw;
  const std::string associated = header_text(event_header(1));
  std::vector<std::uint8_t> sealed(payload());
  std::array<std::uint8_t, 16> tag{};
  raw.seal(associated, sealed.data(), sealed.size(), tag.data());
  std::vector<std::uint8_t> working(sealed.size());
  for (auto _ : state) {
    // Out of place into a kept buffer, as ours decrypts.
    if (!raw.open(associated, sealed.data(), working.data(), working.size(), tag.data()))
      state.SkipWithError("raw open failed");
    benchmark::DoNotOptimize(working);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEventBytes));
}

void BM_OursOpen(benchmark::State& state) {
  RecordingCipher cipher = fresh_cipher();
  auto sealed = terminal::capture_crypto::seal_recording_event(cipher, event_header(1), payload());
  if (!sealed) std::abort();
  SecretBytes plain;
  for (auto _ : state) {
    auto opened = terminal::capture_crypto::open_recording_event_into(cipher, *sealed, plain);
    if (!opened) state.SkipWithError(opened.error().message.c_str());
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEventBytes));
}

// Nine runs a side, interleaved: one run of a few hundred milliseconds
// moves by a quarter with the machine's other work; the line gives the
// median of the pairs.
BENCHMARK(BM_RawSeal)->Repetitions(9);
BENCHMARK(BM_OursSeal)->Repetitions(9);
BENCHMARK(BM_RawOpen)->Repetitions(9);
BENCHMARK(BM_OursOpen)->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
  return tessaline::bench::run_interleaved(
      argc, argv,
      {{"recording_seal_4096", "BM_OursSeal/repeats:9", "BM_RawSeal/repeats:9"},
       {"recording_open_4096", "BM_OursOpen/repeats:9", "BM_RawOpen/repeats:9"}});
}
