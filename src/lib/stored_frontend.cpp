/*
 * Looks up front-end files in the stored tables and unpacks them on demand. A lookup hashes the
 * path into three numbers, which the map in the header turns into one slot; get then runs the
 * stream found there through the decoder, with nothing cached between calls. The policy hashes
 * come from the same kind of table but are stored uncompressed, so csp_hashes only joins two
 * lists.
 */
#include "src/lib/stored_frontend.h"

#include <brotli/decode.h>

#include <memory>

#include "common/siphash.h"

namespace tessaline::lib {

namespace {

// Lets unique_ptr free the decoder on each return path of brotli_decompress.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

constexpr std::size_t kStep = 4096;

}  // namespace

// The first 64-bit half supplies g from its high 32 bits and f1 from its low ones; f2 is the low
// part of the second half. A first half of 0x0000000500000007 gives g = 5 and f1 = 7. Changing
// this split would send lookups to other slots than the tables were built for.
PerfectHashes perfect_hashes(std::uint64_t table_key, std::string_view key) {
  const SipHash128 hash = siphash13_128(0, table_key, key);
  return PerfectHashes{static_cast<std::uint32_t>(hash.first >> 32),
                       static_cast<std::uint32_t>(hash.first),
                       static_cast<std::uint32_t>(hash.second)};
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The compressed size is only a starting guess; the vector grows past it as output arrives.
  out.reserve(stream.size());
  std::uint8_t buffer[kStep];
  std::size_t consumed = 0;
  for (;;) {
    // A stream of 10000 bytes is offered as 4096, 4096 and 1808 when each slice is taken whole. An
    // empty stream offers 0 bytes and ends as cut short.
    const std::size_t chunk = std::min(kStep, stream.size() - consumed);
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data() + consumed);
    std::size_t available_in = chunk;
    BrotliDecoderResult result;
    // One input slice can expand to many buffers, so output is drained until the decoder stops
    // asking for room.
    do {
      std::uint8_t* next_out = buffer;
      std::size_t available_out = kStep;
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.insert(out.end(), buffer, next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Counts only what the decoder took, so unread bytes are offered again or show up as trailing
    // data.
    consumed += chunk - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the one stream mean the table is not what
      // the build wrote.
      if (consumed != stream.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // NEEDS_MORE_INPUT with nothing left: the stream is cut short.
    if (consumed == stream.size()) return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> StoredFrontEnd::get(std::string_view path) const {
  const std::string_view* stream = files.find(path);
  if (stream == nullptr) return std::nullopt;
  return brotli_decompress(*stream);
}

std::vector<CspHashSource> StoredFrontEnd::csp_hashes(std::string_view page) const {
  std::vector<CspHashSource> hashes(global_hashes.begin(), global_hashes.end());
  if (const CspHashList* own = page_hashes.find(page)) {
    hashes.insert(hashes.end(), own->begin(), own->end());
  }
  return hashes;
}

}  // namespace tessaline::lib
