// Searching a recording of 64 MiB of output (4096-byte events) for a byte
// string, next to the two anchors that bound it: raw AES-256-GCM decryption
// of the same event plaintexts on one prepared key, and memmem over the
// plaintext. The search also reads and parses every frame, checks every
// header and nonce and unwraps the data key; the goal is at least 0.2 of
// the raw decryption throughput. Frames are read with the fastest byte list
// reader this CPU runs; the output names it, and recording_byte_lists sets it
// against the scalar reader on the ciphertext lists of 1,024 frames.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/recording_events.h"
#include "common/crypto.h"
#include "src/records/byte_list.h"
#include "src/terminal/recording/capture_crypto.h"
#include "src/terminal/recording/capture_search.h"
#include "src/terminal/recording/capture_writer.h"

namespace {

using namespace tessaline;
using terminal::capture_records::RecordHeader;
using terminal::capture_records::WrapBinding;

using bench::bench_binding;
using bench::kEventBytes;
using bench::output_header;

constexpr std::size_t kEvents = 64 * 1024 * 1024 / kEventBytes;
constexpr std::string_view kNeedle = "needle-in-the-output";
constexpr std::size_t kTimedByteLists = 1024;

void append_frame(std::string& file, std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift : {24, 16, 8, 0}) file.push_back(static_cast<char>(length >> shift));
  file.append(payload);
}

// The recording, its plaintext and the sealed events, made once.
struct Corpus {
  std::filesystem::path dir;
  std::filesystem::path path;
  SecretBytes key = SecretBytes(32, 0x42);
  WrapBinding binding = bench_binding();
  std::vector<std::uint8_t> plain;
  // Per event: the nonce, the header text and ciphertext plus tag.
  struct Sealed {
    crypto::AesGcmNonce nonce;
    std::string associated;
    std::vector<std::uint8_t> ciphertext_and_tag;
  };
  std::vector<Sealed> sealed;
  // The ciphertext byte lists of the first frames, from just after their
  // "[", for timing the byte list readers alone.
  std::vector<std::string> byte_lists;

  Corpus() {
    char pattern[] = "/tmp/recording-search-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    path = dir / (binding.recording_id + ".vrec");
    // Terminal-like text with the needle every 256 KiB.
    plain.resize(kEvents * kEventBytes);
    std::uint64_t state = 88172645463325252ULL;
    for (auto& byte : plain) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<std::uint8_t>(" abcdefghijklmnopqrstuvwxyz0123456789$/-.\n"[state % 42]);
    }
    for (std::size_t at = 1000; at + kNeedle.size() < plain.size(); at += 256 * 1024)
      std::memcpy(plain.data() + at, kNeedle.data(), kNeedle.size());

    auto cipher = terminal::capture_crypto::new_recording_cipher();
    if (!cipher) std::abort();
    std::string file(terminal::capture_file::kRecordingMagic);
    std::vector<std::string> frames;
    sealed.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
      const RecordHeader header = output_header(binding, i + 1);
      auto record = terminal::capture_crypto::seal_recording_event(
          *cipher, header, {plain.data() + i * kEventBytes, kEventBytes});
      if (!record) std::abort();
      frames.push_back(*terminal::capture_writer::encode_record_frame(*record));
      if (byte_lists.size() < kTimedByteLists) {
        const std::string& frame = frames.back();
        byte_lists.push_back(frame.substr(frame.find("\"ciphertext_and_tag\":[") + 22));
      }
      Sealed s{record->nonce, {}, record->ciphertext_and_tag};
      (void)terminal::capture_records::encode_record_header(header, s.associated);
      sealed.push_back(std::move(s));
    }
    auto wrapped = terminal::capture_crypto::wrap_recording_key(*cipher, key, binding);
    if (!wrapped) std::abort();
    std::string key_frame;
    terminal::capture_records::serialize_wrapped_dek(key_frame, *wrapped);
    append_frame(file, key_frame);
    for (const std::string& frame : frames) append_frame(file, frame);
    std::ofstream(path, std::ios::binary) << file;
  }
  ~Corpus() { std::filesystem::remove_all(dir); }
};

Corpus& corpus() {
  static Corpus instance;
  return instance;
}

void BM_OursSearch(benchmark::State& state) {
  Corpus& c = corpus();
  const terminal::capture_store::RecordingKeyScope scope{
      c.binding.origin, c.binding.owner_id, c.binding.tenant_id, c.binding.workspace_id};
  const std::span<const std::uint8_t> query(reinterpret_cast<const std::uint8_t*>(kNeedle.data()),
                                            kNeedle.size());
  for (auto _ : state) {
    auto result = terminal::capture_search::search_recording(c.path, c.binding.recording_id, c.key,
                                                             scope, query);
    if (!result || (*result)["hits"].size() != 100 || (*result)["truncated"] != false) std::abort();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.plain.size()));
}

void BM_RawDecrypt(benchmark::State& state) {
  Corpus& c = corpus();
  // The data key is not kept by the corpus; raw decryption of its own
  // sealing gives the same cost per byte.
  auto key = crypto::AesGcmKey::make(c.key);
  if (!key) std::abort();
  std::vector<std::vector<std::uint8_t>> texts(c.sealed.size());
  std::vector<crypto::AesGcmTag> tags(c.sealed.size());
  for (std::size_t i = 0; i < c.sealed.size(); ++i) {
    texts[i].assign(c.plain.begin() + static_cast<std::ptrdiff_t>(i * kEventBytes),
                    c.plain.begin() + static_cast<std::ptrdiff_t>((i + 1) * kEventBytes));
    const auto& s = c.sealed[i];
    (void)key->seal_in_place(
        s.nonce, {reinterpret_cast<const std::uint8_t*>(s.associated.data()), s.associated.size()},
        texts[i], tags[i]);
  }
  std::vector<std::uint8_t> scratch(kEventBytes);
  for (auto _ : state) {
    for (std::size_t i = 0; i < c.sealed.size(); ++i) {
      std::memcpy(scratch.data(), texts[i].data(), kEventBytes);
      const auto& s = c.sealed[i];
      if (!key->open_in_place(
              s.nonce,
              {reinterpret_cast<const std::uint8_t*>(s.associated.data()), s.associated.size()},
              scratch, tags[i]))
        std::abort();
    }
    benchmark::DoNotOptimize(scratch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.plain.size()));
}

void BM_Memmem(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    std::size_t found = 0;
    const std::uint8_t* at = c.plain.data();
    const std::uint8_t* end = c.plain.data() + c.plain.size();
    while (at < end) {
      const void* hit =
          ::memmem(at, static_cast<std::size_t>(end - at), kNeedle.data(), kNeedle.size());
      if (hit == nullptr) break;
      ++found;
      at = static_cast<const std::uint8_t*>(hit) + 1;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.plain.size()));
}

// The byte lists alone: the fastest reader against the scalar one.
void BM_ByteLists(benchmark::State& state, records::ByteListReader reader) {
  Corpus& c = corpus();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& text : c.byte_lists) {
      std::vector<std::uint8_t> out;
      if (!records::read_compact_byte_list(text, 0, out, reader)) std::abort();
      bytes += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_RawDecrypt)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Memmem)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The search and the byte list benchmark carry the reader's name, so every
  // ratio line says which reader it measured.
  const records::ByteListReader fastest = records::fastest_byte_list_reader();
  const std::string reader(records::byte_list_reader_name(fastest));
  const std::string search = "BM_OursSearch/" + reader;
  benchmark::RegisterBenchmark(search.c_str(), BM_OursSearch)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  const std::string lists = "BM_ByteLists/" + reader;
  benchmark::RegisterBenchmark(lists.c_str(), BM_ByteLists, fastest)->Unit(benchmark::kMillisecond);
  std::vector<bench::Comparison> comparisons = {
      {"recording_search", search + "/iterations:3", "BM_RawDecrypt/iterations:5"},
      {"recording_search_memmem", search + "/iterations:3", "BM_Memmem/iterations:5"}};
  if (fastest != records::ByteListReader::scalar) {
    benchmark::RegisterBenchmark("BM_ByteLists/scalar", BM_ByteLists,
                                 records::ByteListReader::scalar)
        ->Unit(benchmark::kMillisecond);
    comparisons.push_back({"recording_byte_lists", lists, "BM_ByteLists/scalar"});
  }
  return bench::run(argc, argv, comparisons);
}
